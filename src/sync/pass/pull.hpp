#pragma once
// Bringing the device up to date within a pass: the pre-read of passwords changed here, the
// once-per-version cursor reset, every feed page applied in kind order inside one transaction
// with its cursor, the keyring work after each commit, and the retry of held versions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "sync/apply/upsert.hpp"
#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"

namespace klv::sync_engine {

inline constexpr std::string_view kRetriedByKey = "sync.failures_retried_by";

// The passwords of servers and identities changed here and not synced in their current state,
// keyed by the server id and by "identity::" and the identity id.
EngineResult<sync_local::KeyringReads> read_local_passwords(Device& device);

// What one pass may spend on the change feed, over all its pulls: a feed that keeps claiming
// more (a backlog, or a service that never ends it) is read on by the next pass, and the pass
// goes on to push in between.
inline constexpr std::size_t kPullPageBudget = 100;
inline constexpr std::chrono::seconds kPullTimeBudget{30};

struct PullBudget {
    std::size_t pages = kPullPageBudget;
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + kPullTimeBudget;
    // Set once the budget ended a pull, or a page that claimed more brought nothing new.
    bool cut_short = false;
    // Every (item, revision) received in this pass: an honest feed serves a version at one
    // position only, so a page that brings one again is the feed going round, not forward.
    std::set<std::pair<std::string, std::uint64_t>> received;
};

// The pages after the cursor until the feed says no more follow, the budget is spent, a page
// claims more but brings no change, a page brings a version received before in this pass (the
// page is not applied), or the worker stops (between pages, ending the call as sync turned off
// does); then the retry of held items. The cursor moves only past changes received: a page
// without any leaves it where it was.
EngineStatus pull_and_retry(Device& device, const Session& session, const Keys& keys,
                            const std::string& started, SyncReport& report, PullBudget& budget);

}  // namespace klv::sync_engine
