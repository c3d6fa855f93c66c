// Local rows exported as items, the helpers of the push, and the key file reader with its
// fingerprint, against a real database file and key files made by ssh-keygen.

#include "sync/local/export.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "runbooks/reader.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync_fixture.hpp"

namespace klv::test {
namespace {

using sync_items::KeyRef;
using sync_items::ServerData;
using sync_store::ItemKind;

class Export : public SyncLocalTest {
  protected:
    ServerData exported(const std::string& id) {
        auto item = sync_local::export_server(db_, id);
        EXPECT_TRUE(item && *item) << (item ? "no row" : item.error().display());
        if (!item || !*item) return {};
        EXPECT_EQ((*item)->updated_at,
                  text("SELECT updated_at FROM servers WHERE id = '" + id + "'"));
        return *(*item)->item.get<ServerData>();
    }
};

TEST_F(Export, ServerFieldsFollowTheirColumns) {
    const std::string id = server("web", "");
    exec(
        "UPDATE servers SET ftp_port = 21, anydesk_id = '123', group_name = 'a/b', notes = 'n', "
        "tags_json = '[\"x\"]', appearance_json = '{\"icon\":\"db\",\"color\":null}' WHERE id "
        "= '" +
        id + "'");
    auto s = exported(id);
    EXPECT_EQ(s.name, "web");
    EXPECT_EQ(s.port, 22);
    EXPECT_EQ(s.ftp_port, 21);
    EXPECT_FALSE(s.rdp_port);
    EXPECT_EQ(s.anydesk_id, "123");
    EXPECT_EQ(s.protocols, (std::vector<std::string>{"ssh"}));
    EXPECT_EQ(s.tags, (std::vector<std::string>{"x"}));
    EXPECT_EQ(s.group_name, "a/b");
    EXPECT_EQ(s.appearance->icon, "db");
    EXPECT_FALSE(s.key);
    EXPECT_FALSE(s.identity);
    EXPECT_EQ(s.options_rev, 5);

    EXPECT_FALSE(sync_local::export_server(db_, "gone").value());
    exec("UPDATE servers SET port = 70000 WHERE id = '" + id + "'");
    EXPECT_FALSE(sync_local::export_server(db_, id));
}

// The edge cases of one server export each: (what is done to the row, what the export shows).
TEST_F(Export, ServerEdgeCases) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> setup;
        std::function<void(const ServerData&)> check;
    };
    auto set = [&](const std::string& id, const std::string& assignment) {
        exec("UPDATE servers SET " + assignment + " WHERE id = '" + id + "'");
    };
    const std::string keepalive = R"({"forward_agent":false,"keepalive_secs":30)";
    const std::vector<Case> cases = {
        {"empty key path", [&](auto& id) { set(id, "private_key_path = ''"); },
         [](const ServerData& s) { EXPECT_FALSE(s.key); }},
        {"key path without mapping", [&](auto& id) { set(id, "private_key_path = '/k/id'"); },
         [](const ServerData& s) {
             EXPECT_EQ(s.key, (KeyRef{KeyRef::Form::Path, "/k/id"}));
         }},
        {"key path with a live key mapping",
         [&](auto& id) {
             set(id, "private_key_path = '/k/live'");
             exec(
                 "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, "
                 "deleted, change_seq, pending, updated_at) VALUES ('key-1', 'ssh_keys', "
                 "'/k/live', 0, 1, 0, 1, 0, 'x')");
         },
         [](const ServerData& s) {
             EXPECT_EQ(s.key, (KeyRef{KeyRef::Form::SshKey, "key-1"}));
         }},
        {"key path whose mapping was tombstoned",
         [&](auto& id) {
             set(id, "private_key_path = '/k/live'");
             exec("UPDATE sync_items SET revision = 3 WHERE item_id = 'key-1'");
             ASSERT_TRUE(sync_store::mark_local_deleted(db_, "key-1"));
         },
         [](const ServerData& s) {
             EXPECT_EQ(s.key, (KeyRef{KeyRef::Form::Path, "/k/live"}));
         }},
        {"protocols not JSON, tags an object",
         [&](auto& id) { set(id, "protocols_json = 'ssh,', tags_json = '{\"a\":1}'"); },
         [](const ServerData& s) {
             EXPECT_TRUE(s.protocols.empty());
             EXPECT_TRUE(s.tags.empty());
         }},
        {"unsupported proxy drops every SSH option",
         [&](auto& id) {
             const std::string json =
                 keepalive + R"(,"proxy":{"kind":"unsupported","host":"p","port":1}})";
             ASSERT_EQ(records::read<models::SshOptions>(json).value().proxy->kind,
                       models::ProxyKind::unsupported);
             set(id, "ssh_options_json = '" + json + "'");
         },
         [](const ServerData& s) { EXPECT_FALSE(s.ssh_options); }},
        {"socks5 proxy keeps them",
         [&](auto& id) {
             set(id, "ssh_options_json = '" + keepalive +
                         R"(,"proxy":{"kind":"socks5","host":"p","port":1080}}')");
         },
         [](const ServerData& s) {
             ASSERT_TRUE(s.ssh_options);
             EXPECT_EQ(s.ssh_options->keepalive_secs, 30u);
             EXPECT_EQ(s.ssh_options->proxy->host, "p");
         }},
        {"unknown password manager drops them",
         [&](auto& id) {
             const std::string json =
                 keepalive + R"(,"external_password":{"manager":"Keeper","reference":"r"}})";
             // The options read; only the manager is one this version does not know.
             ASSERT_EQ(records::read<models::SshOptions>(json).value().external_password->manager,
                       models::SecretManager::unsupported);
             set(id, "ssh_options_json = '" + json + "'");
         },
         [](const ServerData& s) { EXPECT_FALSE(s.ssh_options); }},
        {"options that do not read", [&](auto& id) { set(id, "console_options_json = '{'"); },
         [](const ServerData& s) { EXPECT_FALSE(s.console_options); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = server("s-" + std::to_string(&c - cases.data()));
        c.setup(id);
        c.check(exported(id));
    }
}

TEST_F(Export, IdentityLinkFollowsTheGateAndTheIdentityItem) {
    const std::string ident = identity("ops");
    const std::string linked = server("linked");
    const std::string plain = server("plain");
    exec("UPDATE servers SET identity_id = '" + ident + "' WHERE id = '" + linked + "'");
    EXPECT_FALSE(exported(linked).identity);  // sharing off
    EXPECT_FALSE(exported(plain).identity);
    gate(true, false);
    EXPECT_EQ(exported(plain).identity, sync_items::IdentityLink{});
    EXPECT_FALSE(exported(linked).identity);  // no identity mapping yet
    auto item = sync_store::create_local_mapping(db_, ItemKind::Identity, ident, std::nullopt);
    ASSERT_TRUE(item);
    EXPECT_FALSE(exported(linked).identity);  // revision 0: not accepted by the service yet
    exec("UPDATE sync_items SET revision = 1 WHERE item_id = '" + *item + "'");
    EXPECT_EQ(exported(linked).identity, (sync_items::IdentityLink{*item}));
}

TEST_F(Export, SnippetsRunbooksAndTheVersionRule) {
    models::CommandSnippetInput in;
    in.label = "disk";
    in.command = "df -h";
    in.tags = {"ops"};
    auto snippet = database::save_command_snippet(db_, in);
    ASSERT_TRUE(snippet) << snippet.error().display();
    auto s = sync_local::export_snippet(db_, snippet->id).value();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->item.get<sync_items::SnippetData>(),
              (sync_items::SnippetData{"disk", "df -h", {"ops"}}));
    exec("DELETE FROM command_snippets");
    EXPECT_FALSE(sync_local::export_snippet(db_, snippet->id).value());

    const std::string plain_yaml = "name: plain\nsteps:\n  - name: a\n    command: uptime\n";
    const std::string rules_yaml =
        "name: rules\nsteps:\n  - name: a\n    command: uptime\n    timeout_seconds: 30\n";
    ASSERT_TRUE(runbook_runner::uses_step_rules(rules_yaml));
    auto plain = database::save_runbook_from(db_, "plain", "d", plain_yaml, std::nullopt,
                                             runbook_versions::VersionSource::save);
    ASSERT_TRUE(plain) << plain.error().display();
    auto rules = database::save_runbook_from(db_, "rules", "", rules_yaml, std::nullopt,
                                             runbook_versions::VersionSource::save);
    ASSERT_TRUE(rules) << rules.error().display();
    auto r = sync_local::export_runbook(db_, *plain).value();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->item.get<sync_items::RunbookData>(),
              (sync_items::RunbookData{"plain", "d", plain_yaml, {}}));
    EXPECT_EQ(sync_local::item_version(r->item), 1);
    auto with_rules = sync_local::export_runbook(db_, *rules).value();
    EXPECT_EQ(sync_local::item_version(with_rules->item), 2);
    EXPECT_EQ(sync_local::item_version(sync_items::ItemPlaintext{ItemKind::Runbook, {}}), 1);
    exec("UPDATE runbooks SET builtin = 1 WHERE id = '" + *plain + "'");
    EXPECT_FALSE(sync_local::export_runbook(db_, *plain).value());
}

