// Writing local rows from items, against a real SQLite file, real key files made by ssh-keygen
// and the redactor's registry.

#include "sync/apply/upsert.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/redaction/redaction.hpp"
#include "support/scoped_log.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/sync_fixture.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using namespace sync_items;
using sync_local::Applied;
using sync_local::ApplyOutcome;
using sync_local::SideEffects;
using sync_local::Waiting;
using sync_store::ItemKind;

constexpr std::string_view kServerItem = "a0000000-0000-4000-8000-000000000001";
constexpr std::string_view kKeyItem = "a0000000-0000-4000-8000-000000000002";
constexpr std::string_view kIdentityItem = "a0000000-0000-4000-8000-000000000003";

class Upsert : public SyncLocalTest {
  protected:
    void SetUp() override {
        SyncLocalTest::SetUp();
        redaction::testing::reset();
    }
    void TearDown() override { redaction::testing::reset(); }

    Result<ApplyOutcome> put(std::string_view item, const std::optional<std::string>& local,
                             ItemData data) {
        sync_local::ApplyContext ctx{db_, keys_dir(), nullptr};
        ItemPlaintext p;
        p.kind = kind_of(data);
        p.data = std::move(data);
        return sync_local::upsert_local(ctx, item, local, p, effects);
    }
    Applied applied(Result<ApplyOutcome> r) {
        EXPECT_TRUE(r) << r.error().display();
        if (!r) return {};
        EXPECT_TRUE(std::holds_alternative<Applied>(*r));
        return std::holds_alternative<Applied>(*r) ? std::get<Applied>(*r) : Applied{};
    }
    void map(std::string_view item, ItemKind kind, const std::string& local) {
        ASSERT_TRUE(sync_store::record_remote(db_, item, kind, local, 1, std::nullopt));
    }
    static ServerData server_data(std::string name) {
        ServerData r;
        r.name = std::move(name);
        r.host = "db.example";
        r.port = 22;
        r.username = "ops";
        r.protocols = {"ssh"};
        r.auth_type = "password";
        r.environment = "development";
        r.options_rev = kServerOptionsRev;
        return r;
    }
    SideEffects effects;
    ScopedLog log;
};

TEST_F(Upsert, ServerOptionsFromAnOlderWriterKeepTheLocalValues) {
    const auto id = server("web");
    exec(
        "UPDATE servers SET ssh_options_json = "
        "'{\"compression\":true,\"env_vars\":[{\"name\":\"LANG\",\"value\":\"C\"}],\"mosh\":true,"
        "\"startup_command\":\"uptime\"}' WHERE id = '" +
        id + "'");
    auto r = server_data("web");
    r.options_rev = 0;
    r.ssh_options.emplace();
    r.ssh_options->startup_command = "htop";
    r.ssh_options->env_vars = {{"TERM", "dumb"}};
    applied(put(kServerItem, id, r));
    auto stored =
        records::read<models::SshOptions>(text("SELECT ssh_options_json FROM servers").c_str());
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->startup_command, "htop");
    ASSERT_EQ(stored->env_vars.size(), 1u);
    EXPECT_EQ(stored->env_vars[0].name, "LANG");
    EXPECT_TRUE(stored->compression);
    EXPECT_TRUE(stored->mosh);

    // Without options the column stays as it is.
    const auto before = text("SELECT ssh_options_json FROM servers");
    applied(put(kServerItem, id, server_data("web")));
    EXPECT_EQ(text("SELECT ssh_options_json FROM servers"), before);
}

