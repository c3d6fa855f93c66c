#pragma once
// The one owner of every upload and download: the job list the page sees, the per-server queue
// (at most three running jobs per server, first in first out, no overtaking), the launches on
// "klv-transfer-launch" threads, and the records of running scp children and SFTP workers.
// The job list lives in memory only.
//
// It also keeps one persistent OpenSSH control master per server, with its socket in the private
// control folder, so that a server is signed in to once: file operations, transfers and the
// background scripts of other features run over it (or directly, when no master can be had), and
// every master ends with the manager.
//
// Module klv_transfers (src/transfers/): the transfer job queue, `TransferManager`
// (`transfer_manager.hpp`): starts with their refusals, three running jobs per server without
// overtaking, launches on "klv-transfer-launch" threads, snapshots and pruning, cancel, wait and
// retry, and `shutdown`, which cancels every job, stops children and workers, deletes local
// download parts and tells every master to exit. Its parts: the launch (`launch.cpp`: SFTP over the
// server's master when it has the subsystem, else `scp` with its upload probe and staging), the
// SFTP worker (`sftp_worker.cpp`: resume after an interruption, the copy verified by SHA-256 on
// both sides), progress and completion (`refresh.cpp`), the commands' side (`control.cpp`), the
// per-server SSH control masters (`masters.cpp`: found, checked, reused or started under a
// per-server lock; the run functions over a master; a replaced master takes its idle sessions with
// it) and the idle SFTP sessions (`session_pool.hpp`). The records `TransferRequest` (whose
// `listed` and `within` are never read from the page) and `TransferJob`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "files/access/listing.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/access/transfer.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "ssh/askpass_relay.hpp"
#include "ssh/capture.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/ssh_args.hpp"
#include "transfers/session_pool.hpp"

namespace klv {

using sftp_manager::transfer::Resume;

enum class TransferDirection { upload, download };

// What a caller asks for. Read from JSON with its six keys; the part record never is.
struct TransferRequest {
    std::string server_id;
    TransferDirection direction = TransferDirection::download;
    std::string source;
    std::string destination;
    bool recursive = false;
    bool verify = false;
    std::optional<Resume> part;
    // False for a copy the application makes for itself (the editors' private copies): it runs
    // like any other but is not among the operator's transfers. Never read from the page.
    bool listed = true;
    // For an upload: the server folder it must stay inside (a synchronized folder, the folder a
    // pane uploads into); nothing is written through a link there. Never read from the page.
    std::optional<std::string> within;

    bool operator==(const TransferRequest&) const = default;
};

// One transfer as the page sees it (16 keys; the part record is not written).
struct TransferJob {
    std::string id;
    std::string server_id;
    std::string direction;
    std::string source;
    std::string destination;
    bool recursive = false;
    std::string status;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<double> progress_percent;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::string> error;
    std::optional<std::string> transport;
    bool verify = false;
    std::optional<std::string> sha256;
    std::optional<Resume> part;
    // The request's `listed`: a job that is not is left out of the page's job list.
    bool listed = true;
    // The request's `within`, kept for a retry; not written.
    std::optional<std::string> within;

    bool operator==(const TransferJob&) const = default;
};

struct QueuedTransfer {
    std::string id;
    models::Server server;
    TransferRequest request;
};

// Where a transfer writes before the file reaches its final place: a hidden part file beside the
// target, on the server for an upload, on this computer for a download.
struct Staging {
    struct Remote {
        std::string part;
        std::string target;
        // For an upload that stays inside a folder: the check run on the server before the part
        // is moved into place (transfer_manager::inside_check_script).
        std::string inside_check;
    };
    struct Local {
        std::filesystem::path part;
        std::filesystem::path target;
    };
    std::variant<Remote, Local> where;
};

// A running scp child: in its own process group, with its staging, its stderr reader and the
// server as it was when the job started.
struct TransferProcess {
    std::optional<Staging> staging;
    models::Server server;
    std::optional<std::filesystem::path> control_socket;
    // Downloads: the local part; uploads over a master: the remote part.
    std::optional<std::string> progress_path;
    std::optional<clock::Mono::time_point> last_probe;
    std::optional<std::pair<process_group::ExitStatus, clock::Mono::time_point>> exit_seen;
    // Keeps the sign-in relay alive while scp runs (empty over a master).
    auth_prompt::AuthGuard prompt_guard;
    std::optional<ssh_manager::ReaderHandle> stderr_reader;
    // The reader's result once it was seen to have finished.
    std::optional<Result<ssh_manager::BoundedRead>> stderr_result;
    std::optional<process_group::Child> child;
    bool probe_running = false;
    // An upload that scp writes straight onto an existing target a rename would spoil.
    bool write_through = false;
    // Ends the thread that watches the child's end for the watcher.
    std::shared_ptr<std::atomic<bool>> end_watch;
};

// One due size probe of an upload's remote part file.
struct RemoteProbe {
    std::string id;
    models::Server server;
    std::optional<std::filesystem::path> control_socket;
    std::string part;
};

// What an SFTP worker reports on success: no check asked, the digest both copies share, or why
// no check was made.
struct Check {
    enum class Kind { none, verified, not_checked };
    Kind kind = Kind::none;
    std::string text;  // the digest or the reason

