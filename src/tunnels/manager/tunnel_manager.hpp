#pragma once
// TunnelManager: the saved port forwards that run now, each one `ssh -N` child of this computer
// in a process group of its own. A start waits until the forward really works (a local listener
// that accepts and stays up 300 ms, or ssh's "remote forward success"), keeps the child with the
// capture of its standard error, and keeps the last failure of every tunnel for the list. The
// restart back-off lives here too. Registered as a state of its own beside AppState; every
// duration and instant reads the clock it was built with.
//
// Locks: `running` before `pending_starts`; `last_errors` and the retry table are never held
// with another lock of the manager; none is held during a spawn, a wait, a sleep or a kill.
//
// Module klv_tunnel_manager (src/tunnels/manager/): `TunnelManager` (a state of its own beside
// AppState, on an injected clock: `start_via` with its readiness wait, `stop`, `shutdown`, which
// refuses every later start, `active_ids`, `record_error`, `started_at`/`last_errors` copies, the
// retry table; `tunnel_manager::is_superseded`, `exit_status_text`, `kill_unless_reaped`) and
// `StderrTail` (the 8 KiB capture on a "tunnel-stderr" thread, the remote-forward confirmation,
// `finish` and `clean_tail`).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/server.hpp"
#include "models/tunnel.hpp"
#include "os/process_group.hpp"
#include "ssh/ssh_args.hpp"
#include "tunnels/manager/stderr_tail.hpp"
#include "tunnels/retries.hpp"

namespace klv {

namespace tunnel_manager {

inline constexpr std::string_view kSuperseded =
    "SSH tunnel was stopped or restarted while it was connecting";
// The readiness limit: 12 s and 300 ms more, without the time spent in credential prompts.
inline constexpr std::chrono::milliseconds kReadyLimit{12300};
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::milliseconds kListenerHold{300};

// Whether a start failed because a stop, a newer start or the exit overtook it: the caller then
// writes no status for it.
bool is_superseded(const Error& error);

// "exit status: N" or "signal: N (SIGNAME)".
std::string exit_status_text(const process_group::ExitStatus& status);

// Kills a child that has not exited yet (its group and itself) and reaps it.
void kill_unless_reaped(process_group::Child& child);

}  // namespace tunnel_manager

class TunnelManager {
  public:
    static constexpr std::string_view kStateName = "TunnelManager";

    explicit TunnelManager(clock::Clock& clock = clock::system());
    ~TunnelManager();
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    // Starts the tunnel over the loaded server and its route and waits until it is ready or has
    // failed; replaces a running tunnel of the same id. The error's display text is the message
    // for the user.
    Status start_via(const models::Server& server, const ssh_manager::Route& route,
                     const models::Tunnel& tunnel);
    // Stops the tunnel and cancels a start of it in progress; its last error stays.
    void stop(std::string_view id);
    // Kills every tunnel, cancels every start, and refuses every later start.
    void shutdown();
    bool is_shut_down() const { return shut_down_.load(); }
    // The ids whose child still runs; drops the others and records why they ended.
    std::vector<std::string> active_ids();
    // Stores the redacted text as the tunnel's last error, or removes it.
    void record_error(std::string_view id, std::optional<std::string> text);

    // Copies for the tunnel list, each read under its own lock.
    std::map<std::string, std::string> started_at() const;
    std::map<std::string, std::string> last_errors() const;
    // The pids of the running children (tests and diagnostics).
    std::vector<int> child_pids() const;

    tunnel_manager::TunnelRetries& retries() { return retries_; }
    clock::Clock& clock() const { return clock_; }

  private:
    struct Running {
        std::string started_at;
        std::shared_ptr<StderrTail> tail;
        std::unique_ptr<process_group::Child> child;
    };

    Status start_child(const models::Server& server, const ssh_manager::Route& route,
                       const models::Tunnel& tunnel, std::uint64_t generation);
    bool is_current(const std::string& id, std::uint64_t generation) const;

    clock::Clock& clock_;
    mutable std::mutex running_mutex_;
    std::unordered_map<std::string, Running> running_;
    mutable std::mutex pending_mutex_;
    std::unordered_map<std::string, std::uint64_t> pending_starts_;
    mutable std::mutex errors_mutex_;
    std::unordered_map<std::string, std::string> last_errors_;
    std::atomic<std::uint64_t> next_generation_{0};
    std::atomic<bool> shut_down_{false};
    tunnel_manager::TunnelRetries retries_;
};

}  // namespace klv
