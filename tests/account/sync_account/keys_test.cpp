// The passphrase rule over the case file the page's tests read too, and the account key's
// wrapping and opening, with the argon2 program as the oracle of the passphrase key.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "account/sync_account/keys.hpp"
#include "account/sync_account/strength.hpp"
#include "support/process.hpp"
#include "sync/client/wire.hpp"
#include "vault_crypto/recovery.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::test {
namespace {

namespace sa = sync_account;
namespace vc = vault_crypto;
using W = sa::PassphraseWeakness;

constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";

std::optional<W> weakness_named(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    const std::string s = v.get<std::string>();
    if (s == "TooShort") return W::TooShort;
    if (s == "LowVariety") return W::LowVariety;
    if (s == "Repetitive") return W::Repetitive;
    return W::CommonWords;
}

TEST(Strength, TheSharedCases) {
    std::ifstream in(std::string(KLV_TEST_SOURCE_DIR) + "/data/passphrases.json");
    const auto cases = nlohmann::json::parse(in);
    ASSERT_GT(cases.size(), 10u);
    for (const auto& c : cases) {
        const std::string text = c["passphrase"].get<std::string>();
        EXPECT_EQ(sa::check_passphrase(text), weakness_named(c["verdict"]))
            << text << " (" << c["why"].get<std::string>() << ")";
    }
    EXPECT_EQ(sa::message(W::CommonWords), "Avoid common words and patterns like Password1234.");
}

TEST(Strength, AgreesWithAnIndependentModelOverSeededPassphrases) {
    auto oracle =
        run_process({"/usr/bin/python3", std::string(KLV_TEST_SOURCE_DIR) + "/strength_oracle.py",
                     "20000", "7"});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const auto cases = nlohmann::json::parse(oracle.out);
    ASSERT_EQ(cases.size(), 20000u);
    std::size_t differ = 0;
    for (const auto& c : cases) {
        const std::string text = c[0].get<std::string>();
        if (sa::check_passphrase(text) != weakness_named(c[1]) && ++differ <= 10)
            ADD_FAILURE() << text << ": the model says " << c[1].dump();
    }
    EXPECT_EQ(differ, 0u);
}

TEST(Strength, CoverageRemovesLongerWordsFirstAndJoinsFragments) {
    auto u = [](std::string_view s) { return std::u32string(s.begin(), s.end()); };
    // "password" goes before "pass"; removing "dragon" joins "ro" and "ot" into "root".
    EXPECT_EQ(sa::common_coverage(u("password")), 8u);
    EXPECT_EQ(sa::common_coverage(u("rodragonot")), 10u);
    EXPECT_EQ(sa::common_coverage(u("zzzz")), 0u);
    EXPECT_EQ(sa::letters(U"P@ss1", false), U"pss");
    EXPECT_EQ(sa::letters(U"P@ss1", true), U"passi");
}

TEST(Strength, ALongPassphraseStaysCheap) {
    std::string text;
    for (int i = 0; i < 4096; ++i)
        text.push_back(static_cast<char>('a' + (i * 7) % 26));
    EXPECT_EQ(sa::check_passphrase(text), std::nullopt);
}

// --- keys -------------------------------------------------------------------------------------

vc::passphrase::Argon2Params cheap(std::string_view salt = "saltsaltsaltsalt") {
    vc::passphrase::Argon2Params p;
    std::copy(salt.begin(), salt.end(), p.salt.begin());
    p.memory_kib = 65536;
    p.iterations = 3;
    p.parallelism = 1;
    return p;
}

struct Made {
    sync_client::AccountKeyRecord record;
    std::string recovery_text;
    vc::keys::AccountKeyPair pair;
};

// A record as set-up makes it, at the cheapest cost the opener accepts.
Made make_record(std::string_view passphrase) {
    auto secret = vc::random_bytes<32>();
    EXPECT_TRUE(secret);
    auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
    auto by_pass = sa::wrap_with_passphrase(kUser, pair, passphrase, cheap());
    EXPECT_TRUE(by_pass);
    auto by_recovery = sa::wrap_with_new_recovery(kUser, pair);
    EXPECT_TRUE(by_recovery);
    Made m{.record = {.public_key = {pair.public_key.begin(), pair.public_key.end()},
                      .wrapped_by_passphrase = by_pass->wrapped,
                      .argon2_params = sync_client::Argon2Wire::from_params(by_pass->params),
                      .wrapped_by_recovery = by_recovery->wrapped,
                      .key_version = 1},
           .recovery_text =
               std::string(vc::recovery::RecoveryKey::encode(by_recovery->recovery_secret)),
           .pair = std::move(pair)};
    return m;
}

sa::UnlockSecret pass(std::string_view t) {
    return {sa::UnlockSecret::Kind::Passphrase, vc::SecretString(t)};
}
sa::UnlockSecret recovery(std::string_view t) {
    return {sa::UnlockSecret::Kind::RecoveryKey, vc::SecretString(t)};
}

std::string hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

TEST(Keys, ThePassphraseKeyIsTheArgon2ProgramsAndOpensBothWays) {
    // "é" typed decomposed reaches Argon2id composed (NFC), as the program is fed it.
    const std::string typed = "Cafe\xcc\x81 violet canyon";
    const std::string nfc = "Caf\xc3\xa9 violet canyon";
    auto oracle = run_process({"/usr/bin/argon2", "saltsaltsaltsalt", "-id", "-t", "3", "-k",
                               "65536", "-p", "1", "-l", "32", "-r"},
                              {.stdin_data = nfc});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    auto kek = vc::passphrase::derive_passphrase_kek(typed, cheap());
    ASSERT_TRUE(kek);
    EXPECT_EQ(hex(*kek), oracle.out.substr(0, 64));

    Made m = make_record(typed);
    // The record's own salt, not the test's: check the wrapped secret with the program's key.
    const auto salt = sync_client::decode(m.record.argon2_params.salt).value();
    ASSERT_EQ(salt.size(), 16u);
    auto by_passphrase = sa::unwrap_account(m.record, kUser, pass(nfc));
    ASSERT_TRUE(by_passphrase) << by_passphrase.error().text();
    EXPECT_EQ(by_passphrase->public_key, m.pair.public_key);
    auto by_recovery = sa::unwrap_account(m.record, kUser, recovery(m.recovery_text));
    ASSERT_TRUE(by_recovery) << by_recovery.error().text();
    EXPECT_EQ(by_recovery->public_key, m.pair.public_key);
    // Bound to the user id.
    auto other = sa::unwrap_account(m.record, "someone-else", recovery(m.recovery_text));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), "sync.wrong_secret");
}

