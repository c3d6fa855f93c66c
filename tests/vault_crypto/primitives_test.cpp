// The shared building blocks: error texts, the context encoding, the XChaCha20-Poly1305 calls,
// the envelope, and the random source's failure path.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/threads.hpp"
#include "test_util.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/passphrase.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto {
namespace {

using test::hex;

TEST(VaultCryptoError, EveryKindDisplaysItsText) {
    const std::pair<VaultCryptoError, const char*> cases[] = {
        {VaultCryptoError::DecryptionFailed, "decryption failed"},
        {VaultCryptoError::UnsupportedVersion, "unsupported encryption format version"},
        {VaultCryptoError::InvalidKdfParameters,
         "key-derivation parameters are outside the accepted range"},
        {VaultCryptoError::InvalidRecoveryKey, "the recovery key is not valid"},
        {VaultCryptoError::UnusablePublicKey, "the public key is not usable"},
        {VaultCryptoError::InvalidInput, "empty or oversized input"},
        {VaultCryptoError::ItemTooLarge, "the item is too large to sync"},
        {VaultCryptoError::RandomFailure, "the system random number generator failed"},
        {VaultCryptoError::KeyDerivationFailed, "key derivation failed"},
    };
    int position = 0;
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(message(kind), text);
        EXPECT_EQ(static_cast<int>(kind), position++) << text;
        const Error error = to_error(kind);
        EXPECT_EQ(error.display(), text);
        ASSERT_NE(error.find("vault_crypto"), nullptr);
        EXPECT_EQ(error.find("vault_crypto")->code, static_cast<int>(kind));
    }
}

TEST(EncodeContext, LengthPrefixesEveryPart) {
    const std::uint8_t ab[] = {0x61, 0x62};
    auto encoded = encode_context({ByteView(ab), ByteView()});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(hex(*encoded),
              "000000026162"
              "00000000");
    EXPECT_EQ(encode_context({})->size(), 0u);

    // Moving a byte from one part to the next changes the encoding.
    auto split_a = encode_context({bytes_of("ab"), bytes_of("c")});
    auto split_b = encode_context({bytes_of("a"), bytes_of("bc")});
    EXPECT_NE(*split_a, *split_b);
    // A part of 300 bytes gets a two-byte length.
    const Bytes long_part(300, 0xAA);
    EXPECT_EQ(hex(ByteView(*encode_context({long_part})).first(4)), "0000012c");
}

class Aead : public ::testing::Test {
  protected:
    Key32 key{test::unhex_array<32>(std::string(64, '7'))};
    SecretArray<24> nonce{test::unhex_array<24>(std::string(48, '3'))};
    Bytes ad = test::unhex("0102030405");
};

TEST_F(Aead, RoundTripsAndRefusesEveryAlteration) {
    const std::string text = "the quick brown fox";
    auto sealed = aead_seal(key, nonce, ad, bytes_of(text));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), text.size() + kTagLen);
    EXPECT_EQ(test::to_text(*aead_open(key, nonce, ad, *sealed)), text);

    test::expect_flips_refused(*sealed,
                               {{"ciphertext", 0, text.size()}, {"tag", text.size(), kTagLen}},
                               [&](ByteView altered) -> std::optional<VaultCryptoError> {
                                   auto r = aead_open(key, nonce, ad, altered);
                                   if (r) return std::nullopt;
                                   return r.error();
                               });
    for (std::size_t i : {0u, 4u}) {
        Bytes other_ad = ad;
        other_ad[i] ^= 1;
        EXPECT_EQ(aead_open(key, nonce, other_ad, *sealed).error(),
                  VaultCryptoError::DecryptionFailed);
    }
    for (std::size_t i : {0u, 16u, 23u}) {
        SecretArray<24> other_nonce = nonce;
        other_nonce[i] ^= 1;
        EXPECT_EQ(aead_open(key, other_nonce, ad, *sealed).error(),
                  VaultCryptoError::DecryptionFailed);
    }
    Key32 other_key = key;
    other_key[31] ^= 0x80;
    EXPECT_EQ(aead_open(other_key, nonce, ad, *sealed).error(), VaultCryptoError::DecryptionFailed);
}