    bool operator==(const Check&) const = default;
};

// What an SFTP worker reports on failure.
struct SftpJobError {
    std::string message;
    std::optional<std::string> overwritten;  // a remote file the failure may have spoilt
    std::optional<Resume> part;              // kept so that Retry continues from it
    bool stranded = false;                   // the message says where both files are

    bool operator==(const SftpJobError&) const = default;
};

using SftpJobResult = std::variant<Check, SftpJobError>;

// Shared between a worker's thread and its record: the thread stores its result, then sets
// `done` as its very last step, so that a record whose flag is set can be joined at once.
struct WorkerSlot {
    std::mutex lock;
    std::optional<SftpJobResult> result;
    std::atomic<bool> done{false};
};

// Wakes the transfer watcher early: a worker ended, an scp child ended.
struct TransferWake {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t generation = 0;
    // Set once the manager has shut down: the watcher ends.
    std::atomic<bool> closed{false};
    void notify();
};

// A running SFTP worker: its thread, cancel flag, counters and result slot. Dropping the record
// detaches a thread still running; a joinable thread is never destroyed.
struct SftpWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<std::uint64_t>> transferred;
    std::shared_ptr<std::atomic<std::uint64_t>> total;
    std::shared_ptr<WorkerSlot> slot;
    // The process id of the ssh of the session the job runs on.
    pid_t session_pid = 0;

    SftpWorker() = default;
    SftpWorker(SftpWorker&&) noexcept = default;
    SftpWorker& operator=(SftpWorker&& other) noexcept {
        if (this != &other) {
            if (thread.joinable()) thread.detach();
            thread = std::move(other.thread);
            cancel = std::move(other.cancel);
            transferred = std::move(other.transferred);
            total = std::move(other.total);
            slot = std::move(other.slot);
            session_pid = other.session_pid;
        }
        return *this;
    }
    ~SftpWorker() {
        if (thread.joinable()) thread.detach();
    }
};

inline constexpr std::uint64_t kTotalUnknown = ~std::uint64_t(0);

// How a file operation reaches its server: the profile, its route and the master's control
// socket when one is up.
using FileRoute = sftp_manager::Route;

// One running control master of a server.
struct MasterProcess {
    std::filesystem::path socket;
    std::string destination;  // user@host
    std::string key;          // the connection key it was started for
    std::uint16_t port = 0;
    // The ssh that was started; gone once it has exited (the master may have gone to the
    // background and outlive it).
    std::optional<process_group::Child> launcher;
    // Which master of the process this is (a replaced master's successor has a higher number),
    // and when it last answered its check or was started.
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point checked_at{};

    // Drops the launcher once it has exited (or cannot be polled).
    void reap_launcher();
    MasterProcess without_launcher() const {
        return {socket, destination, key, port, {}, generation, checked_at};
    }
};

