// The scan of local changes against a real database file: the state table of mappings, the
// derived ids of a server's credential, jump host and route, the identity gate's passes, the key
// files by fingerprint, and the all-or-nothing savepoint.

#include "sync/local/scan.hpp"

#include <fstream>

#include "inventory/jump_host.hpp"
#include "inventory/route.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/key_files.hpp"
#include "sync_fixture.hpp"

namespace klv::test {
namespace {

using sync_store::ItemKind;

class Scan : public SyncLocalTest {
  protected:
    std::uint64_t scan() {
        auto n = sync_local::scan(db_, keys_dir());
        EXPECT_TRUE(n) << n.error().display();
        EXPECT_FALSE(db_.in_transaction());
        return n.value_or(~0ull);
    }
    // As after a push that the service accepted: every live mapping clean, revision 1, and its
    // update text the row's.
    void settle() {
        exec(R"(UPDATE sync_items SET dirty = 0, revision = MAX(revision, 1), local_updated_at =
            CASE local_table
              WHEN 'servers' THEN (SELECT updated_at FROM servers WHERE id = local_id)
              WHEN 'identities' THEN (SELECT updated_at FROM identities WHERE id = local_id)
              WHEN 'jump_hosts' THEN (SELECT updated_at FROM jump_hosts WHERE server_id = local_id)
              WHEN 'server_route_hops' THEN
                (SELECT MAX(updated_at) FROM server_route_hops WHERE server_id = local_id)
              WHEN 'command_snippets' THEN (SELECT updated_at FROM command_snippets WHERE id = local_id)
              WHEN 'runbooks' THEN (SELECT updated_at FROM runbooks WHERE id = local_id)
              ELSE local_updated_at END
            WHERE deleted = 0)");
        exec("DELETE FROM sync_items WHERE deleted = 1");
        // A key item goes out with its file's fingerprint as its update text.
        const auto keys = sync_store::mappings_of(db_, ItemKind::SshKey).value();
        for (const auto& m : keys)
            if (auto fp = sync_local::key_file_fingerprint(*m.local_id))
                exec(fmt::format(
                    "UPDATE sync_items SET local_updated_at = '{}' WHERE item_id = '{}'", *fp,
                    m.item_id));
    }
    // "dirty revision" of the kind's mapping of the row, "-" without one.
    std::string state(ItemKind kind, const std::string& id) {
        auto m = mapping(kind, id);
        if (!m) return "-";
        return fmt::format("{}{}", m->dirty ? "dirty" : "clean", m->revision);
    }
    std::string tombstones(const std::string& table) {
        return text("SELECT count(*) FROM sync_items WHERE deleted = 1 AND local_table = '" +
                    table + "'");
    }
    void stamp(const std::string& table, const std::string& column, const std::string& id,
               const std::string& when) {
        exec(fmt::format("UPDATE {} SET updated_at = '{}' WHERE {} = '{}'", table, when, column,
                         id));
    }
    void jump_host(const std::string& server_id, const std::string& key_path = "") {
        auto r = jump_host::write(db_, {server_id, "jump.example", 22, "ops", key_path});
        ASSERT_TRUE(r) << r.error().display();
    }
};

TEST_F(Scan, StateTableOfRowsAndMappings) {
    const std::string a = server("a");
    const std::string b = server("b");
    credential(a, "c1", "server::" + a);
    EXPECT_EQ(scan(), 3u);  // two servers and one credential
    EXPECT_EQ(state(ItemKind::Server, a), "dirty0");
    settle();
    EXPECT_EQ(scan(), 0u);  // nothing changed: nothing counted, nothing marked
    EXPECT_EQ(state(ItemKind::Server, a), "clean1");
    EXPECT_EQ(state(ItemKind::Credential, a), "clean1");

    stamp("servers", "id", b, "2001-01-01T00:00:00+00:00");  // set back: a change all the same
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(state(ItemKind::Server, b), "dirty1");
    settle();

    // A changed server marks its credential too, counting one; already dirty, it counts none
    // and the credential is marked still.
    stamp("servers", "id", a, "2030-01-01T00:00:00+00:00");
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(state(ItemKind::Credential, a), "dirty1");
    exec("UPDATE sync_items SET dirty = 0 WHERE local_table = 'credentials'");
    stamp("servers", "id", a, "2031-01-01T00:00:00+00:00");
    EXPECT_EQ(scan(), 0u);
    EXPECT_EQ(state(ItemKind::Credential, a), "dirty1");
    settle();

    // A credential row alone changing is not seen: credentials carry no update text.
    exec("UPDATE credentials SET secret_ref = 'server::elsewhere'");
    EXPECT_EQ(scan(), 0u);

    // Gone rows: a pushed mapping becomes a dirty tombstone, a pending one stays as it is.
    exec("UPDATE sync_items SET pending = 1 WHERE local_table = 'servers' AND local_id = '" + b +
         "'");
    exec("DELETE FROM servers");
    EXPECT_EQ(scan(), 2u);  // server a and its credential
    EXPECT_EQ(tombstones("servers"), "1");
    EXPECT_EQ(tombstones("credentials"), "1");
    EXPECT_EQ(state(ItemKind::Server, b), "clean1");
}

TEST_F(Scan, NeverPushedMappingOfAGoneRowLeavesNoTrace) {
    const std::string a = server("a");
    EXPECT_EQ(scan(), 1u);
    exec("DELETE FROM servers");
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_items"), 0);
}

TEST_F(Scan, OrganisationGrantsLeaveTheSync) {
    gate(false, true);
    const std::string a = server("a");
    const std::string bastion = server("bastion");
    credential(a, "c1", "server::" + a);
    jump_host(a);
    ASSERT_TRUE(route::store(db_, a, {bastion}, false));
    EXPECT_EQ(scan(), 5u);  // two servers, the credential, the jump host and the route
    settle();
    exec("UPDATE servers SET org_grant_id = 'grant-1' WHERE id = '" + a + "'");
    EXPECT_EQ(scan(), 3u);
    EXPECT_EQ(tombstones("servers"), "1");
    EXPECT_EQ(tombstones("jump_hosts"), "1");
    EXPECT_EQ(tombstones("server_route_hops"), "1");
    EXPECT_EQ(state(ItemKind::Credential, a), "clean1");
}

TEST_F(Scan, DerivedIdsAgreeAcrossDevices) {
    const std::string a = server("a");
    credential(a, "c1", "server::" + a);
    jump_host(a);
    EXPECT_EQ(scan(), 3u);
    const auto server_item = mapping(ItemKind::Server, a)->item_id;
    const auto cred_item = mapping(ItemKind::Credential, a)->item_id;
    EXPECT_EQ(cred_item, oracle({"derive", "credential", server_item}));
    EXPECT_EQ(mapping(ItemKind::JumpHost, a)->item_id,
              oracle({"derive", "jump_host", server_item}));
    EXPECT_EQ(sync_local::derived_item_id(ItemKind::ServerRoute, server_item),
              oracle({"derive", "server_route", server_item}));
    EXPECT_NE(cred_item, server_item);

    // A second device that holds the same server item under its own local id.
    TempDir other;
    auto db2 = database::open(other.path());
    ASSERT_TRUE(db2) << db2.error().display();
    ASSERT_TRUE(
        db2->exec("INSERT INTO servers (id, name, host, username, created_at, updated_at) VALUES "
                  "('local-x', 'a', 'a', 'ops', 'x', 'x'); INSERT INTO credentials (id, server_id, "
                  "secret_ref, auth_type, created_at) VALUES ('c', 'local-x', 'server::local-x', "
                  "'password', 'x')"));
    ASSERT_TRUE(sync_store::record_remote(*db2, server_item, ItemKind::Server, "local-x", 4, "x"));
    ASSERT_TRUE(sync_local::scan(*db2, keys_dir()));
    auto cred2 = sync_store::mapping_for_local(*db2, ItemKind::Credential, "local-x").value();
    ASSERT_TRUE(cred2);
    EXPECT_EQ(cred2->item_id, cred_item);
}

TEST_F(Scan, DerivedIdHeldElsewhere) {
    const std::string a = server("a");
    EXPECT_EQ(scan(), 1u);
    const auto derived =
        sync_local::derived_item_id(ItemKind::Credential, mapping(ItemKind::Server, a)->item_id);
    // A settled tombstone under the derived id comes back.
    exec(
        "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, deleted, "
        "change_seq, pending, updated_at) VALUES ('" +
        derived + "', 'credentials', NULL, 7, 0, 1, 1, 0, 'x')");
    credential(a, "c1", "server::" + a);
    EXPECT_EQ(scan(), 1u);
    auto revived = mapping(ItemKind::Credential, a);
    ASSERT_TRUE(revived);
    EXPECT_EQ(revived->item_id, derived);
    EXPECT_EQ(revived->revision, 7u);
    EXPECT_TRUE(revived->dirty);
}

// A derived id already held by a live mapping (another server's credential) or by a pending
// tombstone cannot be taken over: the credential gets a fresh id.
TEST_F(Scan, DerivedIdHeldByALiveOrPendingMapping) {
    const std::string holder = server("holder");
    credential(holder, "h1", "server::" + holder);
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending" : "live");
        const std::string a = server(pending ? "p" : "l");
        scan();
        const auto derived = sync_local::derived_item_id(ItemKind::Credential,
                                                         mapping(ItemKind::Server, a)->item_id);
        exec("DELETE FROM sync_items WHERE local_table = 'credentials'");
        exec(fmt::format(
            "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, deleted, "
            "change_seq, pending, ciphertext, updated_at) VALUES ('{}', 'credentials', {}, 2, 0, "
            "{}, 1, {}, x'01', 'x')",
            derived, pending ? "NULL" : "'" + holder + "'", pending ? 1 : 0, pending ? 1 : 0));
        credential(a, "c-" + a, "server::" + a);
        EXPECT_EQ(scan(), pending ? 3u : 1u);  // pending: the other credentials are new too
        auto fresh = mapping(ItemKind::Credential, a);
        ASSERT_TRUE(fresh);
        EXPECT_NE(fresh->item_id, derived);
        EXPECT_TRUE(sync_store::mapping(db_, derived).value()->pending == pending);
    }
}

TEST_F(Scan, RoutesAndLegacyJumpHostsFollowTheGate) {
    const std::string a = server("a");
    const std::string bastion = server("bastion");
    jump_host(a);
    ASSERT_TRUE(route::store(db_, a, {bastion}, false));
    EXPECT_EQ(scan(), 3u);  // routes off: the route is not mapped
    EXPECT_EQ(state(ItemKind::ServerRoute, a), "-");
    settle();
    EXPECT_EQ(scan(), 0u);
    EXPECT_EQ(scalar("SELECT count(*) FROM jump_hosts"), 1);

    gate(false, true);
    EXPECT_EQ(scan(), 1u);  // the route gets its mapping; not yet settled, the jump host stays
    EXPECT_EQ(
        mapping(ItemKind::ServerRoute, a)->item_id,
        sync_local::derived_item_id(ItemKind::ServerRoute, mapping(ItemKind::Server, a)->item_id));
    EXPECT_EQ(scalar("SELECT count(*) FROM jump_hosts"), 1);
    settle();
    EXPECT_EQ(scan(), 1u);  // settled: the legacy row goes and its item is tombstoned
    EXPECT_EQ(scalar("SELECT count(*) FROM jump_hosts"), 0);
    EXPECT_EQ(tombstones("jump_hosts"), "1");

    // Routes off again: the route mapping is left as it is even with its hops gone.
    gate(false, false);
    exec("DELETE FROM server_route_hops");
    EXPECT_EQ(scan(), 0u);
    EXPECT_EQ(state(ItemKind::ServerRoute, a), "clean1");
}

TEST_F(Scan, SnippetsAndRunbooks) {
    models::CommandSnippetInput in;
    in.label = "disk";
    in.command = "df";
    ASSERT_TRUE(database::save_command_snippet(db_, in));
    auto mine = database::save_runbook_from(db_, "mine", "", "name: mine\nsteps: []\n",
                                            std::nullopt, runbook_versions::VersionSource::save);
    ASSERT_TRUE(mine);
    exec(
        "INSERT INTO runbooks (id, name, content_yaml, builtin, created_at, updated_at) VALUES "
        "('builtin-1', 'b', 'x', 1, 'x', 'x')");
    EXPECT_EQ(scan(), 2u);
    EXPECT_EQ(state(ItemKind::Runbook, "builtin-1"), "-");
    settle();
    exec("UPDATE runbooks SET builtin = 1 WHERE id = '" + *mine + "'");
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(tombstones("runbooks"), "1");
}

TEST_F(Scan, KeyFilesByFingerprint) {
    const std::string shared_key = keygen("id_shared");
    const std::string identity_key = keygen("id_identity", "rsa", "");
    const std::string org_key = keygen("id_org");
    const std::string a = server("a", shared_key);
    const std::string b = server("b", shared_key);
    const std::string ident = identity("ops", shared_key);
    identity("only", identity_key);
    const std::string granted = server("granted", org_key);
    exec("UPDATE servers SET org_grant_id = 'g' WHERE id = '" + granted + "'");
    EXPECT_EQ(scan(), 3u);  // two servers and one key (their mappings were new, not turned dirty)
    auto key = mapping(ItemKind::SshKey, shared_key);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->local_updated_at, oracle({"fingerprint", shared_key, shared_key + ".pub"}));
    EXPECT_EQ(state(ItemKind::SshKey, identity_key), "-");  // identities not shared
    EXPECT_EQ(state(ItemKind::SshKey, org_key), "-");       // organisation servers never

