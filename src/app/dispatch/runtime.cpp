#include "app/dispatch/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/startup_report/startup_report.hpp"
#include "base/panic.hpp"
#include "base/threads.hpp"

namespace klv::dispatch {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;

    // The waiting lane. Every member below is guarded by `mutex`.
    std::string prefix;
    std::chrono::milliseconds linger{0};
    std::mutex mutex;
    std::condition_variable wake;   // idle lane threads: a task came, or the runtime stops
    std::condition_variable ended;  // the destructor: the lane's last thread has ended
    std::deque<Task> queue;
    std::unordered_map<std::uint64_t, std::thread> lane;  // running a task or lingering
    // The thread that ended last: the next one to end joins it, and the destructor joins the
    // last of all, so that at most one ended thread is ever left unjoined.
    std::thread last_ended;
    std::size_t idle = 0;
    std::uint64_t next_id = 1;
    bool stopping = false;
    bool warned = false;

    void lane_thread(std::uint64_t id);
};

void Runtime::Impl::lane_thread(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (;;) {
        if (queue.empty() && !stopping) {
            ++idle;
            const bool woken =
                wake.wait_for(lock, linger, [&] { return !queue.empty() || stopping; });
            --idle;
            if (!woken) break;  // nothing came while it lingered
        }
        if (queue.empty()) break;  // stopping, and nothing is left to run
        Task task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        // A task that throws is caught inside the task itself, as on the pool.
        task();
        task = nullptr;  // what the task held goes before the thread looks for the next one
        lock.lock();
    }
    auto self = lane.extract(id);
    std::thread previous = std::exchange(last_ended, std::move(self.mapped()));
    if (lane.empty()) ended.notify_all();
    lock.unlock();
    // `previous` has left every lock and is returning; nothing of it is waited on for long.
    if (previous.joinable()) previous.join();
}

Runtime::Runtime(std::size_t threads, std::string name_prefix, std::chrono::milliseconds linger)
    : impl_(std::make_unique<Impl>()) {
    impl_->prefix = name_prefix;
    impl_->linger = std::max(linger, std::chrono::milliseconds(0));
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 1; i <= threads; ++i) {
        auto thread = threads::spawn(fmt::format("{}-{}", name_prefix, i), [impl = impl_.get()] {
            // A task that throws is caught inside the task itself; run() only returns once the
            // work guard is released and the queue is empty.
            impl->io.run();
        });
        if (!thread) {
            if (impl_->threads.empty())
                klv::panic("cannot start the command runtime: " + thread.error().display());
            startup_report::warn(fmt::format("command runtime runs with {} of {} threads: {}",
                                             impl_->threads.size(), threads,
                                             thread.error().display()));
            break;
        }
        impl_->threads.push_back(std::move(*thread));
    }
}

Runtime::~Runtime() {
    // The waiting lane first: its fallback posts to the pool, which must still run then.
    {
        std::unique_lock lock(impl_->mutex);
        impl_->stopping = true;
        impl_->wake.notify_all();
        impl_->ended.wait(lock, [&] { return impl_->lane.empty(); });
    }
    if (impl_->last_ended.joinable()) impl_->last_ended.join();
    impl_->guard.reset();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

void Runtime::post(Task task) {
    asio::post(impl_->io, std::move(task));
}

void Runtime::post_waiting(Task task) {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    impl.queue.push_back(std::move(task));
    // Each idle thread takes one task; a task beyond them gets a thread of its own.
    if (impl.idle >= impl.queue.size()) {
        impl.wake.notify_one();
        return;
    }
    const std::uint64_t id = impl.next_id++;
    // Started under the lock: the thread cannot end (and look itself up) before it is recorded.
    auto thread = threads::spawn(fmt::format("{}-wait-{}", impl.prefix, id),
                                 [&impl, id] { impl.lane_thread(id); });
    if (thread) {
        impl.lane.emplace(id, std::move(*thread));
        return;
    }
    const bool first = !std::exchange(impl.warned, true);
    if (impl.lane.empty()) {
        // No lane thread will ever take it: the pool runs it, late rather than never.
        Task orphan = std::move(impl.queue.back());
        impl.queue.pop_back();
        lock.unlock();
        asio::post(impl.io, std::move(orphan));
    } else {
        lock.unlock();  // a running lane thread takes it when its own task ends
    }
    if (first)
        startup_report::warn(
            fmt::format("command runtime could not start a thread for a waiting command: {}",
                        thread.error().display()));
}

std::size_t Runtime::thread_count() const {
    return impl_->threads.size();
}

std::size_t Runtime::waiting_thread_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lane.size();
}

std::size_t Runtime::idle_waiting_thread_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->idle;
}

Runtime& Runtime::shared() {
    // Never destroyed: command tasks may still be running while static objects go away at exit.
    static Runtime* runtime =
        new Runtime(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
    return *runtime;
}

}  // namespace klv::dispatch
