#include "operations/worker_pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "base/threads.hpp"

namespace klv::worker_pool {
namespace {

// Lets a test decide the order in which work calls return.
class Gate {
  public:
    void open(int i) {
        std::lock_guard lock(m_);
        open_.insert(i);
        cv_.notify_all();
    }
    void pass(int i) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_.contains(i); });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::set<int> open_;
};

TEST(WorkerPool, ThreadsPerCallAndResultOrder) {
    struct Case {
        const char* name;
        std::size_t items;
        std::size_t limit;
        std::size_t threads;  // distinct worker threads that ran
    };
    for (const Case& c : {Case{"no items", 0, 4, 0}, Case{"limit above items", 3, 8, 3},
                          Case{"limit 0 is one thread", 3, 0, 1}}) {
        SCOPED_TRACE(c.name);
        std::vector<int> items(c.items);
        for (std::size_t i = 0; i < c.items; ++i)
            items[i] = int(i);
        std::mutex m;
        std::set<std::thread::id> seen;
        std::atomic<int> in_flight{0}, most{0};
        // With more threads than one, every call waits until all threads are in, so the count
        // of distinct threads is exact rather than a race.
        std::atomic<std::size_t> arrived{0};
        const std::size_t expected_threads = thread_count(c.items, c.limit);
        int on_result_calls = 0;
        std::vector<std::size_t> order;
        const std::thread::id caller = std::this_thread::get_id();
        auto results = run_bounded(items, c.limit, [&](const int& v) {
            const int now = ++in_flight;
            int seen_most = most.load();
            while (now > seen_most && !most.compare_exchange_weak(seen_most, now)) {
            }
            {
                std::lock_guard lock(m);
                seen.insert(std::this_thread::get_id());
            }
            EXPECT_EQ(threads::current_name(), "worker-pool");
            if (expected_threads > 1 && ++arrived <= expected_threads)
                while (arrived.load() < expected_threads)
                    std::this_thread::yield();
            --in_flight;
            return v * 10;
        });
        for_each_bounded(
            items, c.limit, [](const int& v) { return v; },
            [&](std::size_t i, int) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                ++on_result_calls;
                order.push_back(i);
            });
        EXPECT_EQ(seen.size(), c.threads);
        EXPECT_LE(std::size_t(most.load()), std::max<std::size_t>(c.threads, 0));
        ASSERT_EQ(results.size(), c.items);
        for (std::size_t i = 0; i < c.items; ++i)
            EXPECT_EQ(results[i], int(i) * 10);
        EXPECT_EQ(on_result_calls, int(c.items));
    }
}

TEST(WorkerPool, ResultsArriveInCompletionOrderButRunBoundedKeepsItemOrder) {
    const std::vector<int> items = {0, 1, 2};
    const std::vector<int> finish = {2, 0, 1};
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "run_bounded" : "for_each_bounded");
        Gate gate;
        std::vector<std::size_t> seen;
        auto work = [&](const int& v) {
            gate.pass(v);
            return v;
        };
        // Opens the next item of `finish` once the previous one has been handed over.
        gate.open(finish[0]);
        if (ordered) {
            // Each item lets the next of `finish` go as it ends.
            auto r = run_bounded(items, 3, [&](const int& v) {
                gate.pass(v);
                for (std::size_t k = 0; k + 1 < finish.size(); ++k)
                    if (finish[k] == v) gate.open(finish[k + 1]);
                return v;
            });
            EXPECT_EQ(r, (std::vector<int>{0, 1, 2}));
        } else {
            for_each_bounded(items, 3, work, [&](std::size_t i, int) {
                seen.push_back(i);
                if (seen.size() < finish.size()) gate.open(finish[seen.size()]);
            });
            EXPECT_EQ(seen, (std::vector<std::size_t>{2, 0, 1}));
        }
    }
}

TEST(WorkerPool, AFaultIsRaisedAfterTheOtherThreadsEnded) {
    const std::vector<int> items = {0, 1, 2, 3};
    Gate gate;
    std::atomic<int> finished{0};
    std::vector<std::size_t> handed;
    auto call = [&] {
        for_each_bounded(
            items, 4,
            [&](const int& v) {
                if (v == 1) {
                    // Fails once the others have been handed over.
                    gate.pass(100);
                    throw std::runtime_error("item 1 failed");
                }
                gate.pass(v);
                ++finished;
                return v;
            },
            [&](std::size_t i, int) {
                handed.push_back(i);
                if (handed.size() == 3) gate.open(100);
            });
    };
    gate.open(0);
    gate.open(2);
    gate.open(3);
    EXPECT_THROW(
        {
            try {
                call();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "item 1 failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(handed.size(), 3u);
}

TEST(WorkerPool, AFaultInTheResultFunctionPropagatesOnceTheWorkersEnded) {
    std::vector<int> items(50);
    std::atomic<int> worked{0};
    int handed = 0;
    EXPECT_THROW(for_each_bounded(
                     items, 2,
                     [&](const int&) {
                         ++worked;
                         return 0;
                     },
                     [&](std::size_t, int) {
                         ++handed;
                         throw std::logic_error("result");
                     }),
                 std::logic_error);
    // Nothing more is handed over after the fault; the workers have ended (the call returned).
    EXPECT_EQ(handed, 1);
    EXPECT_GE(worked.load(), 1);
}

}  // namespace
}  // namespace klv::worker_pool