TEST_F(Export, HelpersOfThePush) {
    const std::string a = server("a");
    const std::string b = server("b");
    EXPECT_EQ(sync_local::password_entry(db_, a).value(), "server::" + a);
    EXPECT_FALSE(sync_local::still_has_credential(db_, a).value());
    credential(a, "c2", "server::other");
    credential(a, "c1", "server::first");
    EXPECT_EQ(sync_local::password_entry(db_, a).value(), "server::first");
    EXPECT_TRUE(sync_local::still_has_credential(db_, a).value());

    EXPECT_FALSE(sync_local::server_item_id(db_, a).value());
    auto item = sync_store::create_local_mapping(db_, ItemKind::Server, a, std::nullopt).value();
    EXPECT_EQ(sync_local::server_item_id(db_, a).value(), item);

    using sync_local::UpdatedRow;
    EXPECT_FALSE(sync_local::updated_at(db_, UpdatedRow::JumpHost, a).value());
    exec(
        "INSERT INTO jump_hosts (server_id, host, port, username, private_key_path, updated_at) "
        "VALUES ('" +
        a + "', 'j', 22, 'u', '', '2026-01-01T00:00:00Z')");
    EXPECT_EQ(sync_local::updated_at(db_, UpdatedRow::JumpHost, a).value(), "2026-01-01T00:00:00Z");
    EXPECT_TRUE(sync_local::updated_at(db_, UpdatedRow::Server, b).value());
    EXPECT_FALSE(sync_local::route_updated_at(db_, a).value());
    exec(
        "INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) VALUES "
        "('" +
        a + "', 0, '" + b + "', '2026-01-02T00:00:00+00:00'), ('" + a + "', 1, '" + b +
        "', '2026-01-03T00:00:00+00:00')");
    EXPECT_EQ(sync_local::route_updated_at(db_, a).value(), "2026-01-03T00:00:00+00:00");
}

