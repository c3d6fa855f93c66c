// Two devices of one account against the fake account service on loopback TLS: each a real
// SQLite file in its own folder, its own in-memory secret store and keys folder, bound to the
// personal vault as set-up and unlock bind it. Items travel sealed; the service never sees them
// in clear.

#include "sync/pass/pass.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <set>

#include "account/sync_account/join.hpp"
#include "base/base64.hpp"
#include "base/time.hpp"
#include "inventory/identities.hpp"
#include "models/server.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/test_secrets.hpp"
#include "sync/client/sync_client.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/pass/apply_one.hpp"
#include "sync/pass/pull.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::test {
namespace {

constexpr const char* kUser = "4a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

struct Phone {
    explicit Phone(const std::string& name) {
        std::filesystem::create_directories(dir / "data");
        auto opened = database::open(dir / "data");
        EXPECT_TRUE(opened) << opened.error().display();
        db = std::make_unique<SharedDatabase>(std::move(*opened));
        token = "tok-" + name;
    }
    TempDir dir;
    std::unique_ptr<SharedDatabase> db;
    TestSecrets secrets;
    std::string token;
    sync_engine::Device device() { return {*db, secrets, dir / "keys"}; }
};

class TwoDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        redaction::testing::reset();
        fake.enable_sync();
        fake.add_account({.user_id = kUser,
                          .email = "ops@example.com",
                          .device_of_token = {{a.token, "laptop"}, {b.token, "desktop"}}});
        auto secret = vault_crypto::random_bytes<32>();
        ASSERT_TRUE(secret);
        for (Phone* p : {&a, &b}) {
            vault_crypto::Key32 copy = *secret;
            auto device = p->device();
            auto session = session_of(*p);
            auto joined = sync_account::join_vault(
                vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(copy)), device,
                session);
            ASSERT_TRUE(joined) << joined.error().text();
        }
    }
    void TearDown() override { redaction::testing::reset(); }

    sync_engine::Session session_of(Phone& p) {
        auto client = SyncClient::make(fake.origin(), p.token);
        EXPECT_TRUE(client);
        return {kUser, std::move(*client)};
    }
    sync_engine::SyncReport pass(Phone& p) {
        auto device = p.device();
        auto report = sync_engine::sync_once(device, session_of(p));
        EXPECT_TRUE(report) << (report ? "" : report.error().text());
        return report.value_or(sync_engine::SyncReport{});
    }
    std::string add_server(Phone& p, const std::string& name, const std::string& user = "ops") {
        models::ServerInput in;
        in.name = name;
        in.host = name + ".internal";
        in.port = 22;
        in.username = user;
        in.protocols = {"ssh"};
        in.auth_type = "password";
        auto db = p.db->lock();
        auto id = database::upsert_server(*db, in);
        EXPECT_TRUE(id) << id.error().display();
        EXPECT_TRUE(sync_worker_mark(*db, *id));
        return id.value_or("");
    }
    // A snippet saved on the device (the save marks it for sync); its id.
    std::string add_snippet(Phone& p, const std::string& label) {
        auto db = p.db->lock();
        models::CommandSnippetInput in;
        in.label = label;
        in.command = "echo " + label;
        auto saved = database::save_command_snippet(*db, in);
        EXPECT_TRUE(saved);
        return saved ? saved->id : std::string();
    }
    static bool sync_worker_mark(sqlite::Connection& c, const std::string& id) {
        return sync_store::mark_dirty(c, sync_store::ItemKind::Server, id).has_value();
    }
    std::string text(Phone& p, const std::string& sql) {
        auto db = p.db->lock();
        auto st = db->prepare(sql);
        EXPECT_TRUE(st);
        auto row = st->step();
        if (!row || !*row) return "<no row>";
        return st->is_null(0) ? "<null>" : st->column_text(0);
    }
    std::int64_t count(Phone& p, const std::string& sql) {
        auto db = p.db->lock();
        return db->query_int64(sql).value_or(-1);
    }
    // No recorded request carries the text in clear, JSON-escaped or Base64.
    void expect_unseen(const std::string& marker) {
        const std::string b64 = base64::encode(reinterpret_cast<const std::uint8_t*>(marker.data()),
                                               marker.size(), false);
        for (const auto& r : fake.requests()) {
            EXPECT_EQ(r.body.find(marker), std::string::npos) << r.path;
            EXPECT_EQ(r.body.find(b64), std::string::npos) << r.path;
            EXPECT_EQ(r.path.find(marker), std::string::npos);
        }
    }

    ScopedLog log;
    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    Phone a{"a"}, b{"b"};
};

