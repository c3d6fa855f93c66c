#pragma once
// The account-service client: where the service is (its origin), the key it signs documents
// with, the bearer token of the user's sign-in, the one operation that sends authenticated
// requests, the bounded reading of replies and the shaping of the service's error replies.
// Nothing is cached: origin, key and token are read on every call.
//
// The built-in origin and verifying key are settings of the build (KLV_ACCOUNT_ORIGIN,
// KLV_ACCOUNT_KEY_PEM); without a key every account call says that the services are not
// configured. The signed account document is read by account/document.hpp.
//
// Module klv_account (src/account/): the account-service client (`commercial_client.hpp`) and the
// signed account document (`document.hpp`); device sign-in (`sign_in.hpp`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/document.hpp"
#include "account/http/http.hpp"
#include "account/http/origin.hpp"
#include "account/http/reply.hpp"
#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::account {

inline constexpr std::string_view kTokenReference = "commercial::access-token";
inline constexpr std::string_view kDeviceIdKey = "device_id";

inline constexpr std::string_view kNotConfigured =
    "Commercial account services are not configured in this build.";
inline constexpr std::string_view kSignInFirst =
    "Sign in to Kelvantrim before using account features.";

enum class AccountSession : std::uint8_t { NotConfigured = 0, SignedIn = 1, SignedOut = 2 };

struct ServiceConfig {
    std::string origin;
    std::array<unsigned char, 32> key{};  // the Ed25519 verifying key
};

struct AccessTokenState {
    enum class Kind { Present, Missing, Unavailable };
    Kind kind = Kind::Missing;
    std::string message;  // Unavailable: the keyring error with its causes
};

// The managed policy's control_plane_url when it sets one, else the built-in origin, validated.
std::optional<std::string> control_plane_origin();
// The origin and verifying key, or none when either is missing or unusable.
std::optional<ServiceConfig> config();
// The raw 32-byte key of an Ed25519 SubjectPublicKeyInfo PEM (surrounding blanks trimmed).
std::optional<std::array<unsigned char, 32>> parse_verifying_key(std::string_view pem);

// A new HTTP client for one call: 5 s to connect, 12 s for the whole request, no redirects, the
// identifying headers; nothing is pooled between calls.
Result<http::Client> client();

Result<std::string> access_token();
AccessTokenState access_token_state();
// None when no token is stored; the keyring's error when it cannot be read.
Result<std::optional<std::string>> connect_access_token();
AccountSession account_session();

// Sends `request` with `client` and reads its reply; a failure before the reply's head is
// "failed to contact Kelvantrim account service".
Result<http::Reply> exchange(const http::Client& client, const http::Request& request);

// An authenticated request to origin + path (path begins with "/"); the status is not judged.
Result<http::Reply> authorized_request(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body);
// The error of a non-2xx reply: the service's message, or "commercial service returned HTTP n".
Error service_error(std::uint16_t status, std::string_view body);
// The machine code at /error/code (when a string) and the message of service_error.
std::pair<std::optional<std::string>, std::string> connect_error_parts(std::uint16_t status,
                                                                       std::string_view body);

// This installation's device identifier, made on first use (a canonical UUID v4 kept in
// commercial_state; an existing value is never replaced).
Result<std::string> device_id(sqlite::Connection& c);
// The stored device identifier, or none; makes nothing.
std::optional<std::string> stored_device_id(sqlite::Connection& c);

namespace testing {
// Replace the built-in origin and verifying key (PEM) of the build; none restores them.
void set_built_in(std::optional<std::string> origin, std::optional<std::string> key_pem);
}  // namespace testing

}  // namespace klv::account
