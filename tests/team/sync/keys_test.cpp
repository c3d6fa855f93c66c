// Member account keys and the sealing of item rows against the fake account service on loopback
// TLS, with a real database file: whom the directory trusts and how often it asks, what a sealed
// row carries, and how pushed batches are cut and their outcomes recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "base/base64.hpp"
#include "store/database.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "team/store/items.hpp"
#include "team/store/pins.hpp"
#include "team/sync/keys.hpp"
#include "vault_crypto/item.hpp"

namespace klv::test {
namespace {

using vault_crypto::keys::AccountKeyPair;

constexpr const char* kMe = "5b8e0a4e-8b9c-4f43-9d5e-2f1e4c3b2a10";
constexpr const char* kBea = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kCal = "11111111-2222-4333-8444-555555555555";
constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kVault = "3c2b1a09-8f7e-4d6c-9b5a-493827160514";

AccountKeyPair new_pair() {
    auto secret = vault_crypto::random_bytes<32>();
    EXPECT_TRUE(secret);
    return AccountKeyPair::from_secret_bytes(std::move(*secret));
}

std::string b64(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes.data(), bytes.size(), true);
}

class Keys : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
        fake_.add_account({kMe, "me@example.com", {{"tok-me", "dev-me"}}});
        fake_.add_org(kAcme, "Acme");
        fake_.set_member(kAcme, kMe, "me@example.com", "owner");
        fake_.set_member(kAcme, kBea, "bea@example.com", "member");
        fake_.set_member(kAcme, kCal, "cal@example.com", "member");
        fake_.publish_account_key(kBea, b64(bea_.public_key));
        auto client = SyncClient::make(fake_.origin(), "tok-me");
        ASSERT_TRUE(client);
        session_.emplace(team_sync::TeamSession{kMe, mine_, std::move(*client), *db_});
    }
    std::size_t calls(std::string_view path_part) const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            if (r.path.find(path_part) != std::string::npos) ++n;
        return n;
    }
    team_sync::OpenVault open_vault() {
        team_sync::OpenVault v;
        v.record.id = kVault;
        v.record.kind = "team";
        v.record.key_epoch = 1;
        v.org_id = kAcme;
        v.purpose = "shared";
        v.role = "writer";
        auto key = vault_crypto::random_bytes<32>();
        EXPECT_TRUE(key);
        v.keys.emplace(1, std::move(*key));
        return v;
    }
    team_store::TeamItemRow row(const std::string& id, std::string body) {
        team_store::TeamItemRow r;
        r.vault_id = kVault;
        r.item_id = id;
        r.kind = "snippet";
        r.body = std::move(body);
        r.dirty = true;
        return r;
    }
    // Items "item-000" onwards written here as local edits, each sealed for the push into `out`.
    void numbered_edits(const team_sync::OpenVault& vault, int count,
                        std::vector<team_sync::Outgoing>& out) {
        auto c = db_->lock();
        for (int i = 0; i < count; ++i) {
            const std::string id = fmt::format("item-{:03}", i);
            const std::string body = fmt::format(R"({{"n":{}}})", i);
            ASSERT_TRUE(team_store::write_local(*c, kVault, id, "snippet", false, body));
            auto sealed = team_sync::seal_row(vault, row(id, body), 1);
            ASSERT_TRUE(sealed && *sealed);
            out.push_back(std::move(**sealed));
        }
    }

    TempDir dir_;
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    std::optional<SharedDatabase> db_;
    AccountKeyPair mine_ = new_pair();
    AccountKeyPair bea_ = new_pair();
    std::optional<team_sync::TeamSession> session_;
};

