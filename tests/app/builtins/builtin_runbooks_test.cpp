#include "app/builtins/builtin_runbooks.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup_report/startup_report.hpp"
#include "models/runbook.hpp"
#include "os/shell.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/rows/rows.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;
using builtin_runbooks::Document;

constexpr std::string_view kBackupJob = "Verify Backup Job";

struct StoredRow {
    std::string id;
    std::string description;
    std::string content_yaml;
    std::string created_at;
    std::string updated_at;
};

struct StoredVersion {
    std::uint32_t number;
    std::string content_yaml;
    std::string author;
    std::string source;
};

class BuiltinSeed : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db_ = std::move(*opened);
    }

    void exec(const std::string& sql) {
        auto done = db_.exec(sql);
        ASSERT_TRUE(done) << done.error().display();
    }

    // The built-in rows by name.
    std::map<std::string, std::vector<StoredRow>> builtin_rows() {
        std::map<std::string, std::vector<StoredRow>> rows;
        auto q = db_.prepare(
            "SELECT name, id, description, content_yaml, created_at, updated_at FROM runbooks "
            "WHERE builtin = 1 ORDER BY rowid");
        EXPECT_TRUE(q);
        while (*q->step()) {
            rows[q->column_text(0)].push_back({q->column_text(1), q->column_text(2),
                                               q->column_text(3), q->column_text(4),
                                               q->column_text(5)});
        }
        return rows;
    }

    std::vector<StoredVersion> versions(const std::string& runbook_id) {
        std::vector<StoredVersion> out;
        auto q = db_.prepare(
            "SELECT number, content_yaml, author, source FROM runbook_versions "
            "WHERE runbook_id = ?1 ORDER BY number");
        EXPECT_TRUE(q);
        EXPECT_TRUE(q->bind(1, runbook_id));
        while (*q->step()) {
            out.push_back({static_cast<std::uint32_t>(q->column_int64(0)), q->column_text(1),
                           q->column_text(2), q->column_text(3)});
        }
        return out;
    }

    std::int64_t count(const std::string& sql) {
        auto n = db_.query_int64(sql);
        EXPECT_TRUE(n) << n.error().display();
        return n.value_or(-1);
    }

    const Document& document(std::string_view name) {
        for (const Document& d : builtin_runbooks::documents())
            if (d.name == name) return d;
        ADD_FAILURE() << "no built-in runbook " << name;
        return builtin_runbooks::documents().front();
    }

    test::TempDir dir_;
    database::Connection db_;
};

std::string slurp(const fs::path& path) {
    return test::read_file(path);
}

// The documents are the shipped files byte for byte; the backup job differs only in the two
// guarded steps that read backup_dir.
TEST(BuiltinDocuments, MatchTheShippedFiles) {
    const fs::path dir = KLV_BUILTIN_RUNBOOKS_DATA;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".yaml") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    const auto docs = builtin_runbooks::documents();
    ASSERT_EQ(docs.size(), 15u);
    ASSERT_EQ(files.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(std::string(docs[i].name));
        const std::string shipped = slurp(files[i]);
        const std::string ours(docs[i].content_yaml);
        if (docs[i].name != kBackupJob) {
            EXPECT_EQ(ours, shipped);
            continue;
        }
        // Line by line: everything but the two find commands is unchanged.
        std::istringstream a(shipped), b(ours);
        std::string la, lb;
        int changed = 0;
        while (std::getline(a, la) && std::getline(b, lb)) {
            if (la == lb) continue;
            ++changed;
            EXPECT_NE(la.find("find {{backup_dir}}"), std::string::npos) << la;
            EXPECT_NE(lb.find("set -- {{backup_dir}}; if [ -z \"$1\" ]"), std::string::npos) << lb;
        }
        EXPECT_EQ(changed, 2);
        EXPECT_FALSE(std::getline(a, la) || std::getline(b, lb));
    }
}

