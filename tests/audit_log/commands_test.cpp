// The audit log commands through the real dispatcher and lock gate, over a real AppState on a
// SQLite file; and the settings hooks that feed the machine policy and the full-command-text
// switch into the settings store.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "audit_log/commands.hpp"
#include "audit_log/settings_hooks.hpp"
#include "audit_log/store.hpp"
#include "audit_log/text.hpp"
#include "store/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using audit_log::AuditAction;
using audit_log::AuditOutcome;
using nlohmann::json;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

class AuditCommands : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        dispatch::CommandTable table;
        audit_log::register_commands(table);
        serve(std::move(table));
    }

    // Through the gate, as the page calls; `direct` skips the gate (the handler's own checks).

    void put(Clock::time_point when, AuditAction action, std::string detail,
             AuditOutcome outcome = AuditOutcome::ok, std::optional<std::string> server = {}) {
        audit_log::AuditEvent ev(action);
        ev.occurred_at = when;
        ev.outcome = outcome;
        ev.detail = std::move(detail);
        ev.server_id = std::move(server);
        auto db = state->db.lock();
        auto stored = audit_log::store::store_row(*db, audit_log::sanitize(ev));
        ASSERT_TRUE(stored) << stored.error().display();
    }

    void sql(const std::string& text) {
        auto db = state->db.lock();
        auto done = db->exec(text);
        ASSERT_TRUE(done) << done.error().display();
    }
};

TEST_F(AuditCommands, ListFiltersPagesAndKeepsTheReplyOrder) {
    const auto start = std::chrono::floor<std::chrono::seconds>(Clock::now() - 1h);
    for (int i = 0; i < 6; ++i)
        put(start + std::chrono::minutes(i),
            i % 2 ? AuditAction::kServerDelete : AuditAction::kServerSave,
            "row " + std::to_string(i), i == 4 ? AuditOutcome::denied : AuditOutcome::ok,
            i < 2 ? std::optional<std::string>("s1") : std::nullopt);

    auto all = call("audit_log_list");  // no query: the empty filter
    ASSERT_TRUE(all.ok) << all.text;
    EXPECT_EQ(all.value["total"], 6);
    EXPECT_EQ(all.value["offset"], 0);
    EXPECT_EQ(all.value["limit"], 50);
    ASSERT_EQ(all.value["entries"].size(), 6u);
    EXPECT_EQ(all.value["entries"][0]["detail"], "row 5");  // newest first
    // The members come in their documented order, not sorted.
    EXPECT_EQ(all.text.rfind("{\"entries\":[{\"id\":", 0), 0u) << all.text;
    EXPECT_NE(all.text.find("],\"total\":6,\"offset\":0,\"limit\":50}"), std::string::npos);

    struct Case {
        json query;
        std::uint64_t total;
        std::vector<std::string> details;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {{{"action", " server.save "}, {"limit", 2}, {"offset", 1}}, 3, {"row 2", "row 0"}, 2},
        {{{"outcome", "denied"}}, 1, {"row 4"}, 50},
        // The filter's own keys are snake case; other keys are ignored.
        {{{"serverId", "s1"}, {"limit", 1}}, 6, {"row 5"}, 1},
        {{{"server_id", "s1"}, {"text", "row"}}, 2, {"row 1", "row 0"}, 50},
        {{{"limit", 0}, {"offset", 2}}, 6, {"row 3"}, 1},
        {{{"offset", 100}}, 6, {}, 50},
        {{{"text", "   "}, {"to", nullptr}},
         6,
         {"row 5", "row 4", "row 3", "row 2", "row 1", "row 0"},
         50},
    };
    for (const Case& c : cases) {
        auto page = call("audit_log_list", {{"query", c.query}});
        ASSERT_TRUE(page.ok) << c.query.dump() << " " << page.text;
        EXPECT_EQ(page.value["total"], c.total) << c.query.dump();
        EXPECT_EQ(page.value["limit"], c.limit) << c.query.dump();
        std::vector<std::string> details;
        for (const auto& e : page.value["entries"])
            details.push_back(e["detail"]);
        EXPECT_EQ(details, c.details) << c.query.dump();
    }
}

