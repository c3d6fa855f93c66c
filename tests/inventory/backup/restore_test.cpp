// Snapshot and restore on real database files: what an export leaves out (organisation copies and
// what hangs on them, running states, this computer's program paths), a round trip into a fresh
// store, a restore onto the same store keeping the saved passwords of unchanged logins, new
// tunnels stopped, warnings for profiles that reach outside ssh, a refused record rolling the
// whole import back, and the keyring clean-up after the commit.

#include "inventory/backup/restore.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sqlite3.h>
#include "inventory/backup/snapshot.hpp"
#include "inventory/identities.hpp"
#include "inventory/jump_host.hpp"
#include "inventory/route.hpp"
#include "network/tls_checks/tls_checks.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/tunnel_policies.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "store/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using workspace_backup::BackupRestoreReport;
using Kind = workspace_backup::RestoreError::Kind;

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class Workspace {
  public:
    explicit Workspace(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        auto c = database::open(folder);
        EXPECT_TRUE(c) << c.error().display();
        db = std::move(*c);
    }

    std::string add_server(const std::string& id, const std::string& auth = "password",
                           std::optional<std::string> key = std::nullopt,
                           const std::string& host = "web.example") {
        models::ServerInput in;
        in.id = id;
        in.name = "server " + id;
        in.host = host;
        in.port = 22;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = auth;
        in.private_key_path = std::move(key);
        auto written = database::upsert_server(db, in);
        EXPECT_TRUE(written) << written.error().display();
        return id;
    }
    void save_password(const std::string& id) {
        const auto ref = models::server_secret_ref(id);
        ASSERT_TRUE(database::record_credential(db, id, ref, "password"));
        ASSERT_TRUE(vault::platform::set_secret(ref, "s3cret-" + id));
    }
    std::string add_tunnel(const std::string& id, const std::string& server,
                           const std::string& status) {
        models::Tunnel t;
        t.id = id;
        t.server_id = server;
        t.type = "local";
        t.local_host = "127.0.0.1";
        t.local_port = 18080;
        t.remote_host = "db.internal";
        t.remote_port = 5432;
        t.status = status;
        EXPECT_TRUE(database::restore_tunnel(db, t));
        EXPECT_TRUE(operations::save_tunnel_policy(db, {id, true, true, 30}));
        return id;
    }
    void add_rule(const std::string& id, std::optional<std::string> server) {
        operations::alerts::AlertRuleInput in{
            id, std::move(server), "cpu_percent", "gte", 90, 3, 300, true, std::nullopt};
        auto saved = operations::alerts::save_alert_rule(db, in);
        ASSERT_TRUE(saved) << saved.error().display();
    }
    void add_check(const std::string& server) {
        auto saved = tls_checks::insert(db, {server, "web.example", 443, std::nullopt, false});
        ASSERT_TRUE(saved) << saved.error().display();
    }
    std::int64_t count(const std::string& sql) {
        auto n = db.query_int64(sql);
        EXPECT_TRUE(n) << sql;
        return n.value_or(-1);
    }
    // Every row of every table the backup touches, as one text: equal texts, equal stores.
    std::string state() {
        std::string out;
        for (auto table : {"servers", "credentials", "identities", "group_defaults", "jump_hosts",
                           "server_route_hops", "runbooks", "command_snippets", "alert_rules",
                           "tunnels", "tunnel_policies", "tls_checks", "app_settings"}) {
            auto stmt = db.prepare(fmt::format("SELECT * FROM {} ORDER BY 1", table));
            EXPECT_TRUE(stmt);
            out += table;
            out += "\n";
            while (*stmt->step()) {
                for (int i = 0; i < sqlite3_column_count(stmt->handle()); ++i)
                    out += stmt->column_optional_text(i).value_or("NULL") + "|";
                out += "\n";
            }
        }
        return out;
    }
    workspace_backup::ExportSnapshot snapshot() {
        auto s = workspace_backup::snapshot(db);
        EXPECT_TRUE(s) << s.error().display();
        return s.value_or(workspace_backup::ExportSnapshot{});
    }

    database::Connection db;
};

