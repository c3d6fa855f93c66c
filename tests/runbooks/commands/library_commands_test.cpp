// The runbook library and run records as the page calls them, over a real database file with
// the real audit log: saves and restores with their versions, refusals and audit rows, the sync
// mark, run records checked, masked and counted, and the schedule list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "base/clock.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/commands/import_export.hpp"
#include "runbooks/schedule_rows.hpp"
#include "runbooks/telemetry_hook.hpp"
#include "runbooks/versions.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::test {
namespace {

using namespace std::chrono;
using nlohmann::json;

const std::string kYaml = "name: Disk\nsteps: [{name: usage, command: 'df -h {{mount}}'}]\n";

std::vector<std::string> g_outcomes;
void record_outcome(sqlite::Connection&, std::string_view outcome) {
    g_outcomes.emplace_back(outcome);
}

class LibraryCommands : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        runbook_commands::register_commands(table, clock_);
        serve(std::move(table));
        g_outcomes.clear();
        runbook_telemetry::set_recorder(&record_outcome);
    }
    void TearDown() override { runbook_telemetry::set_recorder(nullptr); }

    std::string save(json args) {
        auto reply = call("runbook_save", args);
        EXPECT_TRUE(reply.ok) << reply.text;
        return reply.value.is_string() ? reply.value.get<std::string>() : "";
    }
    json versions(const std::string& id) {
        auto reply = call("runbook_versions_list", {{"runbookId", id}});
        EXPECT_TRUE(reply.ok) << reply.text;
        return reply.value;
    }
    void exec(const std::string& sql) {
        auto db = state->db.lock();
        auto done = db->exec(sql);
        ASSERT_TRUE(done) << done.error().display();
    }

    clock::testing::ManualClock clock_{sys_days(year(2025) / 5 / 1) + hours(8)};
};

TEST_F(LibraryCommands, SaveRestoreAndTheirRefusals) {
    const json base = {{"name", "Disk"}, {"description", ""}, {"contentYaml", kYaml}};
    const std::string id = save(base);
    EXPECT_EQ(id.size(), 36u);
    json same = base;
    same["id"] = id;
    EXPECT_EQ(save(same), id);  // identical: no new version
    json under = base;
    under["id"] = "chosen-id";
    EXPECT_EQ(save(under), "chosen-id");
    for (int i = 2; i <= 5; ++i) {
        json edit = same;
        edit["description"] = "edit " + std::to_string(i);
        save(edit);
    }
    json listed = versions(id);
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0]["number"], 5);
    EXPECT_EQ(listed[4]["number"], 1);
    const std::string second = listed[3]["id"];

    auto restored = call("runbook_version_restore", {{"runbookId", id}, {"versionId", second}});
    ASSERT_TRUE(restored.ok) << restored.text;
    listed = versions(id);
    EXPECT_EQ(listed[0]["number"], 6);
    EXPECT_EQ(listed[0]["source"], "restore");
    EXPECT_EQ(listed[0]["restored_from"], 2);
    EXPECT_EQ(call("runbook_get", {{"id", id}}).value["description"], "edit 2");

    exec(
        "INSERT INTO runbooks VALUES ('b1', 'Built', '', 'name: B\nsteps: [{name: a, command: "
        "id}]\n', 1, 't', 't')");
    redaction::register_secret("hunter2-hunter2-hunter2");
    const std::string stored =
        "content contains a stored credential; use a runtime variable or "
        "secret reference instead";
    const std::string builtin =
        "Built-in runbooks are updated with Kelvantrim; duplicate one to edit it.";
    struct Case {
        const char* command;
        json args;
        std::string code;
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {"runbook_save",
         {{"id", "b1"}, {"name", "Built"}, {"description", ""}, {"contentYaml", kYaml}},
         "validation.invalid_value",
         "runbook",
         builtin},
        {"runbook_save",
         {{"name", "x"},
          {"description", ""},
          {"contentYaml", kYaml + "# hunter2-hunter2-hunter2\n"}},
         "validation.invalid_value",
         "runbook.content_yaml",
         stored},
        {"runbook_save",
         {{"name", "hunter2-hunter2-hunter2"}, {"description", ""}, {"contentYaml", kYaml}},
         "validation.invalid_value",
         "runbook.name",
         stored},
        {"runbook_save",
         {{"name", "x"}, {"description", ""}, {"contentYaml", "name: [\n"}},
         "validation.invalid_value",
         "content_yaml",
         ""},
        {"runbook_version_restore",
         {{"runbookId", "b1"}, {"versionId", second}},
         "validation.invalid_value",
         "runbook",
         builtin},
        {"runbook_version_restore",
         {{"runbookId", "chosen-id"}, {"versionId", second}},
         "validation.invalid_value",
         "version_id",
         "that version does not exist"},
        {"runbook_get", {{"id", "no-such"}}, "internal.unexpected", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.code(), c.code);
        EXPECT_EQ(reply.field(), c.field);
        if (!c.message.empty()) {
            EXPECT_EQ(reply.message(), c.message);
        }
    }
    EXPECT_EQ(call("runbook_get", {{"id", "b1"}}).value["content_yaml"],
              "name: B\nsteps: [{name: a, command: id}]\n");

    const auto rows = audit_rows(*state);
    std::vector<std::string> details;
    for (const auto& row : rows)
        if (row.action == "runbook.save")
            details.push_back(row.outcome + " " + row.detail.value_or(""));
    EXPECT_NE(std::find(details.begin(), details.end(), "ok restored version 2"), details.end());
    EXPECT_NE(std::find(details.begin(), details.end(), "ok created"), details.end());
    // Later saves of the same name within ten seconds fold into the first one's entry.
    EXPECT_NE(std::find(details.begin(), details.end(),
                        "failed updated · validation.invalid_value (runbook)"),
              details.end());
}

