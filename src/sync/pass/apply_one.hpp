#pragma once
// Applying one pulled version inside the savepoint "sync_apply" and recording what happened: a
// failure of this device holds the version for a retry, a failure of the data is recorded and
// left alone. Also the order in which a page is applied and outgoing items are pushed, and the
// retry schedule of held versions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"
#include "sync/apply/apply.hpp"
#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_engine {

// A borrowed view of one received version.
struct Incoming {
    std::string_view item_id;
    std::span<const std::uint8_t> sealed;
    std::uint64_t revision = 0;
    std::uint64_t seq = 0;

    sync_local::Arrival arrival(sync_store::ItemKind kind) const;
};

// The rank of a kind in the order items are applied and pushed (0 to 7); 8 for none.
int kind_rank(std::optional<sync_store::ItemKind> kind);

EngineStatus apply_one(sync_local::ApplyContext& ctx, const Incoming& version,
                       const sync_items::ItemPlaintext& item, bool retrying,
                       sync_local::SideEffects& effects, SyncReport& report);

// Holds the version after a failure of this device and counts the attempt on its revision.
EngineStatus retry_later(sqlite::Connection& c, const sync_local::Arrival& arrival,
                         std::string_view message, SyncReport& report);
// Whether a held version is still retried at every pass (else once a day).
bool keeps_retrying(const sync_store::DeviceFailure& failure,
                    std::chrono::system_clock::time_point at);

namespace testing {
// Called at named points of a pass ("item applied" with its count in the page, "page
// committed", "before keyring work", "batch stored", "outcome recorded"); nothing unless set.
using Pause = std::function<void(std::string_view point, std::uint64_t count)>;
void set_pause(Pause pause);
void pause_at(std::string_view point, std::uint64_t count = 0);
// The clock retry_later stamps failures with; the system clock unless set.
void set_now(std::function<std::chrono::system_clock::time_point()> now);
}  // namespace testing

}  // namespace klv::sync_engine