TEST_F(TwoDevices, EditsTravelAndBothVersionsOfAConflictSurvive) {
    const auto web = add_server(a, "web-primary");
    {
        auto db = a.db->lock();
        models::CommandSnippetInput s;
        s.label = "disk";
        s.command = "df -h /srv/secret-volume";
        ASSERT_TRUE(database::save_command_snippet(*db, s));
    }
    auto first = pass(a);
    EXPECT_GE(first.pushed, 2u);
    EXPECT_EQ(count(a, "SELECT count(*) FROM sync_items WHERE dirty = 1"), 0);

    auto pulled = pass(b);
    EXPECT_GE(pulled.applied, 2u);
    EXPECT_EQ(text(b, "SELECT host FROM servers WHERE name = 'web-primary'"),
              "web-primary.internal");
    EXPECT_EQ(text(b, "SELECT command FROM command_snippets"), "df -h /srv/secret-volume");

    // The same server's user changed on both before either synced.
    {
        auto db = a.db->lock();
        ASSERT_TRUE(database::execute(*db,
                                      "UPDATE servers SET username = 'alice', updated_at = "
                                      "'2030-01-01T00:00:00+00:00' WHERE id = ?1",
                                      {web}));
    }
    const auto b_web = text(b, "SELECT id FROM servers WHERE name = 'web-primary'");
    {
        auto db = b.db->lock();
        ASSERT_TRUE(database::execute(*db,
                                      "UPDATE servers SET username = 'bob', updated_at = "
                                      "'2030-01-02T00:00:00+00:00' WHERE id = ?1",
                                      {b_web}));
    }
    pass(a);
    auto merged = pass(b);
    EXPECT_EQ(merged.conflict_copies, 1u);
    EXPECT_EQ(text(b, "SELECT username FROM servers WHERE id = '" + b_web + "'"), "alice");
    EXPECT_EQ(text(b, "SELECT username FROM servers WHERE name = 'web-primary (conflict copy)'"),
              "bob");
    pass(a);
    EXPECT_EQ(text(a, "SELECT username FROM servers WHERE name = 'web-primary (conflict copy)'"),
              "bob");

    // A deletion travels.
    {
        auto db = a.db->lock();
        ASSERT_TRUE(database::delete_server_rows(*db, web));
    }
    pass(a);
    auto deleted = pass(b);
    EXPECT_EQ(count(b, "SELECT count(*) FROM servers WHERE id = '" + b_web + "'"), 0);
    EXPECT_EQ(deleted.deleted_servers, std::vector<std::string>{b_web});

    // The user names "alice" and "bob" are too short to look for: three or five Base64 letters
    // turn up in the sealed bodies by chance.
    for (const char* marker : {"web-primary", "web-primary.internal", "secret-volume"})
        expect_unseen(marker);
}