TEST_F(Keys, DirectoryTrustsOnlyVerifiedKeysAndAsksOncePerOrganisation) {
    team_sync::KeyDirectory directory;
    auto own = directory.trusted(*session_, kAcme, kMe);
    ASSERT_TRUE(own);
    EXPECT_TRUE(std::equal(own->begin(), own->end(), mine_.public_key.begin()));
    EXPECT_EQ(calls("/account-keys"), 0u);

    // Bea's key at first sight is pinned and seen, but nothing is sealed to it until a user of
    // this device verified it.
    auto first = directory.trusted(*session_, kAcme, kBea);
    ASSERT_FALSE(first);
    ASSERT_EQ(first.error().kind(), team_sync::TeamError::Kind::Pin);
    EXPECT_EQ(first.error().pin_error()->kind(), team_store::PinError::Kind::Unverified);
    EXPECT_EQ(first.error().pin_error()->detail(), kBea);
    auto seen = directory.seen(*session_, kAcme, kBea);
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_TRUE(std::equal(seen->begin(), seen->end(), bea_.public_key.begin()));
    {
        auto c = db_->lock();
        ASSERT_TRUE(team_store::verify_pin(*c, kBea, b64(bea_.public_key)));
    }
    auto bea = directory.trusted(*session_, kAcme, kBea);
    ASSERT_TRUE(bea) << bea.error().text();
    EXPECT_TRUE(std::equal(bea->begin(), bea->end(), bea_.public_key.begin()));
    // Cal publishes no key and has no pin.
    auto cal = directory.trusted(*session_, kAcme, kCal);
    ASSERT_FALSE(cal);
    EXPECT_EQ(cal.error().kind(), team_sync::TeamError::Kind::Stopped);
    EXPECT_EQ(cal.error().reason(), std::string("no account key is known for ") + kCal);
    EXPECT_EQ(calls("/account-keys"), 1u);

    // A key pinned earlier stands in for one the directory does not publish, once verified.
    const auto cal_pair = new_pair();
    {
        auto c = db_->lock();
        ASSERT_TRUE(team_store::trust_key(*c, kCal, b64(cal_pair.public_key)));
    }
    auto unverified = directory.trusted(*session_, kAcme, kCal);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().pin_error()->kind(), team_store::PinError::Kind::Unverified);
    {
        auto c = db_->lock();
        ASSERT_TRUE(team_store::verify_pin(*c, kCal, b64(cal_pair.public_key)));
    }
    auto pinned = directory.trusted(*session_, kAcme, kCal);
    ASSERT_TRUE(pinned) << pinned.error().text();
    EXPECT_TRUE(std::equal(pinned->begin(), pinned->end(), cal_pair.public_key.begin()));

    // A key swapped by the service is refused by the pin, in this directory and the next, and
    // the verification of the old key does not carry over to it.
    fake_.publish_account_key(kBea, b64(new_pair().public_key));
    team_sync::KeyDirectory next;
    auto swapped = next.trusted(*session_, kAcme, kBea);
    ASSERT_FALSE(swapped);
    ASSERT_EQ(swapped.error().kind(), team_sync::TeamError::Kind::Pin);
    EXPECT_EQ(swapped.error().pin_error()->kind(), team_store::PinError::Kind::Changed);
    EXPECT_FALSE(next.seen(*session_, kAcme, kBea));
    EXPECT_EQ(calls("/account-keys"), 2u);
}

TEST_F(Keys, ADirectoryReplyWithoutKeysIsAnEmptyListAskedOnce) {
    fake_.script("GET", std::string("/v1/orgs/") + kAcme + "/account-keys",
                 ScriptedReply{200, {}, R"({"members":[]})"});
    team_sync::KeyDirectory directory;
    for (int i = 0; i < 2; ++i) {
        auto bea = directory.trusted(*session_, kAcme, kBea);
        ASSERT_FALSE(bea);
        EXPECT_EQ(bea.error().reason(), std::string("no account key is known for ") + kBea);
    }
    auto list = directory.org_keys(session_->client, kAcme);
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)->empty());
    EXPECT_EQ(calls("/account-keys"), 1u);
    auto bad = directory.org_keys(session_->client, "acme/../x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().reason(), team_sync::kNotUuidText);
    EXPECT_EQ(calls("/account-keys"), 1u);
}

TEST_F(Keys, SealedRowCarriesTheNextSequenceAndOpens) {
    const auto vault = open_vault();
    auto r = row("i1", R"({"type":"snippet","v":1,"deleted":true})");
    r.seq = 6;
    r.revision = 9;
    auto out = team_sync::seal_row(vault, r, 1);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->seq, 7u);
    EXPECT_EQ((*out)->base_revision, 9u);
    EXPECT_EQ((*out)->key_epoch, 1u);
    auto blob = base64::decode((*out)->ciphertext, true);
    ASSERT_TRUE(blob);
    auto opened = vault_crypto::item::open_item(vault.keys.at(1), kVault, "i1", 1, *blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sequence, 7u);
    EXPECT_EQ(std::string(opened->data.begin(), opened->data.end()), *r.body);

    r.body.reset();
    auto none = team_sync::seal_row(vault, r, 1);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto no_key = team_sync::seal_row(vault, row("i2", "{}"), 2);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().reason(), "no key for the vault's write epoch");
    auto big = team_sync::seal_row(
        vault, row("i3", std::string(vault_crypto::item::kMaxItemData + 1, 'x')), 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().reason(), "an item could not be encrypted");
}

