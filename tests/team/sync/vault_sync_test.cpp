// The sync of one team vault between two devices, each with its own database file, against the
// fake account service on loopback TLS whose team vault feed lives in this test: keys opened
// through the sealer's pin, pushed items pulled and opened on the other device, every refusal of
// a pulled change recorded with the version tag, and nothing readable on the wire.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "base/uuid.hpp"
#include "os/process_group.hpp"
#include "store/database.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "support/verified_keys.hpp"
#include "sync/client/sync_client.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/notes.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vault_sync.hpp"
#include "team/sync/vaults.hpp"
#include "vault_crypto/item.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kAdmin = "5b8e0a4e-8b9c-4f43-9d5e-2f1e4c3b2a10";
constexpr const char* kMember = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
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

// The service's side of one team vault: opaque ciphertexts by item, in change positions.
struct Feed {
    struct Item {
        std::uint64_t revision = 0;
        std::uint32_t key_epoch = 0;
        bool deleted = false;
        std::string ciphertext;
        std::uint64_t position = 0;
    };
    std::mutex mutex;
    std::map<std::string, Item> items;
    std::uint64_t position = 0;

    void put(const std::string& id, std::uint32_t epoch, std::string ciphertext, bool deleted,
             std::optional<std::uint64_t> revision = std::nullopt) {
        std::lock_guard lock(mutex);
        auto& item = items[id];
        item.revision = revision.value_or(item.revision + 1);
        item.key_epoch = epoch;
        item.deleted = deleted;
        item.ciphertext = std::move(ciphertext);
        item.position = ++position;
    }
};

struct Device {
    TempDir dir;
    std::optional<SharedDatabase> db;
    AccountKeyPair pair = new_pair();
    std::optional<team_sync::TeamSession> session;
};

// Each device's user compared the other's fingerprint and verified it: the administrator seals
// to the member, the member opens what the administrator sealed.
void verify_each_other(Device& a, const char* a_user, Device& b, const char* b_user) {
    {
        auto c = a.db->lock();
        verify_key(*c, b_user, b.pair.public_key);
    }
    auto c = b.db->lock();
    verify_key(*c, a_user, a.pair.public_key);
}

class VaultSync : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_.add_account({kAdmin, "admin@example.com", {{"tok-admin", "dev-admin"}}});
        fake_.add_account({kMember, "member@example.com", {{"tok-member", "dev-member"}}});
        fake_.add_org(kAcme, "Acme");
        fake_.set_member(kAcme, kAdmin, "admin@example.com", "owner");
        fake_.set_member(kAcme, kMember, "member@example.com", "member");
        for (auto* d : {&admin_, &member_}) {
            auto opened = database::open(d->dir.path());
            ASSERT_TRUE(opened) << opened.error().display();
            d->db.emplace(std::move(*opened));
        }
        fake_.publish_account_key(kAdmin, b64(admin_.pair.public_key));
        fake_.publish_account_key(kMember, b64(member_.pair.public_key));
        verify_each_other(admin_, kAdmin, member_, kMember);
        start(admin_, kAdmin, "tok-admin");
        start(member_, kMember, "tok-member");
        auto key = vault_crypto::random_bytes<32>();
        ASSERT_TRUE(key);
        key_ = std::move(*key);
        serve_feed();
    }
    void start(Device& d, const char* user, const char* token) {
        auto client = SyncClient::make(fake_.origin(), token);
        ASSERT_TRUE(client);
        d.session.emplace(team_sync::TeamSession{user, d.pair, std::move(*client), *d.db});
    }
    void serve_feed() {
        fake_.on("GET", "/v1/sync/vaults/[^/]+/changes", [this](const RecordedRequest& r) {
            const auto at = r.target.find("since=");
            const std::uint64_t since =
                at == std::string::npos ? 0 : std::stoull(r.target.substr(at + 6));
            std::lock_guard lock(feed_.mutex);
            // A vault only this device still knows: the service has none of that id.
            for (const auto& id : gone_)
                if (r.path == "/v1/sync/vaults/" + id + "/changes")
                    return ScriptedReply{404, {}, R"({"error":{"code":"not_found"}})"};
            std::vector<std::pair<std::string, const Feed::Item*>> after;
            for (const auto& [id, item] : feed_.items)
                if (item.position > since) after.emplace_back(id, &item);
            std::ranges::sort(after, {}, [](const auto& p) { return p.second->position; });
            json list = json::array();
            std::uint64_t next = since;
            for (std::size_t i = 0; i < after.size() && i < 50; ++i) {
                const auto& [id, item] = after[i];
                list.push_back({{"item_id", id},
                                {"revision", item->revision},
                                {"key_epoch", item->key_epoch},
                                {"deleted", item->deleted},
                                {"ciphertext", item->ciphertext}});
                next = item->position;
            }
            return ScriptedReply{
                200,
                {},
                json{{"items", list}, {"next", next}, {"has_more", after.size() > 50}}.dump()};
        });
        fake_.on("POST", "/v1/sync/vaults/[^/]+/items/batch", [this](const RecordedRequest& r) {
            const auto body = json::parse(r.body);
            json results = json::array();
            std::lock_guard lock(feed_.mutex);
            for (const auto& item : body["items"]) {
                const std::string id = item["item_id"];
                auto& held = feed_.items[id];
                if (item["base_revision"] != held.revision) {
                    results.push_back({{"item_id", id},
                                       {"status", "revision_conflict"},
                                       {"current_revision", held.revision}});
                    continue;
                }
                held.revision += 1;
                held.key_epoch = item["key_epoch"];
                held.deleted = item["deleted"];
                held.ciphertext = item["ciphertext"];
                held.position = ++feed_.position;
                results.push_back({{"item_id", id}, {"status", "ok"}, {"revision", held.revision}});
            }
            return ScriptedReply{200, {}, json{{"results", results}}.dump()};
        });
    }
    // One sync of the vault on the member's device, as a reader.
    team_sync::TeamResult<bool> sync_as_reader() {
        team_sync::KeyDirectory keys;
        team_sync::TeamReport report;
        return team_sync::sync_one(*member_.session, keys, record_for(member_, kMember, "reader"),
                                   report, false, std::nullopt);
    }
    // The vault as the service lists it for the device: the key sealed to it by the admin.
    sync_client::VaultRecord record_for(const Device& d, const char* user, const char* role) {
        auto sealed =
            team_sync::seal_to(admin_.pair, d.pair.public_key, kAdmin, kVault, user, 1, key_);
        EXPECT_TRUE(sealed);
        sync_client::VaultRecord v;
        v.id = kVault;
        v.kind = "team";
        v.key_epoch = 1;
        v.wrapped_key_epoch = 1;
        v.wrapped_vault_key = *base64::decode(*sealed, true);
        v.sealed_by_user_id = kAdmin;
        sync_client::TeamVaultFields team;
        team.org_id = kAcme;
        team.purpose = "shared";
        team.role = role;
        v.team = team;
        return v;
    }
    std::string seal(const std::string& id, std::uint64_t seq, std::string_view plain,
                     std::uint32_t epoch = 1) {
        auto blob = vault_crypto::item::seal_item(key_, kVault, id, epoch, seq,
                                                  vault_crypto::bytes_of(plain));
        EXPECT_TRUE(blob);
        return b64(*blob);
    }
    static team_items::TeamItem snippet(int n) {
        return team_items::TeamItem::live(sync_items::SnippetData{
            fmt::format("label {}", n), fmt::format("secret-cmd-{}", n), {}});
    }

    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    Feed feed_;
    std::set<std::string> gone_;  // under feed_.mutex
    Device admin_, member_;
    vault_crypto::keys::VaultKey key_;
};

TEST_F(VaultSync, ItemsWrittenOnOneDeviceArriveOpenedOnTheOther) {
    team_sync::KeyDirectory admin_keys;
    auto admin_vault = team_sync::open_team_vault(*admin_.session, admin_keys,
                                                  record_for(admin_, kAdmin, "writer"));
    ASSERT_TRUE(admin_vault) << admin_vault.error().text();
    {
        auto c = admin_.db->lock();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(team_sync::write_item(*c, kVault, uuid_v4(), snippet(i)));
    }
    auto pushed = team_sync::push_dirty(*admin_.session, *admin_vault);
    ASSERT_TRUE(pushed) << pushed.error().text();
    EXPECT_EQ(*pushed, 3u);

    team_sync::KeyDirectory member_keys;
    auto member_vault = team_sync::open_team_vault(*member_.session, member_keys,
                                                   record_for(member_, kMember, "reader"));
    ASSERT_TRUE(member_vault) << member_vault.error().text();
    team_sync::TeamReport report;
    auto pulled = team_sync::pull(*member_.session, *member_vault, report);
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(*pulled, 3u);
    EXPECT_EQ(report.pulled, 3u);
    EXPECT_EQ(report.failures, 0u);
    {
        auto c = member_.db->lock();
        auto live = team_sync::live_items(*c, kVault, team_items::TeamItemKind::Snippet);
        ASSERT_TRUE(live);
        ASSERT_EQ(live->size(), 3u);
        auto state = team_store::vault(*c, kVault);
        ASSERT_TRUE(state && *state);
        EXPECT_EQ((*state)->cursor, 3u);
        EXPECT_EQ((*state)->sealed_by_user_id, kAdmin);
    }
    // Pulled again: nothing new, nothing counted as stored.
    auto again = team_sync::pull(*member_.session, *member_vault, report);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);

    // A reader writes nothing into the shared vault without the edit permission.
    {
        auto c = member_.db->lock();
        EXPECT_TRUE(team_store::write_local(*c, kVault, uuid_v4(), "snippet", false,
                                            *snippet(9).to_json()));
    }
    auto none = team_sync::push_dirty(*member_.session, *member_vault);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, 0u);

    for (const auto& r : fake_.requests()) {
        EXPECT_EQ(r.body.find("secret-cmd"), std::string::npos) << r.path;
        EXPECT_EQ(r.body.find("snippet"), std::string::npos) << r.path;
        EXPECT_EQ(r.body.find(b64(key_)), std::string::npos) << r.path;
    }
}

