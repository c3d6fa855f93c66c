#pragma once
// The telemetry sender: a thread that posts the queued events to the account service in batches
// of 50, at most ten a cycle, a cycle every 30 minutes, without any account credential. A batch
// read before telemetry was turned off is never posted: the save that turns it off cancels it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::telemetry {

struct QueuedRow {
    std::int64_t id = 0;
    std::string name;
    std::string properties_json;
};

inline constexpr std::size_t kBatchSize = 50;
inline constexpr int kBatchesPerCycle = 10;

struct Delays {
    std::chrono::seconds first{30};
    std::chrono::seconds cycle{1800};
};

// The oldest queued rows.
Result<std::vector<QueuedRow>> next_batch(sqlite::Connection& c, std::size_t limit = kBatchSize);

// POSTs the body to origin + "/v1/telemetry" (10 s in all, no authorization); the reply's
// status, or the failure's text. `cancel` ends it at once.
std::expected<int, std::string> post(const std::string& origin, const std::string& body,
                                     const settings::telemetry_opt_out::Flag& cancel);

// One cycle: batches until the queue is empty, ten were sent, the service refused or could not be
// reached. The number of batches the service accepted.
int run_cycle(SharedDatabase& db, const std::string& origin);

// Starts the "telemetry" thread when the account service's origin is known.
void spawn(std::shared_ptr<AppState> state);
// Ends the thread's wait and waits for it to finish its cycle (at exit); spawn may start it again.
void stop();

namespace testing {
void set_clock(clock::Clock* clock);
void set_delays(Delays delays);
// Runs just before a batch's POST, after its body was built and the database released.
void set_before_post(std::function<void()> hook);
}  // namespace testing

}  // namespace klv::telemetry
