#pragma once
// What the page feels while a background pass runs: a read command called every 50 ms on a thread
// of its own, each call's milliseconds (waiting included) kept, beside the same calls with no pass
// running. Two ways to read the servers list: as servers_list reads it (a reading connection of
// the shared database), and under the writer's lock, as every read did before there were reading
// connections and as a command that writes still waits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "app/dispatch/app_state.hpp"
#include "measure.hpp"
#include "store/rows/servers.hpp"

namespace klv::bench {

// The p-th fraction of `v` (0.99 for the 99th percentile, 1 for the longest).
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// servers_list's own read of the store.
inline void list_as_the_command_reads(SharedDatabase& db) {
    auto list = database::list_servers(*db.read());
    benchmark::DoNotOptimize(list);
}

// The same read under the writer's lock.
inline void list_under_the_writer(SharedDatabase& db) {
    auto c = db.lock();
    auto list = database::list_servers(*c);
    benchmark::DoNotOptimize(list);
}

// `call` every 50 ms until stop().
class Every50ms {
  public:
    explicit Every50ms(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              auto next = std::chrono::steady_clock::now();
              while (!stop_) {
                  const auto start = std::chrono::steady_clock::now();
                  call();
                  times_.push_back(ms_since(start));
                  next += std::chrono::milliseconds(50);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    Every50ms(const Every50ms&) = delete;
    Every50ms& operator=(const Every50ms&) = delete;
    ~Every50ms() { (void)stop(); }
    std::vector<double> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return times_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<double> times_;
    std::thread thread_;
};

// The servers list read the three ways while `pass` runs, after the same reads for `idle_for` with
// nothing running. Counters: list_{idle,busy}_p99_ms, list_busy_max_ms, list_p99_ratio (target
// 1.5), the same under the writer's lock as writer_list_* and on the copy as copy_list_*.
class BusyIdle {
  public:
    ~BusyIdle() {
        copy_.close();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    void run(SharedDatabase& db, std::chrono::milliseconds idle_for,
             const std::function<void()>& pass) {
        if (!copy_.is_open()) make_copy(db);
        {
            Series series(db, copy_);
            std::this_thread::sleep_for(idle_for);
            series.stop(idle_);
        }
        Series series(db, copy_);
        pass();
        series.stop(busy_);
    }

    void report(benchmark::State& state) const {
        const auto put = [&](const std::string& prefix, const std::vector<double>& idle,
                             const std::vector<double>& busy) {
            state.counters[prefix + "idle_p99_ms"] = percentile(idle, 0.99);
            state.counters[prefix + "busy_p99_ms"] = percentile(busy, 0.99);
            state.counters[prefix + "busy_max_ms"] = percentile(busy, 1.0);
            state.counters[prefix + "p99_ratio"] =
                percentile(busy, 0.99) / std::max(percentile(idle, 0.99), 1e-3);
        };
        put("list_", idle_.read, busy_.read);
        put("writer_list_", idle_.writer, busy_.writer);
        put("copy_list_", idle_.copy, busy_.copy);
        state.counters["list_busy_calls"] = static_cast<double>(busy_.read.size());
        state.counters["target_p99_ratio"] = 1.5;
        state.counters["target_max_ms"] = 50;
    }

  private:
    struct Times {
        std::vector<double> read, writer, copy;
    };
    // The three series of one stretch: as the command reads, under the writer's lock, and on a
    // private copy of the file that no pass writes (what the machine alone costs the read).
    struct Series {
        Series(SharedDatabase& db, database::Connection& copy)
            : reads([&db] { list_as_the_command_reads(db); }),
              writes([&db] { list_under_the_writer(db); }),
              copies([&copy] {
                  auto list = database::list_servers(copy);
                  benchmark::DoNotOptimize(list);
              }) {}
        void stop(Times& into) {
            for (auto [series, to] :
                 {std::pair{&reads, &into.read}, std::pair{&writes, &into.writer},
                  std::pair{&copies, &into.copy}}) {
                const auto got = series->stop();
                to->insert(to->end(), got.begin(), got.end());
            }
        }
        Every50ms reads, writes, copies;
    };

    void make_copy(SharedDatabase& db) {
        char name[] = "/tmp/klv-busy-idle-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        folder_ = name;
        const auto file = folder_ / "copy.db";
        {
            auto c = db.lock();
            if (!c->exec("VACUUM INTO '" + file.string() + "'")) std::abort();
        }
        auto opened = database::Connection::open(file);
        if (!opened) std::abort();
        copy_ = std::move(*opened);
    }

    std::filesystem::path folder_;
    database::Connection copy_;
    Times idle_, busy_;
};

}  // namespace klv::bench
