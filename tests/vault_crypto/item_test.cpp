// Sealed items: layout and padding, binding to vault, item, epoch and sequence, every altered
// byte, the legacy version, and the limits.

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.hpp"
#include "vault_crypto/item.hpp"

namespace klv::vault_crypto::item {
namespace {

using test::Field;

class SealedItem : public ::testing::Test {
  protected:
    Key32 key{test::unhex_array<32>(std::string(64, 'a'))};

    std::optional<VaultCryptoError> open_error(ByteView blob, std::string_view vault = "vault-1",
                                               std::string_view item = "item-1",
                                               std::uint32_t epoch = 3) {
        auto r = open_item(key, vault, item, epoch, blob);
        if (r) return std::nullopt;
        return r.error();
    }

    // A legacy blob: 0x01, nonce, ciphertext of the padded data under the version-1 context.
    Bytes seal_v1(ByteView data, std::string_view vault, std::string_view item,
                  std::uint32_t epoch) {
        SecretBytes padded(padded_length(data.size()), 0);
        put_be32(padded.data(), static_cast<std::uint32_t>(data.size()));
        if (!data.empty()) std::memcpy(padded.data() + 4, data.data(), data.size());
        auto nonce = random_bytes<24>();
        auto ciphertext = aead_seal(key, *nonce, *item_context_v1(vault, item, epoch), padded);
        return assemble({}, *nonce, *ciphertext);
    }