TEST_F(AuditCommands, ArgumentAndFilterErrorsKeepTheirTexts) {
    struct Case {
        const char* command;
        json args;
        std::string text;  // the whole reply
    };
    const Case cases[] = {
        {"audit_log_list",
         {{"query", "recent"}},
         R"("invalid args `query` for command `audit_log_list`: invalid type: string \"recent\", expected struct AuditQuery")"},
        {"audit_log_list",
         {{"query", {{"limit", -1}}}},
         R"("invalid args `query` for command `audit_log_list`: invalid value: integer `-1`, expected u32")"},
        {"audit_log_export",
         {{"format", "csv"}},
         R"("invalid args `path` for command `audit_log_export`: command audit_log_export missing required key path")"},
        {"audit_log_export",
         {{"path", "/tmp/x.csv"}, {"format", 7}},
         R"("invalid args `format` for command `audit_log_export`: invalid type: integer `7`, expected a string")"},
    };
    for (const Case& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, c.text) << c.args.dump();
    }

    // Filter problems are validation errors on the named field, the first in the fixed order.
    struct Invalid {
        json query;
        std::string field, message;
    };
    const Invalid invalid[] = {
        {{{"from", "2024-05-01"}}, "from", "time must be an RFC 3339 timestamp"},
        {{{"action", "SERVER.SAVE"}, {"outcome", "OK"}}, "action", "unknown audit action"},
        {{{"outcome", "OK"}}, "outcome", "unknown audit outcome"},
        {{{"server_id", std::string(129, 's')}}, "server_id", "server id is too long"},
        {{{"text", std::string(201, 't')}}, "text", "search text is limited to 200 characters"},
    };
    for (const Invalid& c : invalid) {
        auto r = call("audit_log_list", {{"query", c.query}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.code(), "validation.invalid_value") << r.text;
        EXPECT_EQ(r.value["context"]["field"], c.field) << r.text;
        EXPECT_EQ(r.value["message"], c.message) << r.text;
    }
}

TEST_F(AuditCommands, VerifyPassesThenFindsTheTamperedRow) {
    const auto start = std::chrono::floor<std::chrono::seconds>(Clock::now() - 1h);
    for (int i = 0; i < 3; ++i)
        put(start + std::chrono::minutes(i), AuditAction::kServerSave, "row " + std::to_string(i));

    auto intact = call("audit_log_verify");
    ASSERT_TRUE(intact.ok) << intact.text;
    EXPECT_EQ(intact.value["intact"], true);
    EXPECT_EQ(intact.value["checked"], 3);
    EXPECT_EQ(intact.value["head"]["seq"], 3);
    EXPECT_TRUE(intact.value["first_broken"].is_null());
    EXPECT_EQ(intact.text.rfind("{\"intact\":true,\"checked\":3,\"removed\":0,", 0), 0u)
        << intact.text;

    sql("UPDATE audit_log SET detail = 'row one, rewritten' WHERE seq = 2");
    auto broken = call("audit_log_verify");
    ASSERT_TRUE(broken.ok) << broken.text;  // a broken chain is an answer, not an error
    EXPECT_EQ(broken.value["intact"], false);
    EXPECT_EQ(broken.value["checked"], 1);
    EXPECT_EQ(broken.value["first_broken"]["seq"], 2);
    EXPECT_EQ(broken.value["first_broken"]["action"], "server.save");
    EXPECT_EQ(broken.value["first_broken"]["reason"], "content_changed");
}

