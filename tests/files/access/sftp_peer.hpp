#pragma once
// OpenSSH's own sftp-server as the honest SFTP peer, started over two pipes with a start folder,
// and an optional shim between our client and it that rewrites packets where a test must show
// what the client does with a particular answer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/access/sftp_client.hpp"
#include "ssh/capture.hpp"

namespace klv::test {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

struct ShimRules {
    // Every READ asks for at most this many bytes.
    std::optional<std::uint32_t> max_read;
    // Left out of the VERSION reply.
    std::string hide_extension;
    // These RENAMEs (counted from 1) are answered with a FAILURE status and never reach the
    // server.
    std::vector<int> fail_renames;
    // The first NAME answering a READDIR gets one more entry of this name.
    std::string extra_name;
    // Runs before the first WRITE request is passed on.
    std::function<void()> before_first_write;
    // Runs before an OPEN is passed on, with its path and flags.
    std::function<void(const std::string&, std::uint32_t)> before_open;
    // Runs before an OPENDIR is passed on, with its path.
    std::function<void(const std::string&)> before_opendir;
    // Runs before the n-th DATA reply (counted from 1) is passed on.
    std::function<void(int)> on_data_reply;

    // Counted as they pass: the data bytes of WRITE requests and of DATA replies.
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    // READ requests that asked for more than max_read.
    std::atomic<std::uint64_t> oversized_reads{0};
};

class SftpPeer {
  public:
    // sftp-server started in `start_dir`; with `rules`, through the shim.
    explicit SftpPeer(const std::filesystem::path& start_dir, ShimRules* rules = nullptr);
    ~SftpPeer();
    SftpPeer(const SftpPeer&) = delete;
    SftpPeer& operator=(const SftpPeer&) = delete;

    // The handshaken client, owned by the peer.
    sftp_client::SftpClient& client() { return *client_; }
    // A fresh client on a fresh server (the old one is closed).
    void restart();

  private:
    void start();
    void stop();

    std::filesystem::path dir_;
    ShimRules* rules_;
    std::optional<ssh_manager::PipedChild> server_;
    std::optional<sftp_client::SftpClient> client_;
    std::thread up_, down_;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A scripted peer: the test writes raw reply bytes; requests are read and dropped.
class ScriptedPeer {
  public:
    ScriptedPeer();
    ~ScriptedPeer();
    sftp_client::SftpClient& client() { return *client_; }
    // Writes the bytes from a thread of its own (a large packet does not fit a pipe).
    void send(std::string bytes);
    // Ends the reply stream after what was sent.
    void close_replies();
    // A packet: length, then body.
    static std::string framed(const std::string& body);

  private:
    std::optional<sftp_client::SftpClient> client_;
    ssh_manager::Fd reply_w_;
    ssh_manager::Fd request_r_;
    std::thread drain_;
    std::thread writer_;
};

// Body builders.
std::string be32(std::uint32_t v);
std::string sftp_string(const std::string& s);

}  // namespace klv::test
