#pragma once
// The asynchronous runtime that command tasks run on, in two lanes:
// - the pool: a fixed Boost.Asio pool of threads named "<prefix>-1", "<prefix>-2", ..., for
//   short work (the database, the CPU), which never waits on anything outside the process;
// - the waiting lane (`post_waiting`): a task that may wait on something outside the process (a
//   server, a child program, a person, D-Bus, the network) gets a thread of its own,
//   "<prefix>-wait-<n>": an idle one of the lane when there is one, a new one otherwise. So however
//   many tasks wait, none of them holds up the pool or another waiting task. A lane thread that
//   stays idle for the linger time ends, so the process's thread count comes back down once the
//   waits end.
// Neither lane ever runs on the thread that delivers the page's calls.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace klv::dispatch {

class Runtime {
  public:
    using Task = std::move_only_function<void()>;

    // How long an idle thread of the waiting lane stays for the next task before it ends.
    static constexpr std::chrono::milliseconds kDefaultLinger{2000};

    // Starts `threads` pool threads (at least one); the waiting lane starts empty.
    explicit Runtime(std::size_t threads, std::string name_prefix = "command",
                     std::chrono::milliseconds linger = kDefaultLinger);
    // Runs every task already posted (to either lane) to its end, then stops the threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues the task on the pool; it runs on one of the pool's threads. Never blocks.
    void post(Task task);

    // Runs the task on a thread of the waiting lane, never behind another task: an idle lane
    // thread takes it, or a new one is started. Never blocks. When no thread can be started and
    // the lane has none, the task runs on the pool instead (with a warning in the log), so that
    // it still runs.
    void post_waiting(Task task);

    // The pool's threads.
    std::size_t thread_count() const;
    // The waiting lane's threads now (running a task or lingering).
    std::size_t waiting_thread_count() const;
    // Those of them lingering for a task, idle.
    std::size_t idle_waiting_thread_count() const;

    // The process-wide runtime, created on first use and kept until the process ends.
    static Runtime& shared();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace klv::dispatch