TEST_F(Keys, SendCutsBatchesAndRecordsOnlyWhatWasAccepted) {
    const auto vault = open_vault();
    std::vector<team_sync::Outgoing> out;
    ASSERT_NO_FATAL_FAILURE(numbered_edits(vault, 101, out));
    std::vector<std::size_t> sizes;
    fake_.on("POST", "/v1/sync/vaults/[^/]+/items/batch", [&](const RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body);
        sizes.push_back(body["items"].size());
        nlohmann::json results = nlohmann::json::array();
        for (const auto& item : body["items"]) {
            const std::string id = item["item_id"];
            if (id == "item-000") {
                // Edited again while its push is in flight.
                auto c = db_->lock();
                EXPECT_TRUE(team_store::write_local(*c, kVault, id, "snippet", false,
                                                    std::string(R"({"n":"again"})")));
            }
            if (id == "item-001")
                results.push_back(
                    {{"item_id", id}, {"status", "conflict"}, {"current_revision", 4}});
            else
                results.push_back({{"item_id", id}, {"status", "ok"}, {"revision", 3}});
        }
        return ScriptedReply{200, {}, nlohmann::json{{"results", results}}.dump()};
    });
    auto accepted = team_sync::send(*session_, vault, std::move(out));
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(*accepted, 100u);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 1}));

    auto c = db_->lock();
    auto edited = team_store::item(*c, kVault, "item-000");
    ASSERT_TRUE(edited && *edited);
    EXPECT_EQ((*edited)->revision, 3u);
    EXPECT_EQ((*edited)->seq, 1u);
    EXPECT_TRUE((*edited)->dirty);
    auto conflict = team_store::item(*c, kVault, "item-001");
    ASSERT_TRUE(conflict && *conflict);
    EXPECT_EQ((*conflict)->revision, 0u);
    EXPECT_TRUE((*conflict)->dirty);
    auto plain = team_store::item(*c, kVault, "item-100");
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->revision, 3u);
    EXPECT_EQ((*plain)->seq, 1u);
    EXPECT_EQ((*plain)->key_epoch, 1u);
    EXPECT_FALSE((*plain)->dirty);
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

