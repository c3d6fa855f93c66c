#pragma once
// SyncError and OrgError: the errors of the sync and organisation routes, values with the texts
// users see.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace klv {

// The error of every sync service call; `text()` is shown to users as it stands.
struct SyncError {
    enum class Kind {
        SignedOut,
        NotFound,
        Conflict,
        Busy,
        VaultFull,
        Unavailable,
        Offline,
        // Reached, but the reply did not come whole within the time limit.
        Slow,
        Refused,
        Unexpected,
    };
    Kind kind = Kind::Unexpected;
    // Conflict
    std::optional<std::uint64_t> current_revision;
    std::optional<std::uint64_t> current_key_version;
    std::string code;  // empty when the service gave none
    std::optional<std::uint32_t> current_key_epoch;
    // Busy and Unavailable: the Retry-After delay in whole seconds
    std::optional<std::uint64_t> retry_after;
    std::uint16_t status = 0;  // Unavailable
    // Refused: the message; Unexpected: the detail
    std::string message;

    static SyncError of(Kind kind) { return SyncError{.kind = kind}; }
    static SyncError unexpected(std::string detail) {
        return SyncError{.kind = Kind::Unexpected, .message = std::move(detail)};
    }
    std::string text() const;
    bool operator==(const SyncError&) const = default;
};

// The error of an organisation call: a SyncError, or the service's own refusal.
struct OrgError {
    enum class Kind { Sync, Service };
    Kind kind = Kind::Sync;
    SyncError sync;
    std::uint16_t status = 0;
    std::string code;  // "request_error" when the reply names none
    nlohmann::json body;

    std::string text() const;
};

}  // namespace klv
