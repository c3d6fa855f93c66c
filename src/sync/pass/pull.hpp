#pragma once
// Bringing the device up to date within a pass: the pre-read of passwords changed here, the
// once-per-version cursor reset, every feed page applied in kind order inside one transaction
// with its cursor, the keyring work after each commit, and the retry of held versions.

#include <string>

#include "sync/apply/upsert.hpp"
#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"

namespace klv::sync_engine {

inline constexpr std::string_view kRetriedByKey = "sync.failures_retried_by";

// The passwords of servers and identities changed here and not synced in their current state,
// keyed by the server id and by "identity::" and the identity id.
EngineResult<sync_local::KeyringReads> read_local_passwords(Device& device);

EngineStatus pull_and_retry(Device& device, const Session& session, const Keys& keys,
                            const std::string& started, SyncReport& report);

}  // namespace klv::sync_engine