TEST_F(Export, ReadKeyFile) {
    const std::string key = keygen("id_ed25519");
    auto write = [&](const std::string& name, const std::string& content) {
        const auto path = home_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    const std::string header = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    auto sized = [&](std::size_t n) {
        std::string s = header;
        s.resize(n, 'A');
        return s;
    };
    std::filesystem::create_symlink(key, home_ / "link");
    ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        bool read;
    };
    const std::vector<Case> cases = {
        {std::filesystem::path(key), true},
        {write("max", sized(65536)), true},
        {write("over", sized(65537)), false},
        {write("empty", ""), false},
        {write("comment", "# a PRIVATE KEY once stood here\nnothing\n"), true},
        {write("public", "ssh-ed25519 AAAA x\n"), false},
        {write("latin1", header + "\xe9\xff\n"), false},
        {home_ / "link", true},
        {home_.path(), false},
        {home_ / "missing", false},
        {home_ / "fifo", false},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto text = sync_keys::read_key_file(c.path);
        EXPECT_EQ(text.has_value(), c.read) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
    }
    std::ifstream in(key, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::string(sync_keys::read_key_file(key)->data(), whole.size()), whole);
}

TEST_F(Export, FingerprintsEqualTheOracle) {
    const std::string key = keygen("id_rsa", "rsa");
    std::ifstream in(key, std::ios::binary);
    const std::string priv((std::istreambuf_iterator<char>(in)), {});
    const std::string pub = *sync_keys::read_public_key(key);
    const std::string fp = sync_keys::fingerprint(priv, pub);
    EXPECT_EQ(fp.size(), 71u);
    EXPECT_TRUE(fp.starts_with("sha256:"));
    EXPECT_EQ(fp, oracle({"fingerprint", key, key + ".pub"}));
    EXPECT_EQ(sync_keys::fingerprint(priv, "  " + pub + " \r\n"), fp);
    EXPECT_EQ(sync_keys::fingerprint(priv, std::nullopt), sync_keys::fingerprint(priv, "\n"));
    EXPECT_EQ(sync_keys::fingerprint(priv, std::nullopt).size(), 71u);
    EXPECT_NE(sync_keys::fingerprint(priv, std::nullopt), fp);
}

}  // namespace
}  // namespace klv::test
