#pragma once
// ExternalSecret: a server password kept in an outside secret manager, and the parser of
// HashiCorp Vault references.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace klv::models {

// `unsupported` stands for a manager this version does not know; it is written back as
// "Unsupported" and refused by validate().
enum class SecretManager { one_password, bitwarden, vault, unsupported };

struct ExternalSecret {
    SecretManager manager = SecretManager::one_password;
    std::string reference;

    bool operator==(const ExternalSecret&) const = default;

    std::optional<std::string> validate() const;
};

// A Vault secret path split at every "/" and the field to read ("password" when none is named).
// The segments are raw text: whoever builds a request path from them must percent-encode each
// segment (RFC 3986) and refuse a segment that decodes to "." or "..", since an encoded
// "%2e%2e" passes this parser.
struct VaultReference {
    std::vector<std::string> segments;
    std::string field;

    bool operator==(const VaultReference&) const = default;
};

std::expected<VaultReference, std::string> vault_reference(std::string_view reference);

// The request path of a Vault reference: each segment percent-encoded (RFC 3986, everything but
// the unreserved characters), joined with "/". A segment that percent-decodes to "." or ".." is
// refused with the Vault reference message, so no path can step out of its mount.
std::expected<std::string, std::string> vault_request_path(const VaultReference& reference);

inline constexpr std::string_view kSecretReferenceMessage =
    "the secret reference must be a single line of 1 to 512 characters without spaces around it";
inline constexpr std::string_view kOnePasswordMessage =
    "a 1Password reference looks like op://vault/item/field or op://vault/item/section/field";
inline constexpr std::string_view kBitwardenMessage =
    "a Bitwarden item id or name must not start with -";
inline constexpr std::string_view kVaultMessage =
    "a HashiCorp Vault reference looks like secret/data/app#password";
inline constexpr std::string_view kSecretManagerUnsupportedMessage =
    "this secret manager is not supported by this version of Kelvantrim; update the app or "
    "choose another";

}  // namespace klv::models

template <>
struct klv::records::Enum<klv::models::SecretManager> {
    using E = klv::models::SecretManager;
    static constexpr std::string_view name = "SecretManager";
    static constexpr std::array values = {
        std::pair{E::one_password, std::string_view("1password")},
        std::pair{E::bitwarden, std::string_view("bitwarden")},
        std::pair{E::vault, std::string_view("vault")},
        std::pair{E::unsupported, std::string_view("Unsupported")}};
    static constexpr E fallback = E::unsupported;
};

template <>
struct klv::records::Schema<klv::models::ExternalSecret> {
    using R = klv::models::ExternalSecret;
    static constexpr std::string_view name = "ExternalSecret";
    static constexpr auto fields = std::tuple{field("manager", &R::manager, kRequired),
                                              field("reference", &R::reference, kRequired)};
};
