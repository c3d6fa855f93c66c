#include "sync/pass/passwords.hpp"

#include "base/try.hpp"
#include "store/database.hpp"
#include "sync/pass/apply_one.hpp"

namespace klv::sync_engine {
namespace {

// Clears the failure and the hold of a version whose password is now in the keyring, only while
// the row still holds that revision (a newer version may have replaced it meanwhile).
Status settle_stored(sqlite::Connection& c, const sync_local::Arrival& a) {
    KLV_TRY(sync_store::clear_failure(c, a.item_id));
    KLV_TRY(database::execute(c,
                              "UPDATE sync_items SET pending = 0, ciphertext = NULL WHERE "
                              "item_id = ?1 AND pending = 1 AND revision = ?2",
                              {a.item_id, std::to_string(a.revision)}));
    return {};
}

}  // namespace

EngineStatus store_passwords(Device& device, sync_local::KeyringWork work, SyncReport& report) {
    if (work.empty()) return {};
    auto outcome = std::move(work).run(device.secrets);
    if (outcome.stored.empty() && outcome.failed.empty() && outcome.kept.empty()) return {};
    auto follow_up =
        device.with_db([&](sqlite::Connection& c) -> EngineResult<sync_local::KeyringWork> {
            auto tx = sqlite::Transaction::begin(c);
            if (!tx) return std::unexpected(EngineError::local(std::move(tx.error())));
            for (const auto& a : outcome.stored) {
                if (auto st = settle_stored(c, a); !st)
                    return std::unexpected(EngineError::local(std::move(st.error())));
                ++report.applied;
            }
            for (const auto& [a, reason] : outcome.failed)
                if (auto st = retry_later(c, a, reason, report); !st)
                    return std::unexpected(st.error());
            auto unnamed = sync_local::settle_copies(c, outcome.kept);
            if (!unnamed) return std::unexpected(EngineError::local(std::move(unnamed.error())));
            if (auto st = tx->commit(); !st)
                return std::unexpected(EngineError::local(std::move(st.error())));
            return sync_local::KeyringWork::deletions(*unnamed);
        });
    if (!follow_up) return std::unexpected(follow_up.error());
    (void)std::move(*follow_up).run(device.secrets);
    return {};
}

}  // namespace klv::sync_engine