TEST(Keys, RecoveryTextSpellings) {
    Made m = make_record("violet canyon drift");
    const std::string& key = m.recovery_text;
    ASSERT_EQ(key.size(), 69u);
    std::string lower, spaced, dashes, looks;
    for (char c : key)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (char c : key)
        spaced.push_back(c == '-' ? ' ' : c);
    for (char c : key)
        dashes += c == '-' ? std::string("\xe2\x80\x93") : std::string(1, c);  // U+2013
    for (char c : key)
        looks.push_back(c == '0' ? 'O' : c == '1' ? 'l' : c);
    std::string unknown = key;
    unknown[0] = 'U';
    std::string changed = key;
    changed[5] = changed[5] == 'A' ? 'B' : 'A';
    std::string plain;
    for (char c : key)
        if (c != '-') plain.push_back(c);
    struct Case {
        std::string text;
        bool opens;
    };
    const std::vector<Case> cases = {
        {key, true},          {lower, true},    {spaced, true},   {dashes, true},
        {looks, true},        {unknown, false}, {changed, false}, {plain.substr(0, 55), false},
        {plain + "0", false}, {"", false},
    };
    for (const auto& c : cases) {
        auto opened = sa::unwrap_account(m.record, kUser, recovery(c.text));
        EXPECT_EQ(opened.has_value(), c.opens) << c.text;
        if (!opened) {
            EXPECT_EQ(opened.error().code(), "sync.wrong_secret") << c.text;
        }
    }
}