class Restore : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("HOME", home_.path().string()); }
    TempDir home_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

std::vector<std::string> ids(const std::vector<models::Server>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers)
        out.push_back(s.id);
    return out;
}

TEST_F(Restore, SnapshotLeavesOutOrganisationCopiesAndWhatHangsOnThem) {
    Workspace a(home_ / "a");
    a.add_server("plain", "key", "/home/ops/.ssh/id_ed25519");
    a.add_server("pem", "key", fmt::format("/keys/org-{}.pem", kUuid));
    a.add_server("upper", "key", fmt::format("/keys/ORG-{}", kUuid));
    const std::string plain_hex = [] {
        std::string s(kUuid);
        std::erase(s, '-');
        return s;
    }();
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"hyphen", fmt::format("org-{}", kUuid)},
             {"hex", "org-" + plain_hex},
             {"braces", fmt::format("org-{{{}}}", kUuid)},
             {"urn", fmt::format("org-urn:uuid:{}", kUuid)},
             {"capitals", "org-0F8FAD5B-D9CB-469F-A165-70867728950E"}})
        a.add_server(id, "key", "/keys/" + name);
    a.add_server("granted", "key", "/home/ops/.ssh/id_ed25519");
    ASSERT_TRUE(a.db.exec("UPDATE servers SET org_grant_id='g1', org_id='o1' WHERE id='granted'"));
    for (const auto& id : {"plain", "hyphen", "granted"}) {
        a.add_tunnel(std::string("t-") + id, id, "active");
        a.add_rule(std::string("r-") + id, std::string(id));
        a.add_check(id);
        ASSERT_TRUE(jump_host::save(a.db, {id, "jump.example", 22, "ops", ""}));
    }
    a.add_rule("r-all", std::nullopt);
    auto settings = *database::load_settings(a.db);
    settings.anydesk_path = "/opt/anydesk/anydesk";
    settings.external_editor_path = "/usr/bin/gedit";
    settings.terminal_font_size = 15;
    ASSERT_TRUE(database::save_settings(a.db, settings));

    const auto s = a.snapshot();
    auto exported = ids(s.servers);
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, (std::vector<std::string>{"pem", "plain", "upper"}));
    ASSERT_EQ(s.tunnels.size(), 1u);
    EXPECT_EQ(s.tunnels[0].id, "t-plain");
    EXPECT_EQ(s.tunnels[0].status, "stopped");
    ASSERT_EQ(s.tunnel_policies.size(), 1u);
    EXPECT_EQ(s.tunnel_policies[0].tunnel_id, "t-plain");
    std::vector<std::string> rules;
    for (const auto& r : s.alert_rules)
        rules.push_back(r.id);
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{"r-all", "r-plain"}));
    ASSERT_EQ(s.tls_checks.size(), 1u);
    EXPECT_EQ(s.tls_checks[0].server_id, "plain");
    ASSERT_EQ(s.jump_hosts.size(), 1u);
    EXPECT_EQ(s.jump_hosts[0].server_id, "plain");
    EXPECT_FALSE(s.settings.anydesk_path);
    EXPECT_FALSE(s.settings.external_editor_path);
    EXPECT_EQ(s.settings.terminal_font_size, 15);
    EXPECT_EQ(s.version, 1u);
    ASSERT_TRUE(s.server_links);
}