TEST_F(AuditCommands, ExportWritesAPrivateFileAndRefusesALink) {
    const auto start = std::chrono::floor<std::chrono::seconds>(Clock::now() - 1h);
    put(start, AuditAction::kServerSave, "=1+1");
    put(start + 1min, AuditAction::kServerDelete, "gone");

    const auto csv = db_dir / "audit.csv";
    write_file(csv, "old contents\n", 0644);
    auto r =
        call("audit_log_export",
             {{"path", csv.string()}, {"format", "csv"}, {"query", {{"action", "server.save"}}}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"written":1,"total":1,"truncated":false})");
    struct stat st {};
    ASSERT_EQ(::stat(csv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = read_file(csv);
    EXPECT_EQ(text.rfind("occurred_at,action,outcome,count,server_id,target,detail,seq,hash,"
                         "chain_head\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"'=1+1\""), std::string::npos) << text;
    EXPECT_EQ(text.find("gone"), std::string::npos) << text;

    auto whole =
        call("audit_log_export",
             {{"path", (db_dir / "audit.json").string()}, {"format", "json"}, {"query", nullptr}});
    ASSERT_TRUE(whole.ok) << whole.text;
    EXPECT_EQ(whole.value["written"], 2);
    auto doc = json::parse(read_file(db_dir / "audit.json"));
    EXPECT_EQ(doc["entries"].size(), 2u);
    EXPECT_EQ(doc["chain_head"]["seq"], 2);

    // A link in the last component is refused before anything is opened; its target is untouched.
    const auto target = db_dir / "elsewhere.csv";
    write_file(target, "keep me\n", 0644);
    const auto link = db_dir / "link.csv";
    std::filesystem::create_symlink(target, link);
    auto refused = call("audit_log_export", {{"path", link.string()}, {"format", "csv"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.code(), "validation.invalid_value") << refused.text;
    EXPECT_EQ(refused.value["context"]["field"], "path") << refused.text;
    EXPECT_EQ(read_file(target), "keep me\n");

    auto wrong =
        call("audit_log_export", {{"path", (db_dir / "a.json").string()}, {"format", "csv"}});
    EXPECT_EQ(wrong.value["message"], "file must use one of these extensions: .csv") << wrong.text;
    auto capitals = call("audit_log_export", {{"path", csv.string()}, {"format", "CSV"}});
    EXPECT_EQ(capitals.value["message"], "export format must be csv or json") << capitals.text;
}

TEST_F(AuditCommands, LockedWorkspaceIsRefusedByTheGateAndByTheHandlers) {
    put(Clock::now() - 1h, AuditAction::kServerSave, "row");
    set_locked(*state, true);
    const auto path = db_dir / "locked.csv";
    const json export_args = {{"path", path.string()}, {"format", "csv"}};
    struct Case {
        const char* command;
        json args;
    };
    for (const Case& c :
         {Case{"audit_log_list", json::object()}, Case{"audit_log_verify", json::object()},
          Case{"audit_log_export", export_args}}) {
        auto gated = call(c.command, c.args);
        EXPECT_EQ(gated.code(), "app.locked") << gated.text;
        EXPECT_EQ(gated.value["context"]["command"], c.command) << gated.text;
        // Past the gate the handler refuses on its own, without a command in the context.
        auto direct = call(c.command, c.args, /*direct=*/true);
        EXPECT_EQ(direct.code(), "app.locked") << direct.text;
        EXPECT_EQ(direct.value["message"], std::string(kAppLockedMessage));
        EXPECT_FALSE(direct.value["context"].contains("command")) << direct.text;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AuditCommands, MissingStateIsNamed) {
    dispatch::StateRegistry empty;
    dispatch::CommandTable table;
    audit_log::register_commands(table);
    dispatch::Dispatcher bare(std::move(table), empty, &runtime);
    Sent sent;
    ASSERT_TRUE(bare(make_call("audit_log_verify", json::object(), sent)));
    auto outcome = sent.wait();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->json,
              R"("state `AppState` for command `audit_log_verify` is not available yet")");
}

// ---- settings hooks ------------------------------------------------------------------------

class SettingsHooks : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
    }
    void TearDown() override {
        settings::set_forced_settings_source({});
        settings::set_full_command_text_sink({});
        audit_log::FULL_COMMAND_TEXT.store(false);
    }
    TempDir dir;
    sqlite::Connection db;
};

TEST_F(SettingsHooks, MachinePolicyForcesLoadedValuesAndTheAuditSwitchFollows) {
    AppSettings chosen;
    chosen.telemetry_enabled = true;
    chosen.automatic_update_checks = true;
    chosen.update_channel = settings::UpdateChannel::stable;
    chosen.audit_full_command_text = true;
    ASSERT_TRUE(database::save_settings(db, chosen));
    // A load before the hooks: nothing forced, and the switch is only kept by the store.
    auto before = database::load_settings(db);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->telemetry_enabled);
    EXPECT_FALSE(audit_log::FULL_COMMAND_TEXT.load());

    managed_preset::ManagedPreset machine;
    machine.source = "/etc/kelvantrim/policy.json";
    machine.telemetry_enabled = false;
    machine.update_channel = "beta";
    audit_log::install_settings_hooks(
        [&machine]() -> const managed_preset::ManagedPreset& { return machine; });
    // The value published before the sink existed is taken over at once.
    EXPECT_TRUE(audit_log::FULL_COMMAND_TEXT.load());

    auto loaded = database::load_settings(db);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_FALSE(loaded->telemetry_enabled);
    EXPECT_EQ(loaded->update_channel, settings::UpdateChannel::beta);
    EXPECT_TRUE(loaded->automatic_update_checks);  // the file leaves it to the user

    chosen.audit_full_command_text = false;
    ASSERT_TRUE(database::save_settings(db, chosen));
    EXPECT_FALSE(audit_log::FULL_COMMAND_TEXT.load());
    chosen.audit_full_command_text = true;
    ASSERT_TRUE(database::save_settings(db, chosen));
    EXPECT_TRUE(audit_log::FULL_COMMAND_TEXT.load());
}

}  // namespace
}  // namespace klv::test