// The version a save or a restore writes carries the plan hash of its own YAML, the one a
// fresh reading of the text gives, for documents whose plans differ in every part the hash
// covers, and the empty hash for one that reads but cannot be previewed.
TEST_F(LibraryCommands, EveryVersionCarriesThePlanHashOfItsOwnText) {
    const std::vector<std::string> documents = {
        kYaml,
        "name: Vars\nvariables: {unit: nginx}\nsteps:\n  - {name: restart, command: 'systemctl "
        "restart {{unit}}'}\n",
        "name: When\nsteps:\n  - {name: a, command: uptime, id: a}\n  - {name: b, command: "
        "'rm -rf /tmp/x', when: \"steps.a.exit_code == 0\"}\n",
        "name: Undo\nsteps:\n  - {name: a, command: 'touch /tmp/y', rollback: 'rm /tmp/y', "
        "requires_confirmation: true, timeout_seconds: 9}\n",
        "name: Unpreviewable\nsteps:\n  - {name: a, command: uptime, id: a}\n  - {name: b, "
        "command: uptime, when: \"steps.a.exit_code == (\"}\n",
    };
    const std::string id = save({{"name", "Hashes"}, {"description", ""}, {"contentYaml", kYaml}});
    std::vector<std::string> hashes;
    for (const auto& yaml : documents) {
        SCOPED_TRACE(yaml);
        save({{"id", id}, {"name", "Hashes"}, {"description", yaml}, {"contentYaml", yaml}});
        const json newest = versions(id)[0];
        ASSERT_EQ(newest["content_yaml"], yaml);
        EXPECT_EQ(newest["plan_hash"], runbook_versions::plan_hash_of(yaml));
        hashes.push_back(newest["plan_hash"]);
    }
    EXPECT_EQ(hashes.back(), "") << "the last document should not preview";
    EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), hashes.size());

    // A restore of each version writes the hash of the restored text.
    const json earlier = versions(id);
    for (std::size_t i = 1; i < earlier.size(); ++i) {  // the newest is the current text
        const json& v = earlier[i];
        auto restored =
            call("runbook_version_restore", {{"runbookId", id}, {"versionId", v["id"]}});
        ASSERT_TRUE(restored.ok) << restored.text;
        const json newest = versions(id)[0];
        EXPECT_EQ(newest["source"], "restore");
        EXPECT_EQ(newest["plan_hash"], v["plan_hash"]) << v["content_yaml"];
    }
}

TEST_F(LibraryCommands, SpecSharedListAndSyncMark) {
    const std::string id = save({{"name", "Disk"}, {"description", ""}, {"contentYaml", kYaml}});
    auto spec = call("runbook_spec", {{"id", id}});
    ASSERT_TRUE(spec.ok) << spec.text;
    EXPECT_TRUE(spec.value["variables"].contains("mount")) << spec.text;
    auto shared = call("runbooks_shared_list", json::object());
    ASSERT_TRUE(shared.ok) << shared.text;
    EXPECT_EQ(shared.text, "[]");

    // A runbook that sync knows is marked changed after a save and after a restore.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(sync_store::ensure_state_row(*db));
        ASSERT_TRUE(sync_store::create_local_mapping_with_id(*db, sync_store::ItemKind::Runbook,
                                                             "item-1", id));
    }
    for (const char* step : {"save", "restore"}) {
        SCOPED_TRACE(step);
        exec("UPDATE sync_items SET dirty = 0");
        if (std::string(step) == "save") {
            save({{"id", id}, {"name", "Disk"}, {"description", "new"}, {"contentYaml", kYaml}});
        } else {
            const std::string first = versions(id).back()["id"];
            ASSERT_TRUE(
                call("runbook_version_restore", {{"runbookId", id}, {"versionId", first}}).ok);
        }
        auto db = state->db.lock();
        auto mapping = sync_store::mapping_for_local(*db, sync_store::ItemKind::Runbook, id);
        ASSERT_TRUE(mapping && *mapping);
        EXPECT_TRUE((*mapping)->dirty);
    }
}

