#pragma once
// Pushing the dirty mappings as sealed items: built under the database lock, tombstones first
// and then kind by kind, sent in batches, each batch's outcomes recorded in one transaction.
// Answers how many items call for another round (revision conflicts, servers of a new identity).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sync/client/wire.hpp"
#include "sync/engine/engine.hpp"
#include "sync/pass/report.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_engine {

struct Outgoing {
    std::string item_id;
    std::string ciphertext;  // standard Base64
    std::uint64_t base_revision = 0;
    std::uint32_t key_epoch = 0;
    bool deleted = false;
    std::vector<std::uint8_t> sealed;
    std::optional<std::string> local_updated_at;
    std::int64_t change_seq = 0;
    std::uint64_t seq = 0;
    sync_store::ItemKind kind = sync_store::ItemKind::SshKey;
};

EngineResult<std::uint64_t> record_outcomes(sqlite::Connection& c,
                                            const std::map<std::string, Outgoing>& pushed,
                                            const std::vector<sync_client::ItemOutcome>& outcomes,
                                            SyncReport& report);

EngineResult<std::uint64_t> push(Device& device, const Session& session, const Keys& keys,
                                 SyncReport& report);

}  // namespace klv::sync_engine