TEST_F(VaultSync, PulledChangesThatDoNotCheckOutAreKeptAsRefusals) {
    team_sync::KeyDirectory keys;
    auto vault =
        team_sync::open_team_vault(*member_.session, keys, record_for(member_, kMember, "reader"));
    ASSERT_TRUE(vault) << vault.error().text();
    const std::string good = *snippet(1).to_json();
    const std::string server =
        *team_items::TeamItem::live(team_items::MemberKeyData{"p", "f"}).to_json();
    const std::string ids[] = {uuid_v4(), uuid_v4(), uuid_v4(), uuid_v4(), uuid_v4(), uuid_v4()};
    struct Case {
        std::string id;
        std::string ciphertext;
        std::uint32_t epoch = 1;
        bool deleted = false;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"not-a-uuid", seal("not-a-uuid", 1, good), 1, false, "an item id is not a UUID"},
        {ids[0], seal(ids[0], 1, good, 7), 7, false,
         "encrypted under a key epoch this device does not hold"},
        {ids[1], b64(std::vector<std::uint8_t>(400, 2)), 1, false, "decryption failed"},
        {ids[2], seal(ids[2], 1, "{not json"), 1, false, "unreadable item"},
        {ids[3], seal(ids[3], 1, server), 1, false,
         "a member_key item does not belong in a shared vault"},
        {ids[4], seal(ids[4], 1, good), 1, true, "deleted flag does not match the item"},
    };
    for (const auto& c : cases)
        feed_.put(c.id, c.epoch, c.ciphertext, c.deleted);
    // Stored at seq 5, then the service replays an older sealing and the same one.
    feed_.put(ids[5], 1, seal(ids[5], 5, good), false);

    team_sync::TeamReport report;
    auto pulled = team_sync::pull(*member_.session, *vault, report);
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(*pulled, 1u);
    feed_.put(ids[5], 1, seal(ids[5], 4, good), false);
    ASSERT_TRUE(team_sync::pull(*member_.session, *vault, report));
    EXPECT_EQ(report.pulled, cases.size() + 2);
    EXPECT_EQ(report.failures, cases.size() + 1);

    auto c = member_.db->lock();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.failure);
        auto row = team_store::item(*c, kVault, k.id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->kind, "unknown");
        EXPECT_FALSE((*row)->body);
        EXPECT_EQ((*row)->failure, k.failure + " [0.8.0]");
    }
    auto replayed = team_store::item(*c, kVault, ids[5]);
    ASSERT_TRUE(replayed && *replayed);
    EXPECT_EQ((*replayed)->kind, "snippet");
    EXPECT_EQ((*replayed)->seq, 5u);
    EXPECT_EQ((*replayed)->failure,
              "refused: the server sent an older version of this item again [0.8.0]");
}

// A stop while a feed has more to give: the pull ends between pages, after the page it has, and
// asks for no next one. The sync worker's stop cancels no request, so it is asked for while the
// first page is on its way; the application's quit cancels every request, so it arrives as the
// first page is stored (a trigger on the cursor).
TEST_F(VaultSync, AStopBetweenPagesEndsThePullAfterThePageItHas) {
    for (int i = 0; i < 120; ++i) {
        const auto id = uuid_v4();
        feed_.put(id, 1, seal(id, 1, *snippet(i).to_json()), false);
    }
    std::atomic<bool> worker_stops{false};
    std::atomic<bool> stop_on_the_first_page{false};
    fake_.rewrite("GET", "/v1/sync/vaults/[^/]+/changes",
                  [&](const RecordedRequest&, ScriptedReply&) {
                      if (stop_on_the_first_page) worker_stops = true;
                  });
    auto quit_as_a_page_is_stored = [&] {
        auto c = member_.db->lock();
        ASSERT_EQ(sqlite3_create_function_v2(
                      c->handle(), "test_quit", 0, SQLITE_UTF8, nullptr,
                      [](sqlite3_context* ctx, int, sqlite3_value**) {
                          child_cancel::cancel_all();
                          sqlite3_result_null(ctx);
                      },
                      nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(
            c->exec("CREATE TEMP TRIGGER quit_after_a_page AFTER UPDATE OF cursor ON "
                    "main.team_vault_state BEGIN SELECT test_quit(); END"));
    };
    struct Case {
        const char* name;
        bool quit;
    };
    for (const auto& k : {Case{"the worker stops", false}, Case{"the application quits", true}}) {
        SCOPED_TRACE(k.name);
        {
            auto c = member_.db->lock();
            ASSERT_TRUE(c->exec("DELETE FROM team_vault_items; DELETE FROM team_vault_state"));
        }
        worker_stops = false;
        stop_on_the_first_page = !k.quit;
        if (k.quit) {
            ASSERT_NO_FATAL_FAILURE(quit_as_a_page_is_stored());
        }
        member_.session->stopping = [&] { return worker_stops.load(); };
        fake_.clear_requests();
        auto changed = sync_as_reader();
        const bool stopped = child_cancel::shutting_down() || worker_stops;
        child_cancel::testing::reset();
        member_.session->stopping = {};
        stop_on_the_first_page = false;
        ASSERT_TRUE(stopped);
        ASSERT_FALSE(changed);
        ASSERT_NE(changed.error().sync_error(), nullptr);
        EXPECT_EQ(changed.error().sync_error()->kind, SyncError::Kind::Offline);
        std::size_t feeds = 0;
        for (const auto& r : fake_.requests())
            if (r.path.ends_with("/changes")) ++feeds;
        // A worker that stopped while the first page was read is asked for nothing more; the
        // quit comes while the first page is stored, when the page after it may already have
        // been asked for: nothing of it is kept (below).
        if (k.quit)
            EXPECT_LE(feeds, 2u);
        else
            EXPECT_EQ(feeds, 1u);
        // The first page is kept whole, the cursor at its end.
        auto c = member_.db->lock();
        EXPECT_EQ(c->query_int64("SELECT count(*) FROM team_vault_items WHERE body IS NOT NULL")
                      .value_or(-1),
                  50);
        EXPECT_EQ(c->query_int64("SELECT cursor FROM team_vault_state").value_or(-1), 50);
    }
}

// The page after the one being stored is asked for meanwhile; a feed that fails on a later page
// keeps every page before it whole, and nothing past the failing page is asked for.
TEST_F(VaultSync, AFeedThatFailsOnALaterPageKeepsThePagesBeforeIt) {
    for (int i = 0; i < 170; ++i) {
        const auto id = uuid_v4();
        feed_.put(id, 1, seal(id, 1, *snippet(i).to_json()), false);
    }
    std::atomic<std::uint64_t> failing{0};
    fake_.rewrite(
        "GET", "/v1/sync/vaults/[^/]+/changes",
        [&](const RecordedRequest& r, ScriptedReply& reply) {
            if (r.target.find(fmt::format("since={}&", failing.load())) == std::string::npos)
                return;
            reply.status = 503;
            reply.body = "{}";
        });
    struct Case {
        std::uint64_t failing;
        std::int64_t kept;
        std::size_t feeds;
    };
    for (const auto& k : {Case{50, 50, 2}, Case{100, 100, 3}, Case{150, 150, 4}}) {
        SCOPED_TRACE(k.failing);
        {
            auto c = member_.db->lock();
            ASSERT_TRUE(c->exec("DELETE FROM team_vault_items; DELETE FROM team_vault_state"));
        }
        failing = k.failing;
        fake_.clear_requests();
        auto changed = sync_as_reader();
        EXPECT_FALSE(changed);
        std::vector<std::string> feeds;
        for (const auto& r : fake_.requests())
            if (r.path.ends_with("/changes")) feeds.push_back(r.target);
        EXPECT_EQ(feeds.size(), k.feeds) << fmt::format("{}", fmt::join(feeds, "\n"));
        auto c = member_.db->lock();
        EXPECT_EQ(c->query_int64("SELECT count(*) FROM team_vault_items WHERE body IS NOT NULL")
                      .value_or(-1),
                  k.kept);
        EXPECT_EQ(c->query_int64("SELECT cursor FROM team_vault_state").value_or(-1), k.kept);
    }
    // With the feed whole again the pull reads on from there to the end.
    failing = 1'000'000;
    ASSERT_TRUE(sync_as_reader());
    auto c = member_.db->lock();
    EXPECT_EQ(
        c->query_int64("SELECT count(*) FROM team_vault_items WHERE body IS NOT NULL").value_or(-1),
        170);
}

TEST_F(VaultSync, RefusalsOfAnotherVersionAreReadAgainOnce) {
    team_sync::KeyDirectory keys;
    auto vault =
        team_sync::open_team_vault(*member_.session, keys, record_for(member_, kMember, "reader"));
    ASSERT_TRUE(vault) << vault.error().text();
    const auto id = uuid_v4();
    feed_.put(id, 1, seal(id, 1, *snippet(1).to_json()), false);
    team_sync::TeamReport report;
    ASSERT_TRUE(team_sync::pull(*member_.session, *vault, report));
    {
        auto c = member_.db->lock();
        ASSERT_TRUE(
            c->exec("INSERT INTO team_vault_items (vault_id, item_id, kind, failure, "
                    "updated_at) VALUES ('" +
                    std::string(kVault) + "', 'x', 'unknown', 'unreadable item [0.7.0]', 'now')"));
    }
    report = {};
    ASSERT_TRUE(team_sync::pull(*member_.session, *vault, report));
    EXPECT_EQ(report.pulled, 1u);  // the whole feed again, from position 0
    report = {};
    ASSERT_TRUE(team_sync::pull(*member_.session, *vault, report));
    EXPECT_EQ(report.pulled, 0u);
    auto c = member_.db->lock();
    auto row = team_store::item(*c, kVault, "x");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->failure, "unreadable item [0.7.0] [0.8.0]");
}

TEST_F(VaultSync, ASealerWhoseKeyChangedOpensNothing) {
    fake_.publish_account_key(kAdmin, b64(new_pair().public_key));
    {
        // The member pinned the admin's real key earlier.
        auto c = member_.db->lock();
        ASSERT_TRUE(team_store::trust_key(*c, kAdmin, b64(admin_.pair.public_key)));
    }
    team_sync::KeyDirectory keys;
    auto vault =
        team_sync::open_team_vault(*member_.session, keys, record_for(member_, kMember, "reader"));
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error().kind(), team_sync::TeamError::Kind::Pin);
    auto bad = record_for(member_, kMember, "reader");
    bad.team->org_id = "../orgs";
    auto refused = team_sync::open_team_vault(*member_.session, keys, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), team_sync::kNotUuidText);
}