namespace transfer_manager {

// What a master is reused for: the user, host, port, sign-in method, key file and trusted host
// lines of the server and of every hop of its route, then "|opts=" and the option arguments the
// master is started with (proxy, certificate, agent, algorithms, environment, ...), one a line,
// so that any change of how the server is reached makes a new master.
Result<std::string> connection_key(const models::Server& server);

// The arguments of an ssh that runs over the master at `socket` (the destination last).
Result<std::vector<std::string>> multiplexed_exec_args(const models::Server& server,
                                                       const std::filesystem::path& socket);

inline constexpr std::string_view kMasterNoSocket =
    "persistent SSH master did not create its control socket";
inline constexpr std::string_view kControlTimedOut = "SSH control command timed out";
// How long a master may take to make its socket (prompt time not counted), and how long a
// control command may run.
inline constexpr std::chrono::milliseconds kMasterWait{20'000};
inline constexpr std::chrono::milliseconds kControlLimit{5'000};
inline constexpr std::chrono::seconds kMasterPersist{120};
// A job does not check again a master that answered its check this recently.
inline constexpr std::chrono::milliseconds kMasterFresh{1'000};
// The limit of the short housekeeping scripts run over a master.
inline constexpr std::chrono::seconds kControlScriptLimit{20};

// The Python fallback that lists a file's extended attributes where getfattr is missing: one
// name a line, the SELinux label with its value.
inline constexpr std::string_view kXattrProgram =
    R"py(import os,sys;p=sys.argv[1];print("\n".join(n+"=\""+os.getxattr(p,n).rstrip(b"\0").decode()+"\"" if n=="security.selinux" else n for n in os.listxattr(p))))py";
// A shell condition on $t, true when renaming another file onto t would lose nothing of it: not
// a link, and absent or owned by us with one link, one of our groups, no ACL or attribute mark
// and (on Linux) no extended attribute besides the SELinux label.
std::string replaceable_by_rename();
// The probe of an upload's destination: which of the markers below apply.
std::string upload_probe_script(std::string_view destination, std::string_view name);
inline constexpr std::string_view kIsDir = "@@KELVANTRIM_IS_DIR@@";
inline constexpr std::string_view kTargetIsDir = "@@KELVANTRIM_TARGET_IS_DIR@@";
inline constexpr std::string_view kDirNotWritable = "@@KELVANTRIM_DIR_NOT_WRITABLE@@";
inline constexpr std::string_view kWriteThrough = "@@KELVANTRIM_TARGET_WRITE_THROUGH@@";
// Moves an uploaded part onto its target: a rename when that keeps the target's properties,
// else the bytes copied into the existing target.
std::string final_move_script(std::string_view part, std::string_view target);
// The shell lines that end with status 3 and "left alone: {relative path} ..." on stderr unless
// every folder from `within` down to the target's is a real folder (no link) and the target is
// no link; the target must lie below `within`.
std::string inside_check_script(std::string_view within, std::string_view target);
// The remote SHA-256 of `path`: one line, the marker and the tool's output.
std::string sha256_script(std::string_view path);
inline constexpr std::string_view kShaMarker = "@@KELVANTRIM_SHA256@@";
// The local file's SHA-256 in lower-case hexadecimal, read in 64 KiB blocks that check `cancel`;
// the system's error text when it cannot be read.
std::expected<std::string, std::string> local_sha256(const std::filesystem::path& path,
                                                     const std::atomic<bool>* cancel);
// An unsigned decimal ("+" allowed) of the whole trimmed text, without overflow.
std::optional<std::uint64_t> parse_size(std::string_view text);
// scp's arguments before the operands: the common options, "-q", "-O" from OpenSSH 9 on, the
// master or batch options, the port, "-r", the key options.
Result<std::vector<std::string>> scp_arguments(const models::Server& server,
                                               const std::optional<std::filesystem::path>& socket,
                                               bool recursive);

}  // namespace transfer_manager

class TransferManager {
  public:
    using LaunchJob = std::function<Status(TransferManager&, const QueuedTransfer&)>;
    using MasterCheck = std::function<bool(const MasterProcess&)>;
    using ShellRunner = sftp_manager::ShellRunner;

    explicit TransferManager(std::optional<std::filesystem::path> control_dir = std::nullopt);
    ~TransferManager();
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    // The weak reference to the shared handle that holds this manager; set once.
    void set_self(const std::shared_ptr<TransferManager>& self);
    void set_launch_job(LaunchJob launch) { launch_job_ = std::move(launch); }
    void set_master_check(MasterCheck check) { master_check_ = std::move(check); }
    // The wait for a new master's socket (transfer_manager::kMasterWait unless set).
    void set_master_wait(std::chrono::milliseconds wait) { master_wait_ = wait; }
    const std::optional<std::filesystem::path>& control_dir() const { return control_dir_; }
    // The clock of the probe interval, the stderr grace, the wait's pause and the watcher.
    void set_clock(clock::Clock& clock) { clock_ = &clock; }
    clock::Clock& clock() const { return *clock_; }
    const std::shared_ptr<TransferWake>& wake() const { return wake_; }

    // ---- masters and the runs over them ----

