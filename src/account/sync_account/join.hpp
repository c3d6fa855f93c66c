#pragma once
// Joining this device to the account's personal vault once the account key is open (after an
// unlock, or after a new key was uploaded), and uploading a confirmed set-up.

#include "account/sync_account/keys.hpp"
#include "sync/engine/engine.hpp"

namespace klv::sync_account {

// Finds the personal vault (or creates it, sealed to the account itself), proves that its key
// opens with the account key, stores the account key in the keyring and binds the sync state.
// The pair is wiped when this returns.
sync_engine::EngineStatus join_vault(AccountKeyPair pair, sync_engine::Device& device,
                                     const sync_engine::Session& session);

// Uploads the prepared key for the session's account (never another account's) and joins its
// personal vault. The prepared set-up is dropped on every path.
sync_engine::EngineStatus commit_setup(sync_engine::Device& device,
                                       const sync_engine::Session& session, PreparedSetup setup);

}  // namespace klv::sync_account