// Each exported server's jump host and route as the single-server readers give them, in the
// servers' order; a damaged row fails the snapshot only when its server is exported.
TEST_F(Restore, SnapshotTakesTheJumpHostsAndRoutesOfTheExportedServersOnly) {
    Workspace a(home_ / "a");
    for (const auto& id : {"alpha", "bravo", "charlie", "delta"})
        a.add_server(id, "key", "/home/ops/.ssh/id_ed25519");
    a.add_server("copy", "key", fmt::format("/keys/org-{}", kUuid));
    ASSERT_TRUE(route::store(a.db, "alpha", {"charlie", "bravo", "delta"}, false));
    ASSERT_TRUE(route::store(a.db, "bravo", {"charlie"}, false));
    ASSERT_TRUE(route::store(a.db, "copy", {"alpha", "bravo"}, false));
    for (const auto& id : {"delta", "charlie", "copy"})
        ASSERT_TRUE(jump_host::save(a.db, {id, std::string("jump-") + id + ".example", 2222, "ops",
                                           "/home/ops/.ssh/jump"}));

    const auto s = a.snapshot();
    ASSERT_EQ(s.servers.size(), 4u);
    std::vector<jump_host::JumpHostConfig> jumps;
    std::vector<std::pair<std::string, std::vector<std::string>>> routes, taken;
    for (const auto& server : s.servers) {
        if (auto jump = jump_host::get(a.db, server.id).value()) jumps.push_back(*jump);
        if (auto hops = route::hop_ids(a.db, server.id).value(); !hops.empty())
            routes.emplace_back(server.id, hops);
    }
    for (const auto& r : s.routes)
        taken.emplace_back(r.server_id, r.hops);
    EXPECT_EQ(s.jump_hosts, jumps);
    EXPECT_EQ(taken, routes);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(jumps.size(), 2u);

    // A row that does not read, on the server left out and then on an exported one.
    ASSERT_TRUE(a.db.exec("UPDATE jump_hosts SET port = 70000 WHERE server_id = 'copy'"));
    EXPECT_TRUE(workspace_backup::snapshot(a.db));
    ASSERT_TRUE(a.db.exec("UPDATE jump_hosts SET port = 70000 WHERE server_id = 'delta'"));
    EXPECT_FALSE(workspace_backup::snapshot(a.db));
}

TEST_F(Restore, DocumentVersionFollowsStepRules) {
    Workspace a(home_ / "a");
    EXPECT_EQ(a.snapshot().version, 1u);
    const std::string plain = "name: plain\nsteps:\n  - name: up\n    command: uptime\n";
    ASSERT_TRUE(database::save_runbook_from(a.db, "plain", "", plain, std::nullopt,
                                            runbook_versions::VersionSource::save));
    EXPECT_EQ(a.snapshot().version, 1u);
    const std::string ruled =
        "name: ruled\nsteps:\n  - name: up\n    command: uptime\n    timeout_seconds: 30\n";
    ASSERT_TRUE(runbook_runner::uses_step_rules(ruled));
    ASSERT_TRUE(database::save_runbook_from(a.db, "ruled", "", ruled, std::nullopt,
                                            runbook_versions::VersionSource::save));
    EXPECT_EQ(a.snapshot().version, 2u);
}

// Restored tunnels carried from one to the next take the places each would take alone: a new
// one before every other, an existing one keeps its own, whatever mix of the two comes back.
TEST_F(Restore, TunnelsRestoredTogetherTakeThePlacesEachWouldTakeAlone) {
    Workspace alone(home_ / "alone"), together(home_ / "together");
    for (auto* w : {&alone, &together}) {
        w->add_server("s");
        w->add_tunnel("old-1", "s", "stopped");
        w->add_tunnel("old-2", "s", "stopped");
    }
    std::optional<std::int64_t> place;
    for (const char* id : {"new-1", "old-1", "new-2", "old-2", "old-2", "new-3"}) {
        models::Tunnel t;
        t.id = id;
        t.server_id = "s";
        t.type = "local";
        t.local_host = "127.0.0.1";
        t.local_port = 18081;
        t.remote_host = "cache.internal";
        t.remote_port = 6379;
        t.status = "stopped";
        ASSERT_TRUE(database::restore_tunnel(alone.db, t));
        ASSERT_TRUE(database::restore_tunnel(together.db, t, place));
    }
    const auto places = [](Workspace& w) {
        std::string out;
        auto stmt = w.db.prepare("SELECT id, sort_order, remote_port FROM tunnels ORDER BY id");
        EXPECT_TRUE(stmt);
        while (*stmt->step())
            out += fmt::format("{} {} {}\n", stmt->column_text(0), stmt->column_int64(1),
                               stmt->column_int64(2));
        return out;
    };
    EXPECT_EQ(places(together), places(alone));
    EXPECT_EQ(together.count("SELECT COUNT(DISTINCT sort_order) FROM tunnels"), 5);
}