    // Sharing identities: the identities get mappings, the identity-only key too.
    gate(true, false);
    EXPECT_EQ(scan(), 3u);
    EXPECT_EQ(state(ItemKind::SshKey, identity_key), "dirty0");
    settle();

    // A key that becomes readable dirties its clean users: 1 + 3.
    const std::string late = (ssh_dir() / "id_late").string();
    exec("UPDATE servers SET private_key_path = '" + late + "' WHERE id IN ('" + a + "', '" + b +
         "')");
    exec("UPDATE identities SET private_key_path = '" + late + "' WHERE id = '" + ident + "'");
    exec(
        "UPDATE servers SET updated_at = (SELECT local_updated_at FROM sync_items WHERE "
        "local_table = 'servers' AND local_id = servers.id) WHERE id IN ('" +
        a + "', '" + b + "')");
    settle();
    EXPECT_EQ(scan(), 0u);  // not readable yet
    keygen("id_late");
    EXPECT_EQ(scan(), 4u);
    EXPECT_EQ(state(ItemKind::Server, a), "dirty1");
    EXPECT_EQ(state(ItemKind::Identity, ident), "dirty1");
    settle();

    // The same file under a second spelling is a second key mapping.
    exec("UPDATE servers SET private_key_path = '" + ssh_dir().string() +
         "//id_late' WHERE id = '" + b + "'");
    exec("UPDATE sync_items SET local_updated_at = (SELECT updated_at FROM servers WHERE id = '" +
         b + "') WHERE local_id = '" + b + "'");
    EXPECT_EQ(scan(), 2u);  // the new key mapping and server b, whose reference it changes
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_items WHERE local_table = 'ssh_keys'"), 4);
    settle();

