#pragma once
// The keyring work of a committed page, run without the database lock, and its outcome recorded.

#include "sync/apply/keyring_work.hpp"
#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"

namespace klv::sync_engine {

// Runs the work; a version whose password was stored leaves its hold and counts as applied, one
// whose store failed is held for a retry, and the conflict copies that got their passwords are
// settled (the entries nobody names any more are then deleted).
EngineStatus store_passwords(Device& device, sync_local::KeyringWork work, SyncReport& report);

}  // namespace klv::sync_engine
