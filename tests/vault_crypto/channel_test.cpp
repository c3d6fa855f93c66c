// The channel: both sides agree on keys and code, crossed roles and other sessions do not, and
// records open only once each, in the order they were sealed.

#include <gtest/gtest.h>

#include <limits>

#include "test_util.hpp"
#include "vault_crypto/channel.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::vault_crypto::channel {
namespace {

struct Pair {
    ChannelKeys viewer;
    ChannelKeys host;
};

Pair connect(bool viewer_initiator, bool host_initiator, std::string_view viewer_session,
             std::string_view host_session) {
    auto viewer = EphemeralKey::generate();
    auto host = EphemeralKey::generate();
    EXPECT_TRUE(viewer && host);
    const PublicKey viewer_public = viewer->public_key;
    const PublicKey host_public = host->public_key;
    auto v = std::move(*viewer).derive(viewer_initiator, host_public, bytes_of(viewer_session));
    auto h = std::move(*host).derive(host_initiator, viewer_public, bytes_of(host_session));
    EXPECT_TRUE(v && h);
    return {std::move(*v), std::move(*h)};
}

std::string open_text(RecordOpener& opener, ByteView record) {
    auto plain = opener.open(record);
    return plain ? test::to_text(*plain) : "<refused>";
}

TEST(Channel, BothSidesAgreeOnKeysAndCode) {
    for (int round = 0; round < 8; ++round) {
        Pair p = connect(true, false, "session-1", "session-1");
        EXPECT_EQ(p.viewer.code, p.host.code);
        EXPECT_LT(p.viewer.code, 100'000'000u);
        EXPECT_TRUE(test::same_bytes(p.viewer.sealer.key, p.host.opener.key));
        EXPECT_TRUE(test::same_bytes(p.host.sealer.key, p.viewer.opener.key));
        EXPECT_FALSE(test::same_bytes(p.viewer.sealer.key, p.viewer.opener.key));
        EXPECT_EQ(p.viewer.sealer.counter, 0u);
        EXPECT_EQ(p.host.opener.counter, 0u);
    }
}

TEST(Channel, DerivationMatchesItsDefinition) {
    auto own = EphemeralKey::generate();
    auto peer = EphemeralKey::generate();
    ASSERT_TRUE(own && peer);
    const PublicKey own_public = own->public_key;
    const Key32 shared = x25519(own->secret, peer->public_key);
    const std::string session = "abc";
    auto keys = std::move(*own).derive(true, peer->public_key, bytes_of(session));
    ASSERT_TRUE(keys);
    EXPECT_EQ(test::hex(own->secret), std::string(64, '0'));  // consumed and wiped

    const Digest salt = sha256({bytes_of("klv-connect/v2"), bytes_of(session)});
    Bytes info(bytes_of("klv-connect/v2 keys").begin(), bytes_of("klv-connect/v2 keys").end());
    info.insert(info.end(), own_public.begin(), own_public.end());
    info.insert(info.end(), peer->public_key.begin(), peer->public_key.end());
    auto okm = hkdf_sha256(salt, shared, info, 69);
    ASSERT_TRUE(okm);
    EXPECT_TRUE(test::same_bytes(keys->sealer.key, ByteView(*okm).first(32)));
    EXPECT_TRUE(test::same_bytes(keys->opener.key, ByteView(*okm).subspan(32, 32)));
    std::uint64_t code = 0;
    for (int i = 64; i < 69; ++i)
        code = code << 8 | (*okm)[i];
    EXPECT_EQ(keys->code, code % 100'000'000);
}

TEST(Channel, CrossedRolesAndOtherSessionsDisagree) {
    Pair both_true = connect(true, true, "s", "s");
    EXPECT_FALSE(test::same_bytes(both_true.viewer.sealer.key, both_true.host.opener.key));
    auto record = both_true.viewer.sealer.seal(bytes_of("hello"));
    ASSERT_TRUE(record);
    EXPECT_EQ(both_true.host.opener.open(*record).error(), VaultCryptoError::DecryptionFailed);

    Pair other_session = connect(true, false, "session-1", "session-2");
    EXPECT_FALSE(test::same_bytes(other_session.viewer.sealer.key, other_session.host.opener.key));
    auto r2 = other_session.viewer.sealer.seal(bytes_of("hello"));
    EXPECT_EQ(other_session.host.opener.open(*r2).error(), VaultCryptoError::DecryptionFailed);
}

TEST(Channel, RecordsOpenOnlyInOrder) {
    Pair p = connect(true, false, "s", "s");
    auto r1 = p.viewer.sealer.seal(bytes_of("one"));
    auto r2 = p.viewer.sealer.seal(bytes_of("two"));
    auto r3 = p.viewer.sealer.seal(bytes_of("three"));
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(p.viewer.sealer.counter, 3u);

    RecordOpener& opener = p.host.opener;
    EXPECT_EQ(open_text(opener, *r2), "<refused>");  // reordered
    EXPECT_EQ(opener.counter, 0u);
    EXPECT_EQ(open_text(opener, *r1), "one");
    EXPECT_EQ(open_text(opener, *r1), "<refused>");  // replayed
    Bytes altered = *r2;
    altered[0] ^= 1;
    EXPECT_EQ(open_text(opener, altered), "<refused>");
    EXPECT_EQ(open_text(opener, ByteView(*r2).first(15)), "<refused>");
    EXPECT_EQ(opener.counter, 1u);
    EXPECT_EQ(open_text(opener, *r2), "two");  // still opens after the failures
    EXPECT_EQ(open_text(opener, *r3), "three");

    // The other direction is independent.
    auto back = p.host.sealer.seal(bytes_of("reply"));
    EXPECT_EQ(open_text(p.viewer.opener, *back), "reply");
}

TEST(Channel, RecordNoncesAndFormat) {
    Pair p = connect(true, false, "s", "s");
    auto empty = p.viewer.sealer.seal({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
    auto second = p.viewer.sealer.seal(bytes_of("x"));
    // Record n is ChaCha20-Poly1305 under the nonce 00000000 || n (big-endian), AD
    // "klv-connect/v2".
    std::array<std::uint8_t, 12> nonce{};
    EXPECT_TRUE(test::same_bytes(*empty, *chacha20poly1305_seal(p.viewer.sealer.key, nonce,
                                                                bytes_of("klv-connect/v2"), {})));
    nonce[11] = 1;
    EXPECT_TRUE(test::same_bytes(
        *second, *chacha20poly1305_seal(p.viewer.sealer.key, nonce, bytes_of("klv-connect/v2"),
                                        bytes_of("x"))));
}

TEST(Channel, CounterEndsAndBadInputs) {
    Pair p = connect(true, false, "s", "s");
    const auto last = std::numeric_limits<std::uint64_t>::max();
    p.viewer.sealer.counter = last - 1;
    p.host.opener.counter = last - 1;
    auto final_record = p.viewer.sealer.seal(bytes_of("last"));
    ASSERT_TRUE(final_record);
    EXPECT_EQ(p.viewer.sealer.seal(bytes_of("more")).error(), VaultCryptoError::InvalidInput);
    EXPECT_EQ(p.viewer.sealer.counter, last);
    EXPECT_EQ(open_text(p.host.opener, *final_record), "last");
    EXPECT_EQ(p.host.opener.open(*final_record).error(), VaultCryptoError::DecryptionFailed);

    auto key = EphemeralKey::generate();
    ASSERT_TRUE(key);
    const PublicKey peer = key->public_key;
    EphemeralKey copy1 = *key, copy2 = *key, copy3 = *key;
    EXPECT_EQ(std::move(copy1).derive(true, peer, {}).error(), VaultCryptoError::InvalidInput);
    const Bytes long_context(257, 1);
    EXPECT_EQ(std::move(copy2).derive(true, peer, long_context).error(),
              VaultCryptoError::InvalidInput);
    EXPECT_EQ(test::hex(copy2.secret), std::string(64, '0'));  // consumed even on failure
    const PublicKey zero{};
    EXPECT_EQ(std::move(copy3).derive(true, zero, bytes_of("s")).error(),
              VaultCryptoError::UnusablePublicKey);
    EXPECT_TRUE(std::move(*key).derive(true, peer, Bytes(256, 1)));
}

TEST(Channel, CommitmentBindsKeyAndNonce) {
    auto key = EphemeralKey::generate();
    ASSERT_TRUE(key);
    const Commitment c = commit(key->public_key, key->nonce);
    EXPECT_EQ(c, sha256({bytes_of("klv-connect/v2 commit"), key->public_key, key->nonce}));
    PublicKey other_public = key->public_key;
    other_public[0] ^= 1;
    auto other_nonce = key->nonce;
    other_nonce[31] ^= 0x80;
    EXPECT_NE(commit(other_public, key->nonce), c);
    EXPECT_NE(commit(key->public_key, other_nonce), c);
    auto second = EphemeralKey::generate();
    EXPECT_NE(second->nonce, key->nonce);
    EXPECT_NE(second->public_key, key->public_key);
}

}  // namespace
}  // namespace klv::vault_crypto::channel