TEST_F(TwoDevices, APasswordArrivesInTheOtherKeyring) {
    const auto web = add_server(a, "db-main");
    {
        auto db = a.db->lock();
        ASSERT_TRUE(
            database::record_credential(*db, web, models::server_secret_ref(web), "password"));
    }
    a.secrets.items[models::server_secret_ref(web)] = "correct-horse-battery";
    pass(a);
    auto pulled = pass(b);
    const auto b_id = text(b, "SELECT id FROM servers WHERE name = 'db-main'");
    EXPECT_EQ(b.secrets.at(models::server_secret_ref(b_id)), "correct-horse-battery");
    EXPECT_EQ(text(b, "SELECT secret_ref FROM credentials WHERE server_id = '" + b_id + "'"),
              models::server_secret_ref(b_id));
    EXPECT_EQ(count(b, "SELECT count(*) FROM sync_items WHERE pending = 1"), 0);
    EXPECT_EQ(count(b, "SELECT count(*) FROM sync_failures"), 0);
    expect_unseen("correct-horse-battery");

    // A steady pass asks for the vault list, the capabilities and one feed page.
    pass(b);
    fake.clear_requests();
    pass(b);
    std::vector<std::string> paths;
    for (const auto& r : fake.requests())
        paths.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
    EXPECT_EQ(paths.size(), 3u) << ::testing::PrintToString(paths);
}

TEST_F(TwoDevices, AKeyFileArrivesPrivateAndTheServerUsesIt) {
    const auto key = a.dir / "ssh" / "id_deploy";
    std::filesystem::create_directories(key.parent_path());
    auto made = run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                             "deploy@example", "-f", key.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string id;
    {
        models::ServerInput in;
        in.name = "keyed";
        in.host = "keyed.internal";
        in.port = 22;
        in.username = "deploy";
        in.protocols = {"ssh"};
        in.auth_type = "key";
        in.private_key_path = key.string();
        auto db = a.db->lock();
        auto saved = database::upsert_server(*db, in);
        ASSERT_TRUE(saved);
        id = *saved;
    }
    pass(a);
    auto pulled = pass(b);
    EXPECT_EQ(count(b, "SELECT count(*) FROM sync_failures"), 0);
    const std::filesystem::path path = text(b, "SELECT private_key_path FROM servers");
    EXPECT_TRUE(sync_keys::is_managed(b.dir / "keys", path)) << path;
    const auto mode = std::filesystem::status(path).permissions();
    EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
              std::filesystem::perms::owner_all);
    auto theirs = sync_keys::read_key_file(path);
    auto ours = sync_keys::read_key_file(key);
    ASSERT_TRUE(theirs && ours);
    EXPECT_EQ(std::string_view(theirs->data(), theirs->size()),
              std::string_view(ours->data(), ours->size()));
    // The private key never leaves in clear.
    const std::string body(ours->data(), ours->size());
    const auto line = body.substr(body.find('\n') + 1, 40);
    expect_unseen(line);
}

TEST_F(TwoDevices, TurnedOffDuringAPassKeepsTheLastSyncTime) {
    add_server(a, "first");
    pass(a);
    pass(b);
    const auto before = text(b, "SELECT last_sync_at FROM sync_state");
    ASSERT_NE(before, "<null>");
    add_server(a, "second");
    pass(a);
    // Sync is turned off on B while its pass applies a page (the page's commit is the moment).
    sync_engine::testing::set_pause([&](std::string_view point, std::uint64_t) {
        if (point != "page committed") return;
        auto db = b.db->unguarded_connection().exec("UPDATE sync_state SET enabled = 0");
        EXPECT_TRUE(db);
    });
    auto device = b.device();
    auto report = sync_engine::sync_once(device, session_of(b));
    sync_engine::testing::set_pause(nullptr);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), sync_engine::EngineError::Kind::TurnedOff);
    EXPECT_EQ(text(b, "SELECT last_sync_at FROM sync_state"), before);
    // What the page applied stays applied.
    EXPECT_EQ(count(b, "SELECT count(*) FROM servers WHERE name = 'second'"), 1);
}

