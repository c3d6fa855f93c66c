#pragma once
// The app lock's two background threads:
// - the idle watcher locks a configured, unlocked workspace once its idle time reaches the
//   timeout from the settings (read afresh on every pass), runs the lock's side effects and
//   tells the page with "app-lock-engaged";
// - the keyring recheck, started when the start-up verification could not read the OS keyring,
//   looks for the verifier again every 300 s until it is found or known to be absent.
// Both find AppState in the registry on every pass, so they may start before it is registered.
// A returned `Watcher` owns its thread: destroying it stops the thread and waits for it (the
// start-up sequence keeps it for the life of the process).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/dispatch/state_registry.hpp"
#include "base/error.hpp"

namespace klv::app_lock_watcher {

inline constexpr std::string_view kEngagedEvent = "app-lock-engaged";
inline constexpr std::string_view kIdleThreadName = "app-lock-idle";
inline constexpr std::string_view kRecheckThreadName = "app-lock-recheck";
inline constexpr std::chrono::seconds kIdleInterval{2};
inline constexpr std::chrono::seconds kRecheckInterval{300};

struct Options {
    std::chrono::steady_clock::duration idle_interval = kIdleInterval;
    std::chrono::steady_clock::duration recheck_interval = kRecheckInterval;
};

class Watcher {
  public:
    Watcher() = default;
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Asks the thread to end and waits for it.
    void stop();
    // True once the thread's body has returned (the recheck ends by itself).
    bool finished() const;

    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        bool done = false;
        // Sleeps for `interval`; false when the watcher is being stopped.
        bool sleep(std::chrono::steady_clock::duration interval);
    };

  private:
    friend Result<std::unique_ptr<Watcher>> start(std::string_view, std::function<void(Shared&)>);
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

// Starts the idle watcher. `states` must outlive the returned watcher.
Result<std::unique_ptr<Watcher>> spawn(const dispatch::StateRegistry& states, Options options = {});
// Starts the keyring recheck ("app-lock-recheck").
Result<std::unique_ptr<Watcher>> spawn_recheck(const dispatch::StateRegistry& states,
                                               Options options = {});

// One pass of each thread (what the threads repeat).
// The idle pass: true when it locked the workspace.
bool idle_pass(const dispatch::StateRegistry& states);
// The recheck pass: false once the thread should end (the recheck flag is clear).
bool recheck_pass(const dispatch::StateRegistry& states);

}  // namespace klv::app_lock_watcher
