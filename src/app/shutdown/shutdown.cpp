#include "app/shutdown/shutdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "os/process_group.hpp"

namespace klv::shutdown {

namespace {

struct Entry {
    Stage stage;
    std::string name;
    StopStep step;
    StillRunning still_running;
};

std::mutex& steps_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<Entry>& steps() {
    static std::vector<Entry> entries;
    return entries;
}

// The registered steps in stage order (stable, so a stage keeps its order of registration).
std::vector<Entry> ordered_steps() {
    std::vector<Entry> copy;
    {
        std::lock_guard lock(steps_mutex());
        copy = steps();
    }
    std::stable_sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) {
        return static_cast<int>(a.stage) < static_cast<int>(b.stage);
    });
    return copy;
}

template <class F>
void contained(std::string_view name, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        startup_report::warn(fmt::format("shutdown step {} failed: {}", name, e.what()));
    } catch (...) {
        startup_report::warn(fmt::format("shutdown step {} failed", name));
    }
}

void wait_bounded(const Entry& entry, const dispatch::StateRegistry& states) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        bool running = false;
        contained(entry.name, [&] { running = entry.still_running(states); });
        if (!running || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(kWaitInterval);
    }
}

void run_entry(const Entry& entry, const dispatch::StateRegistry& states) {
    if (entry.step) contained(entry.name, [&] { entry.step(states); });
    if (entry.still_running) wait_bounded(entry, states);
}

}  // namespace

void add_stop_step(Stage stage, std::string name, StopStep step, StillRunning still_running) {
    std::lock_guard lock(steps_mutex());
    steps().push_back({stage, std::move(name), std::move(step), std::move(still_running)});
}

namespace testing {
void clear_steps() {
    std::lock_guard lock(steps_mutex());
    steps().clear();
}
}  // namespace testing

}  // namespace klv::shutdown

namespace klv {

void shutdown_children(const dispatch::StateRegistry& states) {
    using shutdown::Stage;
    const auto entries = shutdown::ordered_steps();
    auto it = entries.begin();
    auto run_stages_before = [&](Stage limit) {
        for (; it != entries.end() && static_cast<int>(it->stage) < static_cast<int>(limit); ++it) {
            shutdown::run_entry(*it, states);
        }
    };
    // The registry sets its shutdown flag before raising the registered flags, under the lock
    // that registration takes, so no child registers unseen in between.
    run_stages_before(Stage::child_processes);
    child_cancel::cancel_all();
    for (; it != entries.end(); ++it)
        shutdown::run_entry(*it, states);
    startup_report::info("child processes stopped");
}

}  // namespace klv