// The export's quick look never calls a runbook plain that the reader finds using step rules,
// however the key is spelled; and it spares the reading of a plain one.
// An organisation's copy is known by the file name of its key path: what follows the last '/',
// as std::filesystem::path names it.
TEST(ManagedCopy, KeyFileNameIsWhatFollowsTheLastSlash) {
    const std::string org = fmt::format("org-{}", kUuid);
    const std::pair<std::string, bool> cases[] = {
        {org, true},
        {"/keys/" + org, true},
        {"keys//" + org, true},
        {"/keys/sub/../" + org, true},
        {"/keys/" + org + "/", false},
        {"/keys/" + org + "/id", false},
        {"/" + org + ".d/id", false},
        {"/keys/x" + org, false},
        {"/keys/org-", false},
        {"", false},
    };
    const workspace_backup::ServerIds none;
    for (const auto& [key, managed] : cases) {
        models::Server server;
        server.id = "s";
        server.private_key_path = key;
        EXPECT_EQ(workspace_backup::is_managed_copy(none, server), managed) << key;
    }
    models::Server keyless;
    keyless.id = "s";
    EXPECT_FALSE(workspace_backup::is_managed_copy(none, keyless));
    EXPECT_TRUE(workspace_backup::is_managed_copy({"s"}, keyless));
}

