// The published test vectors of every algorithm the vault formats rest on, plus two checks
// against independent implementations on the machine: Argon2id of libsodium against libargon2, and
// PBKDF2 + AES-256-CBC against files written by the `openssl enc` command.

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "test_util.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::vault_crypto {
namespace {

using test::hex;
using test::unhex;
using test::unhex_array;

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

Key32 key_from_hex(std::string_view text) {
    return Key32(unhex_array<32>(text));
}

TEST(PublishedVectors, ChaCha20Poly1305Rfc8439) {
    // RFC 8439 section 2.8.2.
    const Key32 key =
        key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = unhex_array<12>("070000004041424344454647");
    const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
        "9272"
        "8b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
        "4831"
        "d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    auto sealed = chacha20poly1305_seal(key, nonce, aad, bytes_of(kSunscreen));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), expected);
    auto opened = chacha20poly1305_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(test::to_text(*opened), kSunscreen);
}

TEST(PublishedVectors, XChaCha20Poly1305Draft) {
    // draft-irtf-cfrg-xchacha, appendix A.3.1.
    const Key32 key =
        key_from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
        "da7e"
        "39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b23835"
        "65d3"
        "fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    auto sealed = aead_seal(key, nonce, aad, bytes_of(kSunscreen));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), expected);
    auto opened = aead_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(test::to_text(*opened), kSunscreen);
    // Sealed in place: the same bytes where the plaintext stood, the tag in the room after it.
    Bytes in_place(kSunscreen.begin(), kSunscreen.end());
    in_place.resize(in_place.size() + kTagLen, 0xEE);
    ASSERT_TRUE(aead_seal_in_place(key, nonce, aad, in_place));
    EXPECT_EQ(hex(in_place), expected);
    EXPECT_EQ(aead_seal_in_place(key, nonce, aad, std::span(in_place).first(kTagLen - 1)).error(),
              VaultCryptoError::InvalidInput);
}

TEST(PublishedVectors, X25519Rfc7748) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        // Section 5.2.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Section 5.2, one iteration from k = u = 9.
        {"0900000000000000000000000000000000000000000000000000000000000000",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
        // Section 6.1: both directions of the Diffie-Hellman example give the same secret.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        const Key32 scalar = key_from_hex(c.scalar);
        EXPECT_EQ(hex(x25519(scalar, unhex_array<32>(c.u))), c.out) << c.scalar;
    }
    EXPECT_EQ(hex(x25519_public(key_from_hex(
                  "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(x25519_public(key_from_hex(
                  "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(PublishedVectors, Ed25519Rfc8032) {
    struct Case {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    // Section 7.1, tests 1 to 3.
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
         "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        const Key32 seed = key_from_hex(c.seed);
        const Bytes message = unhex(c.message);
        const PublicKey pk = ed25519_public_from_seed(seed);
        EXPECT_EQ(hex(pk), c.public_key);
        const Signature sig = ed25519_sign(seed, message);
        EXPECT_EQ(hex(sig), c.signature);
        EXPECT_TRUE(ed25519_verify(pk, message, sig));

        Signature bad = sig;
        bad[10] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(pk, message, bad));
        Bytes other = message;
        other.push_back(0x00);
        EXPECT_FALSE(ed25519_verify(pk, other, sig));
    }
}

TEST(PublishedVectors, HkdfSha256Rfc5869) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        std::size_t length;
        const char* okm;
    };
    std::string ikm;
    for (int i = 0; i < 22; ++i)
        ikm += "0b";
    const Case cases[] = {
        // Test case 1.
        {ikm.c_str(), "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        // Test case 3: no salt and no info.
        {ikm.c_str(), "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        auto okm = hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(hex(*okm), c.okm);
    }
    // An absent salt is the same as 32 zero bytes.
    const Bytes zeros(32, 0);
    EXPECT_TRUE(test::same_bytes(*hkdf_sha256({}, unhex(ikm), {}, 42),
                                 *hkdf_sha256(zeros, unhex(ikm), {}, 42)));
    EXPECT_EQ(hkdf_sha256({}, unhex(ikm), {}, 0).error(), VaultCryptoError::InvalidInput);
    EXPECT_EQ(hkdf_sha256({}, unhex(ikm), {}, 255 * 32 + 1).error(),
              VaultCryptoError::InvalidInput);
    EXPECT_TRUE(hkdf_sha256({}, unhex(ikm), {}, 255 * 32));
}

TEST(PublishedVectors, Argon2idRfc9106) {
    // RFC 9106 section 5.3: password 32 x 0x01, salt 16 x 0x02, secret 8 x 0x03, associated data
    // 12 x 0x04, 32 KiB, 3 passes, 4 lanes, 32-byte tag.
    const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    auto tag = argon2id(password, salt, {32, 3, 4}, 32, secret, ad);
    ASSERT_TRUE(tag);
    EXPECT_EQ(hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(PublishedVectors, Sha256HmacAndPbkdf2) {
    EXPECT_EQ(hex(sha256(bytes_of("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha256({bytes_of("a"), bytes_of(""), bytes_of("bc")})),
              hex(sha256(bytes_of("abc"))));
    // RFC 4231 test cases 1 and 2.
    EXPECT_EQ(hex(hmac_sha256(Bytes(20, 0x0b), bytes_of("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 7914 section 11.
    auto dk = pbkdf2_hmac_sha256(bytes_of("passwd"), bytes_of("salt"), 1, 64);
    ASSERT_TRUE(dk);
    EXPECT_EQ(
        hex(*dk),
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664"
        "b39d77ef317c71b845b1e30bd509112041d3a19783");
    EXPECT_EQ(pbkdf2_hmac_sha256(bytes_of("passwd"), bytes_of("salt"), 0, 64).error(),
              VaultCryptoError::InvalidKdfParameters);
}

TEST(IndependentImplementations, Argon2idAgreesBetweenLibsodiumAndLibargon2) {
    // One lane with a 16-byte salt is computed by libsodium; everything else by libargon2 (the
    // RFC 9106 vector above). The two implementations must agree where both apply.
    const std::string password = "correct horse battery staple";
    const Bytes salt = unhex("000102030405060708090a0b0c0d0e0f");
    for (std::uint32_t memory_kib : {8u, 64u, 1024u}) {
        for (std::uint32_t passes : {1u, 3u}) {
            unsigned char expected[32];
            ASSERT_EQ(argon2id_hash_raw(passes, memory_kib, 1, password.data(), password.size(),
                                        salt.data(), salt.size(), expected, sizeof expected),
                      ARGON2_OK);
            auto ours = argon2id(bytes_of(password), salt, {memory_kib, passes, 1}, 32);
            ASSERT_TRUE(ours);
            EXPECT_EQ(hex(*ours), hex(ByteView(expected, 32))) << memory_kib << " KiB, " << passes;
        }
    }
    // A salt of another length takes the libargon2 path and still agrees with it.
    const Bytes long_salt(24, 0x33);
    unsigned char expected[32];
    ASSERT_EQ(argon2id_hash_raw(2, 64, 1, password.data(), password.size(), long_salt.data(),
                                long_salt.size(), expected, sizeof expected),
              ARGON2_OK);
    EXPECT_EQ(hex(*argon2id(bytes_of(password), long_salt, {64, 2, 1}, 32)),
              hex(ByteView(expected, 32)));
}

// Legacy backups are the salted layout of `openssl enc -aes-256-cbc -pbkdf2`: "Salted__", an
// 8-byte salt, then the ciphertext; key and IV are 48 bytes of PBKDF2-HMAC-SHA256.
TEST(IndependentImplementations, OpensFilesOfOpensslEnc) {
    klv::test::TempDir dir;
    const std::string passphrase = "a backup passphrase";
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::string document;
        for (std::size_t i = 0; i < size; ++i)
            document.push_back(static_cast<char>('a' + i % 26));
        klv::test::write_file(dir / "plain", document);
        auto run = klv::test::run_process(
            {"/usr/bin/openssl", "enc", "-aes-256-cbc", "-pbkdf2", "-iter", "1000", "-md", "sha256",
             "-salt", "-in", (dir / "plain").string(), "-out", (dir / "sealed").string(), "-pass",
             "pass:" + passphrase});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string sealed = klv::test::read_file(dir / "sealed");
        ASSERT_GE(sealed.size(), 32u);
        ASSERT_EQ(sealed.substr(0, 8), "Salted__");
        const ByteView bytes = bytes_of(sealed);

        auto derived = pbkdf2_hmac_sha256(bytes_of(passphrase), bytes.subspan(8, 8), 1000, 48);
        ASSERT_TRUE(derived);
        const KeyView key(derived->data(), 32);
        const std::span<const std::uint8_t, 16> iv(derived->data() + 32, 16);
        auto plain = aes256_cbc_decrypt(key, iv, bytes.subspan(16));
        ASSERT_TRUE(plain) << size;
        EXPECT_EQ(test::to_text(*plain), document);

        // A wrong passphrase is caught only by the padding, and almost always is.
        auto wrong =
            pbkdf2_hmac_sha256(bytes_of("another passphrase"), bytes.subspan(8, 8), 1000, 48);
        auto refused = aes256_cbc_decrypt(KeyView(wrong->data(), 32),
                                          std::span<const std::uint8_t, 16>(wrong->data() + 32, 16),
                                          bytes.subspan(16));
        if (refused) {
            EXPECT_NE(test::to_text(*refused), document);
        }
    }
}

// The padding rule, on ciphertexts that `openssl enc -nopad` makes from chosen last blocks.
TEST(IndependentImplementations, CbcPaddingRule) {
    klv::test::TempDir dir;
    const std::string key_hex(64, '4');
    const std::string iv_hex(32, '9');
    struct Case {
        const char* name;
        std::string last_block;  // the second of two plaintext blocks
        int kept;                // bytes of it left after unpadding, or -1 for a refusal
    };
    const Case cases[] = {
        {"one byte of padding", std::string(15, 'x') + "\x01", 15},
        {"three bytes", std::string(13, 'x') + "\x03\x03\x03", 13},
        {"a whole block", std::string(16, '\x10'), 0},
        {"zero is not a padding length", std::string(15, 'x') + std::string(1, '\0'), -1},
        {"seventeen is too long", std::string(15, 'x') + "\x11", -1},
        {"uneven padding bytes", std::string(14, 'x') + "\x01\x02", -1},
        {"length beyond the padding", std::string(12, 'x') + "\x03\x04\x04\x04", -1},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.last_block.size(), 16u) << c.name;
        const std::string plain = std::string(16, 'y') + c.last_block;
        klv::test::write_file(dir / "plain", plain);
        auto run = klv::test::run_process(
            {"/usr/bin/openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key_hex, "-iv", iv_hex,
             "-in", (dir / "plain").string(), "-out", (dir / "sealed").string()});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string sealed = klv::test::read_file(dir / "sealed");
        const Key32 key = key_from_hex(key_hex);
        auto opened = aes256_cbc_decrypt(key, unhex_array<16>(iv_hex), bytes_of(sealed));
        if (c.kept < 0) {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error(), VaultCryptoError::DecryptionFailed);
        } else {
            ASSERT_TRUE(opened) << c.name;
            EXPECT_EQ(test::to_text(*opened), plain.substr(0, 16 + c.kept)) << c.name;
        }
    }
}

TEST(IndependentImplementations, CbcRefusesBadLayoutAndPadding) {
    const Key32 key =
        key_from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
    // NIST SP 800-38A F.2.5, first block: its plaintext ends in 0x2a, which is not valid padding.
    const Bytes block = unhex("f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, block).error(), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, {}).error(), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(aes256_cbc_decrypt(key, iv, ByteView(block).first(15)).error(),
              VaultCryptoError::DecryptionFailed);
}

}  // namespace
}  // namespace klv::vault_crypto