TEST_F(Aead, ShortInputsAndEmptyPlaintext) {
    auto empty = aead_seal(key, nonce, ad, {});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 16u);
    auto opened = aead_open(key, nonce, ad, *empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_EQ(aead_open(key, nonce, ad, ByteView(*empty).first(15)).error(),
              VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(aead_open(key, nonce, ad, {}).error(), VaultCryptoError::DecryptionFailed);
}

TEST(Assemble, WritesVersionPrefixNonceAndCiphertext) {
    const SecretArray<24> nonce(test::unhex_array<24>(std::string(48, 'e')));
    const Bytes ciphertext(48, 0x5A);
    const Bytes empty_prefix = assemble({}, nonce, ciphertext);
    ASSERT_EQ(empty_prefix.size(), 73u);
    EXPECT_EQ(empty_prefix[0], 0x01);
    EXPECT_EQ(hex(ByteView(empty_prefix).subspan(1, 24)), std::string(48, 'e'));
    EXPECT_EQ(empty_prefix[25], 0x5A);

    const Bytes prefix(32, 0x11);
    const Bytes with_prefix = assemble(prefix, nonce, ciphertext);
    ASSERT_EQ(with_prefix.size(), 1u + 32 + 24 + 48);
    EXPECT_EQ(with_prefix[1], 0x11);
    EXPECT_EQ(with_prefix[33], 0xEE);
}

TEST(RandomSource, DrawsDifferFailureIsReportedAndWipes) {
    auto a = random_bytes<32>();
    auto b = random_bytes<32>();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(test::same_bytes(*a, *b));
    EXPECT_TRUE(random_bytes<24>());

    testing::set_random_failure(true);
    std::array<std::uint8_t, 8> buffer;
    buffer.fill(0xFF);
    EXPECT_EQ(fill_random(buffer).error(), VaultCryptoError::RandomFailure);
    EXPECT_EQ(hex(buffer), std::string(16, '0'));
    EXPECT_EQ(random_bytes<32>().error(), VaultCryptoError::RandomFailure);
    const Key32 key;
    EXPECT_EQ(item::seal_item(key, "vault", "item", 1, 1, bytes_of("data")).error(),
              VaultCryptoError::RandomFailure);
    testing::set_random_failure(false);
    EXPECT_TRUE(item::seal_item(key, "vault", "item", 1, 1, bytes_of("data")));
}

TEST(Reentrancy, ThreadsSealAndOpenAtTheSameTime) {
    // Every operation may run on any thread at once; the first use of the library happens here
    // on several threads together.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        auto worker = threads::spawn("vc-test-" + std::to_string(t), [t, &failures] {
            const Key32 key = *random_bytes<32>();
            const std::string vault = "vault-" + std::to_string(t);
            for (int i = 1; i <= 50; ++i) {
                const std::string data(static_cast<std::size_t>(i * 37),
                                       static_cast<char>('a' + t));
                auto blob = item::seal_item(key, vault, "item", 1, static_cast<std::uint64_t>(i),
                                            bytes_of(data));
                auto opened = blob ? item::open_item(key, vault, "item", 1, *blob)
                                   : CryptoResult<item::OpenedItem>(crypto_fail(blob.error()));
                if (!opened || test::to_text(opened->data) != data) ++failures;
            }
            passphrase::Argon2Params params;
            params.memory_kib = 64;
            params.iterations = 1;
            if (!passphrase::derive_passphrase_kek("pass\u00e9", params)) ++failures;
        });
        ASSERT_TRUE(worker);
        workers.push_back(std::move(*worker));
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace klv::vault_crypto
