#pragma once
// The wire records of the account service's sync routes, field by field in the order the service
// expects them. Byte fields travel as padded standard base64 text; the decoded forms (the
// *Record types and Change) hold the bytes. Unknown members of replies are ignored.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "sync/client/sync_error.hpp"
#include "vault_crypto/passphrase.hpp"

namespace klv::sync_client {

struct AccountKeyRecord;
struct VaultRecord;

struct Argon2Wire {
    std::string algorithm = "argon2id";
    std::uint32_t version = 19;
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
    std::string salt;  // base64 of the 16-byte salt
    bool operator==(const Argon2Wire&) const = default;

    static Argon2Wire from_params(const vault_crypto::passphrase::Argon2Params& params);
};

struct AccountKeyWrite {
    std::uint64_t key_version = 0;
    std::string public_key;
    std::string wrapped_by_passphrase;
    Argon2Wire argon2_params;
    std::string wrapped_by_recovery;
    bool operator==(const AccountKeyWrite&) const = default;
};

struct AccountKeyWire {
    std::string public_key;
    std::string wrapped_by_passphrase;
    Argon2Wire argon2_params;
    std::string wrapped_by_recovery;
    std::uint64_t key_version = 0;
    bool operator==(const AccountKeyWire&) const = default;

    // The bytes of the key fields; the public key must be 32 bytes.
    std::expected<AccountKeyRecord, SyncError> decode() const;
};

struct AccountKeyEnvelope {
    AccountKeyWire account_key;
    bool operator==(const AccountKeyEnvelope&) const = default;
};

struct AccountKeyRecord {
    std::vector<std::uint8_t> public_key;  // 32 bytes
    std::vector<std::uint8_t> wrapped_by_passphrase;
    Argon2Wire argon2_params;  // unchanged, salt still in base64
    std::vector<std::uint8_t> wrapped_by_recovery;
    std::uint64_t key_version = 0;
    bool operator==(const AccountKeyRecord&) const = default;
};

struct VaultWire {
    std::string id;
    std::string kind;
    std::uint32_t key_epoch = 0;
    std::string wrapped_vault_key;
    std::uint32_t wrapped_key_epoch = 0;
    std::string sealed_by_user_id;
    std::optional<std::string> org_id;
    std::optional<std::string> purpose;
    std::optional<std::string> subject_user_id;
    std::optional<std::string> role;
    bool rekey_required = false;
    std::optional<std::uint32_t> rekey_from_epoch;
    std::optional<std::string> next_wrapped_vault_key;
    std::optional<std::string> next_sealed_by_user_id;
    bool operator==(const VaultWire&) const = default;

