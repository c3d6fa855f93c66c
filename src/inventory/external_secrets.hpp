#pragma once
// The readers of the outside secret managers: a server password kept in 1Password (the `op`
// program), Bitwarden (the `bw` program) or HashiCorp Vault (its KV HTTP API), and the stored
// settings they need (the Vault address and token, the Bitwarden session), which live in the OS
// keyring only. Every value fetched or read here is registered with the redactor before it is
// handed back, is held in a buffer that wipes itself, and is never logged.
//
// The reads block (a program may take up to 30 s, an HTTP request 12 s): call them from
// workers, never from the event-loop thread.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/http/reply.hpp"
#include "base/error.hpp"
#include "models/external_secret.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "store/database.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::external_secrets {

using Secret = vault_crypto::SecretString;

// The keyring references of the managers' own settings.
inline constexpr std::string_view kVaultSettingsReference = "external::hashicorp-vault";
inline constexpr std::string_view kBitwardenSessionReference = "external::bitwarden-session";

inline constexpr std::string_view kVaultAddressMessage =
    "the HashiCorp Vault address must be an https:// URL (http:// only for this computer)";
inline constexpr std::string_view kVaultTokenMessage =
    "the HashiCorp Vault token must be a single line";
inline constexpr std::string_view kVaultNamespaceMessage =
    "the HashiCorp Vault namespace must be a single line of at most 256 characters";
inline constexpr std::string_view kBitwardenSessionMessage =
    "the Bitwarden session must be a single line";
inline constexpr std::string_view kInvalidVaultSettingsMessage =
    "the stored HashiCorp Vault settings are invalid; save them again";
inline constexpr std::string_view kVaultNotSetUpMessage =
    "HashiCorp Vault is not set up; save its address and token first";

// The replies of the Vault server are read into memory up to this size, the limit of every reply
// of an outside service; a program's answer is bounded by it too.
inline constexpr std::size_t kReplyLimit = http::kReplyLimit;

// How HashiCorp Vault is reached. `address` has no trailing "/".
struct VaultSettings {
    std::string address;
    std::string token;
    std::optional<std::string> vault_namespace;

    bool operator==(const VaultSettings&) const = default;
};

// The server's outside password reference: present only when it signs in with a password and
// its SSH options name an outside manager.
std::optional<models::ExternalSecret> of(const models::Server& server);
std::optional<models::ExternalSecret> of(const models::ServerInput& input);

// The secret the reference names, or the text of why it cannot be had. The value is registered
// with the redactor.
std::expected<Secret, std::string> fetch(const models::ExternalSecret& secret);

// Gives database::credential_ref of a server id, taking and releasing the database lock itself.
using CredentialRefLookup =
    std::function<Result<std::optional<std::string>>(std::string_view server_id)>;

// The stored password of a server: from its outside manager when it names one, otherwise from
// the OS keyring under its credentials row's reference (a row may name another server's entry)
// or else "server::" + its id. Nothing when none is stored (or the manager gave an empty value).
// The lookup runs before the keyring is read, so no database lock is held while the keyring
// answers.
Result<std::optional<Secret>> server_password(const models::Server& server,
                                              const CredentialRefLookup& lookup);

// The address as it is stored ("https://host[:port][/path]" without a trailing "/"), or nothing
// when it is not an absolute https URL (http only with a loopback host) without user
// information, query or fragment.
std::optional<std::string> normalized_vault_address(std::string_view address);
// Whether `text` is one line (no control character) of 1 to `max_bytes` bytes.
bool is_single_line(std::string_view text, std::size_t max_bytes);

// The settings with their address normalised, or the failing (field, message).
std::expected<VaultSettings, std::pair<std::string, std::string>> checked(VaultSettings settings);

// The stored Vault settings (their token registered with the redactor), nothing when none are
// stored, or the failure: the keyring's ("cannot read the secret manager settings from the OS
// keyring: " + cause) or a stored value that is not valid settings.
Result<std::optional<VaultSettings>> vault_config();

namespace testing {
// Replaces the 30 s limit of the outside programs (nothing restores the default).
void set_program_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace klv::external_secrets

template <>
struct klv::records::Schema<klv::external_secrets::VaultSettings> {
    using R = klv::external_secrets::VaultSettings;
    static constexpr std::string_view name = "VaultSettings";
    static constexpr auto fields =
        std::tuple{field("address", &R::address, kRequired), field("token", &R::token, kRequired),
                   field("namespace", &R::vault_namespace, kOmitDefault)};
};
