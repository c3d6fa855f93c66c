// Trust on first use of other people's account keys, on a real database file with the full
// schema: first sight, the same key, a change (kept pending, never used), keys that are not
// usable, the readers and the JSON form.
#include "team/store/pins.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "store/database.hpp"
#include "support/temp_dir.hpp"
#include "vault_crypto/recovery.hpp"

namespace klv::team_store {
namespace {

std::string key_text(std::uint8_t fill, std::size_t size = 32, bool pad = true) {
    std::vector<std::uint8_t> bytes(size, fill);
    return base64::encode(bytes.data(), bytes.size(), pad);
}

class Pins : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
    }
    AccountPin read(const std::string& user) {
        auto p = pin(*db_, user);
        EXPECT_TRUE(p && *p) << user;
        return p && *p ? **p : AccountPin{};
    }
    test::TempDir dir_;
    std::optional<database::Connection> db_;
};

TEST_F(Pins, TrustOnFirstUseAndChanges) {
    const std::string a = key_text(1), b = key_text(2), c = key_text(3);
    struct Case {
        const char* what;
        std::string user, offered;
        std::optional<PinError::Kind> error;  // none: accepted
        std::optional<std::string> pending;   // the pending change afterwards
    };
    const Case cases[] = {
        {"first sight pins", "u1", a, std::nullopt, std::nullopt},
        {"the same key again", "u1", a, std::nullopt, std::nullopt},
        {"a different key is refused and kept", "u1", b, PinError::Kind::Changed, b},
        {"the pinned key still passes while a change is pending", "u1", a, std::nullopt, b},
        {"a second different key replaces the pending one", "u1", c, PinError::Kind::Changed, c},
        {"31 bytes", "u2", key_text(4, 31), PinError::Kind::Unusable, std::nullopt},
        {"33 bytes", "u2", key_text(4, 33), PinError::Kind::Unusable, std::nullopt},
        {"unpadded Base64", "u2", key_text(4, 32, false), PinError::Kind::Unusable, std::nullopt},
        {"URL-safe alphabet", "u2", std::string(42, '_') + "8=", PinError::Kind::Unusable,
         std::nullopt},
        {"stray low bits", "u2", a.substr(0, 42) + "B=", PinError::Kind::Unusable, std::nullopt},
        {"32 zero bytes", "u2", key_text(0), PinError::Kind::Unusable, std::nullopt},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        auto got = trust_key(*db_, t.user, t.offered);
        if (!t.error) {
            ASSERT_TRUE(got);
            EXPECT_EQ(base64::encode(got->data(), got->size(), true), t.offered);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), *t.error);
            if (*t.error == PinError::Kind::Changed) {
                EXPECT_EQ(got.error().detail(), t.user);
                EXPECT_EQ(got.error().display(), kKeyChangedText);
            } else {
                EXPECT_EQ(got.error().display(), "This person's account key is not usable.");
            }
        }
        auto p = pin(*db_, t.user);
        ASSERT_TRUE(p);
        if (t.user == "u2") {
            EXPECT_FALSE(*p) << "an unusable key is never pinned";
            continue;
        }
        ASSERT_TRUE(*p);
        EXPECT_EQ((*p)->public_key, a);
        EXPECT_EQ((*p)->changed_public_key, t.pending);
        EXPECT_EQ((*p)->changed_fingerprint, t.pending ? fingerprint_of(*t.pending) : std::nullopt);
        EXPECT_EQ((*p)->changed_seen_at.has_value(), t.pending.has_value());
        // The pinned key, never the pending one, is what verification reads.
        auto k = pinned_key(*db_, t.user);
        ASSERT_TRUE(k && *k);
        EXPECT_EQ(base64::encode((*k)->data(), 32, true), a);
    }
    auto none = pinned_key(*db_, "nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(Pins, PinnedTextThatNoLongerDecodesIsNeitherUsedNorMatched) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO account_key_pins (user_id, public_key, fingerprint, first_seen_at) "
                  "VALUES ('u', 'not base64', 'X', '2026-01-01T00:00:00+00:00')"));
    auto k = pinned_key(*db_, "u");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "This person's account key is not usable.");
    auto t = trust_key(*db_, "u", key_text(9));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), PinError::Kind::Changed);
    EXPECT_EQ(read("u").changed_public_key, key_text(9));
}

TEST_F(Pins, ReadersOrderAndJsonForm) {
    for (const char* user : {"zed", "amy", "Bob"})
        ASSERT_TRUE(trust_key(*db_, user, key_text(7)));
    auto all = pins(*db_);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].user_id, "Bob");  // byte order, as the column sorts
    EXPECT_EQ((*all)[1].user_id, "amy");
    EXPECT_EQ((*all)[2].user_id, "zed");

    const AccountPin p = read("amy");
    const auto j = to_json(p);
    // Every member is written, an absent value as null.
    EXPECT_EQ(j.size(), 8u);
    EXPECT_TRUE(j["verified_at"].is_null());
    EXPECT_TRUE(j["changed_public_key"].is_null());
    EXPECT_TRUE(j["changed_seen_at"].is_null());
    EXPECT_TRUE(j["changed_fingerprint"].is_null());
    EXPECT_EQ(j["public_key"], key_text(7));
    EXPECT_FALSE(p.verified());
    // The fingerprint is the account-key fingerprint of the pinned bytes, in groups of four.
    const std::string fp = j["fingerprint"];
    EXPECT_EQ(fp.size(), vault_crypto::recovery::kFingerprintLen);
    EXPECT_EQ(fp[4], '-');
    EXPECT_EQ(fingerprint_of(key_text(7)), fp);
    // Times in the store form: UTC with "+00:00".
    EXPECT_TRUE(p.first_seen_at.ends_with("+00:00")) << p.first_seen_at;
}

TEST(FingerprintSymbols, CaseSeparatorsAndLookAlikes) {
    const std::pair<const char*, const char*> cases[] = {
        {"abcd-efgh-jkmn", "ABCDEFGHJKMN"},
        {"ABCD EFGH\tJKMN", "ABCDEFGHJKMN"},
        {"il0o-IL0O", "11001100"},
        {"\xc3\xa9t\xc3\xa9-z", "TZ"},  // letters outside ASCII are dropped
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(fingerprint_symbols(in), out) << in;
    const std::string fp = *fingerprint_of(key_text(5));
    std::string lower;
    for (char ch : fp)
        lower.push_back(static_cast<char>(std::tolower(ch)));
    EXPECT_EQ(fingerprint_symbols(lower), fingerprint_symbols(fp));
    EXPECT_EQ(fingerprint_of("short"), std::nullopt);
}

// The table the page's own comparison is tested on too.
TEST(FingerprintSymbols, TheSharedTable) {
    std::ifstream in(KLV_FINGERPRINT_CASES);
    ASSERT_TRUE(in) << KLV_FINGERPRINT_CASES;
    const auto cases = nlohmann::json::parse(in);
    ASSERT_GT(cases.size(), 3u);
    for (const auto& c : cases)
        EXPECT_EQ(fingerprint_symbols(c["typed"].get<std::string>()),
                  c["symbols"].get<std::string>())
            << c["typed"];
}

}  // namespace
}  // namespace klv::team_store