    // The decoded vault; a team vault must name its organisation and purpose.
    std::expected<VaultRecord, SyncError> decode() const;
};

struct VaultsEnvelope {
    std::vector<VaultWire> vaults;
    bool operator==(const VaultsEnvelope&) const = default;
};

struct TeamVaultFields {
    std::string org_id;
    std::string purpose;
    std::optional<std::string> subject_user_id;
    std::string role = "reader";
    std::optional<std::vector<std::uint8_t>> next_wrapped_vault_key;
    std::optional<std::string> next_sealed_by_user_id;
    std::optional<std::uint32_t> rekey_from_epoch;
    bool rekey_required = false;
    bool operator==(const TeamVaultFields&) const = default;
};

struct VaultRecord {
    std::string id;
    std::string kind;
    std::uint32_t key_epoch = 0;
    std::vector<std::uint8_t> wrapped_vault_key;
    std::uint32_t wrapped_key_epoch = 0;
    std::string sealed_by_user_id;
    std::optional<TeamVaultFields> team;  // only for kind "team"
    bool operator==(const VaultRecord&) const = default;
};

struct VaultCreate {
    std::string kind = "personal";
    std::string id;
    std::string wrapped_vault_key;
    bool operator==(const VaultCreate&) const = default;
};

struct VaultCreated {
    VaultWire vault;
    bool created = false;
    bool operator==(const VaultCreated&) const = default;
};

struct ChangeWire {
    std::string item_id;
    std::uint64_t revision = 0;
    std::uint32_t key_epoch = 0;
    bool deleted = false;
    std::string ciphertext;
    bool operator==(const ChangeWire&) const = default;
};

struct ChangesWire {
    std::vector<ChangeWire> items;
    std::uint64_t next = 0;
    bool has_more = false;
    bool operator==(const ChangesWire&) const = default;
};

struct Change {
    std::string item_id;
    std::uint64_t revision = 0;
    std::uint32_t key_epoch = 0;
    bool deleted = false;
    std::vector<std::uint8_t> ciphertext;
    bool operator==(const Change&) const = default;
};

struct ChangesPage {
    std::vector<Change> changes;
    std::uint64_t next = 0;
    bool has_more = false;
    bool operator==(const ChangesPage&) const = default;
};

struct PushItem {
    std::string item_id;
    std::uint64_t base_revision = 0;
    std::uint32_t key_epoch = 0;
    std::string ciphertext;  // already base64
    bool deleted = false;
    bool operator==(const PushItem&) const = default;
};

struct PushBody {
    std::vector<PushItem> items;
    bool operator==(const PushBody&) const = default;
};

struct ItemOutcome {
    std::string item_id;
    std::string status;
    std::optional<std::uint64_t> revision;
    std::optional<std::uint64_t> current_revision;
    std::optional<std::uint32_t> current_key_epoch;
    bool operator==(const ItemOutcome&) const = default;
};

struct BatchEnvelope {
    std::vector<ItemOutcome> results;
    bool operator==(const BatchEnvelope&) const = default;
};

struct ResetConfirm {
    std::string confirm = "reset_encrypted_sync";
    std::uint64_t key_version = 0;
    std::string public_key;
    bool operator==(const ResetConfirm&) const = default;
};

struct SyncReset {
    std::uint64_t deleted_items = 0;
    std::vector<std::string> removed_team_vault_ids;
    std::vector<std::string> orphaned_vault_ids;
    bool operator==(const SyncReset&) const = default;
};

struct ResetEnvelope {
    SyncReset reset;
    bool operator==(const ResetEnvelope&) const = default;
};

// Consecutive runs of the items in input order: at most 100 items a batch, and a cost (base64
// ciphertext length + 160 per item) of at most 921600 unless one item alone is larger. The items
// are moved into their batches: a push of thousands holds each ciphertext once.
std::vector<std::vector<PushItem>> batches(std::vector<PushItem> items);

}  // namespace klv::sync_client

namespace klv::sync_capabilities {

struct DeviceCapabilities {
    std::string name;
    std::vector<std::string> capabilities;
    bool operator==(const DeviceCapabilities&) const = default;
};

struct AccountCapabilities {
    std::vector<std::string> capabilities;
    std::vector<DeviceCapabilities> devices;
    bool operator==(const AccountCapabilities&) const = default;
};

}  // namespace klv::sync_capabilities

#define KLV_WIRE_SCHEMA(Type, ...)                              \
    template <>                                                 \
    struct klv::records::Schema<Type> {                         \
        using R = Type;                                         \
        static constexpr std::string_view name = #Type;         \
        static constexpr bool allow_array = false;              \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }

#define KLV_REQ(name, member) klv::records::field(name, &R::member, klv::records::kRequired)
#define KLV_OPT(name, member) klv::records::field(name, &R::member)

KLV_WIRE_SCHEMA(klv::sync_client::Argon2Wire, KLV_REQ("algorithm", algorithm),
                KLV_REQ("version", version), KLV_REQ("memory_kib", memory_kib),
                KLV_REQ("iterations", iterations), KLV_REQ("parallelism", parallelism),
                KLV_REQ("salt", salt));
KLV_WIRE_SCHEMA(klv::sync_client::AccountKeyWrite, KLV_REQ("key_version", key_version),
                KLV_REQ("public_key", public_key),
                KLV_REQ("wrapped_by_passphrase", wrapped_by_passphrase),
                KLV_REQ("argon2_params", argon2_params),
                KLV_REQ("wrapped_by_recovery", wrapped_by_recovery));
