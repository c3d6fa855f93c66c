// Sealed vault keys, wrapped account keys and sealed payloads: round trips between real key
// pairs, binding to every context field and to the sender, every altered byte, small-order
// public keys, and the id limits.

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/passphrase.hpp"
#include "vault_crypto/payload.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::vault_crypto {
namespace {

using keys::AccountKeyPair;
using test::Field;

AccountKeyPair new_pair() {
    auto secret = random_bytes<32>();
    EXPECT_TRUE(secret);
    return AccountKeyPair::from_secret_bytes(std::move(*secret));
}

// A point of order 8 on Curve25519 (from the small-order list of the X25519 literature); any
// exchange with it gives all zeros.
const PublicKey kSmallOrder =
    test::unhex_array<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");

class Keys : public ::testing::Test {
  protected:
    AccountKeyPair alice = new_pair();
    AccountKeyPair bob = new_pair();
    AccountKeyPair carol = new_pair();
    Key32 vault_key{test::unhex_array<32>(std::string(64, 'c'))};
    wrap::VaultKeyContext context{"vault-7", "bob", "alice", 4};

    std::optional<VaultCryptoError> open_error(ByteView sealed,
                                               const wrap::VaultKeyContext& ctx) const {
        auto r = wrap::open_vault_key(bob, alice.public_key, ctx, sealed);
        if (!r) return r.error();
        EXPECT_TRUE(test::same_bytes(*r, vault_key));
        return std::nullopt;
    }
};

TEST_F(Keys, KeyPairFromSecretIsDeterministicAndWipesTheInput) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x42);
    std::array<std::uint8_t, 32> copy = secret;
    const AccountKeyPair a = AccountKeyPair::from_secret_bytes(secret);
    EXPECT_EQ(test::hex(secret), std::string(64, '0'));
    const AccountKeyPair b = AccountKeyPair::from_secret_bytes(copy);
    EXPECT_EQ(a.public_key, b.public_key);
    EXPECT_TRUE(test::same_bytes(a.secret, b.secret));
    EXPECT_EQ(a.public_key, x25519_public(a.secret));
}

TEST_F(Keys, SealedVaultKeyRoundTripsAndIsFreshEachTime) {
    auto first = wrap::seal_vault_key(alice, bob.public_key, context, vault_key);
    auto second = wrap::seal_vault_key(alice, bob.public_key, context, vault_key);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 105u);
    EXPECT_EQ((*first)[0], 0x01);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(open_error(*first, context), std::nullopt);
    EXPECT_EQ(open_error(*second, context), std::nullopt);

    // Sealed to oneself: own key pair as sender, own public key as recipient.
    const wrap::VaultKeyContext self{"vault-7", "alice", "alice", 1};
    auto to_self = wrap::seal_vault_key(alice, alice.public_key, self, vault_key);
    ASSERT_TRUE(to_self);
    auto opened = wrap::open_vault_key(alice, alice.public_key, self, *to_self);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(test::same_bytes(*opened, vault_key));
}