    // The server's master socket: the running master when its key still matches and it answers
    // its check, else a new one; nothing (run directly) when there is no control folder or no
    // master could be started, which is logged. With `unattended` the master's sign-in never
    // brings a prompt to the window.
    std::optional<std::filesystem::path> master_or_direct_with(const models::Server& server,
                                                               bool unattended);
    // A script over the master, stopped after `limit` or on `cancel`; a run that ends with 255
    // (ssh's own failure) has the master tested, and dropped when it no longer answers.
    Result<ssh_manager::RemoteRun> run_over_master_bounded(const models::Server& server,
                                                           const std::filesystem::path& socket,
                                                           std::string_view script,
                                                           const child_cancel::Flag& cancel,
                                                           std::chrono::seconds limit);
    Result<ssh_manager::RemoteRun> run_over_master(const models::Server& server,
                                                   const std::filesystem::path& socket,
                                                   std::string_view script);
    // Over the master when there is a socket, else directly; 120 s either way.
    Result<ssh_manager::RemoteRun> run_multiplexed_on(
        const models::Server& server, const std::optional<std::filesystem::path>& socket,
        std::string_view script);
    // A short script over the master (20 s) that neither tests nor drops it.
    Result<ssh_manager::RemoteRun> run_control_script(const models::Server& server,
                                                      const std::filesystem::path& socket,
                                                      std::string_view script);
    // run_control_script with a socket, else directly (120 s).
    Result<ssh_manager::RemoteRun> run_on(const models::Server& server,
                                          const std::optional<std::filesystem::path>& socket,
                                          std::string_view script);
    // A background script: unattended when the user declined a sign-in prompt of the server in
    // the last ten minutes; over the master when there is one. Raising `cancel` ends it, the
    // remote side too, as its time limit does.
    Result<ssh_manager::RemoteRun> run_polled(const models::Server& server, std::string_view script,
                                              const child_cancel::Flag& cancel = nullptr);

    // Calls `op(route, runner)` with the server's route (over its master when there is one) and
    // a shell runner of 120 s over the same way.
    template <class Op>
    auto with_file_route(const models::Server& server, Op&& op) {
        const FileRoute route{server, server.route, master_or_direct_with(server, false)};
        const ShellRunner runner = [this, &route](std::string_view script) {
            return run_multiplexed_on(route.server, route.control_socket, script);
        };
        return std::forward<Op>(op)(route, runner);
    }
    // The same with a runner that takes the caller's cancel flag and limit.
    template <class Op>
    auto with_file_route_bounded(const models::Server& server, const child_cancel::Flag& cancel,
                                 std::chrono::seconds limit, Op&& op) {
        const FileRoute route{server, server.route, master_or_direct_with(server, false)};
        const ShellRunner runner = [this, &route, cancel, limit](std::string_view script) {
            return run_bounded_on(route, script, cancel, limit);
        };
        return std::forward<Op>(op)(route, runner);
    }

    // "ssh -S socket -O word ..." for the master.
    static ssh_manager::SshCommand master_control_command(const MasterProcess& master,
                                                          std::string_view word);
    // Runs a control command for at most 5 s.
    static Result<ssh_manager::BoundedRun> bounded_command_output(
        const ssh_manager::SshCommand& command);
    // True only when "-O check" ran and exited with 0.
    static bool master_answers_check(const MasterProcess& master);
    // Ends a master already taken out of the table: "-O exit" first when asked and the socket is
    // there, then the launcher's group killed, then the socket removed.
    static void teardown_master(MasterProcess master, bool ask_exit);
    // A deleted server: its idle SFTP sessions closed, its master taken out and told to exit.
    void forget_server(std::string_view server_id);
    // The idle SFTP sessions that the next jobs of a server take over.
    transfer_manager::SessionPool& idle_sessions() { return sessions_; }
    // The server's socket number (0 for the first server asked for, then 1, ...), kept for the
    // life of the process.
    std::uint64_t socket_number(const std::string& server_id);
    // A copy of the server's master entry (no launcher), if any.
    std::optional<MasterProcess> master_of(const std::string& server_id) const;

    Result<TransferJob> start(const models::Server& server, TransferRequest request);
    void dispatch();
    void launch_claimed(QueuedTransfer entry);
    void launch_failed(const std::string& id, const Error& error, std::optional<Resume> part);
    // A cancel asked while the job is being launched: honoured by whoever ends the launch.
    void note_launch_cancel(const std::string& id);
    std::vector<TransferJob> snapshot() const;
    // At exit: every queued and running job cancelled with one end time, scp children stopped
    // (their local staging parts deleted), workers told to stop, the local parts of downloads
    // deleted (an upload's part stays on the server), every master told to exit, the control
    // folder deleted. A second call finds empty tables.
    void shutdown();