TEST_F(Upsert, RefusalsAndWaits) {
    redaction::register_secret("hunter2-secret");
    struct Case {
        const char* name;
        std::function<ItemData()> data;
        std::string error;  // empty: Waiting
    };
    const std::vector<Case> cases = {
        {"a startup command holding a known secret",
         [] {
             auto r = server_data("s1");
             r.ssh_options.emplace();
             r.ssh_options->startup_command = "login hunter2-secret";
             return ItemData(r);
         },
         "the synced server is invalid: the startup command contains a stored credential"},
        {"an environment value holding a known secret",
         [] {
             auto r = server_data("s2");
             r.ssh_options.emplace();
             r.ssh_options->env_vars = {{"PW", "hunter2-secret"}};
             return ItemData(r);
         },
         "the synced server is invalid: an environment variable contains a stored credential"},
        {"a server whose key item has not arrived",
         [] {
             auto r = server_data("s3");
             r.auth_type = "key";
             r.key = KeyRef{KeyRef::Form::SshKey, std::string(kKeyItem)};
             return ItemData(r);
         },
         ""},
        {"a password identity without a password",
         [] {
             return ItemData(IdentityData{"ops id", "ops", "password", std::nullopt, std::nullopt});
         },
         "the synced identity has no password"},
        {"a password identity whose password is its user name",
         [] {
             return ItemData(
                 IdentityData{"ops id", "operator", "password", std::nullopt, "operator"});
         },
         "the synced identity is invalid"},
        {"an empty credential password",
         [] {
             return ItemData(CredentialData{std::string(kServerItem), ""});
         },
         "the synced password is empty"},
        {"a credential whose server has not arrived",
         [] {
             return ItemData(CredentialData{std::string(kServerItem), "pw-long"});
         },
         ""},
        {"a key one byte too large",
         [] {
             return ItemData(SshKeyData{"k", std::string(65537, 'k'), std::nullopt});
         },
         "the synced SSH key is too large"},
        {"a route of nine hops",
         [] {
             RouteData r{"r0", {}};
             for (int i = 1; i <= 9; ++i)
                 r.hops.push_back(fmt::format("h{}", i));
             return ItemData(r);
         },
         "the synced route is invalid"},
        {"a route repeating a hop",
         [] {
             return ItemData(RouteData{"r0", {"h1", "h1"}});
         },
         "the synced route is invalid"},
        {"a route through its own server",
         [] {
             return ItemData(RouteData{"r0", {"h1", "r0"}});
         },
         "the synced route is invalid"},
        {"a route whose hop has not arrived",
         [] {
             return ItemData(RouteData{"r0", {"h1"}});
         },
         ""},
        {"a runbook that does not parse",
         [] {
             return ItemData(RunbookData{"rb", "", "steps: [: broken", {}});
         },
         "the synced runbook is invalid"},
    };
    map("r0", ItemKind::Server, server("route-owner"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto servers = scalar("SELECT count(*) FROM servers");
        auto r = put("b0000000-0000-4000-8000-000000000009", std::nullopt, c.data());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_TRUE(std::holds_alternative<Waiting>(*r));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error);
        }
        EXPECT_EQ(scalar("SELECT count(*) FROM servers"), servers);
        EXPECT_TRUE(effects.ops().empty());
    }
}

TEST_F(Upsert, IdentityLinkToAnIdentityNotHereYetKeepsTheCurrentLink) {
    const auto ident = identity("current");
    const auto id = server("linked");
    exec("UPDATE servers SET identity_id = '" + ident + "' WHERE id = '" + id + "'");
    auto r = server_data("linked");
    r.auth_type = "key";
    r.identity = IdentityLink{std::string(kIdentityItem)};
    applied(put(kServerItem, id, r));
    EXPECT_EQ(text("SELECT identity_id FROM servers WHERE id = '" + id + "'"), ident);
    // An explicit null link clears it.
    r.identity = IdentityLink{std::nullopt};
    applied(put(kServerItem, id, r));
    EXPECT_EQ(text("SELECT identity_id FROM servers WHERE id = '" + id + "'"), "<null>");
}

TEST_F(Upsert, PasswordsAreQueuedNotWritten) {
    const auto id = server("with-pw");
    map(kServerItem, ItemKind::Server, id);
    auto cred = applied(put("c0000000-0000-4000-8000-000000000001", std::nullopt,
                            CredentialData{std::string(kServerItem), "s3cret-pass"}));
    EXPECT_EQ(cred.local_id, id);
    EXPECT_EQ(scalar("SELECT count(*) FROM credentials WHERE server_id = '" + id +
                     "' AND secret_ref = 'server::" + id + "'"),
              1);
    ASSERT_EQ(effects.ops().size(), 1u);
    EXPECT_EQ(effects.ops()[0].entry, "server::" + id);
    EXPECT_EQ(effects.ops()[0].secret.view(), "s3cret-pass");
    EXPECT_TRUE(redaction::contains_known_secret("x s3cret-pass y"));

    auto ident =
        applied(put(kIdentityItem, std::nullopt,
                    IdentityData{"deploy", "deploy", "password", std::nullopt, "pw-ident-1"}));
    ASSERT_TRUE(ident.local_id);
    EXPECT_EQ(effects.ops().back().kind, sync_local::KeyringOp::Kind::Store);
    EXPECT_EQ(effects.ops().back().entry, "identity::" + *ident.local_id);
    applied(
        put(kIdentityItem, ident.local_id,
            IdentityData{"deploy", "deploy", "key",
                         KeyRef{KeyRef::Form::Path, "/home/ops/.ssh/id_deploy"}, std::nullopt}));
    EXPECT_EQ(effects.ops().back().kind, sync_local::KeyringOp::Kind::Delete);
    EXPECT_EQ(effects.ops().back().entry, "identity::" + *ident.local_id);
}