TEST_F(TwoDevices, AFullVaultStillTakesDeletionsAndRecordsTheRest) {
    auto snippet = [&](const std::string& label) { return add_snippet(a, label); };
    const auto old1 = snippet("old-1");
    const auto old2 = snippet("old-2");
    add_server(a, "kept");
    pass(a);
    ASSERT_EQ(fake.sync_items(kUser).size(), 3u);
    fake.set_quota(3, 0);
    {
        auto db = a.db->lock();
        ASSERT_TRUE(database::delete_command_snippet(*db, old1));
        ASSERT_TRUE(database::delete_command_snippet(*db, old2));
    }
    for (const char* label : {"new-1", "new-2", "new-3"})
        snippet(label);
    fake.clear_requests();
    auto report = pass(a);
    std::size_t batches = 0;
    for (const auto& r : fake.requests())
        batches += r.method == "POST" && r.path.ends_with("/items/batch");
    // The whole batch (refused), the two deletions, then one new snippet alone (refused): the
    // other two are recorded without a request.
    EXPECT_EQ(batches, 3u);
    std::size_t deleted = 0;
    for (const auto& item : fake.sync_items(kUser))
        deleted += item.deleted;
    EXPECT_EQ(deleted, 2u);
    EXPECT_EQ(count(a,
                    "SELECT count(*) FROM sync_failures WHERE reason = 'the sync vault is full: "
                    "delete items to make room'"),
              3);
    EXPECT_EQ(report.failed, 3u);
}

// The push sends every deletion before every live item, each group in kind order (a server
// before the snippets), whatever order the edits were made in.
TEST_F(TwoDevices, ThePushSendsDeletionsFirstThenEachKindInItsOrder) {
    auto snippet = [&](const std::string& label) { return add_snippet(a, label); };
    const auto old_snippet = snippet("old");
    const auto gone = add_server(a, "gone");
    pass(a);
    {
        auto db = a.db->lock();
        ASSERT_TRUE(database::delete_command_snippet(*db, old_snippet));
    }
    snippet("new");
    {
        auto db = a.db->lock();
        ASSERT_TRUE(database::delete_server_rows(*db, gone));
    }
    add_server(a, "web");
    fake.clear_requests();
    pass(a);
    std::vector<std::string> sent;  // "deleted server", "live snippet", ...
    for (const auto& r : fake.requests()) {
        if (r.method != "POST" || !r.path.ends_with("/items/batch")) continue;
        const auto body = nlohmann::json::parse(r.body);
        for (const auto& item : body["items"]) {
            auto db = a.db->lock();
            auto m = sync_store::mapping(*db, item["item_id"].get<std::string>());
            ASSERT_TRUE(m && *m);
            sent.push_back(std::string(item.value("deleted", false) ? "deleted " : "live ") +
                           ((*m)->kind == sync_store::ItemKind::Server ? "server" : "snippet"));
        }
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"deleted server", "deleted snippet", "live server",
                                              "live snippet"}));
}

TEST_F(TwoDevices, AnIdentityWithItsPasswordAndItsServersArrive) {
    const std::string ident = "0d000000-0000-4000-8000-000000000001";
    {
        auto db = a.db->lock();
        identities::IdentityInput in;
        in.name = "deploy";
        in.username = "deployer";
        in.auth_type = "password";
        ASSERT_TRUE(identities::upsert(*db, ident, in));
    }
    a.secrets.items["identity::" + ident] = "identity-secret-42";
    std::vector<std::string> servers;
    for (const char* name : {"app-1", "app-2", "app-3"}) {
        servers.push_back(add_server(a, name, "deployer"));
        auto db = a.db->lock();
        ASSERT_TRUE(identities::set_links(*db, servers.back(), identities::ServerLinks{ident, {}}));
    }
    auto pushed = pass(a);
    EXPECT_EQ(count(a, "SELECT count(*) FROM sync_items WHERE dirty = 1"), 0);
    EXPECT_GE(pushed.pushed, 4u);
    pass(b);
    const auto b_ident = text(b, "SELECT id FROM identities WHERE name = 'deploy'");
    ASSERT_NE(b_ident, "<no row>");
    EXPECT_EQ(b.secrets.at("identity::" + b_ident), "identity-secret-42");
    EXPECT_EQ(count(b, "SELECT count(*) FROM servers WHERE identity_id = '" + b_ident + "'"), 3);
    EXPECT_EQ(count(b, "SELECT count(*) FROM sync_items WHERE pending = 1"), 0);
    expect_unseen("identity-secret-42");
    expect_unseen("deployer");
}

