#include "team/store/pins.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "vault_crypto/recovery.hpp"

namespace klv::team_store {

namespace {

constexpr std::string_view kColumns =
    "user_id, public_key, fingerprint, first_seen_at, verified_at, changed_public_key, "
    "changed_seen_at";

std::string fingerprint_of_bytes(const PinnedKey& key) {
    return vault_crypto::recovery::account_key_fingerprint(vault_crypto::KeyView(key));
}

nlohmann::json or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const AccountPin& p) {
    nlohmann::json j = nlohmann::json::object();
    j["user_id"] = p.user_id;
    j["public_key"] = p.public_key;
    j["fingerprint"] = p.fingerprint;
    j["first_seen_at"] = p.first_seen_at;
    j["verified_at"] = or_null(p.verified_at);
    j["changed_public_key"] = or_null(p.changed_public_key);
    j["changed_seen_at"] = or_null(p.changed_seen_at);
    j["changed_fingerprint"] = or_null(p.changed_fingerprint);
    return j;
}

std::string_view PinError::display() const {
    switch (kind_) {
        case Kind::Changed:
            return kKeyChangedText;
        case Kind::Unusable:
            return kKeyUnusableText;
        case Kind::Database:
            return kPinDatabaseText;
        case Kind::Unverified:
            return kKeyUnverifiedText;
    }
    return kPinDatabaseText;
}

PinResult<PinnedKey> decode_key(std::string_view text) {
    auto bytes = base64::decode(text, /*padded=*/true);
    if (!bytes || bytes->size() != 32) return std::unexpected(PinError::unusable());
    if (std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; }))
        return std::unexpected(PinError::unusable());
    PinnedKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<std::string> fingerprint_of(std::string_view text) {
    auto key = decode_key(text);
    if (!key) return std::nullopt;
    return fingerprint_of_bytes(*key);
}

std::string fingerprint_symbols(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z')
            ch = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            continue;
        if (ch == 'I' || ch == 'L')
            ch = '1';
        else if (ch == 'O')
            ch = '0';
        out.push_back(ch);
    }
    return out;
}

Result<AccountPin> row_to_pin(const sqlite::Statement& row) {
    if (row.column_count() < 7) return fail("an account key pin row has too few columns");
    AccountPin p;
    p.user_id = row.column_text(0);
    p.public_key = row.column_text(1);
    p.fingerprint = row.column_text(2);
    p.first_seen_at = row.column_text(3);
    p.verified_at = row.column_optional_text(4);
    p.changed_public_key = row.column_optional_text(5);
    p.changed_seen_at = row.column_optional_text(6);
    if (p.changed_public_key) p.changed_fingerprint = fingerprint_of(*p.changed_public_key);
    return p;
}

Result<std::optional<AccountPin>> pin(sqlite::Connection& c, std::string_view user_id) {
    auto stmt = c.prepare(std::string("SELECT ") + std::string(kColumns) +
                          " FROM account_key_pins WHERE user_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->bind(1, user_id); !st) return std::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<AccountPin>{};
    auto p = row_to_pin(*stmt);
    if (!p) return std::unexpected(p.error());
    return std::optional<AccountPin>{std::move(*p)};
}

Result<std::vector<AccountPin>> pins(sqlite::Connection& c) {
    auto stmt = c.prepare(std::string("SELECT ") + std::string(kColumns) +
                          " FROM account_key_pins ORDER BY user_id");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<AccountPin> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto p = row_to_pin(*stmt);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

PinResult<PinnedKey> trust_key(sqlite::Connection& c, std::string_view user_id,
                               std::string_view offered) {
    auto key = decode_key(offered);
    if (!key) return std::unexpected(key.error());
    auto existing = pin(c, user_id);
    if (!existing) return std::unexpected(PinError::database(existing.error().display()));
    const std::string now = time::store_now();
    if (!*existing) {
        auto stmt = c.prepare(
            "INSERT INTO account_key_pins (user_id, public_key, fingerprint, first_seen_at) "
            "VALUES (?1, ?2, ?3, ?4)");
        if (!stmt) return std::unexpected(PinError::database(stmt.error().display()));
        Status st = stmt->bind(1, user_id);
        if (st) st = stmt->bind(2, offered);
        if (st) st = stmt->bind(3, fingerprint_of_bytes(*key));
        if (st) st = stmt->bind(4, now);
        if (st) st = stmt->run();
        if (!st) return std::unexpected(PinError::database(st.error().display()));
        return *key;
    }
    // Bytes, not texts, are compared: one key has one strict spelling, but a pin that no longer
    // decodes must never match anything.
    if (auto pinned = decode_key((*existing)->public_key); pinned && *pinned == *key) return *key;
    auto stmt = c.prepare(
        "UPDATE account_key_pins SET changed_public_key = ?2, changed_seen_at = ?3 "
        "WHERE user_id = ?1");
    if (!stmt) return std::unexpected(PinError::database(stmt.error().display()));
    Status st = stmt->bind(1, user_id);
    if (st) st = stmt->bind(2, offered);
    if (st) st = stmt->bind(3, now);
    if (st) st = stmt->run();
    if (!st) return std::unexpected(PinError::database(st.error().display()));
    return std::unexpected(PinError::changed(std::string(user_id)));
}

Result<AccountPin> verify_pin(sqlite::Connection& c, std::string_view user_id,
                              std::string_view compared_key) {
    auto p = pin(c, user_id);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!*p) return fail("no key is pinned for that person");
    auto now_key = decode_key((*p)->public_key);
    auto compared = decode_key(compared_key);
    if (now_key.has_value() != compared.has_value() || (now_key && *now_key != *compared) ||
        (*p)->changed_public_key)
        return fail("that is not the pinned key of this person");
    auto stmt = c.prepare("UPDATE account_key_pins SET verified_at = ?2 WHERE user_id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Status st = stmt->bind(1, user_id);
    if (st) st = stmt->bind(2, time::store_now());
    if (st) st = stmt->run();
    if (!st) return std::unexpected(std::move(st.error()));
    auto after = pin(c, user_id);
    if (!after) return std::unexpected(std::move(after.error()));
    if (!*after) return fail("pin vanished");
    return std::move(**after);
}

Result<std::optional<PinnedKey>> pinned_key(sqlite::Connection& c, std::string_view user_id) {
    auto p = pin(c, user_id);
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::optional<PinnedKey>{};
    auto key = decode_key((*p)->public_key);
    if (!key) return fail(std::string(key.error().display()));
    return std::optional<PinnedKey>{*key};
}

}  // namespace klv::team_store