TEST_F(LibraryCommands, RunRecordsAreCheckedMaskedAndCounted) {
    redaction::register_secret("s3cr3t-value-for-runs");
    const json step = {
        {"name", "usage"}, {"command", "df -h"}, {"stdout", "token s3cr3t-value-for-runs"},
        {"stderr", ""},    {"exit_code", 0},     {"status", "ok"}};
    auto recorded = call("runbook_record_run", {{"runbookId", "r1"},
                                                {"serverId", "s1"},
                                                {"startedAt", "2025-05-01T09:59:30.250+02:00"},
                                                {"status", "failure"},
                                                {"results", {step}}});
    ASSERT_TRUE(recorded.ok) << recorded.text;
    EXPECT_EQ(g_outcomes, std::vector<std::string>{"failure"});

    struct Refused {
        const char* started;
        const char* status;
        const char* field;
        const char* message;
    };
    const Refused refused[] = {
        {"yesterday", "success", "started_at", "the run's start time must be an RFC 3339 time"},
        {"2025-05-01T08:00:00", "success", "started_at",
         "the run's start time must be an RFC 3339 time"},
        {"2025-05-01T08:00:00Z", "running", "status",
         "the run status must be success, failure, rolled_back, rollback_failed, cancelled or "
         "stopped"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.started);
        auto reply = call("runbook_record_run", {{"runbookId", "r1"},
                                                 {"serverId", "s1"},
                                                 {"startedAt", r.started},
                                                 {"status", r.status},
                                                 {"results", json::array()}});
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.field(), r.field);
        EXPECT_EQ(reply.message(), r.message);
    }
    EXPECT_EQ(g_outcomes.size(), 1u);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(call("runbook_record_run",
                         {{"runbookId", "r1"},
                          {"serverId", "s1"},
                          {"startedAt", "2025-04-0" + std::to_string(i + 1) + "T00:00:00Z"},
                          {"status", "stopped"},
                          {"results", json::array()}})
                        .ok);
    auto runs = call("runbook_runs_list", json::object());
    ASSERT_TRUE(runs.ok) << runs.text;
    ASSERT_EQ(runs.value.size(), 4u);
    const json& newest = runs.value[0];
    EXPECT_EQ(newest["id"], recorded.value);
    EXPECT_EQ(newest["started_at"], "2025-05-01T07:59:30Z");
    EXPECT_EQ(newest["ended_at"], "2025-05-01T08:00:00Z");
    EXPECT_EQ(newest["trigger"], "manual");
    EXPECT_EQ(newest["results"][0]["stdout"].get<std::string>().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(call("runbook_runs_list", {{"limit", 0}}).value.size(), 1u);
    EXPECT_EQ(call("runbook_runs_list", {{"limit", 2}}).value.size(), 2u);

    // Repeats of the same runbook, server and detail fold into one entry (the three stopped runs,
    // the two refused start times); the others keep theirs.
    auto rows = audit_rows(*state);
    std::erase_if(rows, [](const AuditRow& r) { return r.action != "runbook.finish"; });
    const std::vector<AuditRow> finish = {
        {"runbook.finish", "ok", "failure", 1},
        {"runbook.finish", "failed", "success \u00b7 validation.invalid_value (started_at)", 2},
        {"runbook.finish", "failed", "running \u00b7 validation.invalid_value (status)", 1},
        {"runbook.finish", "ok", "stopped", 3},
    };
    EXPECT_EQ(rows, finish);
}