// Every document keeps the layout the rows are compared by and reads as a runbook document.
TEST(BuiltinDocuments, ReadAsRunbookSpecs) {
    for (const Document& d : builtin_runbooks::documents()) {
        SCOPED_TRACE(std::string(d.name));
        const std::string doc(d.content_yaml);
        ASSERT_FALSE(doc.empty());
        EXPECT_EQ(doc.back(), '\n');
        EXPECT_EQ(doc.rfind("name: " + std::string(d.name) + "\n", 0), 0u);
        EXPECT_EQ(doc.find(" \n"), std::string::npos) << "trailing space";
        EXPECT_FALSE(d.list_description.empty());

        YAML::Node root;
        ASSERT_NO_THROW(root = YAML::Load(doc));
        models::RunbookSpec spec;
        spec.name = root["name"].Scalar();
        spec.description = root["description"].Scalar();
        spec.target_os = root["target_os"].Scalar();
        for (const auto& v : root["variables"])
            spec.variables[v.first.Scalar()] = v.second.Scalar();
        auto steps = models::read_steps_yaml(root["steps"], doc);
        ASSERT_TRUE(steps) << steps.error().display();
        spec.steps = *steps;
        auto on_failure = models::read_on_failure_yaml(root["on_failure"], doc);
        ASSERT_TRUE(on_failure) << on_failure.error().display();
        spec.on_failure = *on_failure;

        EXPECT_EQ(spec.name, d.name);
        EXPECT_NE(spec.description, d.list_description);
        EXPECT_EQ(spec.target_os, "linux");
        EXPECT_FALSE(spec.steps.empty());
        for (const auto& step : spec.steps) {
            EXPECT_FALSE(step.command.empty()) << step.name;
            // Every placeholder in a command is a declared variable.
            for (std::size_t at = step.command.find("{{"); at != std::string::npos;
                 at = step.command.find("{{", at + 2)) {
                const auto end = step.command.find("}}", at);
                ASSERT_NE(end, std::string::npos) << step.command;
                EXPECT_TRUE(spec.variables.contains(step.command.substr(at + 2, end - at - 2)))
                    << step.command;
            }
        }
    }
}

TEST(BuiltinDocuments, RestartStepsAskFirstAndNginxRestartsOnlyAfterItsTest) {
    for (const Document& d : builtin_runbooks::documents()) {
        const std::string doc(d.content_yaml);
        auto steps = models::read_steps_yaml(YAML::Load(doc)["steps"], doc);
        ASSERT_TRUE(steps);
        for (const auto& step : *steps) {
            if (step.command.find("systemctl restart") != std::string::npos) {
                EXPECT_TRUE(step.requires_confirmation) << d.name << ": " << step.name;
            }
        }
    }
    const std::string nginx(builtin_runbooks::documents()[8].content_yaml);
    auto steps = models::read_steps_yaml(YAML::Load(nginx)["steps"], nginx);
    ASSERT_TRUE(steps);
    EXPECT_EQ((*steps)[0].id, "config");
    EXPECT_EQ((*steps)[1].when, "steps.config.exit_code == 0");
    EXPECT_EQ(*models::read_on_failure_yaml(YAML::Load(nginx)["on_failure"], nginx),
              models::OnFailure::stop);
}

// A runbook that only looks goes on past a probe that fails (a server without systemd still
// gets its other checks); a step whose failure is the answer (a check, a test before a restart)
// and every step of a runbook that changes something stop the run.
TEST(BuiltinDocuments, OnlyLookingStepsGoOnAfterAFailure) {
    const std::map<std::string, std::vector<bool>> goes_on = {
        {"Linux Health Check", std::vector<bool>(7, true)},
        {"Diagnose High Disk Usage", std::vector<bool>(6, true)},
        {"Diagnose Failed Service", std::vector<bool>(3, true)},
        {"Restart Service Safely", {false, false, false}},
        {"VoIP Server Check", std::vector<bool>(4, true)},
        {"SMPP Gateway Check", std::vector<bool>(5, true)},
        {"Diagnose High CPU", std::vector<bool>(5, true)},
        {"Diagnose High Memory", std::vector<bool>(6, true)},
        {"Test nginx Config, Then Restart", {false, false, false}},
        {"Check SSL Certificate Expiry", {false, false}},
        {"Investigate Container Restart Loop", std::vector<bool>(5, true)},
        {"Verify Backup Job", {true, true, true, true, true, true, false}},
        {"Inspect TCP/DNS Connectivity", {false, false, false, true, true, false}},
        {"Collect Incident Evidence", std::vector<bool>(13, true)},
        {"Deployment Readiness", std::vector<bool>(5, false)},
    };
    ASSERT_EQ(builtin_runbooks::documents().size(), goes_on.size());
    for (const Document& d : builtin_runbooks::documents()) {
        SCOPED_TRACE(std::string(d.name));
        const std::string doc(d.content_yaml);
        auto steps = models::read_steps_yaml(YAML::Load(doc)["steps"], doc);
        ASSERT_TRUE(steps);
        std::vector<bool> got;
        for (const auto& step : *steps) {
            got.push_back(step.continue_on_error);
            // Nothing that changes the server carries on after a failure.
            if (step.requires_confirmation || step.command.find("sudo") != std::string::npos) {
                EXPECT_FALSE(step.continue_on_error) << step.name;
            }
        }
        EXPECT_EQ(got, goes_on.at(std::string(d.name)));
    }
}

