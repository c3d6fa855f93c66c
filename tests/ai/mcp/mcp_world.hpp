#pragma once
// What the MCP tests share: a private data folder, an in-memory keyring (or the real Secret
// Service where a test says so), short limits, saved profiles for the real peers, and the peers
// themselves started with node.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/mcp/records.hpp"
#include "ai/mcp/registry.hpp"
#include "ai/mcp/session.hpp"
#include "base/app_info.hpp"
#include "os/process_group.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

inline std::string node() {
    return KLV_NODE;
}
inline std::filesystem::path peers() {
    return KLV_MCP_PEERS;
}
inline std::string everything() {
    return (peers() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
        .string();
}

inline int& serial() {
    static int n = 0;
    return n;
}

inline mcp_client::McpServerProfile stdio_profile(std::string name, std::vector<std::string> args) {
    mcp_client::McpServerProfile p;
    p.id = fmt::format("00000000-0000-4000-8000-{:012}", ++serial());
    p.name = std::move(name);
    p.transport = mcp_client::McpTransportKind::stdio;
    p.command = node();
    p.args = std::move(args);
    p.created_at = p.updated_at = "2026-01-01T00:00:00+00:00";
    return p;
}
inline mcp_client::McpServerProfile http_profile(std::string name, std::string url) {
    auto p = stdio_profile(std::move(name), {});
    p.transport = mcp_client::McpTransportKind::http;
    p.command.reset();
    p.url = std::move(url);
    return p;
}

// A data folder of its own, the in-memory keyring and the default limits, for one test.
class McpDataTest : public ::testing::Test {
  protected:
    McpDataTest() {
        env_.set("XDG_DATA_HOME", (dir_ / "data").string());
        mcp_client::testing::set_limits({});
    }
    ~McpDataTest() override { mcp_client::testing::set_limits({}); }

    std::filesystem::path data() const { return dir_ / "data" / std::string(app_info::kAppId); }
    std::filesystem::path registry_file() const { return data() / "mcp-servers.json"; }

    TempDir dir_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

// Whether a process with this id is still there (a zombie counts as gone).
inline bool process_alive(int pid) {
    if (pid <= 0) return false;
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return false;
    }
    const auto close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() &&
           stat[close + 2] != 'Z';
}

inline bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A peer over HTTP: node with a script of peers/ (which prints "listening <port>" once it
// listens on an ephemeral port) or server-everything on a free port; stopped with its group.
class HttpPeer {
  public:
    HttpPeer(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             bool everything_server = false) {
        std::vector<std::string> argv{node()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (everything_server) {
            port_ = free_port();
            env["PORT"] = std::to_string(port_);
        } else {
            env["PORT"] = "0";
        }
        std::map<std::string, std::optional<std::string>> changes(env.begin(), env.end());
        process_group::SpawnOptions options;
        options.env = merged_environment(changes);
        options.cwd = peers();
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // server-everything logs every request to its standard output: that goes nowhere.
        const int quiet = everything_server ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
        options.stdout_fd = everything_server ? quiet : out[1];
        auto child = process_group::spawn(argv, options);
        ::close(out[1]);
        if (quiet >= 0) ::close(quiet);
        EXPECT_TRUE(child) << (child ? "" : child.error().display());
        if (child) child_.emplace(std::move(*child));
        if (everything_server) {
            ::close(out[0]);
            EXPECT_TRUE(eventually([&] { return port_open(port_); })) << "the peer did not listen";
            return;
        }
        std::string seen;
        char buf[256];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto at = seen.find("listening ");
        EXPECT_NE(at, std::string::npos) << "the peer did not listen: " << seen;
        if (at != std::string::npos)
            port_ = static_cast<std::uint16_t>(std::stoi(seen.substr(at + 10)));
    }
    ~HttpPeer() {
        if (child_) process_group::kill_and_reap(*child_);
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return fmt::format("{}://{}:{}/mcp", scheme, scheme == "https" ? "localhost" : "127.0.0.1",
                           port_);
    }

  private:
    std::optional<process_group::Child> child_;
    std::uint16_t port_ = 0;
};

}  // namespace klv::test
