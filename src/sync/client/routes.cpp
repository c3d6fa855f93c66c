#include <fmt/format.h>

#include "base/uuid.hpp"
#include "sync/client/sync_client.hpp"

namespace klv::sync_client {

namespace {

std::expected<std::string, SyncError> vault_path_id(std::string_view vault_id) {
    auto id = uuid::canonical(vault_id);
    if (!id) return std::unexpected(SyncError::unexpected("invalid vault id"));
    return std::move(*id);
}

}  // namespace

Argon2Wire Argon2Wire::from_params(const vault_crypto::passphrase::Argon2Params& params) {
    return Argon2Wire{.memory_kib = params.memory_kib,
                      .iterations = params.iterations,
                      .parallelism = params.parallelism,
                      .salt = encode(params.salt)};
}

std::expected<AccountKeyRecord, SyncError> AccountKeyWire::decode() const {
    auto pk = sync_client::decode(public_key);
    if (!pk) return std::unexpected(std::move(pk.error()));
    if (pk->size() != 32)
        return std::unexpected(SyncError::unexpected("the account public key is malformed"));
    auto by_passphrase = sync_client::decode(wrapped_by_passphrase);
    if (!by_passphrase) return std::unexpected(std::move(by_passphrase.error()));
    auto by_recovery = sync_client::decode(wrapped_by_recovery);
    if (!by_recovery) return std::unexpected(std::move(by_recovery.error()));
    return AccountKeyRecord{.public_key = std::move(*pk),
                            .wrapped_by_passphrase = std::move(*by_passphrase),
                            .argon2_params = argon2_params,
                            .wrapped_by_recovery = std::move(*by_recovery),
                            .key_version = key_version};
}

std::expected<VaultRecord, SyncError> VaultWire::decode() const {
    std::optional<TeamVaultFields> team;
    if (kind == "team") {
        if (!org_id) return std::unexpected(SyncError::unexpected("a team vault without org_id"));
        if (!purpose) return std::unexpected(SyncError::unexpected("a team vault without purpose"));
        TeamVaultFields t{.org_id = *org_id,
                          .purpose = *purpose,
                          .subject_user_id = subject_user_id,
                          .role = role.value_or("reader"),
                          .next_sealed_by_user_id = next_sealed_by_user_id,
                          .rekey_from_epoch = rekey_from_epoch,
                          .rekey_required = rekey_required};
        if (next_wrapped_vault_key) {
            auto next = sync_client::decode(*next_wrapped_vault_key);
            if (!next) return std::unexpected(std::move(next.error()));
            t.next_wrapped_vault_key = std::move(*next);
        }
        team = std::move(t);
    }
    auto key = sync_client::decode(wrapped_vault_key);
    if (!key) return std::unexpected(std::move(key.error()));
    return VaultRecord{.id = id,
                       .kind = kind,
                       .key_epoch = key_epoch,
                       .wrapped_vault_key = std::move(*key),
                       .wrapped_key_epoch = wrapped_key_epoch,
                       .sealed_by_user_id = sealed_by_user_id,
                       .team = std::move(team)};
}

std::vector<std::vector<PushItem>> batches(std::vector<PushItem> items) {
    constexpr std::size_t kMaxItems = 100;
    constexpr std::size_t kMaxCost = 921600;
    std::vector<std::vector<PushItem>> out;
    std::vector<PushItem> current;
    std::size_t cost = 0;
    for (auto& item : items) {
        const std::size_t item_cost = item.ciphertext.size() + 160;
        if (current.size() == kMaxItems || (!current.empty() && cost + item_cost > kMaxCost)) {
            out.push_back(std::move(current));
            current.clear();
            cost = 0;
        }
        current.push_back(std::move(item));
        cost += item_cost;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

}  // namespace klv::sync_client

namespace klv {

using namespace sync_client;

std::expected<std::optional<AccountKeyRecord>, SyncError> SyncClient::get_account_key() const {
    auto text = request("GET", "/v1/sync/account-key", std::nullopt, kDefaultLimit);
    if (!text) {
        if (text.error().kind == SyncError::Kind::NotFound) return std::nullopt;
        return std::unexpected(std::move(text.error()));
    }
    auto envelope = parse<AccountKeyEnvelope>(*text);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    auto record = envelope->account_key.decode();
    if (!record) return std::unexpected(std::move(record.error()));
    return std::move(*record);
}

std::expected<AccountKeyRecord, SyncError> SyncClient::put_account_key(
    const AccountKeyWrite& write) const {
    auto text = request("PUT", "/v1/sync/account-key", records::write(write), kDefaultLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto envelope = parse<AccountKeyEnvelope>(*text);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    return envelope->account_key.decode();
}

std::expected<std::vector<VaultRecord>, SyncError> SyncClient::list_vaults() const {
    auto text = request("GET", "/v1/sync/vaults", std::nullopt, kDefaultLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto envelope = parse<VaultsEnvelope>(*text);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    std::vector<VaultRecord> out;
    out.reserve(envelope->vaults.size());
    for (const auto& wire : envelope->vaults) {
        auto record = wire.decode();
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

std::expected<std::pair<VaultRecord, bool>, SyncError> SyncClient::create_personal_vault(
    std::string_view vault_id, std::span<const std::uint8_t> sealed_vault_key) const {
    const VaultCreate body{.id = std::string(vault_id),
                           .wrapped_vault_key = encode(sealed_vault_key)};
    auto text = request("POST", "/v1/sync/vaults", records::write(body), kDefaultLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto created = parse<VaultCreated>(*text);
    if (!created) return std::unexpected(std::move(created.error()));
    auto record = created->vault.decode();
    if (!record) return std::unexpected(std::move(record.error()));
    return std::pair{std::move(*record), created->created};
}

std::expected<ChangesPage, SyncError> SyncClient::changes(std::string_view vault_id,
                                                          std::uint64_t since) const {
    auto id = vault_path_id(vault_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto text =
        request("GET", fmt::format("/v1/sync/vaults/{}/changes?since={}&limit=50", *id, since),
                std::nullopt, kChangesLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto wire = parse<ChangesWire>(*text);
    text->clear();
    text->shrink_to_fit();
    if (!wire) return std::unexpected(std::move(wire.error()));
    if (wire->next < since)
        return std::unexpected(SyncError::unexpected("the change cursor went backwards"));
    if (wire->next == since && wire->has_more)
        return std::unexpected(
            SyncError::unexpected("the change feed has more items but its cursor did not move"));
    ChangesPage page{.next = wire->next, .has_more = wire->has_more};
    page.changes.reserve(wire->items.size());
    for (auto& c : wire->items) {
        auto bytes = sync_client::decode(c.ciphertext);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        std::string().swap(c.ciphertext);
        page.changes.push_back(Change{.item_id = std::move(c.item_id),
                                      .revision = c.revision,
                                      .key_epoch = c.key_epoch,
                                      .deleted = c.deleted,
                                      .ciphertext = std::move(*bytes)});
    }
    return page;
}

std::expected<std::vector<ItemOutcome>, SyncError> SyncClient::push_batch(
    std::string_view vault_id, const std::vector<PushItem>& batch) const {
    auto id = vault_path_id(vault_id);
    if (!id) return std::unexpected(std::move(id.error()));
    const PushBody body{.items = batch};
    auto text = request("POST", fmt::format("/v1/sync/vaults/{}/items/batch", *id),
                        records::write(body), kDefaultLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto envelope = parse<BatchEnvelope>(*text);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    bool matches = envelope->results.size() == batch.size();
    for (std::size_t i = 0; matches && i < batch.size(); ++i)
        matches = envelope->results[i].item_id == batch[i].item_id;
    if (!matches)
        return std::unexpected(SyncError::unexpected("batch results do not match the request"));
    return std::move(envelope->results);
}

std::expected<SyncReset, SyncError> SyncClient::reset_sync(std::span<const std::uint8_t> public_key,
                                                           std::uint64_t key_version) const {
    const ResetConfirm body{.key_version = key_version, .public_key = encode(public_key)};
    auto text = request("POST", "/v1/sync/reset", records::write(body), kDefaultLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto envelope = parse<ResetEnvelope>(*text);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    return std::move(envelope->reset);
}

std::expected<sync_capabilities::AccountCapabilities, SyncError> SyncClient::capabilities() const {
    auto text = request("GET", "/v1/sync/capabilities", std::nullopt, kDefaultLimit);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse<sync_capabilities::AccountCapabilities>(*text);
}

}  // namespace klv
