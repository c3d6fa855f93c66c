#pragma once
// One complete personal sync of this device: the binding and the vault checked, the vault key
// opened, the identity gate refreshed, borrowed passwords settled, the pull, up to three rounds
// of pull, key retirement, scan and push, the key files local records need restored, and the
// time of the pass recorded. Every failure ends the pass with that one error.
//
// Module klv_sync_pass (src/sync/pass/): the personal pass (`sync_engine::`): `decrypt.hpp`,
// `apply_one.hpp` (`Incoming`, `apply_one` in the savepoint "sync_apply", a version whose apply
// queued a password held until the keyring has it, `retry_later`, `keeps_retrying`, `kind_rank`,
// the seams `testing::set_pause`/`set_now`), `passwords.hpp` (`store_passwords`), `pull.hpp`
// (`pull_and_retry`, each feed page one transaction, the retry phase one; `PullBudget`, the pages
// and time a pass spends on the feed, ending also on a page that claims more but brings nothing and
// on a version served twice, the cursor moved only past changes received, and
// `sync_worker::stopping` looked at between pages), `pass.hpp` (`sync_once`, which still pushes
// after a pull the service answered too slowly or unreadably and then fails with the pull's error),
// `push.hpp` (`Outgoing`, `record_outcomes`, one transaction per call, `push`), `pass.hpp`
// (`sync_once`), `report.hpp` (`SyncReport`); and the thread "sync-worker" (`cycle.hpp`).

#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"

namespace klv::sync_engine {

inline constexpr int kMaxRounds = 3;

EngineResult<SyncReport> sync_once(Device& device, const Session& session);

}  // namespace klv::sync_engine
