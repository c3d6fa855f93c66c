#pragma once
// The idle SFTP sessions of the transfer jobs. A job whose copy went well leaves its session
// here for a few seconds, and the next job of the same server over the same master takes it over
// instead of opening one of its own: the mux request, the server's SFTP child and the INIT
// exchange cost several times what a small file's copy does. A session is kept only under the
// server, connection key, control socket and master instance it was opened with, and only one
// that can still serve (see SftpSession::reusable); it is closed after the idle limit, when its
// server's master is replaced or the server deleted, and at exit.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/access/sftp_manager.hpp"

namespace klv::transfer_manager {

// How long a session may wait for its next job.
inline constexpr std::chrono::milliseconds kSessionIdleLimit{5'000};
// The idle sessions kept per server: as many as the jobs that run at once on one server.
inline constexpr std::size_t kIdleSessionsPerServer = 3;

// What a session was opened over; a job takes only a session of its own server, key, socket and
// master instance.
struct SessionOwner {
    std::string server_id;
    std::string key;
    std::filesystem::path socket;
    std::uint64_t master = 0;

    bool operator==(const SessionOwner&) const = default;
};

class SessionPool {
  public:
    SessionPool();
    // Closes every idle session.
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // The most recently kept session of exactly this owner that can still serve, handed over
    // with no cancel flag; the server's sessions kept under another key, socket or master are
    // closed, as is any of this owner's that can no longer serve.
    std::optional<sftp_manager::SftpSession> take(const SessionOwner& owner);
    // Keeps the session idle for its owner's next job, or closes it: when the pool is closed,
    // when the server already has kIdleSessionsPerServer waiting, or when it cannot serve again.
    void give(SessionOwner owner, sftp_manager::SftpSession session);
    // Closes the server's idle sessions (its master is replaced, or the server was deleted).
    void drop_server(std::string_view server_id);
    // Closes every idle session and keeps none from now on; returns once all of them, including
    // those the idle limit was closing at that moment, have ended.
    void close();

    void set_idle_limit(std::chrono::milliseconds limit);
    // The process ids of the server's idle sessions' ssh, the most recently kept last.
    std::vector<pid_t> idle_pids(std::string_view server_id) const;
    std::size_t idle_count() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace klv::transfer_manager
