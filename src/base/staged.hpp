#pragma once
// A staged registry: the shape of every reaction one subsystem has to another's event (the app
// lock engaged, settings saved, the application stopping). The subsystem that publishes the event
// declares its stages as an enumeration, in the order they must run; every subsystem that reacts
// adds its step for its stage from its own folder. Steps of one stage run in the order they were
// added. Safe from any thread; a step is never run under the registry's lock.
#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klv {

template <class Stage, class Step>
class Staged {
  public:
    struct Entry {
        Stage stage;
        std::string name;
        Step step;
    };

    void add(Stage stage, std::string name, Step step) {
        std::lock_guard lock(mutex_);
        entries_.push_back({stage, std::move(name), std::move(step)});
    }

    // The steps in stage order, a copy to run outside the lock.
    std::vector<Entry> ordered() const {
        std::vector<Entry> copy;
        {
            std::lock_guard lock(mutex_);
            copy = entries_;
        }
        std::stable_sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) {
            return static_cast<int>(a.stage) < static_cast<int>(b.stage);
        });
        return copy;
    }

    // Runs every step in stage order with `args`. A step that throws is handed to `on_failure`
    // (its name and what it threw) and the next step runs: one subsystem's fault must not keep
    // the others from reacting.
    template <class OnFailure, class... Args>
    void run_each(OnFailure&& on_failure, Args&... args) const {
        for (const auto& entry : ordered()) {
            if (!entry.step) continue;
            try {
                entry.step(args...);
            } catch (const std::exception& e) {
                on_failure(entry.name, std::string_view(e.what()));
            } catch (...) {
                on_failure(entry.name, std::string_view("unknown exception"));
            }
        }
    }

    // Forgets every step (tests, and a desktop start that registers them again).
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace klv