    // ---- the launch, the worker, progress and completion ----

    // The default launch: SFTP over the server's master when it has the subsystem, else scp.
    Status launch(const QueuedTransfer& entry);
    // Everything an SFTP worker takes.
    struct SftpTask {
        std::string job_id;
        models::Server server;
        TransferRequest request;
        std::optional<std::filesystem::path> control_socket;
        std::shared_ptr<sftp_manager::SftpSession> session;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::shared_ptr<std::atomic<std::uint64_t>> transferred;
        std::shared_ptr<std::atomic<std::uint64_t>> total;
        // The master the session runs over: a session that served its job well waits under it
        // for the next job (none for a direct session).
        std::optional<transfer_manager::SessionOwner> owner;
    };
    // The body of a worker thread.
    SftpJobResult launch_sftp(SftpTask task);
    // Removes an upload's part file on the server; failures are logged only.
    void discard_remote_part(const models::Server& server,
                             const std::optional<std::filesystem::path>& socket,
                             const std::string& part);
    // The SHA-256 check of a copied file: both sides hashed at once.
    std::expected<Check, SftpJobError> verify_copy(
        const models::Server& server, const std::optional<std::filesystem::path>& socket,
        const std::string& remote, const std::filesystem::path& local,
        const std::shared_ptr<std::atomic<bool>>& cancel);
    // The hidden part path of an upload to `target` by attempt `id`.
    static std::string remote_staging(std::string_view target, std::string_view id);
    std::optional<std::uint64_t> remote_file_size(
        const models::Server& server, const std::optional<std::filesystem::path>& socket,
        std::string_view path);
    // With processes and jobs locked: the due size probes, each marked as under way.
    static std::vector<RemoteProbe> pending_remote_probes(
        std::map<std::string, TransferProcess>& processes,
        const std::map<std::string, TransferJob>& jobs, clock::Mono::time_point now);
    // A local part at once; a remote part on a "klv-part-remove" thread.
    void discard_staging(Staging staging, const models::Server& server,
                         std::optional<std::filesystem::path> socket);
    // A cancelled scp transfer: its process stopped, its part discarded, its job cancelled.
    void abandon(const std::string& id, TransferProcess process);
    // Kills and reaps the child unless its exit was seen; lets the stderr reader go.
    static void stop_process(TransferProcess& process);
    // Advances every job by one step; never fails.
    void refresh();

    // ---- what the commands do ----

    void cancel(const std::string& id);
    // Until the job is final or gone: success only when it completed.
    Status wait(const std::string& id);
    // With jobs locked: the job when it is failed or cancelled.
    static Result<TransferJob*> retryable(std::map<std::string, TransferJob>& jobs,
                                          const std::string& id);
    void restore_retry(TransferJob job);
    Status chmod(const models::Server& server, std::string_view path, std::string_view mode);

    static void mark_cancelled(TransferJob& job);
    static std::size_t running_on(const std::map<std::string, TransferJob>& jobs,
                                  const std::string& server_id);
    static bool is_active(std::string_view status);
    static void prune_finished(std::map<std::string, TransferJob>& jobs);
    static std::optional<std::uint64_t> local_file_size(const std::filesystem::path& path);
    static std::string take_finished_stderr(TransferProcess& process);

    // The tables, each behind its own lock; taken in this order: processes, workers, jobs,
    // queue, launch_cancels.
    std::mutex processes_lock;
    std::map<std::string, TransferProcess> processes;
    std::mutex workers_lock;
    std::map<std::string, SftpWorker> workers;
    mutable std::mutex jobs_lock;
    std::map<std::string, TransferJob> jobs;
    std::mutex queue_lock;
    std::deque<QueuedTransfer> queue;
    std::mutex launch_cancels_lock;
    std::set<std::string> launch_cancels;

    // A shared handle to this manager for work that may outlive a call (an unshared manager's
    // handle owns nothing).
    std::shared_ptr<TransferManager> shared_self();

