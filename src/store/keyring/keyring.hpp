#pragma once
// vault::platform: the application's only access to the operating system's keyring. Records hold
// keyring references; this module turns a reference into its stored value and back. Values live
// in the desktop's Secret Service; values that earlier releases left in the Linux kernel keyring
// move there the first time they are read. Every value that passes through here is registered
// with the redactor under its reference, and a deleted value is unregistered.
//
// The operations block while the Secret Service answers: call them from workers, never from the
// event-loop thread.
//
// Module klv_keyring (src/store/keyring/): `vault::platform`: secrets by keyring reference in the
// Secret Service (libsecret and GLib through the function table of `secret_service.cpp`, loaded
// when a backend entry is first opened; a Secret Service that cannot be reached at all, for want of
// a session bus, of a keyring daemon on it or of an answer, is a failure of its own kind,
// `LayerError::Kind::Unreachable`), the legacy kernel-keyring migration, redactor registration,
// `SecretReader` (the one type of a keyring lookup that callers pass around); `get_secrets` (many
// references in one request for their secrets, as the rewrite of many servers reads its servers'
// own entries); `sync_secrets::OsSecrets` (the keyring-backed store object: get, set, remove); the
// `KeyringBackend` seam with `MemoryBackend`/`ScopedMemoryKeyring` for unit tests.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/keyring/backend.hpp"

namespace klv::vault::platform {

// Every item's "target" attribute, which also names the collection (the user's default one).
inline constexpr std::string_view kTarget = "default";
// The "application" marker written on new items; earlier releases wrote the same.
inline constexpr std::string_view kApplicationMarker = "rust-keyring";
// The storage layer named in item labels.
inline constexpr std::string_view kLayerName = "keyring";
inline constexpr std::string_view kLayerVersion = "v3.6.3";

// The error domain of the keyring layer's own failures (the cause link of every error here); the
// code is 1 for the no-entry answer, kKeyringUnreachableCode when the Secret Service cannot be
// reached at all (DomainError::internal makes that its own kind, with the link's message as the
// reason), and 0 otherwise.
inline constexpr std::string_view kErrorDomain = kKeyringErrorDomain;

// The attributes and label of a reference's Secret Service item.
ItemSpec item_spec(std::string_view reference);

// Reads one keyring reference: its value, nothing when none is stored, or the failure. Callers
// that must not reach the OS keyring directly (tests, the relay child) take one of these.
using SecretReader = std::function<Result<std::optional<std::string>>(std::string_view reference)>;

// The value of a reference, or nothing when neither store holds one.
Result<std::optional<std::string>> get_secret(std::string_view reference);
// The values of many references, in their order, as get_secret gives each; the Secret Service
// is asked for them together rather than one reference at a time, as a save of many servers needs.
Result<std::vector<std::optional<std::string>>> get_secrets(
    std::span<const std::string> references);
// Stores (creating or replacing) the value of a reference. An empty value is refused.
Status set_secret(std::string_view reference, std::string_view value);
// Removes the value of a reference from both stores; a missing value is not an error.
Status delete_secret(std::string_view reference);

// The open Secret Service entry of a reference (opening contacts nothing).
Result<std::unique_ptr<KeyringEntry>> entry(std::string_view reference);

namespace legacy {
// The 11-character description prefix of the earlier storage layer's kernel keys.
inline constexpr std::string_view kDescriptionPrefix = "keyring-rs:";
// prefix + reference + "@" + the legacy application identifier.
std::string description(std::string_view reference);
// The legacy kernel-keyring entry of a reference, or nullptr when the process has no session
// keyring.
std::unique_ptr<KeyringEntry> entry(std::string_view reference);
}  // namespace legacy

}  // namespace klv::vault::platform