TEST(StepRulesLook, NeverMissesARunbookTheReaderFindsUsingStepRules) {
    const std::string head = "name: ruled\nsteps:\n";
    struct Case {
        std::string name, yaml;
        bool ruled;
    };
    const std::vector<Case> cases = {
        {"plain", head + "  - name: up\n    command: uptime\n", false},
        {"timeout", head + "  - name: up\n    command: uptime\n    timeout_seconds: 30\n", true},
        {"id", head + "  - name: up\n    command: uptime\n    id: first\n", true},
        {"when", head + "  - {name: up, command: uptime, when: always}\n", true},
        {"continue", head + "  - name: up\n    command: uptime\n    continue_on_error: true\n",
         true},
        {"quoted key", head + "  - name: up\n    command: uptime\n    'id': first\n", true},
        {"escaped key", head + "  - name: up\n    command: uptime\n    \"\\x69d\": first\n", true},
        {"escaped letters of another key",
         head + "  - name: up\n    command: uptime\n    \"time\\u006fut_seconds\": 5\n", true},
        {"merged from an anchor",
         "defaults: &d {timeout_seconds: 5}\n" + head +
             "  - <<: *d\n    name: up\n    command: uptime\n",
         true},
        {"a name that only looks like one", head + "  - name: ident\n    command: uptime\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool reader = runbook_runner::uses_step_rules(c.yaml);
        // Where the reader's YAML takes the case as intended; a spelling it reads otherwise must
        // still be looked at.
        if (c.name != "merged from an anchor") {
            EXPECT_EQ(reader, c.ruled);
        }
        if (reader) {
            EXPECT_TRUE(workspace_backup::may_use_step_rules(c.yaml));
        }
    }
    EXPECT_FALSE(workspace_backup::may_use_step_rules(cases[0].yaml));
    EXPECT_TRUE(workspace_backup::may_use_step_rules(cases.back().yaml));
}

TEST_F(Restore, RoundTripIntoAFreshStoreAndOntoItself) {
    Workspace a(home_ / "a");
    a.add_server("pw");
    a.save_password("pw");
    a.add_server("keyed", "key", "/home/ops/.ssh/id_ed25519");
    a.add_server("bastion", "key", "/home/ops/.ssh/id_ed25519", "bastion.example");
    ASSERT_TRUE(route::store(a.db, "keyed", {"bastion"}, false));
    a.add_tunnel("t1", "keyed", "active");
    a.add_rule("r1", "keyed");
    a.add_check("keyed");
    identities::IdentityInput identity{"i1", "deploy", "deploy", "key", "/keys/deploy", {}};
    ASSERT_TRUE(identities::upsert(a.db, "i1", identity));
    ASSERT_TRUE(identities::set_links(a.db, "keyed", identities::ServerLinks{"i1", {}}));
    ASSERT_TRUE(database::save_command_snippet(a.db, {std::nullopt, "disk", "df -h", {"ops"}}));
    const auto doc = a.snapshot();

    // Onto itself first (both stores share this test's keyring): the unchanged logins keep their
    // saved password; nothing asks for it again.
    auto self = workspace_backup::restore(a.db, doc);
    ASSERT_TRUE(self) << self.error().text();
    EXPECT_TRUE(self->password_reentry_server_ids.empty());
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM credentials WHERE server_id='pw'"), 1);
    auto secret = vault::platform::get_secret(models::server_secret_ref("pw"));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->value_or(""), "s3cret-pw");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM tunnels"), 1);
    Workspace b(home_ / "b");
    auto report = workspace_backup::restore(b.db, doc);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->servers, 3u);
    EXPECT_EQ(report->identities, 1u);
    EXPECT_EQ(report->routes, 1u);
    EXPECT_EQ(report->tunnels, 1u);
    EXPECT_EQ(report->alert_rules, 1u);
    EXPECT_EQ(report->password_reentry_server_ids, (std::vector<std::string>{"pw"}));
    auto restored = b.snapshot();
    restored.created_at = doc.created_at;
    EXPECT_EQ(ids(restored.servers), ids(doc.servers));
    ASSERT_EQ(restored.tunnels.size(), 1u);
    restored.tunnels[0].created_at = doc.tunnels[0].created_at;
    EXPECT_EQ(restored.tunnels, doc.tunnels);
    EXPECT_EQ(restored.routes, doc.routes);
    EXPECT_EQ(restored.server_links, doc.server_links);
    EXPECT_EQ(restored.tls_checks, doc.tls_checks);
    EXPECT_EQ(restored.snippets.size(), 1u);
    ASSERT_EQ(restored.tunnel_policies.size(), 1u);
    EXPECT_FALSE(restored.tunnel_policies[0].autostart);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM credentials"), 0);
}

TEST_F(Restore, NewTunnelsComeBackStoppedAndChangedLoginsLoseTheirPassword) {
    Workspace a(home_ / "a");
    a.add_server("pw");
    a.save_password("pw");
    a.add_tunnel("old", "pw", "active");
    auto doc = a.snapshot();
    doc.servers[0].host = "moved.example";
    models::Tunnel fresh = doc.tunnels[0];
    fresh.id = "new";
    fresh.status = "active";
    doc.tunnels.push_back(fresh);
    doc.tunnel_policies.push_back({"new", true, true, 30, ""});
    doc.servers[0].ssh_options.forward_agent = true;
    doc.servers[0].ssh_options.startup_command = "tmux attach";

    auto report = workspace_backup::restore(a.db, doc);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->password_reentry_server_ids, (std::vector<std::string>{"pw"}));
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM credentials"), 0);
    auto secret = vault::platform::get_secret(models::server_secret_ref("pw"));
    ASSERT_TRUE(secret);
    EXPECT_FALSE(*secret);
    auto tunnels = database::list_tunnels(a.db);
    ASSERT_TRUE(tunnels);
    ASSERT_EQ(tunnels->size(), 2u);
    EXPECT_EQ((*tunnels)[0].id, "new");  // placed before the existing ones
    EXPECT_EQ((*tunnels)[0].status, "stopped");
    EXPECT_EQ((*tunnels)[1].status, "active");  // an existing tunnel keeps its status
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM tunnel_policies WHERE autostart<>0"), 0);
    EXPECT_EQ(report->warnings,
              (std::vector<std::string>{"server server pw: forwards your SSH agent",
                                        "server server pw: runs tmux attach after sign-in"}));
}

