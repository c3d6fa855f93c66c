// The two backup commands through the real dispatcher, with the real audit log and an
// organisation's policy: the lock refusal without an audit row, the path refusal, the policy
// refused before the file is opened, an export and an import with all report keys, and a route
// through a bastion that no longer exists restored with its warning line.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "audit_log/chain.hpp"
#include "audit_log/writer.hpp"
#include "inventory/backup/commands/commands.hpp"
#include "inventory/backup/file_format.hpp"
#include "inventory/route.hpp"
#include "runbooks/versions.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
constexpr const char* kPass = "correct horse battery";

class BackupCommands : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        commands::backup::register_commands(table);
        serve(std::move(table));
        // The file's key derivation is the file tests' concern; here it only has to agree.
        workspace_backup::testing::set_derivation(
            [](std::string_view passphrase, const vault_crypto::passphrase::Argon2Params&)
                -> vault_crypto::CryptoResult<vault_crypto::Key32> {
                return vault_crypto::Key32(
                    vault_crypto::sha256(vault_crypto::bytes_of(passphrase)));
            });
    }
    void TearDown() override { workspace_backup::testing::set_derivation({}); }

    void add_server(const std::string& id) {
        models::ServerInput in;
        in.id = id;
        in.name = id;
        in.host = id + ".example";
        in.port = 22;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = "key";
        auto db = state->db.lock();
        ASSERT_TRUE(database::upsert_server(*db, in));
    }
    std::vector<AuditRow> backup_rows() {
        std::vector<AuditRow> out;
        for (auto& row : audit_rows(*state))
            if (row.action.starts_with("backup.")) out.push_back(row);
        return out;
    }
    std::string file(const std::string& name) { return (files_ / name).string(); }

    TempDir files_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

TEST_F(BackupCommands, RefusalsComeBeforeAnyWorkAndTheLockIsNotAudited) {
    state->app_lock.status()->locked = true;
    for (const char* name :
         {"workspace_backup_export", "workspace_backup_import", "workspace_backup_check"}) {
        auto answer = call(name, {{"path", file("a.klvbackup")}, {"passphrase", kPass}}, true);
        EXPECT_EQ(answer.code(), "app.locked") << name;
    }
    EXPECT_TRUE(backup_rows().empty());
    state->app_lock.status()->locked = false;

    auto relative =
        call("workspace_backup_export", {{"path", "a.klvbackup"}, {"passphrase", kPass}});
    EXPECT_EQ(relative.field(), "path");
    EXPECT_EQ(relative.message(), "backup file: file path must be absolute");

    auto short_pass = call("workspace_backup_export",
                           {{"path", file("a.klvbackup")}, {"passphrase", "123456789"}});
    EXPECT_EQ(short_pass.field(), "backup");
    EXPECT_EQ(short_pass.message(), "backup passphrase must contain at least 10 characters");
    EXPECT_FALSE(std::filesystem::exists(file("a.klvbackup")));

    // The import's policy is asked before the file is opened: a missing file still says policy.
    OrgPolicy org;
    {
        auto db = state->db.lock();
        org.apply(*db, {{"servers.edit", false}});
    }
    auto denied =
        call("workspace_backup_import", {{"path", file("missing")}, {"passphrase", kPass}});
    EXPECT_EQ(denied.code(), "policy.denied");
    EXPECT_EQ(denied.value["context"].value("policy", ""), "servers.edit");
    const auto rows = backup_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].action, "backup.export");
    EXPECT_NE(rows[0].outcome, "ok");
    EXPECT_EQ(rows[2].action, "backup.import");
}

TEST_F(BackupCommands, ExportAndImportWithTheReportAndTheRouteWarning) {
    add_server("web");
    add_server("bastion");
    {
        auto db = state->db.lock();
        ASSERT_TRUE(route::store(*db, "web", {"bastion"}, false));
        // An organisation's copy: left out of the file, so the route's hop is not restored.
        ASSERT_TRUE(db->exec("UPDATE servers SET org_grant_id='g1' WHERE id='bastion'"));
    }
    const auto path = file("ws.klvbackup");
    auto exported = call("workspace_backup_export", {{"path", path}, {"passphrase", kPass}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    EXPECT_TRUE(exported.value.is_null());

    auto wrong =
        call("workspace_backup_import", {{"path", path}, {"passphrase", "wrong passphrase"}});
    EXPECT_EQ(wrong.field(), "backup");
    EXPECT_EQ(wrong.message(), "backup passphrase is incorrect or the backup is corrupted");
    // The check gives the refusal the restore would give, before anyone is asked to confirm
    // it, and neither writes nor audits anything; the right passphrase passes it.
    const auto rows_before = backup_rows().size();
    struct Check {
        std::string path, passphrase, field, message;
    };
    const Check checks[] = {
        {path, "wrong passphrase", "backup",
         "backup passphrase is incorrect or the backup is corrupted"},
        {path, "123456789", "backup", "backup passphrase must contain at least 10 characters"},
        {"ws.klvbackup", kPass, "path", "backup file: file path must be absolute"},
        {path, kPass, "", ""},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.passphrase);
        auto checked =
            call("workspace_backup_check", {{"path", c.path}, {"passphrase", c.passphrase}});
        EXPECT_EQ(checked.ok, c.message.empty()) << checked.text;
        if (!c.message.empty()) {
            EXPECT_EQ(checked.field(), c.field);
            EXPECT_EQ(checked.message(), c.message);
        }
    }
    EXPECT_EQ(backup_rows().size(), rows_before);

    // The bastion goes after the export: the restored route then points at nothing here.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(database::delete_server_rows(*db, "bastion"));
    }
    auto imported = [&] {
        ScopedLog log;
        auto answer = call("workspace_backup_import", {{"path", path}, {"passphrase", kPass}});
        EXPECT_NE(log.text().find("restored bastion route of server web is invalid and will be "
                                  "refused: "),
                  std::string::npos)
            << log.text();
        return answer;
    }();
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    const auto text = imported.text;
    EXPECT_EQ(text.substr(0, text.find("\"password_reentry_server_ids\"")),
              "{\"servers\":1,\"runbooks\":0,\"snippets\":0,\"jump_hosts\":0,\"identities\":0,"
              "\"routes\":1,\"alert_rules\":0,\"tunnels\":0,");
    EXPECT_NE(text.find("\"password_reentry_server_ids\":[],\"kept_synced\":0,"
                        "\"skipped_managed\":0,\"warnings\":[]}"),
              std::string::npos)
        << text;
    const auto rows = backup_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (AuditRow{"backup.export", "ok", std::nullopt, 1}));
    EXPECT_EQ(rows[2].action, "backup.import");
    EXPECT_EQ(rows[2].outcome, "ok");
}