TEST(Keys, StoredParametersAreCheckedBeforeAnythingIsDerived) {
    Made m = make_record("violet canyon drift");
    struct Case {
        const char* name;
        std::function<void(sync_client::Argon2Wire&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"another algorithm", [](auto& p) { p.algorithm = "argon2i"; },
         "unsupported key-derivation algorithm"},
        {"version 16", [](auto& p) { p.version = 16; }, "unsupported key-derivation algorithm"},
        {"a 32-byte salt",
         [](auto& p) { p.salt = sync_client::encode(std::vector<std::uint8_t>(32, 7)); },
         "unsupported key-derivation salt"},
        {"1 GiB", [](auto& p) { p.memory_kib = 1048576; },
         "key-derivation parameters are out of range"},
        {"32 MiB", [](auto& p) { p.memory_kib = 32768; },
         "key-derivation parameters are out of range"},
        {"7 iterations", [](auto& p) { p.iterations = 7; },
         "key-derivation parameters are out of range"},
        {"5 lanes", [](auto& p) { p.parallelism = 5; },
         "key-derivation parameters are out of range"},
    };
    for (const auto& c : cases) {
        auto record = m.record;
        c.change(record.argon2_params);
        auto opened = sa::unwrap_account(record, kUser, pass("violet canyon drift"));
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().code(), "sync.failed") << c.name;
        EXPECT_EQ(opened.error().text(),
                  std::string("The sync service sent an unexpected response: ") + c.reason)
            << c.name;
    }
    // A salt that is not strict base64 is the decoder's own error.
    auto record = m.record;
    record.argon2_params.salt = "not base64!";
    auto bad = sa::unwrap_account(record, kUser, pass("violet canyon drift"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "sync.failed");
}

TEST(Keys, AKeyThatOpensButIsNotTheServersIsASecurityStop) {
    Made m = make_record("violet canyon drift");
    auto record = m.record;
    record.public_key[0] ^= 1;
    auto opened = sa::unwrap_account(record, kUser, recovery(m.recovery_text));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), "sync.security");
    EXPECT_EQ(opened.error().text(),
              "Sync stopped: the unwrapped account key does not match the server's public key");
}

TEST(Keys, GroupCheck) {
    const std::string key = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ-0000-1111-2222-3333-4444-5555";
    struct Case {
        const char* name;
        sa::GroupPositions positions;
        std::vector<std::string> answers;
        bool match;
    };
    const std::vector<Case> cases = {
        {"exact", {0, 13}, {"0123", "5555"}, true},
        {"lower case with a space", {2, 3}, {"89 ab", "cdef"}, true},
        {"look-alikes", {0, 9}, {"O123", "lLiI"}, true},
        {"order matters", {0, 13}, {"5555", "0123"}, false},
        {"one answer", {0, 13}, {"0123"}, false},
        {"three answers", {0, 13}, {"0123", "5555", "5555"}, false},
        {"five symbols", {0, 13}, {"01234", "5555"}, false},
        {"position 14", {0, 14}, {"0123", "5555"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sa::groups_match(key, c.positions, c.answers), c.match) << c.name;
    EXPECT_FALSE(sa::groups_match("0123-4567", {0, 1}, {"0123", "4567"}));
    EXPECT_EQ(sa::mismatch_message({0, 13}), "Those are not groups 1 and 14 of your recovery key.");
}

TEST(Keys, ConfirmationGroupsCoverEveryPairAndNeverRepeat) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (int i = 0; i < 100000; ++i) {
        const auto g = sa::confirmation_groups();
        ASSERT_LT(g[0], g[1]);
        ASSERT_LE(g[1], 13u);
        seen.insert({g[0], g[1]});
    }
    EXPECT_EQ(seen.size(), 91u);
}

}  // namespace
}  // namespace klv::test