// A shared server note edited here and on another device: a pulled note replaces the local edit
// only when nothing needs keeping; else the local text stays, or both texts stand between markers.
TEST_F(VaultSync, APulledNoteIsReconciledWithAnUnsentLocalEdit) {
    using team_items::ServerNoteData;
    const ServerNoteData remote{
        "srv", "remote text", "u2", "2024-01-02T03:04:05Z", team_notes::text_hash("remote text"),
        ""};
    auto local_note = [](std::string text, std::string base, std::string parent) {
        return ServerNoteData{"srv",           std::move(text),  "u1", "2024-01-01T00:00:00Z",
                              std::move(base), std::move(parent)};
    };
    const auto older = team_notes::text_hash("older");
    struct Case {
        const char* name;
        const char* purpose;
        ServerNoteData local;
        bool kept_dirty;
        bool conflict;  // else the local text when kept
    };
    const std::vector<Case> cases = {
        {"based on the remote text", "inventory",
         local_note("local text", older, team_notes::text_hash("remote text")), true, false},
        {"both edited, inventory", "inventory", local_note("local text", older, older), true, true},
        {"both edited, access", "access", local_note("local text", older, older), true, true},
        {"agreed in an access vault", "access",
         local_note("local text", team_notes::text_hash("local text"), older), false, false},
        {"same text", "inventory", local_note("remote text", older, older), false, false},
    };
    std::uint64_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = uuid_v4();
        {
            auto conn = admin_.db->lock();
            ASSERT_TRUE(team_store::write_local(*conn, kVault, id, "server_note", false,
                                                *team_items::TeamItem::live(c.local).to_json()));
        }
        feed_.put(id, 1, seal(id, ++seq, *team_items::TeamItem::live(remote).to_json()), false);
        auto record = record_for(admin_, kAdmin, "writer");
        record.team->purpose = c.purpose;
        team_sync::KeyDirectory keys;
        auto vault = team_sync::open_team_vault(*admin_.session, keys, record);
        ASSERT_TRUE(vault) << vault.error().text();
        team_sync::TeamReport report;
        ASSERT_TRUE(team_sync::pull(*admin_.session, *vault, report));
        EXPECT_EQ(report.failures, 0u);

        auto conn = admin_.db->lock();
        auto row = team_store::item(*conn, kVault, id);
        ASSERT_TRUE(row && *row && (*row)->body);
        EXPECT_EQ((*row)->dirty, c.kept_dirty);
        EXPECT_EQ((*row)->revision, 1u);
        auto item = team_items::TeamItem::from_json(*(*row)->body);
        ASSERT_TRUE(item);
        const auto* note = item->get<ServerNoteData>();
        ASSERT_NE(note, nullptr);
        if (!c.kept_dirty) {
            EXPECT_EQ(*note, remote);
            continue;
        }
        EXPECT_EQ(note->parent, team_notes::text_hash("remote text"));
        EXPECT_EQ(note->edited_by, "u1");
        if (c.conflict) {
            EXPECT_EQ(note->text, team_notes::conflict_text(c.local, remote));
            EXPECT_NE(note->edited_at, c.local.edited_at);
        } else {
            EXPECT_EQ(note->text, "local text");
            EXPECT_EQ(note->edited_at, c.local.edited_at);
        }
        // An inventory note starts again from its merged text; an access copy keeps the base of
        // the inventory's text it came from.
        EXPECT_EQ(note->base, std::string_view(c.purpose) == "inventory"
                                  ? team_notes::text_hash(note->text)
                                  : remote.base);
    }
}

constexpr const char* kOutsider = "11111111-2222-4333-8444-555555555555";

// The administrator's key work: the rotation with the service's mismatch answers, the finish, and
// the sealing for waiting members, each recipient checked against who the vault belongs to.
class Rotation : public VaultSync {
  protected:
    void SetUp() override {
        VaultSync::SetUp();
        fake_.on("POST", "/v1/orgs/[^/]+/vaults/[^/]+/rekey/start",
                 [this](const RecordedRequest& r) {
                     std::lock_guard lock(mutex_);
                     starts_.push_back(json::parse(r.body));
                     if (mismatches_.empty()) return ScriptedReply{200, {}, "{}"};
                     auto ids = mismatches_.front();
                     mismatches_.erase(mismatches_.begin());
                     return ScriptedReply{409,
                                          {},
                                          json{{"error",
                                                {{"code", "rekey_members_mismatch"},
                                                 {"message", "m"},
                                                 {"member_ids", ids}}}}
                                              .dump()};
                 });
        fake_.on("POST", "/v1/orgs/[^/]+/vaults/[^/]+/rekey/finish",
                 [this](const RecordedRequest& r) {
                     std::lock_guard lock(mutex_);
                     ++finishes_;
                     finish_requests_.push_back(r);
                     if (finish_status_ != 200)
                         return ScriptedReply{
                             finish_status_, {}, R"({"error":{"code":"rekey_in_progress"}})"};
                     return ScriptedReply{200, {}, "{}"};
                 });
        fake_.on(
            "PUT", "/v1/orgs/[^/]+/vaults/[^/]+/members/[^/]+", [this](const RecordedRequest& r) {
                std::lock_guard lock(mutex_);
                seals_.emplace_back(r.path.substr(r.path.rfind('/') + 1), json::parse(r.body));
                return ScriptedReply{
                    seal_status_,
                    {},
                    seal_status_ == 200 ? "{}" : R"({"error":{"code":"exists","message":"m"}})"};
            });
    }
    sync_client::VaultRecord rekey_record() {
        auto v = record_for(admin_, kAdmin, "writer");
        v.team->rekey_required = true;
        return v;
    }
    std::vector<std::string> members_of(const json& start) {
        std::vector<std::string> out;
        for (const auto& m : start["members"])
            out.push_back(m["user_id"]);
        return out;
    }
    std::mutex mutex_;
    std::vector<json> starts_;
    std::vector<std::vector<std::string>> mismatches_;
    int finishes_ = 0;
    std::vector<RecordedRequest> finish_requests_;
    int finish_status_ = 200;
    int seal_status_ = 200;
    std::vector<std::pair<std::string, json>> seals_;
};

TEST_F(Rotation, StartedAndFinishedInOneCallWithItemsSealedAgain) {
    const auto id = uuid_v4();
    feed_.put(id, 1, seal(id, 1, *snippet(1).to_json()), false);
    team_sync::KeyDirectory keys;
    team_sync::TeamReport report;
    auto changed =
        team_sync::sync_one(*admin_.session, keys, rekey_record(), report, true, json::object());
    ASSERT_TRUE(changed) << changed.error().text();
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0]["new_epoch"], 2);
    EXPECT_EQ(members_of(starts_[0]), (std::vector<std::string>{kAdmin, kMember}));
    EXPECT_EQ(finishes_, 1);
    // The finish names its vault in the path and sends nothing else.
    ASSERT_EQ(finish_requests_.size(), 1u);
    EXPECT_EQ(finish_requests_[0].body, "");
    EXPECT_FALSE(finish_requests_[0].header("content-type"));
    EXPECT_EQ(report.rekeyed, 1u);
    EXPECT_EQ(report.pushed, 1u);
    std::lock_guard lock(feed_.mutex);
    EXPECT_EQ(feed_.items[id].key_epoch, 2u);
    for (const auto& r : fake_.requests())
        EXPECT_EQ(r.body.find(b64(key_)), std::string::npos);
}