TEST_F(Restore, ARefusedRecordRollsTheWholeImportBack) {
    Workspace a(home_ / "a");
    a.add_server("s1");
    a.save_password("s1");
    a.add_check("s1");
    auto doc = a.snapshot();
    doc.servers[0].host = "changed.example";
    doc.snippets.push_back({"n1", "new", "ls", {}, "", ""});
    doc.tls_checks[0].host = "";
    const auto before = a.state();
    auto report = workspace_backup::restore(a.db, doc);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, Kind::invalid_record);
    EXPECT_EQ(
        report.error().text(),
        fmt::format("TLS check {}: host: enter a host name or IP address", doc.tls_checks[0].id));
    EXPECT_EQ(a.state(), before);
    auto secret = vault::platform::get_secret(models::server_secret_ref("s1"));
    ASSERT_TRUE(secret && *secret);
}

TEST_F(Restore, LinkListAbsentLeavesLinksAndEmptyListClearsThem) {
    Workspace a(home_ / "a");
    a.add_server("s1", "key", "/k");
    identities::IdentityInput identity{"i1", "deploy", "deploy", "key", "/keys/deploy", {}};
    ASSERT_TRUE(identities::upsert(a.db, "i1", identity));
    ASSERT_TRUE(identities::set_links(a.db, "s1", identities::ServerLinks{"i1", {}}));
    auto doc = a.snapshot();
    doc.server_links.reset();
    ASSERT_TRUE(workspace_backup::restore(a.db, doc));
    EXPECT_EQ(identities::links(a.db, "s1")->identity_id, std::optional<std::string>("i1"));
    doc.server_links = std::vector<workspace_backup::BackupServerLinks>{};
    ASSERT_TRUE(workspace_backup::restore(a.db, doc));
    EXPECT_FALSE(identities::links(a.db, "s1")->identity_id);
}

TEST_F(Restore, KeyringRefusalAfterTheCommitKeepsTheRestoredData) {
    Workspace a(home_ / "a");
    a.add_server("s1");
    a.save_password("s1");
    auto doc = a.snapshot();
    doc.servers[0].username = "root";  // a changed login: its credential goes
    keyring_->refuse_deletes("the keyring is locked");
    auto report = workspace_backup::restore(a.db, doc);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, Kind::cleanup_failed);
    EXPECT_EQ(report.error().text(),
              "workspace data was restored, but stale credential cleanup failed for: server::s1: "
              "failed to delete secret from keyring: the keyring is locked");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM servers WHERE username='root'"), 1);
}

TEST_F(Restore, ManagedCopiesOfTheDocumentAreLeftOutWithWhatHangsOnThem) {
    Workspace a(home_ / "a");
    a.add_server("s1");
    a.add_server("s2");
    a.add_tunnel("t2", "s2", "stopped");
    a.add_rule("r2", "s2");
    auto doc = a.snapshot();
    Workspace b(home_ / "b");
    b.add_server("s2");
    ASSERT_TRUE(b.db.exec("UPDATE servers SET org_grant_id='g1' WHERE id='s2'"));
    auto report = workspace_backup::restore(b.db, doc);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->skipped_managed, 1u);
    EXPECT_EQ(report->servers, 1u);
    EXPECT_EQ(report->tunnels, 1u);
    EXPECT_EQ(report->alert_rules, 1u);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM tunnels"), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM alert_rules"), 0);
}

}  // namespace
}  // namespace klv::test
