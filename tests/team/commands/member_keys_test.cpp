// This device's member key: made with the real ssh-keygen, chosen again on every pass from the
// stored row and the synced key files, published to the access vault and to the fake account
// service, on a real database file.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "base/random.hpp"
#include "store/redaction/redaction.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "team/access/keygen.hpp"
#include "team/access/member_keys.hpp"
#include "team/items/kinds/records.hpp"
#include "team/server_access/report.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team_rows.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv {
namespace {

using nlohmann::json;
using team_items::MemberKeyData;
using team_items::TeamItem;
using test::FakeAccountService;

constexpr const char* kMember = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kAcme = "a1000000-0000-4000-8000-000000000003";
constexpr const char* kBa1 = "ba100000-0000-4000-8000-000000000003";
constexpr const char* kAccess = "f0000000-0000-4000-8000-000000000006";

// ssh-keygen, counted; optionally checking that nobody holds the database while it runs.
struct CountingKeygen final : team_access::KeyGenerator {
    SharedDatabase* db = nullptr;
    mutable int made = 0;
    mutable bool lock_was_free = true;
    Result<team_access::GeneratedKey> generate(const std::filesystem::path& folder,
                                               std::string_view comment) const override {
        ++made;
        if (db) {
            if (db->mutex().try_lock())
                db->mutex().unlock();
            else
                lock_was_free = false;
        }
        return team_access::SshKeygen{}.generate(folder, comment);
    }
};

class MemberKeys : public ::testing::Test {
  protected:
    template <class F>
    auto with_db(F&& f) {
        auto lock = state_->db.lock();
        return f(*lock);
    }
    void SetUp() override {
        state_ = test::open_app_state(dir_);
        fake_.add_account({kMember, "member@example.com", {{"tok-member", "dev-member"}}});
        fake_.add_org(kAcme, "Acme");
        fake_.set_member(kAcme, kMember, "member@example.com", "member");
        fake_.enable_server_access();
        auto session = test::new_session(fake_, kMember, "tok-member", state_->db);
        ASSERT_TRUE(session);
        session_.emplace(std::move(*session));
        vault_ = test::vault_row(kAccess, kAcme, "access", kMember);
        with_db([&](sqlite::Connection& c) { ASSERT_TRUE(team_store::upsert_vault(c, vault_)); });
        keygen_.db = &state_->db;
    }
    std::optional<team_store::OrgMemberKey> choose() {
        auto got = team_access::choose_member_key(*session_, keys_, vault_, keygen_);
        EXPECT_TRUE(got) << (got ? "" : got.error().text());
        return got.value_or(std::nullopt);
    }
    bool publish(const team_store::OrgMemberKey& key) {
        auto got = team_access::publish_member_key(*session_, vault_, key);
        EXPECT_TRUE(got) << (got ? "" : got.error().text());
        return got.value_or(false);
    }
    std::optional<team_store::OrgMemberKey> row() {
        return with_db(
            [&](sqlite::Connection& c) { return team_store::member_key(c, kAcme).value(); });
    }
    // A key file of an organisation among the synced key files, registered as a mapping.
    std::pair<std::string, std::string> key_file(const char* org, bool backslashes = false) {
        const auto made = team_access::SshKeygen{}.generate(dir_.path() / "gen", "k").value();
        const std::string id = klv_uuid();
        const auto path = sync_keys::write_key_file(keys_, id, std::string("org-") + org,
                                                    made.private_key, made.public_key)
                              .value();
        std::string local = path.string();
        if (backslashes) std::ranges::replace(local, '/', '\\');
        with_db([&](sqlite::Connection& c) {
            ASSERT_TRUE(sync_store::create_local_mapping_with_id(c, sync_store::ItemKind::SshKey,
                                                                 id, local));
        });
        return {id, server_access::fingerprint(made.public_key).value()};
    }
    static std::string klv_uuid() { return klv::uuid_v4(); }
    void publish_item(const std::string& fingerprint) {
        with_db([&](sqlite::Connection& c) {
            ASSERT_TRUE(team_sync::write_item(
                c, kAccess, "11111111-0000-4000-8000-000000000000",
                TeamItem::live(MemberKeyData{
                    "ssh-ed25519 "
                    "AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM",
                    fingerprint})));
        });
    }
    std::vector<std::pair<std::string, TeamItem>> member_key_items() {
        return with_db([&](sqlite::Connection& c) {
            return team_sync::live_items(c, kAccess, team_items::TeamItemKind::MemberKey).value();
        });
    }
    std::size_t announcements() const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            n += r.method == "PUT" && r.path.ends_with("/access/my-key");
        return n;
    }