TEST_F(Keys, ABatchStaysUnderItsByteBudgetAndAnOversizedItemGoesAlone) {
    const auto vault = open_vault();
    // Each item costs its ciphertext's length and 160; a batch holds at most 921,600 of cost.
    struct Case {
        std::vector<std::size_t> lengths;
        std::vector<std::size_t> batches;
    };
    const std::vector<Case> cases = {
        {{10, 921'441, 10}, {1, 1, 1}},
        {{921'440, 1}, {1, 1}},
        {{460'640, 460'640}, {2}},
        {{460'640, 460'641}, {1, 1}},
    };
    std::vector<std::size_t> sizes, lengths;
    fake_.on("POST", "/v1/sync/vaults/[^/]+/items/batch", [&](const RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body);
        sizes.push_back(body["items"].size());
        nlohmann::json results = nlohmann::json::array();
        for (const auto& item : body["items"]) {
            lengths.push_back(item["ciphertext"].get<std::string>().size());
            results.push_back({{"item_id", item["item_id"]}, {"status", "ok"}, {"revision", 1}});
        }
        return ScriptedReply{200, {}, nlohmann::json{{"results", results}}.dump()};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lengths.front());
        sizes.clear();
        lengths.clear();
        std::vector<team_sync::Outgoing> out;
        for (std::size_t i = 0; i < c.lengths.size(); ++i)
            out.push_back(
                {fmt::format("big-{}", i), std::string(c.lengths[i], 'A'), 0, 1, false, "{}", 1});
        auto accepted = team_sync::send(*session_, vault, std::move(out));
        ASSERT_TRUE(accepted) << accepted.error().text();
        EXPECT_EQ(*accepted, c.lengths.size());
        EXPECT_EQ(sizes, c.batches);
        EXPECT_EQ(lengths, c.lengths);
    }
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

// The batch after the one being recorded is sent meanwhile, but only once the one before it was
// answered: a batch the service refuses ends the push, the batches before it stay recorded and
// the ones after it are never sent.
TEST_F(Keys, APushEndsAtTheBatchTheServiceRefusesAndKeepsTheOnesBefore) {
    const auto vault = open_vault();
    struct Case {
        std::size_t refused;  // the batch answered 503, counted from 1
        std::size_t recorded;
    };
    std::atomic<std::size_t> batches{0}, refused{0};
    fake_.on("POST", "/v1/sync/vaults/[^/]+/items/batch", [&](const RecordedRequest& r) {
        if (++batches == refused) return ScriptedReply{503, {}, "{}"};
        const auto body = nlohmann::json::parse(r.body);
        nlohmann::json results = nlohmann::json::array();
        for (const auto& item : body["items"])
            results.push_back({{"item_id", item["item_id"]}, {"status", "ok"}, {"revision", 2}});
        return ScriptedReply{200, {}, nlohmann::json{{"results", results}}.dump()};
    });
    for (const auto& k : {Case{1, 0}, Case{2, 100}, Case{3, 200}}) {
        SCOPED_TRACE(k.refused);
        {
            auto c = db_->lock();
            ASSERT_TRUE(c->exec("DELETE FROM team_vault_items"));
        }
        std::vector<team_sync::Outgoing> out;
        ASSERT_NO_FATAL_FAILURE(numbered_edits(vault, 250, out));
        batches = 0;
        refused = k.refused;
        auto accepted = team_sync::send(*session_, vault, std::move(out));
        ASSERT_FALSE(accepted);
        EXPECT_EQ(accepted.error().kind(), team_sync::TeamError::Kind::Sync);
        EXPECT_EQ(batches.load(), k.refused);
        auto c = db_->lock();
        EXPECT_EQ(c->query_int64("SELECT count(*) FROM team_vault_items WHERE dirty = 0 AND "
                                 "revision = 2")
                      .value_or(-1),
                  static_cast<std::int64_t>(k.recorded));
        EXPECT_EQ(
            c->query_int64("SELECT count(*) FROM team_vault_items WHERE dirty = 1").value_or(-1),
            static_cast<std::int64_t>(250 - k.recorded));
    }
}

TEST_F(Keys, ABatchsOutcomesAreRecordedWholeOrNotAtAll) {
    const auto vault = open_vault();
    std::vector<team_sync::Outgoing> out;
    {
        auto c = db_->lock();
        for (const char* id : {"item-a", "item-b", "item-c"}) {
            ASSERT_TRUE(team_store::write_local(*c, kVault, id, "snippet", false,
                                                std::string(R"({"n":1})")));
            auto sealed = team_sync::seal_row(vault, row(id, R"({"n":1})"), 1);
            ASSERT_TRUE(sealed && *sealed);
            out.push_back(std::move(**sealed));
        }
        // The last outcome cannot be written: the two before it must not stay recorded.
        ASSERT_TRUE(
            c->exec("CREATE TEMP TRIGGER refuse_c BEFORE UPDATE ON team_vault_items WHEN "
                    "old.item_id = 'item-c' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
    }
    fake_.on("POST", "/v1/sync/vaults/[^/]+/items/batch", [](const RecordedRequest& r) {
        const auto body = nlohmann::json::parse(r.body);
        nlohmann::json results = nlohmann::json::array();
        for (const auto& item : body["items"])
            results.push_back({{"item_id", item["item_id"]}, {"status", "ok"}, {"revision", 5}});
        return ScriptedReply{200, {}, nlohmann::json{{"results", results}}.dump()};
    });
    auto accepted = team_sync::send(*session_, vault, std::move(out));
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind(), team_sync::TeamError::Kind::Database);
    auto c = db_->lock();
    for (const char* id : {"item-a", "item-b", "item-c"}) {
        auto stored = team_store::item(*c, kVault, id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->revision, 0u) << id;
        EXPECT_TRUE((*stored)->dirty) << id;
    }
}

}  // namespace
}  // namespace klv::test