    // A version-2 blob around an arbitrary padded plaintext, to reach unpad through open_item.
    Bytes seal_raw_v2(ByteView padded, std::uint64_t sequence) {
        auto nonce = random_bytes<24>();
        auto ciphertext =
            aead_seal(key, *nonce, *item_context_v2("vault-1", "item-1", 3, sequence), padded);
        Bytes blob{0x02};
        const auto seq = be64(sequence);
        blob.insert(blob.end(), seq.begin(), seq.end());
        blob.insert(blob.end(), nonce->begin(), nonce->end());
        blob.insert(blob.end(), ciphertext->begin(), ciphertext->end());
        return blob;
    }
};

TEST_F(SealedItem, RoundTripsWithSizesAndSequence) {
    struct Case {
        std::size_t data_len;
        std::size_t blob_len;
    };
    const Case cases[] = {{0, 305},
                          {1, 305},
                          {252, 305},
                          {253, 561},
                          {508, 561},
                          {509, 817},
                          {kMaxItemData, 261'937}};
    for (const auto& c : cases) {
        Bytes data(c.data_len);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 31 + 7);
        auto blob = seal_item(key, "vault-1", "item-1", 3, 42, data);
        ASSERT_TRUE(blob) << c.data_len;
        EXPECT_EQ(blob->size(), c.blob_len) << c.data_len;
        EXPECT_EQ((*blob)[0], 0x02);
        EXPECT_EQ(get_be64(blob->data() + 1), 42u);
        auto opened = open_item(key, "vault-1", "item-1", 3, *blob);
        ASSERT_TRUE(opened) << c.data_len;
        EXPECT_EQ(opened->sequence, 42u);
        EXPECT_TRUE(test::same_bytes(opened->data, data)) << c.data_len;
    }
    EXPECT_EQ(padded_length(0), 256u);
    EXPECT_EQ(padded_length(252), 256u);
    EXPECT_EQ(padded_length(253), 512u);
}

TEST_F(SealedItem, EveryAlteredByteIsRefused) {
    auto blob = seal_item(key, "vault-1", "item-1", 3, 0x0102030405060708, bytes_of("secret"));
    ASSERT_TRUE(blob);
    test::expect_flips_refused(*blob,
                               {{"version", 0, 1, VaultCryptoError::UnsupportedVersion},
                                {"sequence", 1, 8},
                                {"nonce", 9, 24},
                                {"ciphertext", 33, 256},
                                {"tag", 289, 16}},
                               [&](ByteView b) { return open_error(b); });
}

TEST_F(SealedItem, IsBoundToVaultItemEpochAndSequence) {
    auto blob = seal_item(key, "vault-1", "item-1", 3, 9, bytes_of("secret"));
    ASSERT_TRUE(blob);
    EXPECT_EQ(open_error(*blob), std::nullopt);
    EXPECT_EQ(open_error(*blob, "vault-2"), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(*blob, "vault-1", "item-2"), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(*blob, "vault-1", "item-1", 4), VaultCryptoError::DecryptionFailed);
    Key32 other = key;
    other[0] ^= 1;
    EXPECT_EQ(open_item(other, "vault-1", "item-1", 3, *blob).error(),
              VaultCryptoError::DecryptionFailed);
    // A replayed blob with a rewritten sequence number does not open.
    Bytes rewritten = *blob;
    put_be64(rewritten.data() + 1, 10);
    EXPECT_EQ(open_error(rewritten), VaultCryptoError::DecryptionFailed);
    // Sealing the same data twice gives different blobs.
    EXPECT_NE(*blob, *seal_item(key, "vault-1", "item-1", 3, 9, bytes_of("secret")));
}

TEST_F(SealedItem, LengthsVersionsAndSequenceZero) {
    auto blob = seal_item(key, "vault-1", "item-1", 3, 1, {});
    ASSERT_TRUE(blob);
    EXPECT_EQ(open_error({}), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(ByteView(*blob).first(304)), VaultCryptoError::DecryptionFailed);
    Bytes oversized(kMaxBlobLen + 1, 0);
    oversized[0] = 0x02;
    oversized[8] = 1;
    EXPECT_EQ(open_error(oversized), VaultCryptoError::DecryptionFailed);
    oversized[0] = 0x01;
    EXPECT_EQ(open_error(oversized), VaultCryptoError::DecryptionFailed);
    Bytes v3 = *blob;
    v3[0] = 0x03;
    EXPECT_EQ(open_error(v3), VaultCryptoError::UnsupportedVersion);
    EXPECT_EQ(open_error(Bytes{0x00}), VaultCryptoError::UnsupportedVersion);

    // Sequence 0 is accepted by seal (it is the caller's duty) but never opens.
    auto zero = seal_item(key, "vault-1", "item-1", 3, 0, bytes_of("x"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(open_error(*zero), VaultCryptoError::DecryptionFailed);
}

TEST_F(SealedItem, IdLimitsAndSizeLimit) {
    const std::string id256(256, 'i'), id257(257, 'i');
    auto blob = seal_item(key, id256, id256, 1, 1, bytes_of("x"));
    ASSERT_TRUE(blob);
    EXPECT_TRUE(open_item(key, id256, id256, 1, *blob));
    for (const auto& [vault, item] : std::vector<std::pair<std::string, std::string>>{
             {id257, "item"}, {"vault", id257}, {"", "item"}, {"vault", ""}}) {
        EXPECT_EQ(seal_item(key, vault, item, 1, 1, bytes_of("x")).error(),
                  VaultCryptoError::InvalidInput);
        EXPECT_EQ(open_item(key, vault, item, 1, *blob).error(), VaultCryptoError::InvalidInput);
    }
    const Bytes too_large(kMaxItemData + 1, 0);
    EXPECT_EQ(seal_item(key, "vault", "item", 1, 1, too_large).error(),
              VaultCryptoError::ItemTooLarge);
}

TEST_F(SealedItem, LegacyVersionOneStillOpens) {
    const Bytes blob = seal_v1(bytes_of("legacy data"), "vault-1", "item-1", 3);
    ASSERT_EQ(blob.size(), 297u);
    auto opened = open_item(key, "vault-1", "item-1", 3, blob);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->sequence.has_value());
    EXPECT_EQ(test::to_text(opened->data), "legacy data");
    EXPECT_EQ(open_error(blob, "vault-1", "item-1", 2), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(ByteView(blob).first(296)), VaultCryptoError::DecryptionFailed);
    test::expect_flips_refused(blob,
                               {{"version", 0, 1, VaultCryptoError::UnsupportedVersion},
                                {"nonce", 1, 24},
                                {"ciphertext", 25, 256},
                                {"tag", 281, 16}},
                               [&](ByteView b) { return open_error(b); });
}

TEST_F(SealedItem, PaddingIsCheckedEvenWhenTheTagVerifies) {
    struct Case {
        const char* name;
        std::size_t length;  // of the padded plaintext
        std::uint32_t n;     // stated data length
        std::size_t dirty;   // index of a non-zero padding byte, or 0 for none
        bool accepted;
    };
    const Case cases[] = {
        {"minimal", 256, 10, 0, true},
        {"empty data", 256, 0, 0, true},
        {"full block", 256, 252, 0, true},
        {"non-zero padding byte", 256, 10, 200, false},
        {"padding one block longer than needed", 512, 10, 0, false},
        {"length beyond the buffer", 256, 253, 0, false},
        {"length far beyond the buffer", 256, 0xFFFFFFFF, 0, false},
    };
    for (const auto& c : cases) {
        SecretBytes padded(c.length, 0);
        put_be32(padded.data(), c.n);
        if (c.dirty != 0) padded[c.dirty] = 0x01;
        EXPECT_EQ(unpad(padded).has_value(), c.accepted) << c.name;
        const Bytes blob = seal_raw_v2(padded, 5);
        EXPECT_EQ(open_error(blob),
                  c.accepted ? std::nullopt : std::optional(VaultCryptoError::DecryptionFailed))
            << c.name;
    }
    EXPECT_EQ(unpad({}).error(), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(unpad(Bytes(255, 0)).error(), VaultCryptoError::DecryptionFailed);
}

}  // namespace
}  // namespace klv::vault_crypto::item