    test::TempDir dir_;
    std::filesystem::path keys_ = dir_.path() / "keys";
    std::shared_ptr<AppState> state_;
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    std::optional<team_sync::TeamSession> session_;
    team_store::TeamVault vault_;
    CountingKeygen keygen_;
};

TEST_F(MemberKeys, FirstPassMakesRecordsWritesAndAnnounces) {
    const auto key = choose();
    ASSERT_TRUE(key);
    EXPECT_EQ(keygen_.made, 1);
    EXPECT_TRUE(keygen_.lock_was_free);
    EXPECT_TRUE(key->key_path.ends_with(std::string("/org-") + kAcme)) << key->key_path;
    EXPECT_EQ(key->fingerprint, test::key_fingerprint(key->key_path + ".pub"));
    EXPECT_EQ(key->published_fingerprint, std::nullopt);
    EXPECT_EQ(row(), key);
    // The private key is masked wherever it would show.
    const std::string private_key = test::read_file(key->key_path);
    EXPECT_EQ(redaction::redact("log: " + private_key).find("PRIVATE KEY-----\n"),
              std::string::npos);
    // Registered with the sync store under its item id; the generation files are gone.
    const auto mappings = with_db(
        [&](sqlite::Connection& c) { return team_access::org_key_mappings(c, kAcme).value(); });
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].item_id, key->key_item_id);
    EXPECT_TRUE(std::filesystem::is_empty(keys_ / ".generate"));

    EXPECT_TRUE(publish(*key));
    EXPECT_EQ(fake_.announced_key(kAcme, kMember), key->fingerprint);
    EXPECT_EQ(row()->published_fingerprint, key->fingerprint);
    const auto items = member_key_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(*items[0].second.get<MemberKeyData>(),
              (MemberKeyData{key->public_key, key->fingerprint}));

    // The next pass keeps the key and writes and announces nothing.
    fake_.clear_requests();
    const auto again = choose();
    EXPECT_EQ(again, row());
    EXPECT_FALSE(publish(*again));
    EXPECT_EQ(keygen_.made, 1);
    EXPECT_EQ(announcements(), 0u);
}

// Sync now and the background worker passing at once make one key between them. The first
// pass's ssh-keygen starts the second pass and gives it a second to reach a key maker of its own,
// which it must not: it waits and then takes the first pass's key.
TEST_F(MemberKeys, TwoPassesAtOnceMakeOneKey) {
    struct RacingKeygen final : team_access::KeyGenerator {
        std::function<void()> start_second;
        mutable std::mutex m;
        mutable std::condition_variable cv;
        mutable int made = 0;
        Result<team_access::GeneratedKey> generate(const std::filesystem::path& folder,
                                                   std::string_view comment) const override {
            std::unique_lock lock(m);
            const bool first = ++made == 1;
            cv.notify_all();
            if (first) {
                lock.unlock();
                start_second();
                lock.lock();
                cv.wait_for(lock, std::chrono::seconds(1), [&] { return made > 1; });
            }
            lock.unlock();
            return team_access::SshKeygen{}.generate(folder, comment);
        }
    } keygen;
    std::optional<team_store::OrgMemberKey> second;
    std::thread other;
    keygen.start_second = [&] {
        other = std::thread([&] {
            auto got = team_access::choose_member_key(*session_, keys_, vault_, keygen);
            if (got) second = *got;
        });
    };
    auto first = team_access::choose_member_key(*session_, keys_, vault_, keygen);
    other.join();
    ASSERT_TRUE(first && *first) << (first ? "no key" : first.error().text());
    EXPECT_EQ(keygen.made, 1);
    EXPECT_EQ(second, *first);
    EXPECT_EQ(row(), *first);
    // Both passes then publish what they chose: the key is announced once.
    EXPECT_TRUE(publish(**first));
    EXPECT_FALSE(publish(*second));
    EXPECT_EQ(announcements(), 1u);
    EXPECT_EQ(with_db([&](sqlite::Connection& c) {
                  return team_access::org_key_mappings(c, kAcme).value().size();
              }),
              1u);
}