TEST_F(Rotation, MismatchAnswersAreFollowedOnlyInsideTheVaultsMembers) {
    struct Case {
        std::vector<std::vector<std::string>> answers;
        std::size_t starts;
        std::vector<std::string> last_members;
        const char* error;  // nullptr: rotated
    };
    const std::vector<Case> cases = {
        {{{kAdmin}}, 2, {kAdmin}, nullptr},
        {{{kAdmin, kOutsider}},
         1,
         {kAdmin, kMember},
         "Team sync stopped: the account service asked to share the vault key with "
         "11111111-2222-4333-8444-555555555555, who is not a member it belongs to"},
        {{{kAdmin}, {kAdmin}}, 2, {kAdmin}, "m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts);
        starts_.clear();
        mismatches_ = c.answers;
        team_sync::KeyDirectory keys;
        team_sync::TeamReport report;
        auto changed =
            team_sync::sync_one(*admin_.session, keys, rekey_record(), report, true, std::nullopt);
        ASSERT_EQ(starts_.size(), c.starts);
        EXPECT_EQ(members_of(starts_.back()), c.last_members);
        if (!c.error) {
            EXPECT_TRUE(changed) << changed.error().text();
            continue;
        }
        ASSERT_FALSE(changed);
        EXPECT_NE(changed.error().text().find(c.error), std::string::npos)
            << changed.error().text();
    }
}

TEST_F(Rotation, WaitingMembersGetTheKeyOnlyWhenTheVaultIsTheirs) {
    auto record = record_for(admin_, kAdmin, "writer");
    const json view = {
        {"pending_members", json::array({{{"user_id", kMember}, {"has_account_key", true}},
                                         {{"user_id", kMember}, {"has_account_key", false}},
                                         {{"user_id", kOutsider}, {"has_account_key", true}},
                                         {{"user_id", "../x"}, {"has_account_key", true}}})}};
    team_sync::KeyDirectory keys;
    team_sync::TeamReport report;
    auto changed = team_sync::sync_one(*admin_.session, keys, record, report, true, view);
    ASSERT_TRUE(changed) << changed.error().text();
    ASSERT_EQ(seals_.size(), 1u);
    EXPECT_EQ(seals_[0].first, kMember);
    EXPECT_EQ(seals_[0].second["key_epoch"], 1);
    EXPECT_FALSE(seals_[0].second.contains("next_wrapped_vault_key"));
    EXPECT_EQ(report.sealed, 1u);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_NE(report.errors[0].find(kOutsider), std::string::npos);

    // The member opens what was sealed to it.
    auto sealed = base64::decode(seals_[0].second["wrapped_vault_key"].get<std::string>(), true);
    ASSERT_TRUE(sealed);
    auto opened = team_sync::open_with(member_.pair, admin_.pair.public_key, kVault, kMember,
                                       kAdmin, 1, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), key_.begin()));

    // A member already holding the key (409) is passed over.
    seal_status_ = 409;
    team_sync::TeamReport again;
    ASSERT_TRUE(team_sync::sync_one(*admin_.session, keys, record, again, true, view));
    EXPECT_EQ(again.sealed, 0u);
    // A reader's view of the vault does no key work at all.
    team_sync::TeamReport member_report;
    ASSERT_TRUE(team_sync::sync_one(*member_.session, keys, record_for(member_, kMember, "reader"),
                                    member_report, false, view));
    EXPECT_EQ(seals_.size(), 2u);
}

// A rotation another device started is still running, and the service refuses its finish (409):
// that is no error and no rotation counted, and a member who joined meanwhile is sealed both keys
// in one request, the old one under the epoch being replaced and the new one under the new epoch,
// so that their device opens the items of either.
TEST_F(Rotation, AMemberWhoJoinsWhileTheRotationRunsIsSealedBothKeys) {
    auto next = vault_crypto::random_bytes<32>();
    ASSERT_TRUE(next);
    auto running = record_for(admin_, kAdmin, "writer");
    running.key_epoch = 2;
    running.team->rekey_from_epoch = 1;
    auto own_next =
        team_sync::seal_to(admin_.pair, admin_.pair.public_key, kAdmin, kVault, kAdmin, 2, *next);
    ASSERT_TRUE(own_next);
    running.team->next_wrapped_vault_key = *base64::decode(*own_next, true);
    running.team->next_sealed_by_user_id = kAdmin;
    // One item still under the old key, one written under the new one.
    const auto old_item = uuid_v4();
    const auto new_item = uuid_v4();
    feed_.put(old_item, 1, seal(old_item, 1, *snippet(1).to_json()), false);
    {
        auto blob = vault_crypto::item::seal_item(*next, kVault, new_item, 2, 1,
                                                  vault_crypto::bytes_of(*snippet(2).to_json()));
        ASSERT_TRUE(blob);
        feed_.put(new_item, 2, b64(*blob), false);
    }
    finish_status_ = 409;
    const json view = {
        {"pending_members", json::array({{{"user_id", kMember}, {"has_account_key", true}}})}};
    team_sync::KeyDirectory keys;
    team_sync::TeamReport report;
    auto changed = team_sync::sync_one(*admin_.session, keys, running, report, true, view);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_TRUE(starts_.empty());
    EXPECT_EQ(finishes_, 1);
    EXPECT_EQ(report.rekeyed, 0u);
    EXPECT_TRUE(report.errors.empty()) << report.errors[0];
    // The old item went up again under the new key before the finish.
    EXPECT_EQ(report.pushed, 1u);
    {
        std::lock_guard lock(feed_.mutex);
        EXPECT_EQ(feed_.items[old_item].key_epoch, 2u);
    }

    ASSERT_EQ(seals_.size(), 1u);
    EXPECT_EQ(seals_[0].first, kMember);
    const json& body = seals_[0].second;
    EXPECT_EQ(body["key_epoch"], 1);
    ASSERT_TRUE(body.contains("next_wrapped_vault_key"));
    EXPECT_EQ(report.sealed, 1u);
    auto sealed_old = base64::decode(body["wrapped_vault_key"].get<std::string>(), true);
    auto sealed_new = base64::decode(body["next_wrapped_vault_key"].get<std::string>(), true);
    ASSERT_TRUE(sealed_old && sealed_new);
    auto opened_old = team_sync::open_with(member_.pair, admin_.pair.public_key, kVault, kMember,
                                           kAdmin, 1, *sealed_old);
    auto opened_new = team_sync::open_with(member_.pair, admin_.pair.public_key, kVault, kMember,
                                           kAdmin, 2, *sealed_new);
    ASSERT_TRUE(opened_old && opened_new);
    EXPECT_TRUE(std::equal(opened_old->begin(), opened_old->end(), key_.begin()));
    EXPECT_TRUE(std::equal(opened_new->begin(), opened_new->end(), next->begin()));
    // Neither key is sealed under the other's epoch: the epochs are part of what was sealed.
    EXPECT_FALSE(team_sync::open_with(member_.pair, admin_.pair.public_key, kVault, kMember, kAdmin,
                                      2, *sealed_old));

    // The member's vault as the service would list it with what was sealed for them: the items
    // under either key open and are stored, one of them still under the old key.
    const auto late_item = uuid_v4();
    feed_.put(late_item, 1, seal(late_item, 1, *snippet(3).to_json()), false);
    auto mine = running;
    mine.wrapped_vault_key = *sealed_old;
    mine.team->role = "reader";
    mine.team->next_wrapped_vault_key = *sealed_new;
    team_sync::KeyDirectory member_keys;
    team_sync::TeamReport member_report;
    ASSERT_TRUE(team_sync::sync_one(*member_.session, member_keys, mine, member_report, false,
                                    std::nullopt));
    EXPECT_EQ(member_report.failures, 0u);
    auto c = member_.db->lock();
    for (const auto& id : {old_item, new_item, late_item}) {
        auto row = team_store::item(*c, kVault, id);
        ASSERT_TRUE(row && *row && (*row)->body) << id;
        EXPECT_FALSE((*row)->failure) << *(*row)->failure;
    }
}

// The pass over every listed vault, as the member's device runs it.
class Pass : public VaultSync {
  protected:
    void SetUp() override {
        VaultSync::SetUp();
        fake_.on("GET", "/v1/sync/vaults", [this](const RecordedRequest&) {
            std::lock_guard lock(feed_.mutex);
            return ScriptedReply{200, {}, json{{"vaults", vaults_}}.dump()};
        });
    }
    void add_listed(json vault) {
        std::lock_guard lock(feed_.mutex);
        vaults_.push_back(std::move(vault));
    }
    json vaults_ = json::array({{{"id", "7d0c9a52-1b1e-4a43-8f7e-0a1b2c3d4e5f"},
                                 {"kind", "personal"},
                                 {"key_epoch", 1},
                                 {"wrapped_vault_key", "AAAA"},
                                 {"wrapped_key_epoch", 1},
                                 {"sealed_by_user_id", kMember}}});
    json listed(const std::string& id, const char* sealer = kAdmin) {
        auto sealed =
            team_sync::seal_to(admin_.pair, member_.pair.public_key, kAdmin, id, kMember, 1, key_);
        EXPECT_TRUE(sealed);
        return {{"id", id},
                {"kind", "team"},
                {"key_epoch", 1},
                {"wrapped_vault_key", *sealed},
                {"wrapped_key_epoch", 1},
                {"sealed_by_user_id", sealer},
                {"org_id", kAcme},
                {"purpose", "shared"},
                {"role", "reader"}};
    }
    void local_vault(const std::string& id, const std::string& purpose) {
        {
            std::lock_guard lock(feed_.mutex);
            gone_.insert(id);
        }
        auto c = member_.db->lock();
        team_store::TeamVault v;
        v.vault_id = id;
        v.org_id = kAcme;
        v.purpose = purpose;
        v.role = "reader";
        ASSERT_TRUE(team_store::upsert_vault(*c, v));
        ASSERT_TRUE(
            team_store::write_local(*c, id, uuid_v4(), "org_server", false, std::string("{}")));
    }
    std::int64_t count(const std::string& sql) {
        auto c = member_.db->lock();
        return c->query_int64(sql).value_or(-1);
    }
    std::vector<team_sync::OrgMembership> orgs() {
        team_sync::OrgMembership m;
        m.id = kAcme;
        m.name = "Acme";
        m.role = "member";
        return {m};
    }
};

