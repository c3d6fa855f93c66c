#pragma once
// Remote file access over SFTP: the session with its ssh child, watchdog and stderr collector;
// the remembered way to each server's files (SFTP, or shell commands for ten minutes after a
// server showed that it has no usable SFTP subsystem); and the stop flag that the exit routine
// raises.
//
// Module klv_file_access (src/files/access/): remote file access: the SFTP version 3 client of our
// own (`sftp_client.hpp`: `SftpClient` with its framing, the single requests, `read_dir` (a NAME
// entry whose name or long name exceeds 8 KiB is a protocol error; a listing keeps at most 500,000
// entries and 64 MiB of names), the pipelined `stat_many`, the server-side `copy_file` (the
// server's own copy-data where it is offered, else pipelined READs and WRITEs) and
// `transfer_lengths` (READ and WRITE lengths from the server's limits@openssh.com answer, up to 255
// KiB as OpenSSH's client uses, else 32 KiB), `SftpError` and `Stranded`, `remote_join`,
// `remote_basename`, `mode_string`); the transport (`sftp_manager.hpp`: `open_transport` over a
// route of the server, its hops and an optional master socket, `SftpSession` with its
// "sftp-watchdog" thread, its stderr collector, `extend_deadline`, `explain`, `finish` (the
// client's end waited for on a pidfd, polled where there is none), and for a session handed to the
// next operation `rearm` (the next one's cancel flag and limit), `reusable` (never stopped, its ssh
// running, `SftpClient::idle`: nothing unread, no end of stream) and `pid`; the remembered
// transports with `remember`, `transport_info`, `forget` and the 600 s shell-only rule;
// `shutting_down`; `sftp_client::is_connection_failure`); listing and stat over SFTP or the shell
// scripts (`listing.hpp`: `list_folder` (`SftpListing` with the count of names left out: empty,
// holding "/", or a "." or ".." past the folder's own, which `SftpClient::read_dir` counts),
// `list_dir`, `stat`, `resolve_path` ("~user" expanded alone and the rest joined, so a link at the
// end is named, not followed), `remote_stat_from`, the parsers `parse_shell_listing`,
// `posix_ls_time`, `after_fields`, `parse_mode`, `parse_home`, `normalize_home`, `shell_failure`,
// and `ftp_manager::listable_name`); work on one server (`server_ops.hpp`: `sftp_duplicate`,
// `fill_duplicate`, `keep_times`, `remove_tree` (after each folder's listing and before anything in
// it goes, every folder from the top down to it is checked to be a folder and no link),
// `replace_file` with its kept name, `explain_existing`, `refuse_self_copy`, `case_only_rename`,
// `remote_parent`); the transfer engine (`transfer.hpp`, `sftp_manager::transfer`: `download` and
// `upload` of files and trees through hidden part files, `Resume` and `TransferFailure`,
// `fetch_staged` with its reorder and write buffers, `upload_file_from` (at most 512 KiB of WRITE
// data unanswered, more where the fastest answer is slow: sshd's queue toward its SFTP child copies
// itself at every packet it grows by), `replace_existing`, `discard_part`, `upload_tree`, the plans
// `plan_remote_tree`/`plan_local_tree`, which count folders with the files against one limit, a
// remote folder as soon as its parent's listing names it; part files are created exclusively and a
// local part is never opened through a link); the private staging folder `ftp_manager::ScratchDir`
// (`scratch.hpp`: "kelvantrim-scratch-{uuid}" in the temporary folder, 0700, removed with its
// content when dropped); FTP through the system `curl` (`ftp.hpp`: `ftp_manager::FtpProfile` with
// its password source and the operator's consent to plain FTP, `ftp_url`, the path forms,
// `curl_args`, `run_curl_once` with the credential line on standard input and an optional
// `CurlWatch` (the operator's cancel flag, the file curl writes with a size bound and the stall
// rule: less than `kStallBytes` in the stall window, 60 s, `testing::set_stall_window`; a watcher
// thread raises the run's own stop flag and `CurlOutput::stopped` says why: "the FTP server stopped
// sending", "the FTP copy was cancelled"), `run_curl` (TLS first; curl's exit 64 runs plain only
// with `allow_plain`, else the error of code `kTlsRefused` in domain "ftp"; the warning once per
// endpoint), `status_result`, `run_quote`, the exit flag `shutting_down()`); the listing
// (`ftp_listing.hpp`: `list_with`, `list_dir` and `list_folder` (MLSD, else LIST, a server without
// MLSD noted only after LIST worked; the listing written to a `ScratchDir` file whose growth past 4
// MiB ends curl with "the listing is larger than 4 MiB"; `FtpListing` with the count of names left
// out), `parse_mlsd`, `parse_list`, which skips a first "total N" line and counts the names it
// leaves out, not a LIST's own "." and ".."); the operations (`ftp_ops.hpp`: `create`, `upload`
// through a part file with the move-aside on 550/553 and `StrandedReplace` (code `kStranded`),
// `upload_as`, `download` through a local part (`announced_size`, the SIZE answer read by a
// `--head` run, then `--ignore-content-length`, so that a received size other than the announced
// one fails with both and keeps nothing; `kOverrunLimit`; the stall rule and the operator's
// cancel), `download_bounded`, `duplicate` through a `ScratchDir` copy of at most 1 GiB,
// `place_through_part`, `rename`, `remove` (DELE, then RMD), `chmod`).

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
