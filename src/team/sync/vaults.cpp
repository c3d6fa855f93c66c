#include "team/sync/vaults.hpp"

#include "base/random.hpp"
#include "base/uuid.hpp"
#include "sync/client/sync_client.hpp"
#include "team/store/vaults.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::team_sync {

TeamResult<std::string> seal_to(const vault_crypto::keys::AccountKeyPair& pair,
                                vault_crypto::KeyView recipient_public,
                                std::string_view sender_user_id, std::string_view vault_id,
                                std::string_view recipient_user_id, std::uint32_t key_epoch,
                                vault_crypto::KeyView vault_key) {
    const vault_crypto::wrap::VaultKeyContext context{std::string(vault_id),
                                                      std::string(recipient_user_id),
                                                      std::string(sender_user_id), key_epoch};
    auto sealed = vault_crypto::wrap::seal_vault_key(pair, recipient_public, context, vault_key);
    if (!sealed)
        return std::unexpected(TeamError::stopped("could not seal the vault key to " +
                                                  std::string(recipient_user_id)));
    return sync_client::encode(*sealed);
}

TeamResult<vault_crypto::keys::VaultKey> open_with(
    const vault_crypto::keys::AccountKeyPair& pair, vault_crypto::KeyView sealer_public,
    std::string_view vault_id, std::string_view recipient_user_id, std::string_view sealer_user_id,
    std::uint32_t key_epoch, vault_crypto::ByteView sealed) {
    const vault_crypto::wrap::VaultKeyContext context{std::string(vault_id),
                                                      std::string(recipient_user_id),
                                                      std::string(sealer_user_id), key_epoch};
    auto key = vault_crypto::wrap::open_vault_key(pair, sealer_public, context, sealed);
    if (!key)
        return std::unexpected(TeamError::stopped("the key of team vault " + std::string(vault_id) +
                                                  " does not open with its sealer's pinned key"));
    return std::move(*key);
}

namespace {

// The id a "vault_exists" refusal names, in canonical form; none when it names none that reads
// as a UUID (such a text must not reach local rows or service paths).
std::optional<std::string> existing_vault_id(const OrgError& e) {
    if (!e.body.is_object()) return std::nullopt;
    auto error = e.body.find("error");
    if (error == e.body.end() || !error->is_object()) return std::nullopt;
    auto id = error->find("vault_id");
    if (id == error->end() || !id->is_string()) return std::nullopt;
    return uuid::canonical(id->get_ref<const std::string&>());
}

}  // namespace

TeamResult<std::string> create_vault(TeamSession& session, std::string_view org_id,
                                     std::string_view purpose,
                                     const std::optional<std::string>& subject_user_id) {
    auto org = uuid::canonical(org_id);
    if (!org) return std::unexpected(TeamError::stopped("the organization id is not a UUID"));
    const std::string vault_id = uuid_v4();

    std::string wrapped;
    {
        auto vault_key = vault_crypto::random_bytes<32>();
        if (!vault_key) return std::unexpected(TeamError::stopped("no randomness"));
        // The plain key lives only in this scope; SecretArray wipes it on the way out.
        auto sealed = seal_to(session.key_pair, session.key_pair.public_key, session.user_id,
                              vault_id, session.user_id, 1, *vault_key);
        vault_key->clear();
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        wrapped = std::move(*sealed);
    }

    nlohmann::json body = nlohmann::json::object();
    body["id"] = vault_id;
    body["purpose"] = purpose;
    if (subject_user_id) body["subject_user_id"] = *subject_user_id;
    body["wrapped_vault_key"] = wrapped;

    auto reply = session.client.org_request("POST", "/v1/orgs/" + *org + "/vaults", body);
    if (!reply) {
        const OrgError& e = reply.error();
        if (e.kind == OrgError::Kind::Service && e.code == "vault_exists") {
            if (auto existing = existing_vault_id(e)) return *existing;
            return std::unexpected(TeamError::stopped("the existing vault was not named"));
        }
        return std::unexpected(TeamError::org(e));
    }

    auto sealed_bytes = sync_client::decode(wrapped);
    if (!sealed_bytes) return std::unexpected(TeamError::sync(sealed_bytes.error()));

    team_store::TeamVault v;
    v.vault_id = vault_id;
    v.org_id = *org;
    v.purpose = std::string(purpose);
    v.subject_user_id = subject_user_id;
    v.role = "writer";
    v.key_epoch = 1;
    v.sealed_vault_key = std::move(*sealed_bytes);
    v.sealed_by_user_id = session.user_id;
    auto stored =
        session.with_db([&](sqlite::Connection& c) { return team_store::upsert_vault(c, v); });
    if (!stored) return std::unexpected(TeamError::database(std::move(stored.error())));
    return vault_id;
}

}  // namespace klv::team_sync