TEST_F(Pass, ListedVaultsSyncAndVanishedOnesAreForgotten) {
    const std::string gone_access = uuid_v4(), gone_shared = uuid_v4(), broken = uuid_v4();
    local_vault(gone_access, "access");
    local_vault(gone_shared, "shared");
    add_listed(listed(broken, "not-a-uuid"));
    add_listed(listed(kVault));
    const auto id = uuid_v4();
    feed_.put(id, 1, seal(id, 1, *snippet(1).to_json()), false);

    auto report = team_sync::sync_teams(*member_.session, orgs());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->vaults, 2u);
    EXPECT_TRUE(report->access_changed);
    EXPECT_EQ(report->pulled, 1u);
    ASSERT_EQ(report->errors.size(), 1u);
    EXPECT_EQ(report->errors[0],
              std::string("Team sync stopped: ") + std::string(team_sync::kNotUuidText));
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_items WHERE vault_id IN ('" + gone_access +
                    "', '" + gone_shared + "')"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_state"), 1);  // the broken one never had a row
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_state WHERE last_sync_at IS NOT NULL AND "
                    "last_error IS NULL"),
              1);

    // The sealer's key swapped by the service: a key alert, the vault's error kept, no item read.
    fake_.publish_account_key(kAdmin, b64(new_pair().public_key));
    auto alert = team_sync::sync_teams(*member_.session, orgs());
    ASSERT_TRUE(alert) << alert.error().text();
    EXPECT_EQ(alert->key_alerts, std::vector<std::string>{kAdmin});
    auto c = member_.db->lock();
    auto state = team_store::vault(*c, kVault);
    ASSERT_TRUE(state && *state);
    ASSERT_TRUE((*state)->last_error);
    EXPECT_EQ((*state)->last_error->rfind("The account key of this person changed.", 0), 0u);
}

TEST_F(Pass, AVanishedVaultIsForgottenWholeOrNotAtAll) {
    const std::string gone = uuid_v4();
    local_vault(gone, "shared");
    {
        auto c = member_.db->lock();
        ASSERT_TRUE(
            c->exec("CREATE TEMP TRIGGER keep_state BEFORE DELETE ON team_vault_state "
                    "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
    }
    auto report = team_sync::sync_teams(*member_.session, orgs());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), team_sync::TeamError::Kind::Database);
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_items WHERE vault_id = '" + gone + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_state WHERE vault_id = '" + gone + "'"), 1);
}

// Two devices against the fake's own team vault routes: the administrator's device creates the
// vault, shares its key with the member who waits for it, and rotates it once the member left.
class ServiceRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_.enable_sync();
        fake_.add_account({kAdmin, "admin@example.com", {{"tok-admin", "dev-admin"}}});
        fake_.add_account({kMember, "member@example.com", {{"tok-member", "dev-member"}}});
        fake_.add_org(kAcme, "Acme");
        fake_.enable_team_vaults();
        fake_.set_member(kAcme, kAdmin, "admin@example.com", "owner");
        fake_.set_member(kAcme, kMember, "member@example.com", "member");
        for (auto* d : {&admin_, &member_}) {
            auto opened = database::open(d->dir.path());
            ASSERT_TRUE(opened) << opened.error().display();
            d->db.emplace(std::move(*opened));
        }
        fake_.publish_account_key(kAdmin, b64(admin_.pair.public_key));
        fake_.publish_account_key(kMember, b64(member_.pair.public_key));
        verify_each_other(admin_, kAdmin, member_, kMember);
        for (auto [d, user, token] : {std::tuple{&admin_, kAdmin, "tok-admin"},
                                      std::tuple{&member_, kMember, "tok-member"}}) {
            auto client = SyncClient::make(fake_.origin(), token);
            ASSERT_TRUE(client);
            d->session.emplace(team_sync::TeamSession{user, d->pair, std::move(*client), *d->db});
        }
    }
    static std::vector<team_sync::OrgMembership> orgs(const char* role) {
        team_sync::OrgMembership m;
        m.id = kAcme;
        m.name = "Acme";
        m.role = role;
        return {m};
    }
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    Device admin_, member_;
};

TEST_F(ServiceRoutes, SharedSealedPulledAndRotatedAfterRemoval) {
    auto vault = team_sync::create_vault(*admin_.session, kAcme, "shared", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().text();
    const auto item = uuid_v4();
    {
        auto c = admin_.db->lock();
        ASSERT_TRUE(team_sync::write_item(
            *c, *vault, item,
            team_items::TeamItem::live(sync_items::SnippetData{"label", "secret-cmd-7", {}})));
    }
    auto first = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->pushed, 1u);
    EXPECT_EQ(first->sealed, 1u);
    EXPECT_TRUE(first->errors.empty()) << first->errors[0];
    EXPECT_EQ(fake_.sealed_keys(kAcme, *vault).size(), 2u);

    auto pulled = team_sync::sync_teams(*member_.session, orgs("member"));
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(pulled->vaults, 1u);
    EXPECT_EQ(pulled->pulled, 1u);
    {
        auto c = member_.db->lock();
        auto snippets = team_sync::live_items(*c, *vault, team_items::TeamItemKind::Snippet);
        ASSERT_TRUE(snippets);
        ASSERT_EQ(snippets->size(), 1u);
        EXPECT_EQ(snippets->front().first, item);
    }

    fake_.remove_member(kAcme, kMember);
    auto rotated = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(rotated) << rotated.error().text();
    EXPECT_EQ(rotated->rekeyed, 1u);
    EXPECT_TRUE(rotated->errors.empty()) << rotated->errors[0];
    const auto held = fake_.sealed_keys(kAcme, *vault);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.at(kAdmin).epoch, 2u);
    for (const auto& r : fake_.requests())
        EXPECT_EQ(r.body.find("secret-cmd-7"), std::string::npos) << r.target;
}

TEST_F(ServiceRoutes, RotationShowsTheNewEpochAtOnceAndSealsWaitingMembersTheNewKey) {
    auto vault = team_sync::create_vault(*admin_.session, kAcme, "shared", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().text();
    ASSERT_TRUE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    fake_.remove_member(kAcme, kMember);
    // A third member joins while the vault waits for its new key.
    const auto third = new_pair();
    fake_.set_member(kAcme, kOutsider, "third@example.com", "member");
    fake_.publish_account_key(kOutsider, b64(third.public_key));
    {
        // Its administrator compared the newcomer's fingerprint with them.
        auto c = admin_.db->lock();
        verify_key(*c, kOutsider, third.public_key);
    }
    auto rotated = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(rotated) << rotated.error().text();
    EXPECT_EQ(rotated->rekeyed, 1u);
    EXPECT_EQ(rotated->sealed, 1u);
    {
        auto c = admin_.db->lock();
        auto state = team_store::vault(*c, *vault);
        ASSERT_TRUE(state && *state);
        EXPECT_EQ((*state)->key_epoch, 2u);
        EXPECT_EQ((*state)->sealed_by_user_id, kAdmin);
        EXPECT_FALSE((*state)->next_sealed_vault_key);
        // What the row keeps is this account's own copy of the new key.
        ASSERT_TRUE((*state)->sealed_vault_key);
        EXPECT_TRUE(team_sync::open_with(admin_.pair, admin_.pair.public_key, *vault, kAdmin,
                                         kAdmin, 2, *(*state)->sealed_vault_key));
    }
    const auto held = fake_.sealed_keys(kAcme, *vault);
    ASSERT_TRUE(held.contains(kOutsider));
    EXPECT_EQ(held.at(kOutsider).epoch, 2u);
    // The next pass finds the row as the service lists it and changes nothing.
    auto again = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->rekeyed, 0u);
    EXPECT_EQ(again->sealed, 0u);
}

TEST_F(ServiceRoutes, TwoVaultsRotatedInOnePass) {
    fake_.set_member(kAcme, kMember, "member@example.com", "admin");
    std::vector<std::string> vaults;
    for (const char* purpose : {"shared", "inventory"}) {
        auto v = team_sync::create_vault(*admin_.session, kAcme, purpose, std::nullopt);
        ASSERT_TRUE(v) << v.error().text();
        vaults.push_back(*v);
    }
    auto first = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->sealed, 2u);
    fake_.remove_member(kAcme, kMember);
    auto rotated = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(rotated) << rotated.error().text();
    EXPECT_EQ(rotated->rekeyed, 2u);
    EXPECT_TRUE(rotated->errors.empty()) << rotated->errors[0];
    auto c = admin_.db->lock();
    for (const auto& id : vaults) {
        auto state = team_store::vault(*c, id);
        ASSERT_TRUE(state && *state);
        EXPECT_EQ((*state)->key_epoch, 2u);
        EXPECT_EQ(fake_.sealed_keys(kAcme, id).size(), 1u);
    }
}

