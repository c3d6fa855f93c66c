#pragma once
// The steps feature commands share before they touch a saved server, and the mapping of their
// failures to the DomainError the page receives.
//
// connect_server checks organisation policy and access grants through an installed access check,
// and restores synced SSH key files through an installed key-file step, because both live in
// higher subsystems. The application wires them once at start-up:
//   connect_server::install_connect_checks({
//       .access = [](database::Connection& c, models::Server& s,
//                    const std::vector<std::string>& keys, connect_server::GrantCapability g) {
//           return policy::require_connect_under(policy::current(c), c, s, <keys as views>, <g>);
//       },
//       .key_files = <sync_worker::ensure_server_key_files>,
//   });
// Until an access check is installed every connect_server call is refused.
//
// Module klv_connect_server (src/app/connect_server/): the command helpers
// `connect_server`/`load_server`/`remote_err`/`refused_setting` (with `reject_known_secret` of
// `store/domain_error/` at hand; `GrantCapability::any` for a read that asks no particular grant
// capability) and `install_connect_checks`.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/domain_error/known_secret.hpp"

namespace klv::connect_server {

// The part of an organisation access grant a use needs; `any` asks no particular capability of
// a grant (read-only inspections).
enum class GrantCapability { terminal, files, tunnels, runbooks, commands, any };

struct ConnectChecks {
    // Enforces policy and grants for the use; may switch off options the policy forbids (agent
    // forwarding) in the caller's copy. Runs with the database lock held.
    std::function<std::expected<void, DomainError>(database::Connection&, models::Server&,
                                                   const std::vector<std::string>& policy_keys,
                                                   GrantCapability)>
        access;
    // Puts back any synced SSH key file the profile or its route needs; the failure's text. Runs
    // after the database lock is released. Unset while this device has no key sync: then no
    // synced key file can be missing.
    std::function<std::expected<void, std::string>(SharedDatabase&, const models::Server&)>
        key_files;
};

// Replaces the process's checks (start-up wiring; tests).
void install_connect_checks(ConnectChecks checks);

// The profile with its route, checked for the planned use and with its key files in place.
std::expected<models::Server, DomainError> connect_server(
    AppState& state, std::string_view server_id, const std::vector<std::string>& policy_keys,
    GrantCapability capability);

// The profile with its route, without policy or key-file steps (for reading only).
std::expected<models::Server, DomainError> load_server(AppState& state, std::string_view server_id);

// A saved setting refused as unsafe or invalid (kRefusedSettingDomain anywhere in the chain) as a
// validation error on the field `serverId` with the refusal's text; nothing for other errors.
std::optional<DomainError> refused_setting(const Error& error);

// A remote operation's failure as remote.operation_failed with the outermost message only; a
// refused saved setting as its validation error. A saved secret the keyring could not give says
// why: keyring.unavailable with its reason when the keyring cannot be reached at all, else the
// keyring's own answer after the outermost message.
inline DomainError remote_error(const Error& error) {
    if (auto refused = refused_setting(error)) return std::move(*refused);
    if (const Error::Link* keyring = error.find(kKeyringErrorDomain)) {
        if (keyring->code == kKeyringUnreachableCode)
            return DomainError::keyring_unavailable(keyring->message);
        if (keyring->message != error.message())
            return DomainError::remote(error.message() + ": " + keyring->message);
    }
    return DomainError::remote(error.message());
}

template <class T>
std::expected<T, DomainError> remote_err(Result<T> outcome) {
    if (outcome) {
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*outcome);
    }
    return std::unexpected(remote_error(outcome.error()));
}

}  // namespace klv::connect_server