// A restore's audit row is part of the restore's own transaction: with no audit writer left to
// store queued events (as when the process is killed right after the commit), the committed
// restore is still audited, on an intact chain, and a failed one adds nothing there.
TEST_F(BackupCommands, ARestoreIsAuditedWithItsOwnCommit) {
    add_server("web");
    const auto path = file("ws.klvbackup");
    ASSERT_TRUE(call("workspace_backup_export", {{"path", path}, {"passphrase", kPass}}).ok);
    ASSERT_EQ(backup_rows().size(), 1u);
    ASSERT_TRUE(audit_log::writer::testing::forget(std::chrono::seconds(10)));
    const auto stored_imports = [&] {
        auto db = state->db.lock();
        return db
            ->query_int64(
                "SELECT COUNT(*) FROM audit_log WHERE action = 'backup.import' "
                "AND outcome = 'ok'")
            .value_or(-1);
    };
    auto wrong = call("workspace_backup_import", {{"path", path}, {"passphrase", "not it"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(stored_imports(), 0);
    auto imported = call("workspace_backup_import", {{"path", path}, {"passphrase", kPass}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(stored_imports(), 1);
    {
        auto db = state->db.lock();
        auto report = audit_log::chain::verify(*db);
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_TRUE(report->intact);
    }
    audit_into(state);
    const auto rows = backup_rows();
    ASSERT_EQ(rows.size(), 2u) << "the restore's row is stored once";
    EXPECT_EQ(rows[1].action, "backup.import");
    EXPECT_EQ(rows[1].outcome, "ok");
}

// The plan hash an import records for each runbook's new version comes from the reading the
// import's validation made of that runbook, and is the one its own text gives.
TEST_F(BackupCommands, AnImportedRunbookVersionCarriesThePlanHashOfItsOwnText) {
    const std::vector<std::pair<std::string, std::string>> runbooks = {
        {"Disk", "name: Disk\nsteps:\n  - name: df\n    command: df -h\n"},
        {"Restart",
         "name: Restart\nvariables:\n  unit: app\nsteps:\n  - name: restart\n    command: "
         "systemctl restart {{unit}}\n    timeout_seconds: 30\n"},
        {"Logs",
         "name: Logs\nsteps:\n  - name: tail\n    id: tail\n    command: journalctl -n 50\n"
         "  - name: more\n    when: steps.tail.exit_code != 0\n    command: dmesg\n"},
    };
    {
        auto db = state->db.lock();
        for (const auto& [name, yaml] : runbooks)
            ASSERT_TRUE(database::save_runbook_from(*db, name, "", yaml, std::nullopt,
                                                    runbook_versions::VersionSource::save));
    }
    const auto path = file("runbooks.klvbackup");
    ASSERT_TRUE(call("workspace_backup_export", {{"path", path}, {"passphrase", kPass}}).ok);
    {
        auto db = state->db.lock();
        ASSERT_TRUE(
            db->exec("DELETE FROM runbook_versions; DELETE FROM runbooks WHERE builtin = 0"));
    }
    auto imported = call("workspace_backup_import", {{"path", path}, {"passphrase", kPass}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    auto db = state->db.lock();
    auto stmt = db->prepare(
        "SELECT v.name, v.content_yaml, v.plan_hash, v.source FROM runbook_versions v JOIN "
        "runbooks r ON r.id = v.runbook_id WHERE r.builtin = 0 ORDER BY v.name");
    ASSERT_TRUE(stmt);
    std::set<std::string> hashes;
    int rows = 0;
    while (*stmt->step()) {
        ++rows;
        SCOPED_TRACE(stmt->column_text(0));
        const std::string yaml = stmt->column_text(1);
        EXPECT_EQ(stmt->column_text(3), "backup");
        EXPECT_FALSE(stmt->column_text(2).empty());
        EXPECT_EQ(stmt->column_text(2), runbook_versions::plan_hash_of(yaml));
        hashes.insert(stmt->column_text(2));
    }
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(hashes.size(), 3u);
}

}  // namespace
}  // namespace klv::test
