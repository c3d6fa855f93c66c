// One pulled version at a time against a real SQLite file and real vault cryptography: opening
// it, recording what its apply did, holding it after a failure of this device with the retry
// schedule, and the keyring work after the commit.

#include "sync/pass/apply_one.hpp"

#include <cstring>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/time.hpp"
#include "store/redaction/redaction.hpp"
#include "support/scoped_log.hpp"
#include "sync/apply/test_secrets.hpp"
#include "sync/local/sync_fixture.hpp"
#include "sync/pass/decrypt.hpp"
#include "sync/pass/passwords.hpp"
#include "vault_crypto/item.hpp"

namespace klv::test {
namespace {

using namespace sync_items;
using namespace std::chrono_literals;
using sync_engine::Incoming;
using sync_engine::SyncReport;
using sync_store::ItemKind;
namespace vc = vault_crypto;

constexpr std::string_view kVault = "d0000000-0000-4000-8000-000000000001";

std::string item(int n) {
    return fmt::format("e0000000-0000-4000-8000-{:012}", n);
}

class EngineItems : public SyncLocalTest {
  protected:
    void SetUp() override {
        SyncLocalTest::SetUp();
        redaction::testing::reset();
        keys.binding.vault_id = kVault;
        keys.binding.key_epoch = 3;
        keys.vault_key = *vc::random_bytes<32>();
    }
    void TearDown() override {
        sync_engine::testing::set_now(nullptr);
        redaction::testing::reset();
    }
    std::vector<std::uint8_t> seal(const std::string& id, const ItemPlaintext& p,
                                   std::uint64_t seq = 1, std::uint32_t epoch = 3) {
        vc::SecretString text;
        write_plaintext(p, 1, text);
        auto sealed = vc::item::seal_item(
            keys.vault_key.span(), kVault, id, epoch, seq,
            vc::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        EXPECT_TRUE(sealed);
        return sealed.value_or(vc::Bytes{});
    }
    // The older sealed format (version 1): 0x01 || nonce || cipher text, bound to no sequence.
    std::vector<std::uint8_t> seal_without_sequence(const std::string& id, const ItemPlaintext& p) {
        vc::SecretString text;
        write_plaintext(p, 1, text);
        const auto context = vc::item::item_context_v1(kVault, id, 3);
        EXPECT_TRUE(context);
        std::vector<std::uint8_t> padded(vc::item::padded_length(text.size()), 0);
        const auto n = static_cast<std::uint32_t>(text.size());
        padded[0] = std::uint8_t(n >> 24), padded[1] = std::uint8_t(n >> 16);
        padded[2] = std::uint8_t(n >> 8), padded[3] = std::uint8_t(n);
        std::memcpy(padded.data() + 4, text.data(), text.size());
        std::vector<std::uint8_t> blob(1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                       padded.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        blob[0] = 0x01;
        randombytes_buf(blob.data() + 1, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
        unsigned long long written = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            blob.data() + 1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written, padded.data(),
            padded.size(), context->data(), context->size(), nullptr, blob.data() + 1,
            keys.vault_key.span().data());
        return blob;
    }
    static ItemPlaintext live(ItemData data) {
        ItemPlaintext p;
        p.kind = kind_of(data);
        p.data = std::move(data);
        return p;
    }
    // Opens and applies one version as the pass does.
    void apply(const std::string& id, const std::vector<std::uint8_t>& sealed,
               std::uint64_t revision, bool retrying = false) {
        auto d = sync_engine::decrypt(keys, id, 3, sealed);
        ASSERT_TRUE(d) << *d.error().data();
        sync_local::ApplyContext ctx{db_, keys_dir(), nullptr};
        Incoming in{id, sealed, revision, d->seq};
        auto st = sync_engine::apply_one(ctx, in, d->item, retrying, effects, report);
        ASSERT_TRUE(st) << st.error().text();
    }
    std::optional<sync_store::Mapping> mapping_of(const std::string& id) {
        auto m = sync_store::mapping(db_, id);
        EXPECT_TRUE(m);
        return m ? *m : std::nullopt;
    }
    sync_engine::Keys keys;
    sync_local::SideEffects effects;
    SyncReport report;
    ScopedLog log;
};

TEST_F(EngineItems, DecryptRefusesWithFixedMessages) {
    const auto good = seal(item(1), live(SnippetData{"up", "uptime", {}}), 42);
    auto tampered = good;
    tampered.back() ^= 1;
    vc::SecretString junk_text = "not json at all";
    auto junk = *vc::item::seal_item(
        keys.vault_key.span(), kVault, item(1), 3, 1,
        vc::ByteView(reinterpret_cast<const std::uint8_t*>(junk_text.data()), junk_text.size()));
    struct Case {
        const char* name;
        std::uint32_t epoch;
        std::vector<std::uint8_t> bytes;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"another epoch is not even opened", 4, good, sync_engine::kOtherEpoch},
        {"the older format holds no write sequence number", 3,
         seal_without_sequence(item(1), live(SnippetData{"up", "uptime", {}})),
         sync_engine::kNoSequence},
        {"a changed byte", 3, tampered, sync_engine::kDecryptionFailed},
        {"a plaintext that is not an item", 3, junk, sync_engine::kUnreadable},
    };
    for (const auto& c : cases) {
        auto d = sync_engine::decrypt(keys, item(1), c.epoch, c.bytes);
        ASSERT_FALSE(d) << c.name;
        EXPECT_EQ(d.error(), c.error) << c.name;
    }
    auto d = sync_engine::decrypt(keys, item(1), 3, good);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->seq, 42u);
    EXPECT_EQ(d->item.get<SnippetData>()->command, "uptime");
}

TEST_F(EngineItems, BadDataIsRecordedAndTheRevisionStays) {
    exec(
        "INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) "
        "VALUES ('s1', 'up', 'uptime', '[]', 'x', 'x')");
    ASSERT_TRUE(sync_store::record_remote(db_, item(1), ItemKind::Snippet, "s1", 2, std::nullopt));
    // A runbook version for an item this device knows as a snippet.
    const auto sealed = seal(item(1), live(RunbookData{"r", "", "name: r\n", {}}));
    for (int i = 0; i < 2; ++i)
        apply(item(1), sealed, 5);
    EXPECT_EQ(mapping_of(item(1))->revision, 2u);
    EXPECT_EQ(text("SELECT reason FROM sync_failures"),
              "could not be applied: item type does not match the known item");
    EXPECT_EQ(text("SELECT retry_revision FROM sync_failures"), "<null>");
    EXPECT_EQ(scalar("SELECT attempts FROM sync_failures"), 1);
    EXPECT_EQ(report.failed, 2u);
}

TEST_F(EngineItems, AGoneVersionLeavesADirtyTombstone) {
    exec(
        "INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) "
        "VALUES ('s1', 'up', 'uptime', '[]', 'x', 'x')");
    ASSERT_TRUE(sync_store::record_remote(db_, item(1), ItemKind::Snippet, "s1", 1, std::nullopt));
    ASSERT_TRUE(sync_store::set_pending(db_, item(1), ItemKind::Snippet, 2, {9}));
    exec("DELETE FROM command_snippets");
    apply(item(1), seal(item(1), live(SnippetData{"up", "w", {}})), 3);
    auto m = mapping_of(item(1));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->deleted);
    EXPECT_TRUE(m->dirty);
    EXPECT_FALSE(m->pending);
    EXPECT_FALSE(m->ciphertext);
    EXPECT_EQ(report.applied, 1u);
}

TEST_F(EngineItems, RetriesSlowDownToDailyPerRevision) {
    const auto t0 = std::chrono::system_clock::now();
    auto at = t0;
    sync_engine::testing::set_now([&] { return at; });
    sync_local::Arrival a{item(1), {1, 2}, 7, 1, ItemKind::Credential};
    struct Step {
        std::chrono::minutes offset;
        std::uint64_t revision;
        std::uint32_t attempts;
        bool daily;
    };
    const std::vector<Step> steps = {
        {0min, 7, 1, false},  {2min, 7, 2, false},  {4min, 7, 3, false}, {6min, 7, 4, false},
        {10min, 7, 5, false}, {30min, 7, 6, false}, {61min, 7, 7, true}, {62min, 8, 1, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.offset.count());
        at = t0 + s.offset;
        a.revision = s.revision;
        ASSERT_TRUE(sync_engine::retry_later(db_, a, "the keyring is locked", report));
        EXPECT_EQ(scalar("SELECT attempts FROM sync_failures"), s.attempts);
        const auto reason = text("SELECT reason FROM sync_failures");
        EXPECT_EQ(reason.find("tried again daily") != std::string::npos, s.daily) << reason;
        auto m = mapping_of(item(1));
        EXPECT_TRUE(m && m->pending);
    }
    EXPECT_EQ(text("SELECT first_seen_at FROM sync_failures"),
              time::format_rfc3339(t0 + 62min, time::Fraction::kAuto, time::Offset::kPlusZero));
}

TEST_F(EngineItems, APasswordVersionStaysHeldUntilTheKeyringHasIt) {
    const auto srv = server("web");
    ASSERT_TRUE(sync_store::record_remote(db_, item(1), ItemKind::Server, srv, 1, std::nullopt));
    const auto sealed = seal(item(2), live(CredentialData{item(1), "synced-password"}));
    apply(item(2), sealed, 4);
    // Recorded at its revision but held with its sealed copy, not counted yet.
    auto m = mapping_of(item(2));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->revision, 4u);
    EXPECT_TRUE(m->pending);
    EXPECT_EQ(m->ciphertext, sealed);
    EXPECT_EQ(report.applied, 0u);