TEST_F(Upsert, KeysOfTheLargestSizeAndTheUsersOwnKeyFile) {
    auto big = applied(
        put(kKeyItem, std::nullopt, SshKeyData{"big", std::string(65536, 'k'), std::nullopt}));
    ASSERT_TRUE(big.local_id);
    EXPECT_TRUE(sync_keys::is_managed(keys_dir(), *big.local_id));

    // The user's own file holding the same key: nothing written, the path stays.
    const auto own = keygen("id_own");
    std::ifstream in(own);
    const std::string key_text((std::istreambuf_iterator<char>(in)), {});
    const auto pub = sync_keys::read_public_key(own);
    const auto other_item = "a0000000-0000-4000-8000-0000000000aa";
    auto same = applied(put(other_item, own, SshKeyData{"id_own", key_text, pub}));
    EXPECT_EQ(same.local_id, own);
    EXPECT_EQ(same.update_text, sync_keys::fingerprint(key_text, pub));
    EXPECT_FALSE(fs::exists(keys_dir() / other_item));

    // Another key: a synced file, the user's file untouched, every user of the old path moved.
    const auto srv = server("uses-own", own);
    const auto idn = identity("uses-own", own);
    auto moved =
        applied(put(other_item, own, SshKeyData{"id_own", "NEW PRIVATE KEY\n", std::nullopt}));
    ASSERT_TRUE(moved.local_id);
    EXPECT_NE(*moved.local_id, own);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(text("SELECT private_key_path FROM servers WHERE id = '" + srv + "'"),
              *moved.local_id);
    EXPECT_EQ(text("SELECT private_key_path FROM identities WHERE id = '" + idn + "'"),
              *moved.local_id);
    EXPECT_EQ(effects.undo_records().size(), 2u);
}

TEST_F(Upsert, RoutesSnippetsAndRunbooks) {
    const auto owner = server("owner");
    const auto hop = server("hop");
    map("b0000000-0000-4000-8000-0000000000b1", ItemKind::Server, owner);
    map("b0000000-0000-4000-8000-0000000000b2", ItemKind::Server, hop);
    auto routed = applied(put("b0000000-0000-4000-8000-0000000000b3", std::nullopt,
                              RouteData{"b0000000-0000-4000-8000-0000000000b1",
                                        {"b0000000-0000-4000-8000-0000000000b2"}}));
    EXPECT_EQ(routed.local_id, owner);
    EXPECT_EQ(scalar("SELECT count(*) FROM server_route_hops WHERE server_id = '" + owner + "'"),
              1);

    auto snip = applied(put("b0000000-0000-4000-8000-0000000000b4", std::nullopt,
                            SnippetData{"disk", "df -h", {"Ops", "ops"}}));
    ASSERT_TRUE(snip.local_id);
    EXPECT_EQ(text("SELECT command FROM command_snippets WHERE id = '" + *snip.local_id + "'"),
              "df -h");

    auto rb = applied(put(
        "b0000000-0000-4000-8000-0000000000b5", std::nullopt,
        RunbookData{
            "Restart", "d", "name: Restart\nsteps:\n  - name: one\n    command: uptime\n", {}}));
    ASSERT_TRUE(rb.local_id);
    EXPECT_EQ(scalar("SELECT count(*) FROM runbook_versions WHERE runbook_id = '" + *rb.local_id +
                     "' AND source = 'sync'"),
              1);
}

}  // namespace
}  // namespace klv::test
