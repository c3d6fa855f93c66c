// Conflict copies and the apply of one item, against a real SQLite file: which row an item
// stands for, when a local edit is kept as a copy, and what a tombstone removes.

#include "sync/apply/apply.hpp"

#include <gtest/gtest.h>

#include "inventory/jump_host.hpp"
#include "inventory/route.hpp"
#include "store/redaction/redaction.hpp"
#include "support/scoped_log.hpp"
#include "sync/local/export.hpp"
#include "sync/local/sync_fixture.hpp"

namespace klv::test {
namespace {

using namespace sync_items;
using sync_local::Applied;
using sync_local::ApplyOutcome;
using sync_local::KeyringRead;
using sync_local::KeyringReads;
using sync_local::SideEffects;
using sync_store::ItemKind;

std::string item(int n) {
    return fmt::format("c0000000-0000-4000-8000-{:012}", n);
}

class Apply : public SyncLocalTest {
  protected:
    void SetUp() override {
        SyncLocalTest::SetUp();
        redaction::testing::reset();
    }
    void TearDown() override { redaction::testing::reset(); }

    Result<ApplyOutcome> run(const std::string& id, ItemKind kind, std::optional<ItemData> data,
                             const KeyringReads* reads = nullptr) {
        sync_local::ApplyContext ctx{db_, keys_dir(), reads};
        ItemPlaintext p;
        p.kind = kind;
        p.data = std::move(data);
        return sync_local::apply(ctx, id, p, effects);
    }
    Applied applied(Result<ApplyOutcome> r) {
        EXPECT_TRUE(r) << r.error().display();
        if (!r || !std::holds_alternative<Applied>(*r)) {
            ADD_FAILURE() << "not applied";
            return {};
        }
        return std::get<Applied>(*r);
    }
    void map(const std::string& id, ItemKind kind, const std::string& local, bool dirty = false) {
        ASSERT_TRUE(sync_store::record_remote(db_, id, kind, local, 1, std::nullopt));
        if (dirty) {
            ASSERT_TRUE(sync_store::mark_dirty(db_, kind, local));
        }
    }
    ServerData exported(const std::string& id) {
        auto e = sync_local::export_server(db_, id);
        EXPECT_TRUE(e && *e);
        return *(*e)->item.get<ServerData>();
    }
    std::int64_t copies(const std::string& table, const std::string& column = "name") {
        return scalar("SELECT count(*) FROM " + table + " WHERE " + column +
                      " LIKE '% (conflict copy)'");
    }
    static KeyringRead present(std::string_view pw) {
        KeyringRead r;
        r.state = KeyringRead::State::Present;
        r.password = sync_local::HeldSecret(pw);
        return r;
    }
    SideEffects effects;
    ScopedLog log;
};

TEST(ConflictNames, SuffixIsCountedInCharacters) {
    struct Case {
        std::string text;
        std::optional<std::size_t> limit;
        std::string expected;
    };
    const std::string long_name(120, 'n');
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 80; ++i)
            s += "é";
        return s;
    }();
    std::string accented_64;
    for (int i = 0; i < 64; ++i)
        accented_64 += "é";
    const std::vector<Case> cases = {
        {long_name, 100, std::string(84, 'n') + " (conflict copy)"},
        {"ten chars!", 100, "ten chars! (conflict copy)"},
        {accented, 80, accented_64 + " (conflict copy)"},
        {long_name, std::nullopt, long_name + " (conflict copy)"},
        {"short", 10, " (conflict copy)"},
        {"db-1 (conflict copy)", 100, "db-1 (conflict copy)"},
        {"db-1 (conflict copy) (conflict copy)", std::nullopt, "db-1 (conflict copy)"},
        {" (conflict copy)", 100, " (conflict copy) (conflict copy)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_local::with_suffix(c.text, c.limit), c.expected) << c.text;
}

TEST_F(Apply, AServerCopyTakesItsPasswordJumpHostAndRouteOncePerTransaction) {
    const auto hop = server("hop");
    const auto web = server("web");
    credential(web, "cred-web", "server::" + web);
    ASSERT_TRUE(jump_host::save(db_, {web, "bastion", 2222, "jump", "/keys/j"}));
    ASSERT_TRUE(route::store(db_, web, {hop}, false));
    auto first = sync_local::conflict_copy(db_, nullptr, ItemKind::Server, web, effects);
    auto second = sync_local::conflict_copy(db_, nullptr, ItemKind::Server, web, effects);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    const auto copy = text("SELECT id FROM servers WHERE name = 'web (conflict copy)'");
    EXPECT_EQ(text("SELECT secret_ref FROM credentials WHERE server_id = '" + copy + "'"),
              "server::" + web);
    ASSERT_EQ(effects.ops().size(), 1u);
    EXPECT_EQ(effects.ops()[0].kind, sync_local::KeyringOp::Kind::Keep);
    EXPECT_EQ(effects.ops()[0].server_id, copy);
    EXPECT_EQ(text("SELECT host FROM jump_hosts WHERE server_id = '" + copy + "'"), "bastion");
    EXPECT_EQ(scalar("SELECT count(*) FROM server_route_hops WHERE server_id = '" + copy + "'"), 1);

    // The copied server keeps only what sync knows about: the mapped jump host stays.
    map(item(90), ItemKind::JumpHost, web);
    ASSERT_TRUE(sync_local::drop_unsynced_own(db_, web, effects));
    EXPECT_EQ(scalar("SELECT count(*) FROM jump_hosts WHERE server_id = '" + web + "'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM credentials WHERE server_id = '" + web + "'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM server_route_hops WHERE server_id = '" + web + "'"), 0);
}

TEST_F(Apply, IdentityAndSnippetCopies) {
    const auto id = identity("deploy");
    exec("UPDATE identities SET auth_type = 'password' WHERE id = '" + id + "'");
    KeyringReads missing;
    missing["identity::" + id].state = KeyringRead::State::Missing;
    ASSERT_TRUE(sync_local::conflict_copy(db_, &missing, ItemKind::Identity, id, effects));
    EXPECT_TRUE(effects.ops().empty());
    KeyringReads found;
    found.emplace("identity::" + id, present("pw-identity"));
    ASSERT_TRUE(sync_local::conflict_copy(db_, &found, ItemKind::Identity, id, effects));
    ASSERT_EQ(effects.ops().size(), 1u);
    EXPECT_EQ(effects.ops()[0].secret.view(), "pw-identity");
    EXPECT_EQ(copies("identities"), 2);

    exec(
        "INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) "
        "VALUES ('s1', 'disk', 'df -h', 'not json', 'x', 'x')");
    ASSERT_TRUE(sync_local::conflict_copy(db_, nullptr, ItemKind::Snippet, "s1", effects));
    EXPECT_EQ(text("SELECT tags_json FROM command_snippets WHERE label = 'disk (conflict copy)'"),
              "[]");
}

TEST_F(Apply, UnpushedCredentialIsJudgedByItsVersion) {
    const auto web = server("web");
    credential(web, "cred-web", "server::" + web);
    EXPECT_TRUE(*sync_local::unpushed(db_, ItemKind::Credential, web));  // never pushed
    const auto version =
        text("SELECT max(created_at) FROM credentials WHERE server_id = '" + web + "'");
    ASSERT_TRUE(sync_store::record_remote(db_, item(1), ItemKind::Credential, web, 1, version));
    ASSERT_TRUE(sync_store::mark_dirty(db_, ItemKind::Credential, web));
    EXPECT_FALSE(*sync_local::unpushed(db_, ItemKind::Credential, web));
    exec("UPDATE credentials SET created_at = '2030-01-01T00:00:00+00:00'");
    EXPECT_TRUE(*sync_local::unpushed(db_, ItemKind::Credential, web));
}

TEST_F(Apply, NewItemsAdoptMatchingUnmappedRows) {
    // Same name, host, port and user: adopted; other fields differ, so the local one is copied.
    const auto web = server("web");
    auto incoming = exported(web);
    incoming.notes = "from the other device";
    auto a = applied(run(item(1), ItemKind::Server, incoming));
    EXPECT_EQ(a.local_id, web);
    EXPECT_TRUE(a.conflict_copy);
    EXPECT_EQ(scalar("SELECT count(*) FROM servers"), 2);
    EXPECT_EQ(text("SELECT notes FROM servers WHERE id = '" + web + "'"), "from the other device");

    // Equal: adopted without a copy.
    const auto db = server("db");
    auto same = applied(run(item(2), ItemKind::Server, exported(db)));
    EXPECT_EQ(same.local_id, db);
    EXPECT_FALSE(same.conflict_copy);

    // Granted by an organisation, or mapped to another item: never adopted.
    const auto granted = server("granted");
    exec("UPDATE servers SET org_grant_id = 'g1' WHERE id = '" + granted + "'");
    auto g = applied(run(item(3), ItemKind::Server, exported(granted)));
    EXPECT_NE(g.local_id, granted);
    const auto mapped = server("mapped");
    map(item(40), ItemKind::Server, mapped);
    auto m = applied(run(item(4), ItemKind::Server, exported(mapped)));
    EXPECT_NE(m.local_id, mapped);

    // Two equal snippets: the smaller id.
    exec(
        "INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) "
        "VALUES ('b', 'up', 'uptime', '[]', 'x', 'x'), ('a', 'up', 'uptime', '[]', 'x', 'x')");
    auto s = applied(run(item(5), ItemKind::Snippet, SnippetData{"up", "uptime", {}}));
    EXPECT_EQ(s.local_id, "a");
}

TEST_F(Apply, LocalEditsAgainstIncomingVersions) {
    const auto web = server("web");
    map(item(1), ItemKind::Server, web);
    // Clean: overwritten without comparison.
    auto incoming = exported(web);
    incoming.port = 2200;
    EXPECT_FALSE(applied(run(item(1), ItemKind::Server, incoming)).conflict_copy);
    EXPECT_EQ(copies("servers"), 0);

    // Dirty, differing only in a field the writer did not know: no copy.
    exec("UPDATE servers SET ssh_options_json = '{\"vpn_profile\":\"office\"}' WHERE id = '" + web +
         "'");
    ASSERT_TRUE(sync_store::mark_dirty(db_, ItemKind::Server, web));
    auto older = exported(web);
    older.ssh_options->vpn_profile.reset();
    older.options_rev = 1;
    EXPECT_FALSE(applied(run(item(1), ItemKind::Server, older)).conflict_copy);
    EXPECT_EQ(copies("servers"), 0);

    // Dirty and receiving a tombstone: copied, then deleted.
    ASSERT_TRUE(sync_store::mark_dirty(db_, ItemKind::Server, web));
    exec(
        "INSERT INTO tunnels (id, server_id, type, local_port, remote_host, remote_port, status, "
        "created_at) VALUES ('t1', '" +
        web +
        "', 'local', 5432, 'localhost', 5432, 'stopped', "
        "'x')");
    auto gone = applied(run(item(1), ItemKind::Server, std::nullopt));
    EXPECT_TRUE(gone.conflict_copy);
    EXPECT_EQ(gone.tunnels_to_stop, std::vector<std::string>{"t1"});
    EXPECT_EQ(scalar("SELECT count(*) FROM servers WHERE id = '" + web + "'"), 0);
    EXPECT_EQ(copies("servers"), 1);

    // A tombstone of nothing here.
    auto nothing = applied(run(item(7), ItemKind::Snippet, std::nullopt));
    EXPECT_FALSE(nothing.local_id);
    EXPECT_TRUE(nothing.tunnels_to_stop.empty());
}

TEST_F(Apply, HeldVersionsMismatchedKindsAndDeletedMappings) {
    exec(
        "INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) "
        "VALUES ('s1', 'up', 'uptime', '[]', 'x', 'x')");
    map(item(1), ItemKind::Snippet, "s1");
    ASSERT_TRUE(sync_store::set_pending(db_, item(1), ItemKind::Snippet, 2, {1, 2}));
    exec("DELETE FROM command_snippets");
    auto gone = run(item(1), ItemKind::Snippet, SnippetData{"up", "w", {}});
    ASSERT_TRUE(gone);
    EXPECT_TRUE(std::holds_alternative<sync_local::Gone>(*gone));
    EXPECT_EQ(scalar("SELECT count(*) FROM command_snippets"), 0);

    auto wrong = run(item(1), ItemKind::Runbook, RunbookData{"r", "", "name: r\n", {}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), sync_local::kKindMismatch);

    exec(
        "INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) "
        "VALUES ('s2', 'x', 'y', '[]', 'x', 'x')");
    map(item(2), ItemKind::Snippet, "s2");
    ASSERT_TRUE(sync_store::mark_local_deleted(db_, item(2)));
    exec("DELETE FROM command_snippets WHERE id = 's2'");
    auto fresh = applied(run(item(2), ItemKind::Snippet, SnippetData{"x2", "y2", {}}));
    ASSERT_TRUE(fresh.local_id);
    EXPECT_NE(*fresh.local_id, "s2");
}

TEST_F(Apply, CredentialsConflictWithAnUnpushedLocalPassword) {
    struct Case {
        const char* name;
        std::optional<KeyringRead::State> read;  // none: no entry
        bool with_reads;
        bool copy;
    };
    const std::vector<Case> cases = {
        {"the same password read", KeyringRead::State::Present, true, false},
        {"no password in the keyring", KeyringRead::State::Missing, true, false},
        {"another password read", KeyringRead::State::Present, true, true},
        {"a failed read", KeyringRead::State::Unreadable, true, true},
        {"no read", std::nullopt, true, true},
        {"no reads at all", std::nullopt, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SideEffects fresh;
        effects = std::move(fresh);
        const std::string name = fmt::format("srv{}", ++n);
        const auto srv = server(name);
        map(item(100 + n), ItemKind::Server, srv);
        credential(srv, "cred-" + name, "server::" + srv);
        KeyringReads reads;
        if (c.read) {
            if (*c.read == KeyringRead::State::Present)
                reads.emplace(srv, present(c.copy ? "other-pw" : "same-pw"));
            else
                reads[srv].state = *c.read;
        }
        auto r =
            applied(run(item(200 + n), ItemKind::Credential,
                        CredentialData{item(100 + n), "same-pw"}, c.with_reads ? &reads : nullptr));
        EXPECT_EQ(r.conflict_copy, c.copy);
        EXPECT_EQ(
            scalar("SELECT count(*) FROM servers WHERE name = '" + name + " (conflict copy)'"),
            c.copy ? 1 : 0);
        EXPECT_EQ(text("SELECT secret_ref FROM credentials WHERE server_id = '" + srv + "'"),
                  "server::" + srv);
    }
}

TEST_F(Apply, DirtyIdentitiesAreJudgedByUserAndKeyEvenWithoutReads) {
    struct Case {
        const char* name;
        std::string incoming_name, incoming_user;
        bool with_reads;
        bool copy;
    };
    const std::vector<Case> cases = {
        {"only the name differs", "renamed", "ops", true, false},
        {"the user name differs", "deploy", "root", true, true},
        {"the user name differs and no reads were made", "deploy", "root", false, true},
        {"nothing differs and no reads were made", "deploy", "ops", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        effects = SideEffects();
        const auto id = identity(fmt::format("deploy{}", ++n));
        exec("UPDATE identities SET name = 'deploy', auth_type = 'password' WHERE id = '" + id +
             "'");
        map(item(300 + n), ItemKind::Identity, id, true);
        KeyringReads reads;
        reads.emplace("identity::" + id, present("pw-ident-9"));
        const auto before = copies("identities");
        auto r = applied(run(
            item(300 + n), ItemKind::Identity,
            IdentityData{c.incoming_name, c.incoming_user, "password", std::nullopt, "pw-ident-9"},
            c.with_reads ? &reads : nullptr));
        EXPECT_EQ(r.conflict_copy, c.copy);
        EXPECT_EQ(copies("identities") - before, c.copy ? 1 : 0);
        EXPECT_EQ(text("SELECT username FROM identities WHERE id = '" + id + "'"), c.incoming_user);
    }
}

}  // namespace
}  // namespace klv::test