  private:
    // A master as a caller got it: its socket, the key it was found or started for, which one it
    // is, and whether its check was left out because it passed one a moment ago.
    struct MasterLease {
        std::filesystem::path socket;
        std::string key;
        std::uint64_t generation = 0;
        bool unchecked = false;
    };
    Status hand_to_worker(const QueuedTransfer& entry,
                          const std::optional<std::filesystem::path>& socket,
                          const std::shared_ptr<std::atomic<bool>>& cancel,
                          sftp_manager::SftpSession session,
                          std::optional<transfer_manager::SessionOwner> owner);
    // A job's master: as master_or_direct_with, without the check for a master that passed one
    // within kMasterFresh.
    std::optional<MasterLease> job_master(const models::Server& server, const std::string& key);
    // The idle session of the server's current master and this key, if one can serve.
    std::optional<std::pair<sftp_manager::SftpSession, transfer_manager::SessionOwner>>
    idle_session(const models::Server& server, const std::string& key);
    // A session whose job went well waits for the next one, unless its master has been replaced
    // meanwhile.
    void keep_session(transfer_manager::SessionOwner owner, sftp_manager::SftpSession session);
    Status launch_scp(const QueuedTransfer& entry,
                      const std::optional<std::filesystem::path>& socket);
    Result<MasterLease> start_master(const models::Server& server, bool unattended,
                                     const std::string& key, bool fresh_enough);
    std::shared_ptr<std::mutex> start_lock(const std::string& server_id);
    std::optional<MasterProcess> take_master(const std::string& server_id);
    // After a run over the master ended with 255: a master that fails its check goes (true).
    bool retest_master(const std::string& server_id);
    Result<ssh_manager::RemoteRun> run_bounded_on(const FileRoute& route, std::string_view script,
                                                  const child_cancel::Flag& cancel,
                                                  std::chrono::seconds limit);

    std::optional<std::filesystem::path> control_dir_;
    clock::Clock* clock_ = &clock::system();
    std::shared_ptr<TransferWake> wake_ = std::make_shared<TransferWake>();
    LaunchJob launch_job_;
    MasterCheck master_check_;
    std::chrono::milliseconds master_wait_ = transfer_manager::kMasterWait;
    // Each behind its own lock, held for map operations only; a server's start lock is taken
    // before masters_lock_.
    mutable std::mutex masters_lock_;
    std::map<std::string, MasterProcess> masters_;
    // Set by shutdown: no master starts after it, and one that came up meanwhile is ended at
    // once (a master nobody ends outlives the application by its ControlPersist).
    bool masters_closed_ = false;
    std::mutex master_locks_lock_;
    std::map<std::string, std::shared_ptr<std::mutex>> master_locks_;
    std::mutex socket_numbers_lock_;
    std::map<std::string, std::uint64_t> socket_numbers_;
    std::atomic<std::uint64_t> master_generations_{0};
    transfer_manager::SessionPool sessions_;
    std::mutex self_lock_;
    std::weak_ptr<TransferManager> self_;
};

}  // namespace klv

template <>
struct klv::records::Enum<klv::TransferDirection> {
    using E = klv::TransferDirection;
    static constexpr std::string_view name = "TransferDirection";
    static constexpr std::array values = {std::pair{E::upload, std::string_view("upload")},
                                          std::pair{E::download, std::string_view("download")}};
};

template <>
struct klv::records::Schema<klv::TransferRequest> {
    using R = klv::TransferRequest;
    static constexpr std::string_view name = "TransferRequest";
    static constexpr auto fields = std::tuple{field("server_id", &R::server_id, kRequired),
                                              field("direction", &R::direction, kRequired),
                                              field("source", &R::source, kRequired),
                                              field("destination", &R::destination, kRequired),
                                              field("recursive", &R::recursive, kRequired),
                                              field("verify", &R::verify, kRequired)};
};

template <>
struct klv::records::Schema<klv::TransferJob> {
    using R = klv::TransferJob;
    static constexpr std::string_view name = "TransferJob";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("server_id", &R::server_id),
                                              field("direction", &R::direction),
                                              field("source", &R::source),
                                              field("destination", &R::destination),
                                              field("recursive", &R::recursive),
                                              field("status", &R::status),
                                              field("total_bytes", &R::total_bytes),
                                              field("transferred_bytes", &R::transferred_bytes),
                                              field("progress_percent", &R::progress_percent),
                                              field("started_at", &R::started_at),
                                              field("ended_at", &R::ended_at),
                                              field("error", &R::error),
                                              field("transport", &R::transport),
                                              field("verify", &R::verify),
                                              field("sha256", &R::sha256)};
};