TEST_F(MemberKeys, ChoiceAmongStoredRowAndKeyFiles) {
    // A key file of another organisation whose id ends the same is not a candidate; one of this
    // organisation written with backslashes is.
    key_file(kBa1);
    const auto [theirs, their_print] = key_file(kAcme, true);
    EXPECT_EQ(with_db([&](sqlite::Connection& c) {
                  return team_access::org_key_mappings(c, kAcme).value().size();
              }),
              1u);
    // Published by another device of the member: nothing here matches, nothing is made.
    publish_item("SHA256:someone-elses");
    EXPECT_EQ(choose(), std::nullopt);
    EXPECT_EQ(keygen_.made, 0);
}

TEST_F(MemberKeys, StoredRowWithoutItsMappingGivesWayToTheMatchingFile) {
    const auto [old_id, old_print] = key_file(kAcme);
    const auto [id, print] = key_file(kAcme);
    publish_item(print);
    // The stored row names the first key, whose registration was deleted.
    with_db([&](sqlite::Connection& c) {
        auto path = sync_store::mapping(c, old_id).value()->local_id.value();
        auto record =
            team_access::key_record(kAcme, old_id, path, *sync_keys::read_public_key(path)).value();
        ASSERT_TRUE(team_store::save_member_key(c, record));
        ASSERT_TRUE(c.exec("DELETE FROM sync_items WHERE item_id = '" + old_id + "'"));
    });
    const auto chosen = choose();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->key_item_id, id);
    EXPECT_EQ(chosen->fingerprint, print);
    EXPECT_EQ(row(), chosen);
    EXPECT_EQ(keygen_.made, 0);
}

TEST_F(MemberKeys, ALostKeyIsReplacedUnlessItsSealedCopyCanRestoreIt) {
    const auto first = choose().value();
    ASSERT_TRUE(publish(first));
    // With a sealed copy pushed (revision 1) the restore brings the file back: the row stays.
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(c.exec("UPDATE sync_items SET revision = 1 WHERE item_id = '" +
                           first.key_item_id + "'"));
    });
    std::filesystem::remove_all(std::filesystem::path(first.key_path).parent_path());
    EXPECT_EQ(choose(), row());
    EXPECT_EQ(keygen_.made, 1);

    // Never pushed: the key is gone for good, so a new one is made and published.
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(c.exec("UPDATE sync_items SET revision = 0 WHERE item_id = '" +
                           first.key_item_id + "'"));
    });
    const auto second = choose();
    ASSERT_TRUE(second);
    EXPECT_EQ(keygen_.made, 2);
    EXPECT_NE(second->fingerprint, first.fingerprint);
    EXPECT_TRUE(publish(*second));
    EXPECT_EQ(fake_.announced_key(kAcme, kMember), second->fingerprint);
    EXPECT_EQ(member_key_items().size(), 1u);
    EXPECT_EQ(member_key_items()[0].second.get<MemberKeyData>()->fingerprint, second->fingerprint);
}

TEST_F(MemberKeys, AFailedAnnouncementIsSentAgainNextTime) {
    const auto key = choose().value();
    fake_.script("PUT", std::string("/v1/orgs/") + kAcme + "/access/my-key",
                 test::ScriptedReply{503, {}, R"({"error":{"code":"busy","message":"busy"}})"});
    EXPECT_FALSE(team_access::publish_member_key(*session_, vault_, key));
    EXPECT_EQ(member_key_items().size(), 1u);
    EXPECT_EQ(row()->published_fingerprint, std::nullopt);
    fake_.clear_requests();
    EXPECT_FALSE(publish(*row()));
    EXPECT_EQ(announcements(), 1u);
    EXPECT_EQ(fake_.announced_key(kAcme, kMember), key.fingerprint);
}

}  // namespace
}  // namespace klv