    // A changed key file is marked; a mapping without a fingerprint is filled quietly.
    { std::ofstream(late + ".pub") << "ssh-ed25519 AAAAchanged ops\n"; }
    EXPECT_EQ(scan(), 2u);  // both spellings
    settle();
    exec("UPDATE sync_items SET local_updated_at = NULL WHERE local_id = '" + identity_key + "'");
    EXPECT_EQ(scan(), 0u);
    EXPECT_EQ(mapping(ItemKind::SshKey, identity_key)->local_updated_at,
              oracle({"fingerprint", identity_key, identity_key + ".pub"}));
    EXPECT_EQ(state(ItemKind::SshKey, identity_key), "clean1");
}

TEST_F(Scan, SyncedKeyFilesAreNotWatched) {
    const std::string item = "0f8e2d4c-6b5a-4978-8695-a4b3c2d1e0f9";
    auto path = sync_keys::write_key_file(
        keys_dir(), item, "id_synced", "-----BEGIN OPENSSH PRIVATE KEY-----\nAA\n", std::nullopt);
    ASSERT_TRUE(path) << path.error().display();
    ASSERT_TRUE(sync_keys::is_managed(keys_dir(), *path));
    server("a", path->string());
    EXPECT_EQ(scan(), 2u);
    settle();
    ASSERT_TRUE(sync_keys::write_key_file(
        keys_dir(), item, "id_synced", "-----BEGIN OPENSSH PRIVATE KEY-----\nBB\n", std::nullopt));
    EXPECT_EQ(scan(), 0u);
}