// (name, host, port, user) of every server and (label, command) of every snippet, as text.
std::multiset<std::string> contents(Phone& p) {
    std::multiset<std::string> out;
    auto db = p.db->lock();
    for (const char* sql :
         {"SELECT name || '|' || host || '|' || port || '|' || username FROM servers",
          "SELECT label || '|' || command FROM command_snippets"}) {
        auto st = db->prepare(sql);
        EXPECT_TRUE(st);
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            out.insert(st->column_text(0));
        }
    }
    return out;
}

TEST_F(TwoDevices, RandomEditsOnBothDevicesConverge) {
    std::mt19937 random(7519);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto ids = [&](Phone& p, const char* table) {
        std::vector<std::string> out;
        auto db = p.db->lock();
        // Insertion order, which the seeded steps decide (ids are random).
        auto st = db->prepare(fmt::format("SELECT id FROM {} ORDER BY rowid", table));
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            out.push_back(st->column_text(0));
        }
        return out;
    };
    int made = 0;
    for (int step = 0; step < 150; ++step) {
        Phone& p = pick(2) == 0 ? a : b;
        const int action = pick(8);
        auto db_exec = [&](const std::string& sql, std::initializer_list<std::string_view> params) {
            auto db = p.db->lock();
            ASSERT_TRUE(database::execute(*db, sql, params));
        };
        if (action == 0) {
            add_server(p, fmt::format("srv-{}", ++made));
        } else if (action == 1) {
            auto db = p.db->lock();
            models::CommandSnippetInput in;
            in.label = fmt::format("snip-{}", ++made);
            in.command = fmt::format("echo {}", made);
            ASSERT_TRUE(database::save_command_snippet(*db, in));
        } else if (action == 2 || action == 3) {
            auto servers = ids(p, "servers");
            if (servers.empty()) continue;
            const auto& id =
                servers[static_cast<std::size_t>(pick(static_cast<int>(servers.size())))];
            const std::string port = std::to_string(1000 + pick(50000));
            const std::string now = time::store_now();
            db_exec("UPDATE servers SET port = ?2, updated_at = ?3 WHERE id = ?1", {id, port, now});
        } else if (action == 4) {
            auto snippets = ids(p, "command_snippets");
            if (snippets.empty()) continue;
            const auto& id =
                snippets[static_cast<std::size_t>(pick(static_cast<int>(snippets.size())))];
            const std::string command = fmt::format("echo edit {}", step);
            const std::string now = time::store_now();
            db_exec("UPDATE command_snippets SET command = ?2, updated_at = ?3 WHERE id = ?1",
                    {id, command, now});
        } else if (action == 5) {
            auto servers = ids(p, "servers");
            if (servers.empty()) continue;
            auto db = p.db->lock();
            ASSERT_TRUE(database::delete_server_rows(
                *db, servers[static_cast<std::size_t>(pick(static_cast<int>(servers.size())))]));
        } else {
            pass(p);
        }
    }
    for (int i = 0; i < 3; ++i) {
        pass(a);
        pass(b);
    }
    EXPECT_EQ(contents(a), contents(b));
    // The run did make conflicts on both sides, and kept records of every kind.
    EXPECT_GE(
        count(a, "SELECT count(*) FROM servers WHERE name LIKE '% (conflict copy)'") +
            count(a, "SELECT count(*) FROM command_snippets WHERE label LIKE '% (conflict copy)'"),
        1);
    EXPECT_GE(count(a, "SELECT count(*) FROM servers"), 3);
    EXPECT_GE(count(a, "SELECT count(*) FROM command_snippets"), 3);
    for (Phone* p : {&a, &b}) {
        EXPECT_EQ(count(*p, "SELECT count(*) FROM sync_failures"), 0);
        EXPECT_EQ(count(*p, "SELECT count(*) FROM sync_items WHERE dirty = 1 OR pending = 1"), 0);
    }
}

