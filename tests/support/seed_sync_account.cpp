// Turns encrypted sync on for one account in an application-data folder before the application
// starts, as set-up on this device would have left it: a fresh account key pair, the account
// binding (with a personal vault key sealed to that key) in the database, and the account key in
// the Secret Service of the session bus the environment names. The window tests use it for the
// features that need an account key before sync set-up has its own screens.
//
// usage: klv_seed_sync_account <app data folder> <user id>
//
// Prints one JSON line: {"public_key": "<standard Base64>"}, for the account service to list.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "store/database.hpp"
#include "store/keyring/os_secrets.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"
#include "vault_crypto/wrap.hpp"

namespace vc = klv::vault_crypto;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: klv_seed_sync_account <app data folder> <user id>\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string user = argv[2];
    auto secret = vc::random_bytes<vc::kKeyLen>();
    auto vault_key = vc::random_bytes<vc::kKeyLen>();
    if (!secret || !vault_key) {
        std::fprintf(stderr, "no randomness\n");
        return 1;
    }
    const klv::sync_secrets::OsSecrets secrets;
    if (auto stored = klv::sync_engine::store_account(secrets, secret->span()); !stored) {
        std::fprintf(stderr, "cannot store the account key: %s\n",
                     std::string(stored.error().code()).c_str());
        return 1;
    }
    const auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
    const std::string public_key =
        klv::base64::encode(pair.public_key.data(), pair.public_key.size(), true);
    klv::sync_store::Binding binding{user, "personal-" + user, 1, public_key, {}};
    auto sealed = vc::wrap::seal_vault_key(pair, pair.public_key,
                                           {binding.vault_id, user, user, binding.key_epoch},
                                           vault_key->span());
    if (!sealed) {
        std::fprintf(stderr, "cannot seal the vault key\n");
        return 1;
    }
    binding.sealed_vault_key = *sealed;
    auto c = klv::database::open(dir);
    if (!c) {
        std::fprintf(stderr, "cannot open the database: %s\n", c.error().display().c_str());
        return 1;
    }
    if (auto bound = klv::sync_store::bind(*c, binding); !bound) {
        std::fprintf(stderr, "cannot bind the account: %s\n", bound.error().display().c_str());
        return 1;
    }
    std::printf("{\"public_key\": \"%s\"}\n", public_key.c_str());
    return 0;
}
