#pragma once
// Other people's account public keys as this device pinned them. The first key seen for a person
// is pinned; the same key later passes; a different key is refused and kept as a pending change
// until a user compares its fingerprint with that person and accepts it. A pinned key is only
// seen, not trusted with a vault key: that takes a user who compared its fingerprint with the
// person (`verify_pin`, or the acceptance of a changed key). Every use of another person's key
// goes through `trust_key` or `pinned_key`. The caller holds the connection's lock.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

using PinnedKey = std::array<std::uint8_t, 32>;

struct AccountPin {
    std::string user_id;
    std::string public_key;  // standard Base64, exactly as received
    std::string fingerprint;
    std::string first_seen_at;
    std::optional<std::string> verified_at;
    std::optional<std::string> changed_public_key;
    std::optional<std::string> changed_seen_at;
    std::optional<std::string> changed_fingerprint;  // computed on read, never stored

    // Verified only while no change is pending; recording a change keeps `verified_at`.
    bool verified() const { return verified_at.has_value() && !changed_public_key.has_value(); }
};

// The eight members in field order, snake case, absent values as null.
nlohmann::json to_json(const AccountPin& pin);

class PinError {
  public:
    enum class Kind { Changed, Unusable, Database, Unverified };

    static PinError changed(std::string user_id) { return {Kind::Changed, std::move(user_id)}; }
    // A key pinned but not verified by a user of this device: nothing is sealed to it and
    // nothing it sealed is opened.
    static PinError unverified(std::string user_id) {
        return {Kind::Unverified, std::move(user_id)};
    }
    static PinError unusable() { return {Kind::Unusable, {}}; }
    static PinError database(std::string text) { return {Kind::Database, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The person's user id for Changed and Unverified, the database error's text for Database.
    const std::string& detail() const { return detail_; }
    std::string_view display() const;

  private:
    PinError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

inline constexpr std::string_view kKeyChangedText =
    "The account key of this person changed. Kelvantrim stopped using it: verify their key "
    "fingerprint with them before anything is shared.";
inline constexpr std::string_view kKeyUnusableText = "This person's account key is not usable.";
inline constexpr std::string_view kKeyUnverifiedText =
    "This person's account key is not verified on this device: compare its fingerprint with them "
    "and verify it before anything is shared with them or accepted from them.";
inline constexpr std::string_view kPinDatabaseText =
    "A local database error stopped the key check.";

template <class T>
using PinResult = std::expected<T, PinError>;

// Strict padded standard Base64 of exactly 32 bytes that are not all zero.
PinResult<PinnedKey> decode_key(std::string_view text);
// The account-key fingerprint of a key text; none when it does not decode.
std::optional<std::string> fingerprint_of(std::string_view text);
// The ASCII letters and digits of a text, upper-cased, with the look-alikes I and L read as 1
// and O as 0, so that a fingerprint read aloud or typed compares equal however it was written.
std::string fingerprint_symbols(std::string_view text);

Result<std::optional<AccountPin>> pin(sqlite::Connection& c, std::string_view user_id);
// Every pin, ordered by user id.
Result<std::vector<AccountPin>> pins(sqlite::Connection& c);
// Columns by position: user_id, public_key, fingerprint, first_seen_at, verified_at,
// changed_public_key, changed_seen_at.
Result<AccountPin> row_to_pin(const sqlite::Statement& row);

// The trust-on-first-use check: the offered key's bytes when it is the pinned one or the first
// seen for this person; Changed (recorded as the pending change) when it differs.
PinResult<PinnedKey> trust_key(sqlite::Connection& c, std::string_view user_id,
                               std::string_view offered);
// Marks the pin verified now, after a user compared its fingerprint with the person: only while
// its key is still `compared_key` (the key whose fingerprint was compared) and no change is
// pending. The pin as it is then.
Result<AccountPin> verify_pin(sqlite::Connection& c, std::string_view user_id,
                              std::string_view compared_key);
// The pinned key of a person, never the pending change; none without a pin.
Result<std::optional<PinnedKey>> pinned_key(sqlite::Connection& c, std::string_view user_id);

}  // namespace klv::team_store