// A feed that never ends: whatever it claims, the pass reads a bounded number of pages, pushes
// the edit made meanwhile, and moves its cursor past nothing it was not served, so that items
// written later below a position it made up still arrive.
TEST_F(TwoDevices, AFeedThatNeverEndsCannotHoldBackAPushOrMoveTheCursorPastUnservedItems) {
    add_server(a, "first");
    pass(a);
    pass(b);
    struct Case {
        const char* name;
        FakeAccountService::FeedFault fault;
        std::int64_t moved;  // positions the cursor may move on by: one per page of new items
    };
    const Case cases[] = {
        {"empty pages claiming more", FakeAccountService::FeedFault::Endless, 0},
        {"the same item again and again", FakeAccountService::FeedFault::Repeating, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cursor = count(b, "SELECT cursor FROM sync_state");
        fake.set_feed_fault(c.fault);
        const auto edited = add_server(b, fmt::format("edited-meanwhile-{}", ++n));
        fake.clear_requests();
        auto device = b.device();
        auto report = sync_engine::sync_once(device, session_of(b));
        ASSERT_TRUE(report) << report.error().text();
        std::size_t feeds = 0;
        for (const auto& r : fake.requests())
            if (r.path.ends_with("/changes")) ++feeds;
        EXPECT_GE(feeds, 1u);
        EXPECT_LE(feeds, 2u);
        EXPECT_EQ(count(b, "SELECT count(*) FROM sync_items WHERE local_id = '" + edited +
                               "' AND dirty = 0 AND revision > 0"),
                  1);
        // Only a page the pass had not seen before moves the cursor on.
        const auto after = count(b, "SELECT cursor FROM sync_state");
        EXPECT_GE(after, cursor);
        EXPECT_LE(after, cursor + c.moved);

        fake.set_feed_fault(FakeAccountService::FeedFault::None);
        add_server(a, fmt::format("written-later-{}", n));
        pass(a);
        pass(b);
        EXPECT_EQ(
            text(b, fmt::format("SELECT host FROM servers WHERE name = 'written-later-{}'", n)),
            fmt::format("written-later-{}.internal", n));
    }
}

// A reply that drips: the pass says the service answered too slowly, not that it could not be
// reached, and the edit waiting here still goes up.
TEST_F(TwoDevices, AFeedThatDripsIsSaidToBeSlowAndTheWaitingEditStillGoesUp) {
    pass(b);
    const auto edited = add_server(b, "waiting-edit");
    const auto vault = text(b, "SELECT vault_id FROM sync_state");
    fake.fail_route("GET", "/v1/sync/vaults/" + vault + "/changes",
                    ScriptedReply{.body = R"({"items":[],"next":0,"has_more":false})",
                                  .chunk_size = 1,
                                  .chunk_pause = std::chrono::milliseconds(400)});
    sync_client::testing::set_total_timeout(std::chrono::seconds(4));
    auto device = b.device();
    auto report = sync_engine::sync_once(device, session_of(b));
    sync_client::testing::set_total_timeout(std::nullopt);
    fake.fail_route("GET", "/v1/sync/vaults/" + vault + "/changes", std::nullopt);
    ASSERT_FALSE(report);
    ASSERT_NE(report.error().sync_error(), nullptr);
    EXPECT_EQ(report.error().sync_error()->kind, SyncError::Kind::Slow);
    EXPECT_EQ(report.error().text(), "The sync service answered too slowly; retrying later.");
    EXPECT_EQ(count(b, "SELECT count(*) FROM sync_items WHERE local_id = '" + edited +
                           "' AND dirty = 0 AND revision > 0"),
              1);
    // The pass did not finish: it is not recorded as a completed one.
    pass(a);
    EXPECT_EQ(text(a, "SELECT host FROM servers WHERE name = 'waiting-edit'"),
              "waiting-edit.internal");
}

}  // namespace
}  // namespace klv::test
