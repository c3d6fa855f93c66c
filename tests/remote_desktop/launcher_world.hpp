#pragma once
// The launchers through the real dispatcher and lock gate, on a real SQLite file with the real
// audit writer, and recording fake programs as the only programs on PATH (beside the few tools
// the fakes themselves run), so that which viewer or client is chosen depends on the test alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/command_world.hpp"
#include "remote_desktop/commands.hpp"
#include "remote_desktop/vnc_adapter.hpp"
#include "store/settings/settings_store.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process `pid` still exists (a zombie counts as gone only once reaped).
inline bool process_exists(pid_t pid) {
    std::error_code ec;
    return fs::exists(fs::path("/proc") / std::to_string(pid), ec);
}

// A file of /proc read whole; empty when the process went away meanwhile (a read of a process
// that is gone fails, which a stream would throw for).
inline std::string read_proc(const fs::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, std::size_t(n));
    ::close(fd);
    return out;
}

// The process ids whose command line holds `script`.
inline std::vector<pid_t> processes_running(const fs::path& script) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_proc(entry.path() / "cmdline");
        if (cmdline.find(script.string()) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The state of process `pid` ("Z" for a zombie), empty when it is gone.
inline std::string process_state(pid_t pid) {
    const std::string all = read_proc(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size()) return {};
    return all.substr(close + 2, 1);
}

class LauncherWorld : public DispatchTest {
  protected:
    void SetUp() override {
        // Only the fakes and the tools their scripts use are on PATH.
        fs::create_directories(tools.path());
        for (const char* tool : {"date", "mkdir", "env", "cat", "mv", "sleep"}) {
            std::error_code ec;
            fs::create_symlink(fs::path("/usr/bin") / tool, tools.path() / tool, ec);
        }
        env.set("PATH", fakes.dir().string() + ":" + tools.path().string());
        vnc_adapter::testing::set_probe_limit(2s);
        open_state();
        audit_into(state);
        connect_server::ConnectChecks checks;
        checks.access = [](database::Connection&, models::Server& server,
                           const std::vector<std::string>& keys,
                           connect_server::GrantCapability) -> std::expected<void, DomainError> {
            if (server.id == "denied")
                return std::unexpected(DomainError::policy(keys.front(), "Blocked by policy."));
            return {};
        };
        connect_server::install_connect_checks(std::move(checks));
        dispatch::CommandTable table;
        commands::remote_desktop::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override {
        connect_server::install_connect_checks({});
        commands::remote_desktop::testing::set_watch_clock(nullptr);
        commands::remote_desktop::testing::set_before_password({});
        vnc_adapter::testing::set_probe_limit(std::nullopt);
        // Fakes left hanging end with the test.
        for (pid_t pid : processes_running(fakes.dir()))
            ::kill(pid, SIGKILL);
    }

    struct ServerRow {
        std::string id = "srv";
        std::string host = "127.0.0.1";
        std::string username = "ops";
        std::string protocols = R"(["ssh"])";
        std::optional<int> vnc_port;
        std::optional<int> rdp_port;
        std::optional<std::string> anydesk_id;
        std::string auth_type = "key";
        std::string ssh_options = "{}";
    };
    void add_server(const ServerRow& row) {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, protocols_json, auth_type, "
            "ssh_options_json, vnc_port, rdp_port, anydesk_id, created_at, updated_at) VALUES "
            "(?1, ?1, ?2, 22, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'x', 'x')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::string_view(row.id)));
        ASSERT_TRUE(st->bind(2, std::string_view(row.host)));
        ASSERT_TRUE(st->bind(3, std::string_view(row.username)));
        ASSERT_TRUE(st->bind(4, std::string_view(row.protocols)));
        ASSERT_TRUE(st->bind(5, std::string_view(row.auth_type)));
        ASSERT_TRUE(st->bind(6, std::string_view(row.ssh_options)));
        if (row.vnc_port)
            ASSERT_TRUE(st->bind(7, std::int64_t(*row.vnc_port)));
        else
            ASSERT_TRUE(st->bind(7, std::nullopt));
        if (row.rdp_port)
            ASSERT_TRUE(st->bind(8, std::int64_t(*row.rdp_port)));
        else
            ASSERT_TRUE(st->bind(8, std::nullopt));
        if (row.anydesk_id)
            ASSERT_TRUE(st->bind(9, std::string_view(*row.anydesk_id)));
        else
            ASSERT_TRUE(st->bind(9, std::nullopt));
        ASSERT_TRUE(st->run());
    }
    void change_settings(const std::function<void(AppSettings&)>& edit) {
        auto db = state->db.lock();
        AppSettings settings;
        if (auto loaded = database::load_settings(*db)) settings = *loaded;
        edit(settings);
        ASSERT_TRUE(database::save_settings(*db, settings));
    }
    // The last audit row of remote_desktop.open.
    std::optional<AuditRow> last_open() {
        std::optional<AuditRow> last;
        for (auto& row : audit_rows(*state))
            if (row.action == "remote_desktop.open") last = row;
        return last;
    }
    // The calls of `name` after its "--help"/"--version" probes.
    std::vector<FakePrograms::Call> launches(const std::string& name) {
        std::vector<FakePrograms::Call> out;
        for (auto& call : fakes.calls(name))
            if (!(call.argv.size() == 1 &&
                  (call.argv[0] == "--help" || call.argv[0] == "--version")))
                out.push_back(std::move(call));
        return out;
    }
    // The launched fake's calls, once it recorded `count` of them.
    std::vector<FakePrograms::Call> wait_launches(const std::string& name, std::size_t count = 1) {
        std::vector<FakePrograms::Call> out;
        eventually([&] { return (out = launches(name)).size() >= count; });
        return out;
    }

    // Shell text for a fake's action: once launched (not probed), it runs until killed.
    static constexpr const char* kHangWhenLaunched =
        "case \"$1\" in --help|--version) ;; *) while :; do sleep 1; done ;; esac";

    FakePrograms fakes;
    TempDir tools;
    ScopedEnv env;
};

}  // namespace klv::test