TEST_F(Scan, AFailureLeavesNothingOfTheScan) {
    for (int i = 0; i < 120; ++i)
        server(fmt::format("s{:03}", i));
    exec("CREATE TABLE inserts (n INTEGER)");
    exec("INSERT INTO inserts VALUES (0)");
    exec(
        "CREATE TRIGGER hundredth BEFORE INSERT ON sync_items BEGIN UPDATE inserts SET n = n + "
        "1; SELECT RAISE(ABORT, 'the hundredth mapping') WHERE (SELECT n FROM inserts) >= 100; "
        "END");
    auto n = sync_local::scan(db_, keys_dir());
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().display().find("the hundredth mapping"), std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_items"), 0);
    EXPECT_FALSE(db_.in_transaction());
    exec("DROP TRIGGER hundredth");
    EXPECT_EQ(scan(), 120u);
}

TEST(OrgMemberKey, NamesOfTheForm) {
    struct Case {
        std::string path;
        bool member;
    };
    const std::vector<Case> cases = {
        {"/k/org-0f8e2d4c-6b5a-4978-8695-a4b3c2d1e0f9", true},
        {"org-0F8E2D4C6B5A49788695A4B3C2D1E0F9", true},
        {"/x/org-{0f8e2d4c-6b5a-4978-8695-a4b3c2d1e0f9}", true},
        {"/x/org-urn:uuid:0f8e2d4c-6b5a-4978-8695-a4b3c2d1e0f9", true},
        {"/x/org-", false},
        {"/x/org-key", false},
        {"/x/org-0f8e2d4c-6b5a-4978-8695-a4b3c2d1e0f9.pub", false},
        {"/x/0f8e2d4c-6b5a-4978-8695-a4b3c2d1e0f9", false},
        {"/org-0f8e2d4c-6b5a-4978-8695-a4b3c2d1e0f9/id", false},
        {"/x/org-\xff\xfe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_local::is_org_member_key(c.path), c.member) << c.path;
}

TEST_F(Scan, ReferencedKeyPathsIgnoreGrantsAndTheGate) {
    const std::string a = server("a", "/k/one");
    const std::string g = server("g", "/k/org");
    exec("UPDATE servers SET org_grant_id = 'x' WHERE id = '" + g + "'");
    identity("i", "/k/ident");
    jump_host(a, "/k/one");
    server("none", "");
    auto paths = sync_local::referenced_key_paths(db_);
    ASSERT_TRUE(paths);
    std::ranges::sort(*paths);
    EXPECT_EQ(*paths, (std::vector<std::string>{"/k/ident", "/k/one", "/k/org"}));
}

}  // namespace
}  // namespace klv::test