    // The process ends before the keyring work: the next pass retries the held copy and queues
    // the store again.
    effects = sync_local::SideEffects();
    apply(item(2), *m->ciphertext, 4, true);
    ASSERT_TRUE(mapping_of(item(2))->pending);
    auto work = std::move(effects).committed(db_, keys_dir());

    // A keyring that refuses holds it for a retry with the keyring's reason.
    SharedDatabase shared(std::move(db_));
    TestSecrets secrets;
    secrets.fail_all = true;
    sync_engine::Device device{shared, secrets, keys_dir()};
    SyncReport refused;
    ASSERT_TRUE(sync_engine::store_passwords(device, std::move(work), refused));
    EXPECT_EQ(refused.applied, 0u);
    EXPECT_EQ(refused.failed, 1u);
    auto reason = [&] {
        auto c = shared.lock();
        auto f = sync_store::failures(*c);
        return f && !f->empty() ? f->front().reason : std::string("<none>");
    };
    EXPECT_EQ(reason(), "could not be applied yet (will retry): the keyring refused the write");

    // Retried again with a keyring that answers: stored, released and counted.
    secrets.fail_all = false;
    sync_local::SideEffects again;
    {
        auto c = shared.lock();
        auto held = sync_store::mapping(*c, item(2));
        ASSERT_TRUE(held && *held && (*held)->pending);
        auto d = sync_engine::decrypt(keys, item(2), 3, *(*held)->ciphertext);
        ASSERT_TRUE(d);
        sync_local::ApplyContext ctx{*c, keys_dir(), nullptr};
        ASSERT_TRUE(sync_engine::apply_one(ctx, Incoming{item(2), *(*held)->ciphertext, 4, d->seq},
                                           d->item, true, again, report));
        work = std::move(again).committed(*c, keys_dir());
    }
    SyncReport stored;
    ASSERT_TRUE(sync_engine::store_passwords(device, std::move(work), stored));
    EXPECT_EQ(stored.applied, 1u);
    EXPECT_EQ(secrets.at("server::" + srv), "synced-password");
    auto c = shared.lock();
    auto released = sync_store::mapping(*c, item(2));
    ASSERT_TRUE(released && *released);
    EXPECT_FALSE((*released)->pending);
    EXPECT_FALSE((*released)->ciphertext);
    EXPECT_EQ((*released)->revision, 4u);
    EXPECT_TRUE(sync_store::failures(*c)->empty());
}

}  // namespace
}  // namespace klv::test