TEST_F(LibraryCommands, ScheduleListMakesSureOfCurrentVersions) {
    const std::string id = save({{"name", "Disk"}, {"description", ""}, {"contentYaml", kYaml}});
    {
        auto db = state->db.lock();
        runbook_schedules::RunbookSchedule s;
        s.id = "sch";
        s.runbook_id = id;
        s.cron = "0 2 * * *";
        s.plan_hash = "h";
        s.created_at = s.updated_at = "2025-05-01T08:00:00Z";
        ASSERT_TRUE(runbook_schedules::upsert(*db, s));
        s.id = "orphan";
        s.runbook_id = "deleted-runbook";
        ASSERT_TRUE(runbook_schedules::upsert(*db, s));
    }
    // The row moved on without a version: listing writes version 2 first.
    exec("UPDATE runbooks SET description = 'edited behind' WHERE id = '" + id + "'");
    auto listed = call("runbook_schedules_list", json::object());
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value.size(), 2u);
    for (const auto& s : listed.value) {
        if (s["id"] == "sch") {
            EXPECT_EQ(s["latest_version"], 2);
            EXPECT_EQ(s["runbook_name"], "Disk");
        } else {
            EXPECT_EQ(s["runbook_name"], "");
            EXPECT_TRUE(s["latest_version"].is_null());
        }
    }
}

// Import returns a file's text byte for byte and refuses what it must, with its audit rows;
// export writes the text byte for byte, privately, and nothing when the text does not preview.
TEST_F(LibraryCommands, ImportAndExportFiles) {
    TempDir files;
    auto write = [&](const std::string& name, const std::string& text) {
        const auto path = files / name;
        test::write_file(path, text);
        return path.string();
    };
    const std::string commented =
        "# kept as written\nname: Disk   # trailing\nsteps:\n"
        "  - {name: usage, command: 'df -h'}\n";
    const std::string good = write("disk.yaml", commented);
    auto imported = call("runbook_import_yaml", {{"path", good}});
    ASSERT_TRUE(imported.ok) << imported.text;
    EXPECT_EQ(imported.value, commented);

    // Exactly 256 KiB passes, one byte more does not.
    std::string big = commented;
    big += "#" + std::string(262144 - big.size() - 2, 'x') + "\n";
    ASSERT_EQ(big.size(), 262144u);
    EXPECT_TRUE(call("runbook_import_yaml", {{"path", write("big.yml", big)}}).ok);
    std::filesystem::create_directory(files / "folder.yaml");
    redaction::register_secret("import-secret-value-123");
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {write("bigger.yaml", big + "x"), "runbook import must be a file no larger than 256 KiB"},
        // The path check refuses anything but a regular file before the size is looked at.
        {(files / "folder.yaml").string(), "runbook file: the path is not a regular file"},
        {write("notes.txt", commented), "runbook file: "},
        {write("leak.yaml", commented + "# import-secret-value-123\n"),
         "runbook YAML contains a stored credential"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = call("runbook_import_yaml", {{"path", c.path}});
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.message().substr(0, c.message.size()), c.message) << reply.text;
    }
    bool leak_audited = false;
    for (const auto& row : audit_rows(*state))
        if (row.action == "runbook.import" && row.outcome == "failed") leak_audited = true;
    EXPECT_TRUE(leak_audited);

    const std::string out = (files / "out.yaml").string();
    auto refused = call("runbook_export_yaml",
                        {{"path", out}, {"contentYaml", "name: x\nsteps:\n  - {name: a}\n"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_FALSE(std::filesystem::exists(out));
    auto exported = call("runbook_export_yaml", {{"path", out}, {"contentYaml", commented}});
    ASSERT_TRUE(exported.ok) << exported.text;
    EXPECT_EQ(test::read_file(out), commented);
    EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(call("runbook_export_yaml",
                      {{"path", (files / "out.txt").string()}, {"contentYaml", commented}})
                     .ok);
}

// A file that passes the size check and then grows past the limit before it is read is refused:
// the size is judged on the descriptor that is read, and the read stops one byte past the limit.
TEST_F(LibraryCommands, ImportRefusesAFileThatGrowsAfterItsSizeCheck) {
    TempDir files;
    const auto path = files / "growing.yaml";
    const std::string small = "name: Grows\nsteps:\n  - {name: a, command: 'true'}\n";
    test::write_file(path, small);
    int grown = 0;
    commands::runbooks::testing::set_after_size_check([&] {
        ++grown;
        std::ofstream(path, std::ios::app) << "#" << std::string(300 * 1024, 'x') << "\n";
    });
    auto reply = call("runbook_import_yaml", {{"path", path.string()}});
    commands::runbooks::testing::set_after_size_check({});
    EXPECT_EQ(grown, 1);
    ASSERT_FALSE(reply.ok) << reply.text;
    EXPECT_EQ(reply.message(), "runbook import must be a file no larger than 256 KiB");
    EXPECT_GT(std::filesystem::file_size(path), 262144u);
}

}  // namespace
}  // namespace klv::test