// The service lies in each of the ways it can without holding a key: nothing it says makes a
// device accept an old item again, open a key another user sealed, or seal a key to an outsider.
TEST_F(ServiceRoutes, ALyingServiceGetsNoKeyOutAndNoOldItemIn) {
    auto vault = team_sync::create_vault(*admin_.session, kAcme, "shared", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().text();
    const auto item = uuid_v4();
    for (const char* command : {"secret-cmd-1", "secret-cmd-2"}) {
        {
            auto c = admin_.db->lock();
            ASSERT_TRUE(team_sync::write_item(
                *c, *vault, item,
                team_items::TeamItem::live(sync_items::SnippetData{"label", command, {}})));
        }
        auto pushed = team_sync::sync_teams(*admin_.session, orgs("owner"));
        ASSERT_TRUE(pushed) << pushed.error().text();
        EXPECT_EQ(pushed->pushed, 1u);
    }
    ASSERT_TRUE(team_sync::sync_teams(*member_.session, orgs("member")));

    // An older ciphertext of the item again.
    ASSERT_TRUE(fake_.replay(*vault, item));
    auto replayed = team_sync::sync_teams(*member_.session, orgs("member"));
    ASSERT_TRUE(replayed) << replayed.error().text();
    EXPECT_EQ(replayed->failures, 1u);
    {
        auto c = member_.db->lock();
        auto row = team_store::item(*c, *vault, item);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->failure, "refused: the server sent an older version of this item again" +
                                       team_sync::version_tag());
        ASSERT_TRUE((*row)->body);
        EXPECT_NE((*row)->body->find("secret-cmd-2"), std::string::npos);
    }

    // An outsider among the waiting members, then named by a rotation's mismatch answer.
    fake_.extra_pending(*vault, kOutsider);
    fake_.remove_member(kAcme, kMember);
    fake_.mismatch_with(*vault, {kAdmin, kOutsider});
    const std::size_t before = fake_.request_count();
    auto lied = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(lied) << lied.error().text();
    EXPECT_EQ(lied->rekeyed, 0u);
    EXPECT_EQ(lied->sealed, 0u);
    ASSERT_EQ(lied->errors.size(), 1u);
    EXPECT_NE(lied->errors[0].find(std::string("share the vault key with ") + kOutsider),
              std::string::npos);
    const auto requests = fake_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path.find(kOutsider), std::string::npos) << requests[i].path;
        EXPECT_EQ(requests[i].path.find("/rekey/finish"), std::string::npos);
    }
    // Told the truth again, the rotation goes through; the outsider still gets nothing.
    auto honest = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(honest) << honest.error().text();
    EXPECT_EQ(honest->rekeyed, 1u);
    ASSERT_EQ(honest->errors.size(), 1u);
    EXPECT_NE(honest->errors[0].find(kOutsider), std::string::npos);
    EXPECT_FALSE(fake_.sealed_keys(kAcme, *vault).contains(kOutsider));

    // The member's key replaced by one that claims the admin sealed it: the pin refuses it.
    fake_.set_member(kAcme, kMember, "member@example.com", "member");
    const auto forger = new_pair();
    auto forged = team_sync::seal_to(forger, member_.pair.public_key, kAdmin, *vault, kMember, 2,
                                     vault_crypto::random_bytes<32>().value());
    ASSERT_TRUE(forged);
    fake_.replace_sealed_key(*vault, kMember, *forged, kAdmin);
    auto refused = team_sync::sync_teams(*member_.session, orgs("member"));
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->pulled, 0u);
    ASSERT_EQ(refused->errors.size(), 1u);
    auto c = member_.db->lock();
    auto state = team_store::vault(*c, *vault);
    ASSERT_TRUE(state && *state);
    EXPECT_TRUE((*state)->last_error);
    EXPECT_EQ((*state)->key_epoch, 1u);
}

// A service that swaps an administrator's account key: the vault that person sealed stops
// syncing with a key alert, the vault another sealed goes on, and nothing is sealed to the new key.
TEST_F(ServiceRoutes, ASwappedAccountKeyStopsTheVaultsItSealed) {
    fake_.set_member(kAcme, kMember, "member@example.com", "admin");
    auto inventory = team_sync::create_vault(*member_.session, kAcme, "inventory", std::nullopt);
    ASSERT_TRUE(inventory) << inventory.error().text();
    auto shared = team_sync::create_vault(*admin_.session, kAcme, "shared", std::nullopt);
    ASSERT_TRUE(shared) << shared.error().text();
    auto sealed = team_sync::sync_teams(*member_.session, orgs("admin"));
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->sealed, 1u);
    auto both = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->vaults, 2u);
    EXPECT_EQ(both->sealed, 1u);
    EXPECT_TRUE(both->errors.empty()) << both->errors[0];

    fake_.publish_account_key(kMember, b64(new_pair().public_key));
    fake_.extra_pending(*shared, kMember);
    const std::size_t before = fake_.request_count();
    auto swapped = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(swapped) << swapped.error().text();
    EXPECT_EQ(swapped->vaults, 2u);
    EXPECT_EQ(swapped->sealed, 0u);
    // Met while opening the vault the person sealed and again while sealing to them: one alert.
    EXPECT_EQ(swapped->key_alerts, std::vector<std::string>{kMember});
    const auto requests = fake_.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].path.find(std::string("/members/") + kMember), std::string::npos);
    auto state_of = [&](const std::string& id) {
        auto c = admin_.db->lock();
        auto state = team_store::vault(*c, id);
        EXPECT_TRUE(state && *state);
        return state && *state ? **state : team_store::TeamVault{};
    };
    ASSERT_TRUE(state_of(*inventory).last_error);
    EXPECT_EQ(state_of(*inventory).last_error->rfind("The account key of this person changed.", 0),
              0u);
    EXPECT_FALSE(state_of(*shared).last_error) << *state_of(*shared).last_error;

    // The real key published again: the inventory vault syncs once more.
    fake_.publish_account_key(kMember, b64(member_.pair.public_key));
    auto back = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->key_alerts.empty());
    EXPECT_FALSE(state_of(*inventory).last_error);
}

// The pass's own limits: a failure text cut to 512 characters, an unreachable service ending the
// pass before the vaults after it.
TEST_F(ServiceRoutes, APassCutsLongFailuresAndEndsWhenTheServiceIsUnreachable) {
    std::vector<std::string> vaults;
    for (const char* purpose : {"shared", "inventory"}) {
        auto v = team_sync::create_vault(*admin_.session, kAcme, purpose, std::nullopt);
        ASSERT_TRUE(v) << v.error().text();
        vaults.push_back(*v);
    }
    std::string long_id;
    for (int i = 0; i < 700; ++i)
        long_id += "\xc3\xbc";  // ü: two bytes, one character
    fake_.mismatch_with(vaults[0], {long_id});
    // The shared vault loses its member and rotates; the mismatch names a 700-character id.
    ASSERT_TRUE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    fake_.remove_member(kAcme, kMember);
    auto cut = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(cut) << cut.error().text();
    {
        auto c = admin_.db->lock();
        auto state = team_store::vault(*c, vaults[0]);
        ASSERT_TRUE(state && *state && (*state)->last_error);
        std::size_t characters = 0;
        for (unsigned char ch : *(*state)->last_error)
            if ((ch & 0xc0) != 0x80) ++characters;
        EXPECT_EQ(characters, 512u);
        EXPECT_EQ((*state)->last_error->rfind("Team sync stopped: the account service asked", 0),
                  0u);
    }

    // The first vault's feed answers 503: the pass ends there and the second is not asked.
    fake_.script("GET", "/v1/sync/vaults/" + vaults[0] + "/changes", ScriptedReply{503, {}, "{}"});
    const std::size_t before = fake_.request_count();
    auto ended = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_FALSE(ended);
    ASSERT_NE(ended.error().sync_error(), nullptr);
    EXPECT_EQ(ended.error().sync_error()->kind, SyncError::Kind::Unavailable);
    const auto requests = fake_.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].path.find(vaults[1]), std::string::npos) << requests[i].path;
}

