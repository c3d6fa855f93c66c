#pragma once
// One complete personal sync of this device: the binding and the vault checked, the vault key
// opened, the identity gate refreshed, borrowed passwords settled, the pull, up to three rounds
// of pull, key retirement, scan and push, the key files local records need restored, and the
// time of the pass recorded. Every failure ends the pass with that one error.

#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"

namespace klv::sync_engine {

inline constexpr int kMaxRounds = 3;

EngineResult<SyncReport> sync_once(Device& device, const Session& session);

}  // namespace klv::sync_engine
