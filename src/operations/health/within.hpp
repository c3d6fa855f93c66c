#pragma once
// A wait with a time limit on work that cannot be interrupted (a name lookup): the work runs on
// a thread of its own, named "health-within" and never joined, so a late answer finishes there
// and is dropped. A thread that cannot be started counts as no answer, said once in the log.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "os/process_group.hpp"

namespace klv::health_monitor {

namespace detail {
// Starts `body` on a detached "health-within" thread; false (with the WARN line) when it could
// not be started.
bool start_within(std::function<void()> body);
}  // namespace detail

// The value of `op`, or nothing when `limit` passes first or `cancel` is raised meanwhile.
template <class Op>
auto within(std::chrono::milliseconds limit, Op op, const child_cancel::Flag& cancel = nullptr)
    -> std::optional<decltype(op())> {
    using T = decltype(op());
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    auto shared = std::make_shared<Shared>();
    const bool started = detail::start_within([shared, op = std::move(op)]() mutable {
        T value = op();
        std::lock_guard lock(shared->mutex);
        shared->value = std::move(value);
        shared->done.notify_all();
    });
    if (!started) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(shared->mutex);
    while (!shared->value) {
        if (cancel && cancel->load()) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        shared->done.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                        deadline - now, std::chrono::milliseconds(100)));
    }
    return std::move(shared->value);
}

}  // namespace klv::health_monitor