KLV_WIRE_SCHEMA(klv::sync_client::AccountKeyWire, KLV_REQ("public_key", public_key),
                KLV_REQ("wrapped_by_passphrase", wrapped_by_passphrase),
                KLV_REQ("argon2_params", argon2_params),
                KLV_REQ("wrapped_by_recovery", wrapped_by_recovery),
                KLV_REQ("key_version", key_version));
KLV_WIRE_SCHEMA(klv::sync_client::AccountKeyEnvelope, KLV_REQ("account_key", account_key));
KLV_WIRE_SCHEMA(klv::sync_client::VaultWire, KLV_REQ("id", id), KLV_REQ("kind", kind),
                KLV_REQ("key_epoch", key_epoch), KLV_REQ("wrapped_vault_key", wrapped_vault_key),
                KLV_REQ("wrapped_key_epoch", wrapped_key_epoch),
                KLV_REQ("sealed_by_user_id", sealed_by_user_id), KLV_OPT("org_id", org_id),
                KLV_OPT("purpose", purpose), KLV_OPT("subject_user_id", subject_user_id),
                KLV_OPT("role", role), KLV_OPT("rekey_required", rekey_required),
                KLV_OPT("rekey_from_epoch", rekey_from_epoch),
                KLV_OPT("next_wrapped_vault_key", next_wrapped_vault_key),
                KLV_OPT("next_sealed_by_user_id", next_sealed_by_user_id));
KLV_WIRE_SCHEMA(klv::sync_client::VaultsEnvelope, KLV_REQ("vaults", vaults));
KLV_WIRE_SCHEMA(klv::sync_client::VaultCreate, KLV_REQ("kind", kind), KLV_REQ("id", id),
                KLV_REQ("wrapped_vault_key", wrapped_vault_key));
KLV_WIRE_SCHEMA(klv::sync_client::VaultCreated, KLV_REQ("vault", vault),
                KLV_REQ("created", created));
KLV_WIRE_SCHEMA(klv::sync_client::ChangeWire, KLV_REQ("item_id", item_id),
                KLV_REQ("revision", revision), KLV_REQ("key_epoch", key_epoch),
                KLV_REQ("deleted", deleted), KLV_REQ("ciphertext", ciphertext));
KLV_WIRE_SCHEMA(klv::sync_client::ChangesWire, KLV_REQ("items", items), KLV_REQ("next", next),
                KLV_REQ("has_more", has_more));
KLV_WIRE_SCHEMA(klv::sync_client::PushItem, KLV_REQ("item_id", item_id),
                KLV_REQ("base_revision", base_revision), KLV_REQ("key_epoch", key_epoch),
                KLV_REQ("ciphertext", ciphertext), KLV_REQ("deleted", deleted));
KLV_WIRE_SCHEMA(klv::sync_client::PushBody, KLV_REQ("items", items));
KLV_WIRE_SCHEMA(klv::sync_client::ItemOutcome, KLV_REQ("item_id", item_id),
                KLV_REQ("status", status), KLV_OPT("revision", revision),
                KLV_OPT("current_revision", current_revision),
                KLV_OPT("current_key_epoch", current_key_epoch));
KLV_WIRE_SCHEMA(klv::sync_client::BatchEnvelope, KLV_REQ("results", results));
KLV_WIRE_SCHEMA(klv::sync_client::ResetConfirm, KLV_REQ("confirm", confirm),
                KLV_REQ("key_version", key_version), KLV_REQ("public_key", public_key));
KLV_WIRE_SCHEMA(klv::sync_client::SyncReset, KLV_REQ("deleted_items", deleted_items),
                KLV_REQ("removed_team_vault_ids", removed_team_vault_ids),
                KLV_REQ("orphaned_vault_ids", orphaned_vault_ids));
KLV_WIRE_SCHEMA(klv::sync_client::ResetEnvelope, KLV_REQ("reset", reset));
KLV_WIRE_SCHEMA(klv::sync_capabilities::DeviceCapabilities, KLV_OPT("name", name),
                KLV_OPT("capabilities", capabilities));
KLV_WIRE_SCHEMA(klv::sync_capabilities::AccountCapabilities, KLV_OPT("capabilities", capabilities),
                KLV_OPT("devices", devices));

#undef KLV_OPT
#undef KLV_REQ
#undef KLV_WIRE_SCHEMA
