#pragma once
// The bounded worker pool: the same slow, blocking piece of work (an SSH start, a probe) for
// every item of a list, on at most `limit` short-lived threads ("worker-pool"), with each result
// handed back to the calling thread. The pool keeps nothing between calls: an idle process holds
// no worker threads.
//
// for_each_bounded hands results over in the order the items finish; run_bounded returns them in
// item order. A fault (exception) in a work call stops that thread and is raised on the caller
// once every thread has ended; the results handed over before then have reached `on_result`. A
// fault in `on_result` stops handing out items, lets the running calls finish, then propagates.
// A thread that cannot be created is a panic.
//
// Module klv_operations (src/operations/): `operations::bounded_output` (the trimmed output of
// stored runs); the tunnel policy records and their rows (`tunnel_policies.hpp`); the bounded
// worker pool (`worker_pool.hpp`); the destructive-command check of multi-host runs and previews
// (`multi_host::looks_destructive`, `shell_words`, `contains_sequence`, `rm_deletes_recursively`
// (rm with any recursive option, forced or not), `find … -delete`; a deny-list); the container
// engine's readers and records (`docker_inventory.hpp`); the marker-section reader of every
// server-side script (`marker_sections.hpp`) and the text readers the script parsers share
// (`text_scan.hpp`); the stored record of multi-host runs (`multi_host_runs.hpp`) and
// `bounded_command_output` beside `bounded_output`; and the rolling plan (`rolling.hpp`). The
// health probe and its readers are in operations/health/collector/.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "base/threads.hpp"

namespace klv::worker_pool {

// The number of threads a call with `n` items and `limit` uses: the limit clamped to 1..n.
inline std::size_t thread_count(std::size_t n, std::size_t limit) {
    if (n == 0) return 0;
    return std::clamp<std::size_t>(limit, 1, n);
}

template <class Item, class Work, class OnResult>
void for_each_bounded(std::span<const Item> items, std::size_t limit, Work&& work,
                      OnResult&& on_result) {
    using R = std::invoke_result_t<Work&, const Item&>;
    const std::size_t n = items.size();
    if (n == 0) return;
    const std::size_t count = thread_count(n, limit);

    struct Channel {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::pair<std::size_t, R>> queue;
        std::size_t senders = 0;  // threads still running
        std::exception_ptr fault;
    } channel;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    auto body = [&] {
        for (;;) {
            if (stop.load()) break;
            const std::size_t i = next.fetch_add(1);
            if (i >= n) break;
            try {
                R result = work(items[i]);
                std::lock_guard lock(channel.mutex);
                channel.queue.emplace_back(i, std::move(result));
                channel.ready.notify_all();
            } catch (...) {
                std::lock_guard lock(channel.mutex);
                if (!channel.fault) channel.fault = std::current_exception();
                break;
            }
        }
        std::lock_guard lock(channel.mutex);
        --channel.senders;
        channel.ready.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(count);
    auto join_all = [&] {
        for (auto& t : threads)
            if (t.joinable()) t.join();
    };
    for (std::size_t t = 0; t < count; ++t) {
        {
            std::lock_guard lock(channel.mutex);
            ++channel.senders;
        }
        auto spawned = threads::spawn("worker-pool", body);
        if (!spawned) {
            {
                std::lock_guard lock(channel.mutex);
                --channel.senders;
            }
            stop = true;
            join_all();
            klv::panic("worker pool: cannot start a thread: " + spawned.error().display());
        }
        threads.push_back(std::move(*spawned));
    }

    std::exception_ptr result_fault;
    {
        std::unique_lock lock(channel.mutex);
        for (;;) {
            channel.ready.wait(lock,
                               [&] { return !channel.queue.empty() || channel.senders == 0; });
            if (channel.queue.empty()) break;
            auto [index, value] = std::move(channel.queue.front());
            channel.queue.pop_front();
            if (result_fault) continue;  // drained: nobody receives any more
            lock.unlock();
            try {
                on_result(index, std::move(value));
            } catch (...) {
                result_fault = std::current_exception();
                stop = true;
            }
            lock.lock();
        }
    }
    join_all();
    if (result_fault) std::rethrow_exception(result_fault);
    if (channel.fault) std::rethrow_exception(channel.fault);
}

template <class Item, class Work>
auto run_bounded(std::span<const Item> items, std::size_t limit, Work&& work) {
    using R = std::invoke_result_t<Work&, const Item&>;
    std::vector<std::optional<R>> slots(items.size());
    for_each_bounded(items, limit, work,
                     [&](std::size_t index, R value) { slots[index].emplace(std::move(value)); });
    std::vector<R> out;
    out.reserve(items.size());
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

template <class Item, class Work, class OnResult>
void for_each_bounded(const std::vector<Item>& items, std::size_t limit, Work&& work,
                      OnResult&& on_result) {
    for_each_bounded(std::span<const Item>(items), limit, std::forward<Work>(work),
                     std::forward<OnResult>(on_result));
}

template <class Item, class Work>
auto run_bounded(const std::vector<Item>& items, std::size_t limit, Work&& work) {
    return run_bounded(std::span<const Item>(items), limit, std::forward<Work>(work));
}

}  // namespace klv::worker_pool
