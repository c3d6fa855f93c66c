// An outside check: an independent implementation of the formats in Python (the
// `cryptography` package) opens what we seal, and we open what it seals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "test_util.hpp"
#include "vault_crypto/channel.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/payload.hpp"
#include "vault_crypto/primitives.hpp"
#include "vault_crypto/recovery.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::vault_crypto {
namespace {

using test::hex;
using test::unhex;

TEST(CrossCheck, PythonImplementationAgreesBothWays) {
    klv::test::TempDir dir;
    const Key32 item_key = *random_bytes<32>();
    const std::string item_data = "an item sealed here";
    auto item_blob = item::seal_item(item_key, "vault-x", "item-y", 6, 11, bytes_of(item_data));
    ASSERT_TRUE(item_blob);

    const auto ours = keys::AccountKeyPair::from_secret_bytes(*random_bytes<32>());
    const auto theirs = keys::AccountKeyPair::from_secret_bytes(*random_bytes<32>());
    const wrap::VaultKeyContext context{"vault-x", "them", "us", 2};
    const Key32 vault_key = *random_bytes<32>();
    auto sealed_key = wrap::seal_vault_key(ours, theirs.public_key, context, vault_key);
    ASSERT_TRUE(sealed_key);

    auto channel_ours = channel::EphemeralKey::generate();
    const Key32 channel_theirs_secret = *random_bytes<32>();
    ASSERT_TRUE(channel_ours);
    const PublicKey channel_ours_public = channel_ours->public_key;
    const PublicKey channel_theirs_public = x25519_public(channel_theirs_secret);
    const std::string session = "session-42";
    auto keys = std::move(*channel_ours).derive(true, channel_theirs_public, bytes_of(session));
    ASSERT_TRUE(keys);
    const std::vector<std::string> sent = {"first record", "", "third record"};
    nlohmann::json records = nlohmann::json::array();
    for (const auto& text : sent)
        records.push_back(hex(*keys->sealer.seal(bytes_of(text))));

    const Key32 recovery_secret = *random_bytes<32>();
    const payload::PayloadContext payload_context{"runbook-decision", "approval:9", "us", "them"};

    const nlohmann::json input = {
        {"item",
         {{"key", hex(item_key)},
          {"vault_id", "vault-x"},
          {"item_id", "item-y"},
          {"epoch", 6},
          {"blob", hex(*item_blob)}}},
        {"vault_key",
         {{"recipient_secret", hex(theirs.secret)},
          {"sender_public", hex(ours.public_key)},
          {"context",
           {{"vault_id", context.vault_id},
            {"recipient_id", context.recipient_id},
            {"sender_id", context.sender_id},
            {"key_epoch", context.key_epoch}}},
          {"sealed", hex(*sealed_key)}}},
        {"payload",
         {{"kind", payload_context.kind},
          {"id", payload_context.id},
          {"recipient_id", payload_context.recipient_id},
          {"sender_id", payload_context.sender_id},
          {"message", "approved by them"}}},
        {"channel",
         {{"own_secret", hex(channel_theirs_secret)},
          {"peer_public", hex(channel_ours_public)},
          {"initiator", false},
          {"session", hex(bytes_of(session))},
          {"records", records},
          {"send", {"answer one", "answer two"}}}},
        {"recovery", {{"secret", hex(recovery_secret)}}},
        {"fingerprint_of", hex(ours.public_key)},
    };
    klv::test::write_file(dir / "in.json", input.dump());
    auto run = klv::test::run_process({"/usr/bin/python3", KLV_VAULT_CROSS_CHECK_SCRIPT,
                                       (dir / "in.json").string(), (dir / "out.json").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out = nlohmann::json::parse(klv::test::read_file(dir / "out.json"));

    // They opened ours.
    EXPECT_EQ(out["item_sequence"], 11);
    EXPECT_EQ(out["item_data"], hex(bytes_of(item_data)));
    EXPECT_EQ(out["vault_key"], hex(vault_key));
    EXPECT_EQ(out["channel_code"], keys->code);
    ASSERT_EQ(out["channel_opened"].size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(out["channel_opened"][i], hex(bytes_of(sent[i])));
    EXPECT_EQ(out["recovery_text"],
              std::string(recovery::RecoveryKey::encode(recovery_secret).c_str()));
    EXPECT_EQ(out["recovery_kek"], hex(recovery::recovery_kek(recovery_secret)));
    EXPECT_EQ(out["fingerprint"], recovery::account_key_fingerprint(ours.public_key));

    // We open theirs.
    auto their_item = item::open_item(item_key, "vault-x", "item-y", 6,
                                      unhex(out["item_blob"].get<std::string>()));
    ASSERT_TRUE(their_item);
    EXPECT_EQ(their_item->sequence, 7u);
    EXPECT_EQ(test::to_text(their_item->data), "sealed by the other side");

    const wrap::VaultKeyContext back{"vault-x", "us", "them", 2};
    auto their_key = wrap::open_vault_key(ours, theirs.public_key, back,
                                          unhex(out["vault_key_sealed"].get<std::string>()));
    ASSERT_TRUE(their_key);
    EXPECT_TRUE(test::same_bytes(*their_key, vault_key));

    auto their_payload = payload::open_payload(ours, theirs.public_key, payload_context,
                                               unhex(out["payload"].get<std::string>()));
    ASSERT_TRUE(their_payload);
    EXPECT_EQ(test::to_text(*their_payload), "approved by them");

    EXPECT_EQ(out["channel_public"], hex(channel_theirs_public));
    const std::vector<std::string> answers = {"answer one", "answer two"};
    ASSERT_EQ(out["channel_records"].size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        auto plain = keys->opener.open(unhex(out["channel_records"][i].get<std::string>()));
        ASSERT_TRUE(plain) << i;
        EXPECT_EQ(test::to_text(*plain), answers[i]);
    }
}

}  // namespace
}  // namespace klv::vault_crypto
