#pragma once
// The asynchronous runtime that command tasks run on: a Boost.Asio thread pool whose threads are
// named "<prefix>-1", "<prefix>-2", ... Command bodies may block (keyring, database, programs);
// they never run on the thread that delivers the page's calls.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace klv::dispatch {

class Runtime {
  public:
    using Task = std::move_only_function<void()>;

    // Starts `threads` worker threads (at least one).
    explicit Runtime(std::size_t threads, std::string name_prefix = "command");
    // Runs every task already posted to its end, then stops the threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues the task; it runs on one of the pool's threads. Never blocks.
    void post(Task task);

    std::size_t thread_count() const;

    // The process-wide runtime, created on first use and kept until the process ends.
    static Runtime& shared();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace klv::dispatch
