#pragma once
// Child processes that lead their own process group, so that stopping one also stops everything
// it started (proxy commands, control masters, ...); and the registry of cancel flags that the
// exit routine raises to stop remote runs waited on by worker threads.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::process_group {

struct SpawnOptions {
    // The complete environment ("NAME=value"); nothing keeps the caller's.
    std::optional<std::vector<std::string>> env;
    // Descriptors for the child's standard input, output and error; -1 keeps the caller's.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Start the child in a session of its own (which it leads, with a new process group), so
    // that it has no controlling terminal.
    bool new_session = false;
    // The child's working folder; none keeps the caller's.
    std::optional<std::filesystem::path> cwd;
    // Look a program name without "/" up in the PATH of `env` (the child's own), not the
    // caller's; without a PATH there, in the default search path.
    bool search_child_path = false;
    // Close every descriptor above 2 in the child, close-on-exec or not, so that no database
    // file or socket of ours reaches an outside program.
    bool close_other_fds = false;
    // Make the child a child subreaper (prctl PR_SET_CHILD_SUBREAPER, kept across execve): what
    // its descendants leave behind when they end (a daemon's double fork) becomes its child
    // instead of init's, so the child's tree still holds it.
    bool child_subreaper = false;
};

// How a child ended.
struct ExitStatus {
    int exit_code = -1;   // when it exited
    int term_signal = 0;  // when a signal ended it
};

// A started child process: the leader of its own process group. Moving transfers it; the
// destructor neither kills nor waits (callers end children with kill_and_reap or wait).
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_.load(); }
    // Waits for the child to end; a child already waited for gives its earlier status.
    Result<ExitStatus> wait();
    // The status when the child has ended (and is now reaped), nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();

  private:
    pid_t pid_ = 0;
    std::atomic<bool> reaped_{false};
    ExitStatus status_{};
};

// Starts `argv` (argv[0] looked up on PATH when it has no "/") without a shell, as the leader of
// a new process group.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Sends SIGKILL to the child's process group (never for a process id of 0 or 1) and to the child;
// failures are ignored. Safe from any thread and on children that already ended.
void kill_tree(const Child& child);
// kill_tree, then waits for the child so that no zombie remains; failures are ignored.
void kill_and_reap(Child& child);

// Ends with SIGKILL every process of a tree that may have left the child's group: the
// descendants of `root` (by parent id; 0 for none) and every process whose environment holds the
// entry `marker` ("NAME=value"; empty for none), which finds the descendants that called setsid()
// and were reparented once their parent ended. Each process found is stopped first, and the walk
// repeats until it finds nothing new, so that none forks behind it. Never this process or pid 1;
// failures are ignored.
//
// `also` adds processes found earlier (descendants() of a root that may have ended since, whose
// orphans went to init), each only while it is still the process that was found.
struct Found {
    pid_t pid = 0;
    std::uint64_t started = 0;  // its start time, which a later process with that id differs in

    bool operator==(const Found&) const = default;
};
void end_tree(pid_t root, std::string_view marker, std::span<const Found> also = {});

// The descendants of `root` by parent id now (without `root`), never this process.
std::vector<Found> descendants(pid_t root);
// Whether the process found is still running as itself.
bool still_there(const Found& found);

// "exit status: N" or "signal: N (SIGNAME)".
std::string status_text(const ExitStatus& status);

namespace testing {
// The reader end_tree uses for /proc files: what could be read, never an exception.
std::string read_proc_file(const std::string& path);
}  // namespace testing

}  // namespace klv::process_group

namespace klv::child_cancel {

// Raised means that the run holding it must stop.
using Flag = std::shared_ptr<std::atomic<bool>>;

Flag make_flag();

// Keeps one flag registered; dropping it removes the entry.
class Registration {
  public:
    explicit Registration(std::uint64_t id) : id_(id) {}
    Registration(Registration&& other) noexcept : id_(other.id_), active_(other.active_) {
        other.active_ = false;
    }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    std::uint64_t id() const { return id_; }

  private:
    void release();
    std::uint64_t id_;
    bool active_ = true;
};

// Registers the flag; during shutdown it is raised at once.
[[nodiscard]] Registration register_flag(Flag flag);
// Marks the application as shutting down and raises every registered flag.
void cancel_all();
// Whether cancel_all has run.
bool shutting_down();

namespace testing {
// Number of entries in the registry.
std::size_t registered_count();
// Puts the process-wide registry back to its start state (ids from 0, not shutting down).
void reset();
}  // namespace testing

}  // namespace klv::child_cancel
