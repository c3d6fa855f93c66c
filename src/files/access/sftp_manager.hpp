#pragma once
// Remote file access over SFTP: the session with its ssh child, watchdog and stderr collector;
// the remembered way to each server's files (SFTP, or shell commands for ten minutes after a
// server showed that it has no usable SFTP subsystem); and the stop flag that the exit routine
// raises.
//
// Module klv_file_access (src/files/access/): remote file access: the SFTP version 3 client of our
// own (`sftp_client.hpp`); the transport (`sftp_manager.hpp`); listing and stat over SFTP or the
// shell scripts (`listing.hpp`); work on one server (`server_ops.hpp`); the transfer engine
// (`transfer.hpp`); the private staging folder `ftp_manager::ScratchDir` (`scratch.hpp`); FTP
// through the system `curl` (`ftp.hpp`); the listing (`ftp_listing.hpp`); the operations
// (`ftp_ops.hpp`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "files/access/sftp_client.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "ssh/capture.hpp"
#include "ssh/ssh_args.hpp"

namespace klv::sftp_client {
// Whether an ssh error output reads as a failed connection or sign-in rather than a missing
// SFTP subsystem (host keys, refused sign-ins, unreachable hosts, control sockets, ...).
bool is_connection_failure(std::string_view text);
}  // namespace klv::sftp_client

namespace klv::sftp_manager {

using sftp_client::SftpError;
using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kClosing = "stopped because Kelvantrim is closing";
inline constexpr std::string_view kTimeLimit =
    "the SFTP operation exceeded its time limit and was stopped";
// The budget of a listing, a stat and each file operation.
inline constexpr std::uint64_t kOperationBudgetMs = 120'000;

// How a server is reached: its profile, the bastion hops in the order they are passed through,
// and the control socket of an SSH master that is already up.
struct Route {
    models::Server server;
    ssh_manager::Route hops;
    std::optional<std::filesystem::path> control_socket;
};

// "user@host:port|" and the hops as "user@host:port" joined with ">".
std::string route_key(const Route& route);

// The process-wide application-closing flag of the SFTP layer, made on first use.
const Flag& shutting_down();

// What is remembered about one server.
struct RouteTransport {
    std::string route_key;
    std::optional<std::string> reason;
    std::chrono::steady_clock::time_point when;
    bool shell_only = false;
};

void remember(const models::Server& server, std::string route_key, bool shell_only,
              std::optional<std::string> reason);
// (shell only, reason) of the server's last open, whatever its age.
std::optional<std::pair<bool, std::optional<std::string>>> transport_info(std::string_view id);
// Drops the server's entry (the server was deleted).
void forget(std::string_view id);

class SftpSession;

// An open session; nothing when the server is to be served by shell commands; or the error text
// (redacted). Fails at once, starting nothing, when `closing` is already raised.
Result<std::optional<SftpSession>> open_transport(const Route& route, const Flag& cancel,
                                                  const Flag& closing);

namespace detail {
struct SessionState;
}

// One SFTP connection for one operation, used by one thread at a time.
class SftpSession {
  public:
    SftpSession(SftpSession&&) noexcept;
    SftpSession& operator=(SftpSession&&) noexcept;
    ~SftpSession();

    sftp_client::SftpClient& client() { return *client_; }
    // The watchdog's limit becomes the time elapsed since the start plus the budget.
    void extend_deadline(std::uint64_t budget_ms);
    // The error to show for a failed operation: a stop as its reason, a lost connection with
    // ssh's own error output.
    SftpError explain(SftpError error);
    // Stops the watchdog, closes the pipes and ends the child. Idempotent.
    void finish();
    // The child's standard error as text; empty when there is none or it is not ready in 2 s.
    std::string take_stderr();
    void close() { finish(); }
    // The watchdog's reason when it stopped the child.
    std::optional<std::string> fired() const;

    // A session that served one operation, handed to the next: its watchdog now stops the
    // child on `cancel` (on nothing but the closing flag and the time limit when empty), and the
    // limit becomes `budget_ms` from now.
    void rearm(Flag cancel, std::uint64_t budget_ms);
    // Whether the session can serve another operation: open, never stopped by its watchdog, its
    // ssh still running and nothing from the server left unread (a closed stream included).
    bool reusable();
    // The process id of the session's ssh while it has one.
    std::optional<pid_t> pid() const;

  private:
    friend Result<std::optional<SftpSession>> open_transport(const Route&, const Flag&,
                                                             const Flag&);
    SftpSession() = default;

    std::optional<sftp_client::SftpClient> client_;
    std::shared_ptr<detail::SessionState> state_;
    std::thread watchdog_;
    std::optional<ssh_manager::ReaderHandle> stderr_;
};

namespace testing {
// Moves the clock of the shell-only memory forward.
void advance_memory_clock(std::chrono::seconds by);
// The handshake's limit (45 s unless set; nothing restores the default).
void set_handshake_limit(std::optional<std::chrono::milliseconds> limit);
// Empties the remembered transports.
void reset_transports();
}  // namespace testing

}  // namespace klv::sftp_manager