TEST_F(Keys, SealedVaultKeyIsBoundToContextAndSender) {
    auto sealed = wrap::seal_vault_key(alice, bob.public_key, context, vault_key);
    ASSERT_TRUE(sealed);
    const std::pair<const char*, wrap::VaultKeyContext> changed[] = {
        {"vault id", {"vault-8", "bob", "alice", 4}},
        {"recipient id", {"vault-7", "bob2", "alice", 4}},
        {"sender id", {"vault-7", "bob", "alice2", 4}},
        {"key epoch", {"vault-7", "bob", "alice", 5}},
    };
    for (const auto& [name, ctx] : changed)
        EXPECT_EQ(open_error(*sealed, ctx), VaultCryptoError::DecryptionFailed) << name;
    // B cannot open it believing it came from C, and C cannot open it at all.
    EXPECT_EQ(wrap::open_vault_key(bob, carol.public_key, context, *sealed).error(),
              VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(wrap::open_vault_key(carol, alice.public_key, context, *sealed).error(),
              VaultCryptoError::DecryptionFailed);

    test::expect_flips_refused(*sealed,
                               {{"version", 0, 1, VaultCryptoError::UnsupportedVersion},
                                {"ephemeral key", 1, 32},
                                {"nonce", 33, 24},
                                {"ciphertext", 57, 32},
                                {"tag", 89, 16}},
                               [&](ByteView b) { return open_error(b, context); });
}

TEST_F(Keys, SealedVaultKeyLengthsVersionsAndUnusableKeys) {
    auto sealed = wrap::seal_vault_key(alice, bob.public_key, context, vault_key);
    ASSERT_TRUE(sealed);
    Bytes longer = *sealed;
    longer.push_back(0);
    Bytes v2 = *sealed;
    v2[0] = 0x02;
    EXPECT_EQ(open_error({}, context), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(ByteView(*sealed).first(104), context),
              VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(longer, context), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(v2, context), VaultCryptoError::UnsupportedVersion);

    const PublicKey zero{};
    EXPECT_EQ(wrap::seal_vault_key(alice, zero, context, vault_key).error(),
              VaultCryptoError::UnusablePublicKey);
    EXPECT_EQ(wrap::seal_vault_key(alice, kSmallOrder, context, vault_key).error(),
              VaultCryptoError::UnusablePublicKey);
    EXPECT_EQ(wrap::open_vault_key(bob, zero, context, *sealed).error(),
              VaultCryptoError::UnusablePublicKey);
    // An unusable ephemeral key inside the blob is a damaged blob.
    for (const PublicKey& bad : {zero, kSmallOrder}) {
        Bytes damaged = *sealed;
        std::copy(bad.begin(), bad.end(), damaged.begin() + 1);
        EXPECT_EQ(open_error(damaged, context), VaultCryptoError::DecryptionFailed);
    }
    EXPECT_EQ(wrap::contributory_dh(alice.secret, zero, VaultCryptoError::InvalidInput).error(),
              VaultCryptoError::InvalidInput);
}

TEST_F(Keys, ContextIdLimits) {
    const std::string id256(256, 'x'), id257(257, 'x');
    const wrap::VaultKeyContext longest{id256, id256, id256, 0xFFFFFFFF};
    auto sealed = wrap::seal_vault_key(alice, bob.public_key, longest, vault_key);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(wrap::open_vault_key(bob, alice.public_key, longest, *sealed));
    const wrap::VaultKeyContext bad[] = {
        {id257, "b", "a", 1}, {"v", id257, "a", 1}, {"v", "b", id257, 1},
        {"", "b", "a", 1},    {"v", "", "a", 1},    {"v", "b", "", 1},
    };
    for (const auto& ctx : bad) {
        EXPECT_EQ(ctx.encode().error(), VaultCryptoError::InvalidInput);
        EXPECT_EQ(wrap::seal_vault_key(alice, bob.public_key, ctx, vault_key).error(),
                  VaultCryptoError::InvalidInput);
        EXPECT_EQ(wrap::open_vault_key(bob, alice.public_key, ctx, *sealed).error(),
                  VaultCryptoError::InvalidInput);
    }
    EXPECT_EQ(test::hex(*wrap::VaultKeyContext{"v", "r", "s", 258}.encode()),
              "00000010" + test::hex(bytes_of("klv-vault-key-v1")) +
                  "0000000101"
                  "0000000176"
                  "0000000172"
                  "0000000173"
                  "0000000400000102");
}

TEST_F(Keys, WrappedAccountKeyUnderPassphraseKek) {
    passphrase::Argon2Params params;
    params.memory_kib = 64;
    params.iterations = 1;
    params.salt.fill(9);
    auto kek = passphrase::derive_passphrase_kek("my passphrase", params);
    auto wrong = passphrase::derive_passphrase_kek("my passphrasf", params);
    ASSERT_TRUE(kek && wrong);

    auto wrapped = wrap::wrap_account_key(*kek, "user-1", alice.secret);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->size(), 73u);
    auto unwrapped = wrap::unwrap_account_key(*kek, "user-1", *wrapped);
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->public_key, alice.public_key);
    EXPECT_TRUE(test::same_bytes(unwrapped->secret, alice.secret));

    EXPECT_EQ(wrap::unwrap_account_key(*wrong, "user-1", *wrapped).error(),
              VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(wrap::unwrap_account_key(*kek, "user-2", *wrapped).error(),
              VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(wrap::unwrap_account_key(*kek, "", *wrapped).error(), VaultCryptoError::InvalidInput);
    EXPECT_EQ(wrap::wrap_account_key(*kek, std::string(257, 'u'), alice.secret).error(),
              VaultCryptoError::InvalidInput);
    EXPECT_TRUE(wrap::wrap_account_key(*kek, std::string(256, 'u'), alice.secret));
    EXPECT_EQ(wrap::unwrap_account_key(*kek, "user-1", {}).error(),
              VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(wrap::unwrap_account_key(*kek, "user-1", ByteView(*wrapped).first(72)).error(),
              VaultCryptoError::DecryptionFailed);

    test::expect_flips_refused(*wrapped,
                               {{"version", 0, 1, VaultCryptoError::UnsupportedVersion},
                                {"nonce", 1, 24},
                                {"ciphertext", 25, 32},
                                {"tag", 57, 16}},
                               [&](ByteView b) -> std::optional<VaultCryptoError> {
                                   auto r = wrap::unwrap_account_key(*kek, "user-1", b);
                                   if (r) return std::nullopt;
                                   return r.error();
                               });
}

class Payloads : public Keys {
  protected:
    payload::PayloadContext ctx{"push-alert", "alert-17", "bob", "alice"};

    std::optional<VaultCryptoError> open_error(ByteView sealed,
                                               const payload::PayloadContext& c) const {
        auto r = payload::open_payload(bob, alice.public_key, c, sealed);
        if (!r) return r.error();
        return std::nullopt;
    }
};

TEST_F(Payloads, RoundTripAndSizes) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{1000}, item::kMaxItemData}) {
        const Bytes message(size, 0x61);
        auto sealed = payload::seal_payload(alice, bob.public_key, ctx, message);
        ASSERT_TRUE(sealed) << size;
        EXPECT_EQ(sealed->size(), 105 + 33 + item::padded_length(size) + 16);
        auto opened = payload::open_payload(bob, alice.public_key, ctx, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(test::same_bytes(*opened, message));
    }
    EXPECT_EQ(payload::seal_payload(alice, bob.public_key, ctx, {})->size(), 410u);
    EXPECT_EQ(
        payload::seal_payload(alice, bob.public_key, ctx, Bytes(item::kMaxItemData, 0))->size(),
        262'042u);
    EXPECT_EQ(
        payload::seal_payload(alice, bob.public_key, ctx, Bytes(item::kMaxItemData + 1, 0)).error(),
        VaultCryptoError::ItemTooLarge);
    EXPECT_NE(*payload::seal_payload(alice, bob.public_key, ctx, bytes_of("m")),
              *payload::seal_payload(alice, bob.public_key, ctx, bytes_of("m")));
}

TEST_F(Payloads, ScopeRules) {
    EXPECT_EQ(*ctx.scope(), "payload:push-alert:alert-17");
    struct Case {
        std::string kind, id;
        bool accepted;
    };
    const Case cases[] = {
        {"runbook-decision", "a:b:c", true},
        {"push:alert", "x", false},
        {"", "x", false},
        {"k", "", false},
        {"k", std::string(246, 'i'), true},  // "payload:" + 1 + ":" + 246 = 256 bytes
        {"k", std::string(247, 'i'), false},
    };
    for (const auto& c : cases) {
        const payload::PayloadContext pc{c.kind, c.id, "bob", "alice"};
        EXPECT_EQ(pc.scope().has_value(), c.accepted) << c.kind << " / " << c.id.size();
        auto sealed = payload::seal_payload(alice, bob.public_key, pc, bytes_of("m"));
        EXPECT_EQ(sealed.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(sealed.error(), VaultCryptoError::InvalidInput);
            EXPECT_EQ(open_error(Bytes(500, 1), pc), VaultCryptoError::InvalidInput);
        }
    }
}

TEST_F(Payloads, BoundToEveryFieldAndTheSender) {
    auto sealed = payload::seal_payload(alice, bob.public_key, ctx, bytes_of("approve"));
    ASSERT_TRUE(sealed);
    const payload::PayloadContext others[] = {
        {"push-notice", "alert-17", "bob", "alice"},
        {"push-alert", "alert-18", "bob", "alice"},
        {"push-alert", "alert-17", "bobby", "alice"},
        {"push-alert", "alert-17", "bob", "alicia"},
    };
    for (const auto& other : others)
        EXPECT_EQ(open_error(*sealed, other), VaultCryptoError::DecryptionFailed) << other.kind;
    EXPECT_EQ(payload::open_payload(bob, carol.public_key, ctx, *sealed).error(),
              VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error(ByteView(*sealed).first(105), ctx), VaultCryptoError::DecryptionFailed);
    EXPECT_EQ(open_error({}, ctx), VaultCryptoError::DecryptionFailed);

    test::expect_flips_refused(*sealed,
                               {{"key version", 0, 1, VaultCryptoError::UnsupportedVersion},
                                {"sealed content key", 1, 104},
                                {"item version", 105, 1, VaultCryptoError::UnsupportedVersion},
                                {"item sequence", 106, 8},
                                {"item nonce", 114, 24},
                                {"item ciphertext and tag", 138, 256 + 16}},
                               [&](ByteView b) { return open_error(b, ctx); });
}

TEST_F(Payloads, SwappedItemsAndForeignInnerItemsAreRefused) {
    auto a = payload::seal_payload(alice, bob.public_key, ctx, bytes_of("first"));
    auto b = payload::seal_payload(alice, bob.public_key, ctx, bytes_of("second"));
    ASSERT_TRUE(a && b);
    Bytes swapped(a->begin(), a->begin() + 105);
    swapped.insert(swapped.end(), b->begin() + 105, b->end());
    EXPECT_EQ(open_error(swapped, ctx), VaultCryptoError::DecryptionFailed);

    // A well-sealed inner item with another sequence number is still refused.
    const Key32 content = *random_bytes<32>();
    const std::string scope = *ctx.scope();
    auto key_part =
        wrap::seal_vault_key(alice, bob.public_key, {scope, "bob", "alice", 1}, content);
    auto item_part = item::seal_item(content, scope, "payload", 1, 2, bytes_of("replayed"));
    ASSERT_TRUE(key_part && item_part);
    Bytes crafted = *key_part;
    crafted.insert(crafted.end(), item_part->begin(), item_part->end());
    EXPECT_EQ(open_error(crafted, ctx), VaultCryptoError::DecryptionFailed);
    crafted.resize(105);
    auto good_item = item::seal_item(content, scope, "payload", 1, 1, bytes_of("fine"));
    crafted.insert(crafted.end(), good_item->begin(), good_item->end());
    EXPECT_EQ(open_error(crafted, ctx), std::nullopt);
}

}  // namespace
}  // namespace klv::vault_crypto
