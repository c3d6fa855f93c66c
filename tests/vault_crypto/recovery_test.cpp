// Recovery keys: the text form, lenient parsing and its refusals, the key-encryption key, and
// fingerprints.

#include <gtest/gtest.h>

#include <regex>

#include "test_util.hpp"
#include "vault_crypto/primitives.hpp"
#include "vault_crypto/recovery.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::vault_crypto::recovery {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Recovery : public ::testing::Test {
  protected:
    Key32 secret = *random_bytes<32>();
    std::string text = [this] {
        const SecretString s = RecoveryKey::encode(secret);
        return std::string(s.data(), s.size());
    }();

    bool parses_to_secret(std::string_view candidate) {
        auto parsed = RecoveryKey::parse(candidate);
        return parsed && test::same_bytes(parsed->secret, secret);
    }
};

TEST_F(Recovery, TextShapeAndRoundTrip) {
    EXPECT_EQ(text.size(), 69u);
    EXPECT_TRUE(
        std::regex_match(text, std::regex("([0-9A-HJKMNP-TV-Z]{4}-){13}[0-9A-HJKMNP-TV-Z]{4}")))
        << text;
    EXPECT_TRUE(parses_to_secret(text));
    // The text is the secret and its checksum in base32.
    Bytes raw(secret.begin(), secret.end());
    const auto check = recovery_checksum(secret);
    raw.insert(raw.end(), check.begin(), check.end());
    EXPECT_EQ(replace_all(text, "-", ""), base32_encode(raw));

    // All-zero and all-one secrets at the alphabet's two ends.
    const Key32 zeros;
    EXPECT_EQ(RecoveryKey::encode(zeros).substr(0, 14), "0000-0000-0000");
    EXPECT_TRUE(test::same_bytes(RecoveryKey::parse(RecoveryKey::encode(zeros))->secret, zeros));
}

TEST_F(Recovery, LenientForms) {
    std::string lookalikes = text;
    for (char& c : lookalikes) {
        if (c == '0') c = 'O';
        if (c == '1') c = (&c - lookalikes.data()) % 2 ? 'I' : 'l';
    }
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::pair<const char*, std::string> forms[] = {
        {"lower case", lower},
        {"spaces", replace_all(text, "-", " ")},
        {"line breaks", replace_all(text, "-", "\r\n")},
        {"tabs and surrounding space", "  \t" + replace_all(text, "-", "\t") + "\n"},
        {"no separators", replace_all(text, "-", "")},
        {"en dashes", replace_all(text, "-", "\u2013")},
        {"em dashes", replace_all(text, "-", "\u2014")},
        {"no-break spaces", replace_all(text, "-", "\u00a0")},
        {"look-alike letters", lookalikes},
    };
    for (const auto& [name, form] : forms)
        EXPECT_TRUE(parses_to_secret(form)) << name << ": " << form;
}

TEST_F(Recovery, RefusesAnythingElse) {
    const std::string bare = replace_all(text, "-", "");
    std::string one_changed = text;
    one_changed[5] = one_changed[5] == 'Z' ? 'Y' : 'Z';
    const std::pair<const char*, std::string> refused[] = {
        {"U", "U" + bare.substr(1)},
        {"full stop", bare.substr(0, 20) + "." + bare.substr(20)},
        {"underscore", replace_all(text, "-", "_")},
        {"55 symbols", bare.substr(0, 55)},
        {"57 symbols", bare + "0"},
        {"one symbol changed", one_changed},
        {"empty", ""},
        {"not UTF-8", bare.substr(0, 28) + "\xff" + bare.substr(28)},
        {"non-Latin letter", bare.substr(0, 55) + "\u0410"},
    };
    for (const auto& [name, candidate] : refused) {
        auto parsed = RecoveryKey::parse(candidate);
        ASSERT_FALSE(parsed) << name;
        EXPECT_EQ(parsed.error(), VaultCryptoError::InvalidRecoveryKey) << name;
    }
}

TEST_F(Recovery, KekIsHkdfWithoutSaltAndUnwrapsTheAccountKey) {
    const Key32 kek = recovery_kek(secret);
    EXPECT_TRUE(test::same_bytes(kek, recovery_kek(secret)));
    auto expected = hkdf_sha256({}, secret, bytes_of("klv-recovery-kek-v1"), 32);
    EXPECT_TRUE(test::same_bytes(kek, *expected));

    const auto account = keys::AccountKeyPair::from_secret_bytes(*random_bytes<32>());
    auto wrapped = wrap::wrap_account_key(kek, "user-1", account.secret);
    ASSERT_TRUE(wrapped);
    auto parsed = RecoveryKey::parse(text);
    ASSERT_TRUE(parsed);
    auto unwrapped = wrap::unwrap_account_key(recovery_kek(parsed->secret), "user-1", *wrapped);
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->public_key, account.public_key);
    Key32 other = secret;
    other[0] ^= 1;
    EXPECT_EQ(wrap::unwrap_account_key(recovery_kek(other), "user-1", *wrapped).error(),
              VaultCryptoError::DecryptionFailed);
}

TEST(Fingerprint, ShapeStabilityAndSensitivity) {
    PublicKey key{};
    key.fill(0x17);
    const std::string fp = account_key_fingerprint(key);
    EXPECT_EQ(fp.size(), 39u);
    EXPECT_TRUE(
        std::regex_match(fp, std::regex("([0-9A-HJKMNP-TV-Z]{4}-){7}[0-9A-HJKMNP-TV-Z]{4}")));
    EXPECT_EQ(fp, account_key_fingerprint(key));
    const Digest digest = sha256(key);
    EXPECT_EQ(std::regex_replace(fp, std::regex("-"), ""),
              base32_encode(ByteView(digest.data(), 20)));
    PublicKey flipped = key;
    flipped[31] ^= 0x01;
    EXPECT_NE(account_key_fingerprint(flipped), fp);
}

TEST(Base32, BitOrderAndAlphabetEnds) {
    EXPECT_EQ(base32_encode(test::unhex("0000000000")), "00000000");
    EXPECT_EQ(base32_encode(test::unhex("ffffffffff")), "ZZZZZZZZ");
    // 00001 00010 00011 ... : the first five bits select the first character.
    EXPECT_EQ(base32_encode(test::unhex("08864298e8")), "12345678");
}

}  // namespace
}  // namespace klv::vault_crypto::recovery