// A list that leaves a vault out once: the vault's unsent edit (its upload refused with 503)
// stays and goes up later; only the vault answering that it is gone lets its edits go.
TEST_F(ServiceRoutes, AnUnsentEditOutlivesAListThatForgetsItsVaultUntilTheVaultIsGone) {
    auto vault = team_sync::create_vault(*admin_.session, kAcme, "shared", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().text();
    ASSERT_TRUE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    ASSERT_TRUE(team_sync::sync_teams(*member_.session, orgs("member")));
    auto edit = [](Device& d, const std::string& v, const char* command) {
        const auto id = uuid_v4();
        auto c = d.db->lock();
        EXPECT_TRUE(team_sync::write_item(
            *c, v, id, team_items::TeamItem::live(sync_items::SnippetData{"label", command, {}})));
        return id;
    };
    auto dirty = [](Device& d, const std::string& v, const std::string& item) {
        auto c = d.db->lock();
        return c
            ->query_int64("SELECT count(*) FROM team_vault_items WHERE vault_id = '" + v +
                          "' AND item_id = '" + item + "' AND dirty = 1")
            .value_or(-1);
    };
    const auto batch = "/v1/sync/vaults/" + *vault + "/items/batch";
    const auto item = edit(admin_, *vault, "publish-me");
    fake_.fail_route("POST", batch, ScriptedReply{503, {}, "{}"});
    EXPECT_FALSE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    fake_.fail_route("POST", batch, std::nullopt);
    ASSERT_EQ(dirty(admin_, *vault, item), 1);

    fake_.omit_vault(*vault);
    auto omitted = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(omitted) << omitted.error().text();
    EXPECT_EQ(dirty(admin_, *vault, item), 1);
    auto again = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->pushed, 1u);
    EXPECT_EQ(dirty(admin_, *vault, item), 0);

    // The member's edit waits; the member leaves the organisation, so the list no longer names
    // the vault and its feed answers 404: now it is forgotten, edits and all.
    {
        auto c = member_.db->lock();
        ASSERT_TRUE(team_store::write_local(*c, *vault, uuid_v4(), "snippet", false,
                                            std::string(R"({"never":"sent"})")));
    }
    fake_.remove_member(kAcme, kMember);
    auto left = team_sync::sync_teams(*member_.session, orgs("member"));
    ASSERT_TRUE(left) << left.error().text();
    auto c = member_.db->lock();
    EXPECT_EQ(c->query_int64("SELECT count(*) FROM team_vault_items").value_or(-1), 0);
    EXPECT_EQ(c->query_int64("SELECT count(*) FROM team_vault_state").value_or(-1), 0);
}