// A first seed inserts every runbook with a first version; a second changes nothing.
TEST_F(BuiltinSeed, FirstSeedInsertsAllAndASecondChangesNothing) {
    builtin_runbooks::seed(db_);
    auto rows = builtin_rows();
    ASSERT_EQ(rows.size(), 15u);
    for (const Document& d : builtin_runbooks::documents()) {
        SCOPED_TRACE(std::string(d.name));
        ASSERT_EQ(rows[std::string(d.name)].size(), 1u);
        const StoredRow& row = rows[std::string(d.name)][0];
        EXPECT_EQ(row.description, d.list_description);
        EXPECT_EQ(row.content_yaml, d.content_yaml);
        EXPECT_EQ(row.created_at, row.updated_at);
        EXPECT_TRUE(row.created_at.ends_with("+00:00")) << row.created_at;
        EXPECT_EQ(row.id.size(), 36u);
        auto v = versions(row.id);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].number, 1u);
        EXPECT_EQ(v[0].content_yaml, d.content_yaml);
        EXPECT_EQ(v[0].source, "builtin");
        EXPECT_EQ(v[0].author, "");
    }

    // The rows read back through the store as built-in runbooks, listed first.
    auto listed = database::list_runbooks(db_);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 15u);
    for (const models::Runbook& r : *listed) {
        EXPECT_TRUE(r.builtin) << r.name;
        EXPECT_EQ(r.content_yaml, document(r.name).content_yaml);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    builtin_runbooks::seed(db_);
    auto again = builtin_rows();
    for (const auto& [name, list] : rows) {
        ASSERT_EQ(again[name].size(), 1u) << name;
        EXPECT_EQ(again[name][0].id, list[0].id);
        EXPECT_EQ(again[name][0].updated_at, list[0].updated_at) << name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbook_versions"), 15);
}

// A changed built-in row is set back; a version is added only when the latest recorded version
// differs from the shipped document.
TEST_F(BuiltinSeed, EditedRowIsRestored) {
    builtin_runbooks::seed(db_);
    const std::string name = "Linux Health Check";
    const StoredRow before = builtin_rows()[name][0];

    struct Case {
        const char* what;
        bool edit_recorded_as_version;
        std::size_t versions_after;
    };
    const Case cases[] = {
        {"edited in the table only", false, 1},
        {"edited and recorded as a version", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(
            "UPDATE runbooks SET content_yaml = 'name: Linux Health Check\nsteps: []\n', "
            "description = 'mine', updated_at = '2000-01-01T00:00:00+00:00' WHERE builtin = 1 "
            "AND name = 'Linux Health Check'");
        if (c.edit_recorded_as_version) {
            auto v =
                runbook_versions::record(db_, before.id, runbook_versions::VersionSource::save);
            ASSERT_TRUE(v && *v);
        }
        builtin_runbooks::seed(db_);
        const StoredRow after = builtin_rows()[name][0];
        EXPECT_EQ(after.id, before.id);
        EXPECT_EQ(after.content_yaml, document(name).content_yaml);
        EXPECT_EQ(after.description, document(name).list_description);
        EXPECT_EQ(after.created_at, before.created_at);
        EXPECT_NE(after.updated_at, "2000-01-01T00:00:00+00:00");
        auto v = versions(before.id);
        ASSERT_EQ(v.size(), c.versions_after);
        EXPECT_EQ(v.back().content_yaml, document(name).content_yaml);
        EXPECT_EQ(v.back().source, "builtin");
    }
}

TEST_F(BuiltinSeed, RemovedRowComesBackWithANewIdAndFirstVersion) {
    builtin_runbooks::seed(db_);
    const std::string name = "Deployment Readiness";
    const std::string old_id = builtin_rows()[name][0].id;
    exec("DELETE FROM runbooks WHERE name = 'Deployment Readiness' AND builtin = 1");
    builtin_runbooks::seed(db_);
    auto rows = builtin_rows();
    ASSERT_EQ(rows[name].size(), 1u);
    EXPECT_NE(rows[name][0].id, old_id);
    auto v = versions(rows[name][0].id);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].number, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbooks WHERE builtin = 1"), 15);
}

TEST_F(BuiltinSeed, UserRunbookOfTheSameNameIsLeftAlone) {
    exec(
        "INSERT INTO runbooks (id, name, description, content_yaml, builtin, created_at, "
        "updated_at) VALUES ('user-1', 'Diagnose High CPU', 'my own', 'name: mine\n', 0, "
        "'2001-01-01T00:00:00+00:00', '2001-01-01T00:00:00+00:00')");
    builtin_runbooks::seed(db_);
    auto q = db_.prepare(
        "SELECT description, content_yaml, updated_at FROM runbooks WHERE id = 'user-1'");
    ASSERT_TRUE(q);
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->column_text(0), "my own");
    EXPECT_EQ(q->column_text(1), "name: mine\n");
    EXPECT_EQ(q->column_text(2), "2001-01-01T00:00:00+00:00");
    EXPECT_EQ(builtin_rows()["Diagnose High CPU"].size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbook_versions WHERE runbook_id = 'user-1'"), 0);
}

// The whole seeding is one commit (a commit per statement made the first start slow): another
// connection sees the data change exactly once, on the first start and after an edit alike.
TEST_F(BuiltinSeed, SeedingCommitsOnceAndJoinsACallersTransaction) {
    auto other = sqlite::Connection::open(dir_.path() / "kelvantrim.db");
    ASSERT_TRUE(other);
    auto data_version = [&] { return other->query_int64("PRAGMA data_version").value_or(-1); };
    const auto before = data_version();
    builtin_runbooks::seed(db_);
    EXPECT_EQ(data_version(), before + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbook_versions"), 15);

    // Nothing changed: no version is added.
    builtin_runbooks::seed(db_);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbook_versions"), 15);

    // Two rows edited in the table come back in one commit; their latest versions already hold
    // the shipped text, so no version is added.
    exec(
        "UPDATE runbooks SET content_yaml = 'steps: []\n' WHERE builtin = 1 AND name IN "
        "('Linux Health Check', 'Diagnose High CPU')");
    const auto edited = data_version();
    builtin_runbooks::seed(db_);
    EXPECT_EQ(data_version(), edited + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbooks WHERE builtin = 1 AND content_yaml = "
                    "'steps: []\n'"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbook_versions"), 15);

    // Inside the caller's transaction the seeding is the caller's to keep or to undo.
    exec("DELETE FROM runbooks WHERE builtin = 1");
    exec("BEGIN");
    builtin_runbooks::seed(db_);
    EXPECT_TRUE(db_.in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbooks WHERE builtin = 1"), 15);
    exec("ROLLBACK");
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbooks WHERE builtin = 1"), 0);
}

// The rows that already hold the shipped texts are passed over, but only when their latest
// version records those texts too, and every row of a name counts.
TEST_F(BuiltinSeed, OnlyRunbooksWithNothingToChangeArePassedOver) {
    builtin_runbooks::seed(db_);
    const std::string cpu = builtin_rows()["Diagnose High CPU"][0].id;
    // The latest version of one runbook no longer matches its (unchanged) row.
    exec("UPDATE runbook_versions SET content_yaml = 'old' WHERE runbook_id = '" + cpu + "'");
    // A second built-in row of another name, edited.
    exec(
        "INSERT INTO runbooks (id, name, description, content_yaml, builtin, created_at, "
        "updated_at) VALUES ('twin', 'Deployment Readiness', 'edited', 'name: edited\n', 1, "
        "'2001-01-01T00:00:00+00:00', '2001-01-01T00:00:00+00:00')");
    builtin_runbooks::seed(db_);

    auto v = versions(cpu);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].content_yaml, document("Diagnose High CPU").content_yaml);
    auto twins = builtin_rows()["Deployment Readiness"];
    ASSERT_EQ(twins.size(), 2u);
    for (const StoredRow& row : twins) {
        EXPECT_EQ(row.content_yaml, document("Deployment Readiness").content_yaml);
        EXPECT_EQ(row.description, document("Deployment Readiness").list_description);
    }
    ASSERT_EQ(versions("twin").size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runbook_versions"), 17);
}

// One runbook that cannot be written is logged and the others are still seeded.
TEST_F(BuiltinSeed, AFailureIsContainedInItsRunbook) {
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", std::nullopt)
        .set("XDG_STATE_HOME", std::nullopt);
    startup_report::init();
    exec(
        "CREATE TRIGGER refuse_cpu BEFORE INSERT ON runbooks WHEN NEW.name = 'Diagnose High CPU' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    builtin_runbooks::seed(db_);
    auto rows = builtin_rows();
    EXPECT_EQ(rows.size(), 14u);
    EXPECT_FALSE(rows.contains("Diagnose High CPU"));
    EXPECT_TRUE(rows.contains("Deployment Readiness"));
    auto path = startup_report::log_path();
    ASSERT_TRUE(path);
    const std::string log = test::read_file(*path);
    startup_report::testing::close_log();
    EXPECT_NE(log.find("WARN  could not seed built-in runbook Diagnose High CPU: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("refused by test"), std::string::npos) << log;
}

// The guarded backup steps, with backup_dir put in the way the runbook engine puts values in (one
// single-quoted word), run for real by /bin/sh from a login folder that holds a fresh file.
class BackupGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string doc(document_text());
        auto steps = models::read_steps_yaml(YAML::Load(doc)["steps"], doc);
        ASSERT_TRUE(steps);
        newest_ = (*steps)[5].command;
        fresh_ = (*steps)[6].command;
        ASSERT_EQ((*steps)[6].name, "A backup file is newer than 24 hours");
        test::write_file(login_.path() / "fresh-file-in-login-folder", "x");
    }

    static std::string_view document_text() {
        for (const Document& d : builtin_runbooks::documents())
            if (d.name == kBackupJob) return d.content_yaml;
        return {};
    }

    // `value` nothing: the placeholder left empty; otherwise the value as one quoted word.
    test::ProcessResult run(const std::string& command, std::optional<std::string> value) {
        std::string text = command;
        const std::string placeholder = "{{backup_dir}}";
        const std::string replacement = value ? shell::quote_for_any_shell(*value) : "";
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + replacement.size())) {
            text.replace(at, placeholder.size(), replacement);
        }
        return test::run_process(
            {"/bin/sh", "-c",
             "cd " + shell::quote(login_.path().string()) + " || exit 99\n" + text});
    }

    test::TempDir login_;
    test::TempDir backups_;
    std::string newest_;
    std::string fresh_;
};

TEST_F(BackupGuard, EmptyBackupDirFailsClearly) {
    const char* kMessage = "backup_dir is empty, set it to the folder that holds the backup files";
    for (const std::optional<std::string>& value :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(value ? "quoted empty value" : "placeholder left empty");
        for (const std::string* command : {&newest_, &fresh_}) {
            auto r = run(*command, value);
            EXPECT_EQ(r.exit_code, 1) << *command;
            EXPECT_NE(r.err.find(kMessage), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("fresh-file-in-login-folder"), std::string::npos) << r.out;
        }
    }
}

TEST_F(BackupGuard, SetBackupDirChecksThatFolder) {
    // A folder name with a space and a quote stays one argument.
    const fs::path dir = backups_.path() / "night's backups";
    fs::create_directory(dir);
    test::write_file(dir / "old.tar", "old");
    const auto old_time = std::chrono::system_clock::now() - std::chrono::hours(72);
    const timeval times[2] = {
        {std::chrono::system_clock::to_time_t(old_time), 0},
        {std::chrono::system_clock::to_time_t(old_time), 0},
    };
    ASSERT_EQ(::utimes((dir / "old.tar").c_str(), times), 0);

    // Only an old file: the listing shows it, the freshness step fails.
    auto listing = run(newest_, dir.string());
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_NE(listing.out.find("old.tar"), std::string::npos) << listing.out;
    auto stale = run(fresh_, dir.string());
    EXPECT_NE(stale.exit_code, 0);
    EXPECT_EQ(stale.out, "");

    // A fresh file: the freshness step passes and names it.
    test::write_file(dir / "new.tar", "new");
    auto fresh = run(fresh_, dir.string());
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_NE(fresh.out.find("new.tar"), std::string::npos) << fresh.out;
    EXPECT_EQ(fresh.out.find("fresh-file-in-login-folder"), std::string::npos);
}

}  // namespace
}  // namespace klv
