// Passphrase key-encryption keys: normalisation, the parameter checks with their caps, and the
// agreement with a raw Argon2id computation.

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vault_crypto/passphrase.hpp"

namespace klv::vault_crypto::passphrase {
namespace {

using test::hex;

// Cheap parameters, so that the tests about text and checks run fast.
Argon2Params cheap(std::uint32_t memory_kib = 64, std::uint32_t iterations = 1,
                   std::uint32_t parallelism = 1) {
    Argon2Params p;
    for (std::size_t i = 0; i < p.salt.size(); ++i)
        p.salt[i] = static_cast<std::uint8_t>(i * 7 + 1);
    p.memory_kib = memory_kib;
    p.iterations = iterations;
    p.parallelism = parallelism;
    return p;
}

std::string kek_hex(std::string_view text, const Argon2Params& params = cheap()) {
    auto kek = derive_passphrase_kek(text, params);
    EXPECT_TRUE(kek) << text;
    return kek ? hex(*kek) : "";
}

TEST(PassphraseKek, NormalisesCanonicallyButNotCompatibly) {
    // Precomposed and decomposed e-acute are one passphrase.
    EXPECT_EQ(kek_hex("caf\u00e9 au lait"), kek_hex("cafe\u0301 au lait"));
    // A ligature stays a ligature: compatibility forms are not folded.
    EXPECT_NE(kek_hex("\ufb01ne print"), kek_hex("fine print"));
    // Spaces at either end are part of the passphrase.
    EXPECT_NE(kek_hex(" passphrase"), kek_hex("passphrase"));
    EXPECT_NE(kek_hex("passphrase "), kek_hex("passphrase"));
    EXPECT_NE(kek_hex("pass\nphrase"), kek_hex("pass phrase"));
    // The same passphrase and record always give the same key; another salt another one.
    EXPECT_EQ(kek_hex("same"), kek_hex("same"));
    Argon2Params salted = cheap();
    salted.salt[0] ^= 1;
    EXPECT_NE(kek_hex("same"), kek_hex("same", salted));
}

TEST(PassphraseKek, IsArgon2idOfTheNormalisedBytes) {
    const Argon2Params params = cheap(256, 2, 2);
    auto raw = argon2id(bytes_of("caf\u00e9"), params.salt, params.cost(), 32);
    ASSERT_TRUE(raw);
    EXPECT_EQ(kek_hex("cafe\u0301", params), hex(*raw));
}

TEST(PassphraseKek, RefusesEmptyPassphraseBeforeParameters) {
    EXPECT_EQ(derive_passphrase_kek("", cheap()).error(), VaultCryptoError::InvalidInput);
    EXPECT_EQ(derive_passphrase_kek("", cheap(0, 0, 0)).error(), VaultCryptoError::InvalidInput);
    EXPECT_EQ(derive_passphrase_kek("\xff\xfe", cheap()).error(), VaultCryptoError::InvalidInput);
}

TEST(PassphraseKek, ChecksParametersAgainstRangesAndCaps) {
    struct Case {
        std::uint32_t memory_kib, iterations, parallelism;
        bool accepted;
    };
    const Case cases[] = {
        {7, 1, 1, false},
        {8, 1, 1, true},
        {15, 1, 2, false},
        {16, 1, 2, true},
        {64, 0, 1, false},
        {64, 1, 0, false},
        {1024, 1, 16, true},
        {1024, 1, 17, false},
        {64, 1, 16'777'216, false},
        {64, 32, 1, true},
        {64, 33, 1, false},
        {64, 0xFFFFFFFF, 1, false},
        // Above 2 GiB of memory; refused before any memory is asked for.
        {2 * 1024 * 1024 + 1, 1, 1, false},
        {0xFFFFFFFF, 1, 1, false},
    };
    for (const auto& c : cases) {
        const Argon2Params params = cheap(c.memory_kib, c.iterations, c.parallelism);
        auto kek = derive_passphrase_kek("a passphrase", params);
        EXPECT_EQ(validate(params).has_value(), c.accepted)
            << c.memory_kib << "/" << c.iterations << "/" << c.parallelism;
        if (c.accepted) {
            EXPECT_TRUE(kek) << c.memory_kib << "/" << c.iterations << "/" << c.parallelism;
        } else {
            ASSERT_FALSE(kek);
            EXPECT_EQ(kek.error(), VaultCryptoError::InvalidKdfParameters);
        }
    }
    // The caps sit exactly at 2 GiB, 32 passes and 16 lanes.
    EXPECT_TRUE(validate(cheap(2 * 1024 * 1024, 32, 16)));
}

TEST(PassphraseKek, ArgonFailureIsKeyDerivationFailed) {
    // libargon2 refuses a salt under 8 bytes.
    auto r = argon2id(bytes_of("pw"), Bytes(4, 1), {64, 1, 1}, 32);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VaultCryptoError::KeyDerivationFailed);
}

TEST(PassphraseKek, GenerateGivesFreshSaltsAndTheDefaults) {
    auto a = Argon2Params::generate();
    auto b = Argon2Params::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->salt, b->salt);
    for (const auto& p : {*a, *b}) {
        EXPECT_EQ(p.memory_kib, 262'144u);
        EXPECT_EQ(p.iterations, 3u);
        EXPECT_EQ(p.parallelism, 1u);
        EXPECT_TRUE(validate(p));
    }
    testing::set_random_failure(true);
    EXPECT_EQ(Argon2Params::generate().error(), VaultCryptoError::RandomFailure);
    testing::set_random_failure(false);
}

TEST(PassphraseKek, DerivesAtTheDefaultCost) {
    auto params = Argon2Params::generate();
    ASSERT_TRUE(params);
    auto kek = derive_passphrase_kek("correct horse battery staple", *params);
    ASSERT_TRUE(kek);
    EXPECT_EQ(kek->size(), 32u);
}

}  // namespace
}  // namespace klv::vault_crypto::passphrase