// A team feed that never ends: the pull stops at a page that brings nothing new, the edit goes
// up, and the cursor moves past nothing unserved.
TEST_F(ServiceRoutes, ATeamFeedThatNeverEndsStopsAndTheEditStillGoesUp) {
    auto vault = team_sync::create_vault(*admin_.session, kAcme, "shared", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().text();
    {
        auto c = admin_.db->lock();
        ASSERT_TRUE(team_sync::write_item(
            *c, *vault, uuid_v4(),
            team_items::TeamItem::live(sync_items::SnippetData{"first", "first-cmd", {}})));
    }
    ASSERT_TRUE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    ASSERT_TRUE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    struct Case {
        const char* name;
        FakeAccountService::FeedFault fault;
        std::uint64_t moved;
    };
    const Case cases[] = {
        {"empty pages claiming more", FakeAccountService::FeedFault::Endless, 0},
        {"the same item again and again", FakeAccountService::FeedFault::Repeating, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto cursor = [&] {
            auto c = admin_.db->lock();
            auto v = team_store::vault(*c, *vault);
            return v && *v ? (*v)->cursor : 0;
        };
        const auto before = cursor();
        const auto item = uuid_v4();
        {
            auto c = admin_.db->lock();
            ASSERT_TRUE(team_sync::write_item(
                *c, *vault, item,
                team_items::TeamItem::live(sync_items::SnippetData{"later", k.name, {}})));
        }
        fake_.set_feed_fault(k.fault);
        fake_.clear_requests();
        auto pass = team_sync::sync_teams(*admin_.session, orgs("owner"));
        fake_.set_feed_fault(FakeAccountService::FeedFault::None);
        ASSERT_TRUE(pass) << pass.error().text();
        EXPECT_EQ(pass->pushed, 1u);
        std::size_t feeds = 0;
        for (const auto& r : fake_.requests())
            if (r.path.ends_with("/changes")) ++feeds;
        EXPECT_GE(feeds, 1u);
        EXPECT_LE(feeds, 2u);
        EXPECT_GE(cursor(), before);
        EXPECT_LE(cursor(), before + k.moved);
    }
}

// A feed that brings a change never seen before on every page and always claims more: the pull
// ends at its page budget, the edit waiting here goes up in the same pass, and the next pass
// reads on from where this one stopped.
TEST_F(ServiceRoutes, ATeamFeedThatKeepsBringingChangesEndsAtThePageBudgetAndTheEditGoesUp) {
    auto vault = team_sync::create_vault(*admin_.session, kAcme, "shared", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().text();
    ASSERT_TRUE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    std::atomic<bool> endless{true};
    fake_.rewrite("GET", "/v1/sync/vaults/[^/]+/changes",
                  [&](const RecordedRequest& r, ScriptedReply& reply) {
                      if (!endless) return;
                      const auto at = r.target.find("since=");
                      const std::uint64_t since = std::stoull(r.target.substr(at + 6));
                      // Sealed under no key this device holds: each is refused and kept so.
                      const json change = {{"item_id", uuid_v4()},
                                           {"revision", 1},
                                           {"key_epoch", 1},
                                           {"deleted", false},
                                           {"ciphertext", b64(std::vector<std::uint8_t>(80, 7))}};
                      reply.status = 200;
                      reply.body = json{
                          {"items", json::array({change})},
                          {"next", since + 1},
                          {"has_more",
                           true}}.dump();
                  });
    const auto item = uuid_v4();
    {
        auto c = admin_.db->lock();
        ASSERT_TRUE(team_sync::write_item(
            *c, *vault, item,
            team_items::TeamItem::live(sync_items::SnippetData{"waiting", "budget-cmd", {}})));
    }
    fake_.clear_requests();
    auto pass = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(pass) << pass.error().text();
    EXPECT_EQ(pass->pushed, 1u);
    EXPECT_EQ(pass->failures, team_sync::kPullPageBudget);
    std::size_t feeds = 0;
    for (const auto& r : fake_.requests())
        if (r.path.ends_with("/changes")) ++feeds;
    EXPECT_EQ(feeds, team_sync::kPullPageBudget);
    auto cursor = [&] {
        auto c = admin_.db->lock();
        auto v = team_store::vault(*c, *vault);
        return v && *v ? (*v)->cursor : 0;
    };
    const auto reached = cursor();
    fake_.clear_requests();
    endless = false;
    auto next = team_sync::sync_teams(*admin_.session, orgs("owner"));
    ASSERT_TRUE(next) << next.error().text();
    const auto requests = fake_.requests();
    const auto first = std::ranges::find_if(
        requests, [](const RecordedRequest& r) { return r.path.ends_with("/changes"); });
    ASSERT_NE(first, requests.end());
    EXPECT_NE(first->target.find("since=" + std::to_string(reached)), std::string::npos)
        << first->target;
}

// A feed the service answers but the pull cannot use: the edits waiting in every vault still go
// up in the same pass. Too slow (a reply that drips) ends the pass once they have, and the vaults
// after it are not pulled; unreadable is that vault's error and the pass goes on.
TEST_F(ServiceRoutes, EditsGoUpWhenTheServiceAnswersAFeedTooSlowlyOrUnreadably) {
    std::vector<std::string> vaults;
    for (const char* purpose : {"shared", "inventory"}) {
        auto v = team_sync::create_vault(*admin_.session, kAcme, purpose, std::nullopt);
        ASSERT_TRUE(v) << v.error().text();
        vaults.push_back(*v);
    }
    ASSERT_TRUE(team_sync::sync_teams(*admin_.session, orgs("owner")));
    ASSERT_TRUE(team_sync::sync_teams(*member_.session, orgs("member")));

    enum class Fault { None, Drip, Unreadable };
    std::atomic<Fault> fault{Fault::None};
    fake_.rewrite("GET", "/v1/sync/vaults/[^/]+/changes",
                  [&](const RecordedRequest&, ScriptedReply& reply) {
                      if (fault == Fault::Drip) {
                          reply.chunk_size = 1;
                          reply.chunk_pause = std::chrono::milliseconds(400);
                      } else if (fault == Fault::Unreadable) {
                          reply.body = "<html>busy</html>";
                          reply.content_type = "text/html";
                      }
                  });
    // Whether the admin's edit is accepted by the service: clean, with the service's revision.
    auto sent = [&](const std::string& vault, const std::string& item) {
        auto c = admin_.db->lock();
        return c->query_int64("SELECT count(*) FROM team_vault_items WHERE vault_id = '" + vault +
                              "' AND item_id = '" + item + "' AND dirty = 0 AND revision > 0")
                   .value_or(-1) == 1;
    };
    struct Case {
        const char* name;
        Fault fault;
        std::optional<SyncError::Kind> ended;  // none: the pass succeeds with per-vault errors
        std::size_t feeds;
    };
    const Case cases[] = {
        {"a feed that drips", Fault::Drip, SyncError::Kind::Slow, 1},
        {"a feed that is not JSON", Fault::Unreadable, std::nullopt, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> items;
        {
            auto c = admin_.db->lock();
            // A snippet for the members, a server for the administrators.
            team_items::OrgServerData server;
            server.name = k.name;
            server.host = "web-1.internal";
            server.port = 22;
            server.protocols = {"ssh"};
            const team_items::TeamItem edits[] = {
                team_items::TeamItem::live(
                    sync_items::SnippetData{"waiting", std::string(k.name), {}}),
                team_items::TeamItem::live(server)};
            for (std::size_t i = 0; i < vaults.size(); ++i) {
                items.push_back(uuid_v4());
                ASSERT_TRUE(team_sync::write_item(*c, vaults[i], items.back(), edits[i]));
            }
        }
        // A short total limit, so that the drip is given up on in seconds.
        sync_client::testing::set_total_timeout(std::chrono::seconds(4));
        auto client = SyncClient::make(fake_.origin(), "tok-admin");
        sync_client::testing::set_total_timeout(std::nullopt);
        ASSERT_TRUE(client);
        team_sync::TeamSession session{kAdmin, admin_.pair, std::move(*client), *admin_.db};
        fault = k.fault;
        fake_.clear_requests();
        auto pass = team_sync::sync_teams(session, orgs("owner"));
        fault = Fault::None;

        std::size_t feeds = 0;
        for (const auto& r : fake_.requests())
            if (r.path.ends_with("/changes")) ++feeds;
        EXPECT_EQ(feeds, k.feeds);
        if (k.ended) {
            ASSERT_FALSE(pass);
            ASSERT_NE(pass.error().sync_error(), nullptr);
            EXPECT_EQ(pass.error().sync_error()->kind, *k.ended);
            EXPECT_EQ(pass.error().text(), "The sync service answered too slowly; retrying later.");
        } else {
            ASSERT_TRUE(pass) << pass.error().text();
            EXPECT_EQ(pass->pushed, 2u);
            ASSERT_EQ(pass->errors.size(), 2u);
            EXPECT_NE(pass->errors[0].find("unexpected response"), std::string::npos)
                << pass->errors[0];
        }
        for (std::size_t i = 0; i < vaults.size(); ++i)
            EXPECT_TRUE(sent(vaults[i], items[i])) << vaults[i];
        // The first vault's pull failed: that is what its state row says.
        {
            auto c = admin_.db->lock();
            auto state = team_store::vault(*c, vaults[0]);
            ASSERT_TRUE(state && *state);
            EXPECT_TRUE((*state)->last_error);
        }
        // The member's device, told the feed as it is, reads the shared edit.
        auto pulled = team_sync::sync_teams(*member_.session, orgs("member"));
        ASSERT_TRUE(pulled) << pulled.error().text();
        auto c = member_.db->lock();
        auto row = team_store::item(*c, vaults[0], items[0]);
        ASSERT_TRUE(row && *row && (*row)->body);
        EXPECT_NE((*row)->body->find(k.name), std::string::npos);
    }
}

// The level each commit of a connection ran at, followed through the statements it ran.
struct CommitLevels {
    std::string level = "2";
    std::vector<std::string> at_commit;
    static int seen(unsigned, void* self, void* stmt, void*) {
        auto& me = *static_cast<CommitLevels*>(self);
        const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        constexpr std::string_view kSet = "PRAGMA synchronous = ";
        if (sql.starts_with(kSet)) me.level = sql.substr(kSet.size());
        if (sql == "COMMIT") me.at_commit.push_back(me.level);
        return 0;
    }
};

// Pulled pages and a push's outcomes hold only what the service keeps, and commit without waiting
// for the disk; the connection's own level (FULL here) is back after each, so the edits a user
// saves next still wait for the disk.
TEST_F(VaultSync, PagesAndOutcomesCommitWithoutTheDiskWaitAndTheConnectionKeepsItsOwn) {
    team_sync::KeyDirectory admin_keys;
    auto admin_vault = team_sync::open_team_vault(*admin_.session, admin_keys,
                                                  record_for(admin_, kAdmin, "writer"));
    ASSERT_TRUE(admin_vault) << admin_vault.error().text();
    team_sync::KeyDirectory member_keys;
    auto member_vault = team_sync::open_team_vault(*member_.session, member_keys,
                                                   record_for(member_, kMember, "reader"));
    ASSERT_TRUE(member_vault) << member_vault.error().text();
    CommitLevels pushing, pulling;
    {
        auto c = admin_.db->lock();
        ASSERT_EQ(c->query_int64("PRAGMA synchronous").value_or(-1), 2);
        for (int i = 0; i < 120; ++i)
            ASSERT_TRUE(team_sync::write_item(*c, kVault, uuid_v4(), snippet(i)));
        sqlite3_trace_v2(c->handle(), SQLITE_TRACE_STMT, CommitLevels::seen, &pushing);
    }
    auto pushed = team_sync::push_dirty(*admin_.session, *admin_vault);
    ASSERT_TRUE(pushed) << pushed.error().text();
    EXPECT_EQ(*pushed, 120u);
    {
        auto c = member_.db->lock();
        ASSERT_EQ(c->query_int64("PRAGMA synchronous").value_or(-1), 2);
        sqlite3_trace_v2(c->handle(), SQLITE_TRACE_STMT, CommitLevels::seen, &pulling);
    }
    team_sync::TeamReport report;
    auto pulled = team_sync::pull(*member_.session, *member_vault, report);
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(*pulled, 120u);
    for (auto* d : {&admin_, &member_}) {
        auto c = d->db->lock();
        sqlite3_trace_v2(c->handle(), 0, nullptr, nullptr);
        EXPECT_EQ(c->query_int64("PRAGMA synchronous").value_or(-1), 2);
    }
    // One commit per batch of outcomes (100 and 20) and per page (50, 50 and 20).
    EXPECT_EQ(pushing.at_commit, (std::vector<std::string>{"NORMAL", "NORMAL"}));
    EXPECT_EQ(pulling.at_commit, (std::vector<std::string>(3, "NORMAL")));
    EXPECT_EQ(pulling.level, "2");
    EXPECT_EQ(pushing.level, "2");
}

// Enough rows that their sealing is shared among threads: the items go out in the rows' order
// whether threads can be had or not, and one row that cannot be sealed, wherever it falls among
// them, stops the whole push with its error before anything is sent.
TEST_F(VaultSync, ManyItemsGoOutInTheRowsOrderAndOneThatCannotBeSealedStopsThemAll) {
    team_sync::KeyDirectory keys;
    auto vault =
        team_sync::open_team_vault(*admin_.session, keys, record_for(admin_, kAdmin, "writer"));
    ASSERT_TRUE(vault) << vault.error().text();
    constexpr std::size_t kItems = 2100;
    std::vector<std::string> ids;
    std::map<std::string, std::string> bodies;
    {
        auto c = admin_.db->lock();
        ASSERT_TRUE(c->exec("BEGIN"));
        for (std::size_t i = 0; i < kItems; ++i) {
            ids.push_back(uuid_v4());
            bodies[ids.back()] = *snippet(static_cast<int>(i)).to_json();
            ASSERT_TRUE(
                team_sync::write_item(*c, kVault, ids.back(), snippet(static_cast<int>(i))));
        }
        ASSERT_TRUE(c->exec("COMMIT"));
    }
    // The rows are read in their item ids' order.
    std::ranges::sort(ids);
    auto pushed_ids = [&] {
        std::vector<std::string> out;
        for (const auto& r : fake_.requests())
            if (r.method == "POST" &&
                r.path == fmt::format("/v1/sync/vaults/{}/items/batch", kVault)) {
                const auto body = json::parse(r.body);
                for (const auto& item : body["items"])
                    out.push_back(item["item_id"]);
            }
        return out;
    };
    const std::string too_large(vault_crypto::item::kMaxItemData + 1, 'x');
    for (std::size_t bad : {std::size_t{0}, std::size_t{700}, kItems / 2, kItems - 1}) {
        SCOPED_TRACE(bad);
        {
            auto c = admin_.db->lock();
            ASSERT_TRUE(team_store::write_local(*c, kVault, ids[bad], "snippet", false, too_large));
        }
        fake_.clear_requests();
        auto pushed = team_sync::push_dirty(*admin_.session, *vault);
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().reason(), "an item could not be encrypted");
        EXPECT_EQ(pushed_ids(), std::vector<std::string>{});
        auto c = admin_.db->lock();
        ASSERT_TRUE(
            team_store::write_local(*c, kVault, ids[bad], "snippet", false, bodies[ids[bad]]));
    }

    auto push_all = [&](std::uint64_t seq) {
        fake_.clear_requests();
        auto pushed = team_sync::push_dirty(*admin_.session, *vault);
        ASSERT_TRUE(pushed) << pushed.error().text();
        EXPECT_EQ(*pushed, kItems);
        EXPECT_EQ(pushed_ids(), ids);
        // Each item sealed as its own row: its id, its body, its next sequence number.
        std::lock_guard lock(feed_.mutex);
        for (const auto& id : ids) {
            const auto& held = feed_.items[id];
            auto blob = base64::decode(held.ciphertext, true);
            ASSERT_TRUE(blob);
            auto opened = vault_crypto::item::open_item(key_, kVault, id, 1, *blob);
            ASSERT_TRUE(opened) << id;
            EXPECT_EQ(opened->sequence, seq);
            EXPECT_EQ(std::string(opened->data.begin(), opened->data.end()), bodies[id]);
        }
    };
    ASSERT_NO_FATAL_FAILURE(push_all(1));
    {
        auto c = admin_.db->lock();
        EXPECT_EQ(
            c->query_int64("SELECT count(*) FROM team_vault_items WHERE dirty = 1").value_or(-1),
            0);
        ASSERT_TRUE(c->exec("UPDATE team_vault_items SET dirty = 1"));
    }
    // No thread to spare: the same items in the same order, sealed on the caller's.
    threads::testing::fail_spawns_named("team-seal");
    ASSERT_NO_FATAL_FAILURE(push_all(2));
}

}  // namespace
}  // namespace klv::test
