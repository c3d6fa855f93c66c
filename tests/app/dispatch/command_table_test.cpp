#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/desktop/commands.hpp"
#include "base/panic.hpp"
#include "dispatch_fixture.hpp"
#include "memory_channel.hpp"
#include "ssh/remote_stream.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
struct Pair {
    std::string zeta;
    std::uint32_t alpha = 0;
};
}  // namespace klv::test

template <>
struct klv::records::Schema<klv::test::Pair> {
    static constexpr std::string_view name = "Pair";
    static constexpr auto fields =
        std::tuple{records::field("zeta", &klv::test::Pair::zeta, records::kRequired),
                   records::field("alpha", &klv::test::Pair::alpha)};
};

namespace klv::test {
namespace {

struct TrayState {
    static constexpr std::string_view kStateName = "TrayState";
    std::vector<std::string> labels;
};

using dispatch::Arg;
using dispatch::Outcome;
using nlohmann::json;

static_assert(Arg<"server_id", int>::key == "serverId");
static_assert(Arg<"ipv4_to_host_id", int>::key == "ipv4ToHostId");
static_assert(Arg<"input", int>::key == "input");

// Runs one call straight through the dispatcher (no gate) and waits for its reply.
class CommandTest : public ::testing::Test {
  protected:
    Outcome run(dispatch::CommandTable table, std::string name, json args,
                std::string window = "main") {
        dispatch::Dispatcher dispatcher(std::move(table), registry, &runtime);
        Sent sent;
        EXPECT_TRUE(dispatcher(make_call(std::move(name), std::move(args), sent, window)));
        auto reply = sent.wait();
        EXPECT_TRUE(reply);
        return reply.value_or(Outcome{});
    }

    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
};

struct ArgCase {
    const char* what;
    json args;
    bool ok;
    std::string reply;  // success JSON, or the error text
};

TEST_F(CommandTest, ArgumentsAreReadUnderCamelCaseKeysInDeclarationOrder) {
    const std::vector<ArgCase> cases = {
        {"all given",
         {{"serverId", "s1"}, {"port", 22}, {"pair", {{"zeta", "z"}}}},
         true,
         R"({"main":["s1",22,"z"]})"},
        {"optional absent",
         {{"serverId", "s1"}, {"pair", {"z", 3}}},
         true,
         R"({"main":["s1",null,"z"]})"},
        {"optional null",
         {{"serverId", "s1"}, {"port", nullptr}, {"pair", {{"zeta", "z"}}}},
         true,
         R"({"main":["s1",null,"z"]})"},
        {"snake-case key is not read",
         {{"server_id", "s1"}, {"pair", {{"zeta", "z"}}}},
         false,
         "invalid args `serverId` for command `echo_args`: command echo_args missing required "
         "key serverId"},
        {"first missing parameter is named", json::object(), false,
         "invalid args `serverId` for command `echo_args`: command echo_args missing required "
         "key serverId"},
        {"wrong type",
         {{"serverId", 5}, {"pair", {{"zeta", "z"}}}},
         false,
         "invalid args `serverId` for command `echo_args`: invalid type: integer `5`, expected a "
         "string"},
        {"out of range",
         {{"serverId", "s"}, {"port", 70000}, {"pair", {{"zeta", "z"}}}},
         false,
         "invalid args `port` for command `echo_args`: invalid value: integer `70000`, expected "
         "u16"},
        {"nested record",
         {{"serverId", "s"}, {"pair", json::object()}},
         false,
         "invalid args `pair` for command `echo_args`: missing field `zeta`"},
        {"arguments not an object", json::array(), false,
         "invalid args `serverId` for command `echo_args`: command echo_args missing required "
         "key serverId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int bodies = 0;
        dispatch::CommandTable table;
        table.add("echo_args", [&](const dispatch::Window& window, Arg<"server_id", std::string> id,
                                   Arg<"port", std::optional<std::uint16_t>> port,
                                   const Arg<"pair", Pair>& pair) {
            ++bodies;
            json j;
            j[window.label] = {*id, *port ? json(**port) : json(nullptr), pair->zeta};
            return j;
        });
        Outcome o = run(std::move(table), "echo_args", c.args);
        EXPECT_EQ(o.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(o.json, c.reply);
            EXPECT_EQ(bodies, 1);
        } else {
            EXPECT_EQ(json::parse(o.json), json(c.reply));
            EXPECT_EQ(bodies, 0) << "the body must not run";
        }
    }
}

TEST_F(CommandTest, ArgumentErrorsAreRedacted) {
    redaction::testing::reset();
    redaction::register_secret("hunter2-secret");
    dispatch::CommandTable table;
    table.add("enum_args", [](Arg<"count", std::uint8_t>) { return 0; });
    Outcome o = run(std::move(table), "enum_args", {{"count", "hunter2-secret"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.json.find("hunter2"), std::string::npos) << o.json;
    EXPECT_NE(o.json.find("invalid args `count` for command `enum_args`"), std::string::npos);
    redaction::testing::reset();
}

TEST_F(CommandTest, DomainErrorReachesTheCallerUnchanged) {
    std::optional<DomainError> raised;
    dispatch::CommandTable table;
    table.add("failing_cmd", [&]() -> std::expected<std::string, DomainError> {
        raised = DomainError::validation("name", "Name must not be empty.");
        return std::unexpected(*raised);
    });
    Outcome o = run(std::move(table), "failing_cmd", json::object());
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(raised);
    EXPECT_EQ(o.json, raised->to_json_text());
    EXPECT_EQ(json::parse(o.json)["context"], (json{{"field", "name"}}));
}

TEST_F(CommandTest, EscapingExceptionBecomesInternalError) {
    dispatch::CommandTable table;
    table.add("throwing_cmd", []() -> int { throw std::runtime_error("disk on fire"); });
    Outcome o = run(std::move(table), "throwing_cmd", json::object());
    EXPECT_FALSE(o.ok);
    auto j = json::parse(o.json);
    EXPECT_EQ(j["code"], "internal.unexpected");
    EXPECT_EQ(j["message"], std::string(kInternalMessage));
    EXPECT_EQ(o.json.find("disk on fire"), std::string::npos);
}

TEST_F(CommandTest, ResultsAreWrittenByTheRecordLayer) {
    struct Row {
        const char* name;
        std::function<void(dispatch::CommandTable&)> add;
        std::string json;
    };
    const std::vector<Row> rows = {
        // member order of the record, not alphabetical
        {"record", [](auto& t) { t.add("result_cmd", [] {
                                     return Pair{"z", 4};
                                 }); },
         R"({"zeta":"z","alpha":4})"},
        {"list of records",
         [](auto& t) { t.add("result_cmd", [] {
                           return std::vector<Pair>{{"a", 1}, {"b", 2}};
                       }); },
         R"([{"zeta":"a","alpha":1},{"zeta":"b","alpha":2}])"},
        {"absent optional",
         [](auto& t) { t.add("result_cmd", [] { return std::optional<std::string>(); }); }, "null"},
        {"void body", [](auto& t) { t.add("result_cmd", [] {}); }, "null"},
        {"expected void",
         [](auto& t) {
             t.add("result_cmd", []() -> std::expected<void, DomainError> { return {}; });
         },
         "null"},
        {"string needing escapes",
         [](auto& t) { t.add("result_cmd", [] { return std::string("a\"b\n"); }); }, R"("a\"b\n")"},
        {"json value", [](auto& t) { t.add("result_cmd", [] {
                                         return json{{"k", {1, 2}}};
                                     }); },
         R"({"k":[1,2]})"},
        {"other type through nlohmann", [](auto& t) { t.add("result_cmd", [] { return 2.5; }); },
         "2.5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dispatch::CommandTable table;
        row.add(table);
        Outcome o = run(std::move(table), "result_cmd", json::object());
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.json, row.json);
    }
}

TEST_F(CommandTest, RegisteredStatesArePassedByReferenceAndMissingOnesRefused) {
    int bodies = 0;
    auto make = [&] {
        dispatch::CommandTable table;
        table.add("tray_set_labels",
                  [&](TrayState& tray, Arg<"labels", std::vector<std::string>> l) {
                      ++bodies;
                      tray.labels = *l;
                  });
        return table;
    };
    Outcome missing = run(make(), "tray_set_labels", {{"labels", {"a"}}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(json::parse(missing.json),
              json("state `TrayState` for command `tray_set_labels` is not available yet"));
    EXPECT_EQ(bodies, 0);

    auto tray = std::make_shared<TrayState>();
    ASSERT_TRUE(registry.manage(tray));
    Outcome o = run(make(), "tray_set_labels", {{"labels", {"Show", "Quit"}}});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(tray->labels, (std::vector<std::string>{"Show", "Quit"}));
}

// The streaming channel: the page's id is checked, the channel opened under it to the calling
// window before the body runs, and closed for a body that fails or throws.
TEST_F(CommandTest, StreamingChannelIsOpenedUnderThePagesIdAndClosedWhenTheBodyFails) {
    using dispatch::ChannelArg;
    MemoryChannels channels;
    std::atomic<int> bodies{0};
    auto make = [&] {
        dispatch::CommandTable table;
        table.add("snippet_run",
                  [&](Arg<"mode", std::string> mode,
                      ChannelArg<"on_event"> events) -> std::expected<int, DomainError> {
                      ++bodies;
                      EXPECT_TRUE(events->send_json({{"event", "output"}}));
                      if (*mode == "fail") return std::unexpected(DomainError::remote("gone"));
                      if (*mode == "throw") throw std::runtime_error("broken");
                      events->close();
                      return 7;
                  });
        return table;
    };
    Outcome missing = run(make(), "snippet_run", {{"mode", "ok"}, {"onEvent", "abc"}});
    EXPECT_EQ(json::parse(missing.json),
              json("state `output channels` for command `snippet_run` is not available yet"));
    ASSERT_TRUE(registry.manage(channels.opener()));

    Outcome ok = run(make(), "snippet_run", {{"mode", "ok"}, {"onEvent", "A-9z"}}, "win-2");
    EXPECT_TRUE(ok.ok) << ok.json;
    auto opened = channels.get("A-9z");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->label(), "win-2");
    EXPECT_EQ(opened->frames().size(), 1u);

    for (std::string mode : {"fail", "throw"}) {
        const std::string id = "id-" + mode;
        Outcome failed = run(make(), "snippet_run", {{"mode", mode}, {"onEvent", id}});
        EXPECT_FALSE(failed.ok) << mode;
        auto channel = channels.get(id);
        ASSERT_TRUE(channel) << mode;
        EXPECT_TRUE(channel->closed()) << mode << ": the page must see the end";
    }

    // An id still open: the body never runs.
    auto held = channels.opener()->open("main", "busy");
    ASSERT_TRUE(held);
    const int before = bodies.load();
    struct Refusal {
        json id;
        std::string_view message;
    };
    const std::string longest(64, 'a');
    const std::vector<Refusal> refusals = {
        {"", dispatch::kChannelIdMessage},       {longest + "a", dispatch::kChannelIdMessage},
        {"a_b", dispatch::kChannelIdMessage},    {"a b", dispatch::kChannelIdMessage},
        {"\u00e4", dispatch::kChannelIdMessage}, {42, dispatch::kChannelIdMessage},
        {nullptr, dispatch::kChannelIdMessage},  {"busy", dispatch::kChannelInUseMessage},
    };
    for (const auto& r : refusals) {
        Outcome o = run(make(), "snippet_run", {{"mode", "ok"}, {"onEvent", r.id}});
        ASSERT_FALSE(o.ok) << r.id;
        auto error = json::parse(o.json);
        EXPECT_EQ(error["code"], "validation.invalid_value") << r.id;
        EXPECT_EQ(error["context"]["field"], "onEvent") << r.id;
        EXPECT_EQ(error["message"], r.message) << r.id;
    }
    EXPECT_EQ(bodies.load(), before);
    Outcome longest_ok = run(make(), "snippet_run", {{"mode", "ok"}, {"onEvent", longest}});
    EXPECT_TRUE(longest_ok.ok) << longest_ok.json;
}

TEST_F(CommandTest, AnOptionalChannelIsOpenedOnlyWhenThePageGivesItsId) {
    MemoryChannels channels;
    ASSERT_TRUE(registry.manage(channels.opener()));
    const auto make = [] {
        dispatch::CommandTable table;
        table.add("network_ping",
                  [](dispatch::OptionalChannelArg<"on_output"> output)
                      -> std::expected<bool, DomainError> {
                      if (!output) return false;
                      EXPECT_TRUE(output->send_json({{"event", "output"}}));
                      output->close();
                      return true;
                  });
        return table;
    };
    struct Case {
        json args;
        bool ok;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {json::object(), true, "false"},         {{{"onOutput", nullptr}}, true, "false"},
        {{{"onOutput", "out-1"}}, true, "true"}, {{{"onOutput", "a b"}}, false, ""},
        {{{"onOutput", 42}}, false, ""},
    };
    for (const auto& c : cases) {
        Outcome o = run(make(), "network_ping", c.args);
        EXPECT_EQ(o.ok, c.ok) << c.args << o.json;
        if (c.ok) {
            EXPECT_EQ(o.json, c.reply) << c.args;
        } else {
            const auto error = json::parse(o.json);
            EXPECT_EQ(error["context"]["field"], "onOutput") << c.args;
            EXPECT_EQ(error["message"], dispatch::kChannelIdMessage) << c.args;
        }
    }
    EXPECT_EQ(channels.opened.size(), 1u) << "only the given id opened a channel";
    ASSERT_TRUE(channels.get("out-1"));
    EXPECT_EQ(channels.get("out-1")->frames().size(), 1u);
}

TEST(StateRegistry, SecondRegistrationKeepsTheFirst) {
    TempDir dir;
    dispatch::StateRegistry registry;
    EXPECT_EQ(registry.get<AppState>(), nullptr);
    auto first = open_app_state(dir);
    ASSERT_TRUE(first);
    TempDir other_dir;
    auto second = open_app_state(other_dir);
    ASSERT_TRUE(second);
    EXPECT_TRUE(registry.manage(first));
    EXPECT_FALSE(registry.manage(second));
    EXPECT_EQ(registry.get<AppState>(), first);
    EXPECT_FALSE(registry.manage(std::shared_ptr<int>()));
    EXPECT_EQ(registry.get<int>(), nullptr);
}

TEST(AppState, StartsLockedAndSharesOneDatabaseConnection) {
    TempDir dir;
    auto state = open_app_state(dir);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->app_lock.is_locked());
    EXPECT_TRUE(state->app_lock.required());
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)"));
    }
    // Many writers, each holding the lock for its whole read-modify-write: nothing is lost.
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto db = state->db.lock();
                auto n = db->query_int64("SELECT n FROM counter");
                ASSERT_TRUE(n);
                auto stmt = db->prepare("UPDATE counter SET n = ?1");
                ASSERT_TRUE(stmt);
                ASSERT_TRUE(stmt->bind(1, *n + 1));
                ASSERT_TRUE(stmt->run());
            }
        });
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(state->db.lock()->query_int64("SELECT n FROM counter").value(), 200);
}

TEST(CommandTable, RejectsDuplicateAndMalformedNames) {
    dispatch::CommandTable table;
    table.add("settings_get", [] { return 0; });
    EXPECT_THROW(table.add("settings_get", [] { return 1; }), PanicError);
    for (const char* bad : {"short", "Settings_get", "settings get", "_settings", "settings_",
                            "settings__get", "1settings", "a_name_that_is_longer_than_33_chars"})
        EXPECT_THROW(table.add(bad, [] { return 0; }), PanicError) << bad;
    EXPECT_EQ(table.names(), (std::vector<std::string>{"settings_get"}));
    EXPECT_EQ(dispatch::not_found_message("nope_nope"), "Command nope_nope not found");
}

// ---- the known command names --------------------------------------------------------------

std::vector<std::string> known_names() {
    std::ifstream in(KLV_COMMAND_NAMES_FILE);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// Names of `table` that are not among the known command names.
std::vector<std::string> unknown_names(const dispatch::CommandTable& table) {
    auto known = known_names();
    std::set<std::string> set(known.begin(), known.end());
    std::vector<std::string> out;
    for (const auto& name : table.names())
        if (!set.contains(name)) out.push_back(name);
    return out;
}

// Every module's command registration, as the start-up sequence runs it. A module that adds
// commands adds its register function here.
dispatch::CommandTable registered_commands() {
    dispatch::CommandTable table;
    desktop::register_all(table);
    return table;
}

TEST(CommandNames, KnownListIsWellFormedAndHoldsTheAllowList) {
    auto names = known_names();
    ASSERT_EQ(names.size(), 385u);
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (const auto& n : names)
        EXPECT_TRUE(dispatch::valid_command_name(n)) << n;
    for (auto allowed : dispatch::LOCKED_ALLOWED_COMMANDS)
        EXPECT_TRUE(unique.contains(std::string(allowed))) << allowed;
}

TEST(CommandNames, EveryRegisteredNameIsKnown) {
    EXPECT_EQ(unknown_names(registered_commands()), std::vector<std::string>{});
    // The check itself: a misspelt name is caught.
    dispatch::CommandTable misspelt;
    misspelt.add("settings_gett", [] { return 0; });
    misspelt.add("settings_get", [] { return 0; });
    EXPECT_EQ(unknown_names(misspelt), std::vector<std::string>{"settings_gett"});
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

// Every named command is registered, and the gate answers each with "app.locked" (naming the
// command) while the workspace is locked, before any argument is read.
void expect_refused_while_locked(const std::vector<std::string>& names, const json& args) {
    TempDir dir;
    dispatch::StateRegistry registry;
    auto state = open_app_state(dir);
    ASSERT_TRUE(state);
    set_locked(*state, true);
    registry.manage(state);
    dispatch::Runtime runtime(2);
    auto table = registered_commands();
    for (const auto& name : names)
        ASSERT_TRUE(table.contains(name)) << name;
    auto gate = dispatch::locked_gate(
        std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Sent sent;
        ASSERT_TRUE(gate(make_call(name, args, sent)));
        auto reply = sent.wait();
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        auto error = json::parse(reply->json);
        EXPECT_EQ(error["code"], "app.locked");
        EXPECT_EQ(error["context"], json({{"command", name}}));
    }
}

// Multi-host runs and host comparison start, steer and read nothing while the workspace is
// locked (cancel included: the gate refuses it before its body, which makes no lock test).
TEST(CommandNames, MultiHostCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked({"multi_host_review", "multi_host_run", "multi_host_resume",
                                 "multi_host_cancel", "multi_host_runs_list", "host_compare"},
                                json::object());
}

// Backups, update checks and usage reports read and write nothing while the workspace is locked.
TEST(CommandNames, BackupUpdateAndTelemetryCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"workspace_backup_export", "workspace_backup_import", "workspace_backup_check",
         "app_update_check", "app_update_install_mode", "telemetry_record"},
        json::object());
}

// The runbook library, run records and schedules read and write nothing while the workspace is
// locked.
TEST(CommandNames, RunbookLibraryCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"runbook_save", "runbook_get", "runbooks_shared_list", "runbook_spec",
         "runbook_version_restore", "runbook_versions_list", "runbook_record_run",
         "runbook_runs_list", "runbook_schedules_list", "runbook_schedule_preview_cron",
         "runbook_schedule_review", "runbook_schedule_save", "runbook_schedule_set_enabled",
         "runbook_schedule_delete", "runbook_schedule_run_now", "runbook_import_yaml",
         "runbook_export_yaml"},
        json::object());
}

// Terminals live on while the workspace is locked (their output waits for the page), but no call
// reaches them: not even the housekeeping commands that check nothing themselves. The same holds
// for the recordings they leave.
TEST(CommandNames, TerminalCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked({"pty_spawn",
                                 "pty_spawn_serial",
                                 "pty_spawn_telnet",
                                 "serial_ports_list",
                                 "pty_write",
                                 "pty_resize",
                                 "pty_close",
                                 "pty_attach",
                                 "pty_ack",
                                 "sessions_list",
                                 "local_shell_list",
                                 "pty_spawn_local",
                                 "pty_broadcast_join",
                                 "terminal_command_notify",
                                 "session_recording_start",
                                 "session_recording_stop",
                                 "session_recording_state",
                                 "session_recordings_list",
                                 "session_recording_read",
                                 "session_recording_delete",
                                 "session_recording_export",
                                 "session_recording_bookmark_add",
                                 "session_recording_bookmark_remove",
                                 "terminal_history_record",
                                 "terminal_history_list",
                                 "terminal_history_clear"},
                                {{"sessionId", "s-1"},
                                 {"serverId", "srv"},
                                 {"cols", 80},
                                 {"rows", 24},
                                 {"output", "c-1"},
                                 {"data", "aGk="},
                                 {"seq", 1},
                                 {"processed", 1},
                                 {"command", "ls"}});
}

// The network tools and the tunnel test reach this computer's programs, the network and servers:
// while the workspace is locked none of them runs, the cancel included.
TEST(CommandNames, NetworkToolAndTunnelTestCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"network_tool_cancel", "network_ping", "network_traceroute", "network_dns_lookup",
         "network_tcp_probe", "network_port_scan", "tunnel_test"},
        {{"runId", "r-1"},
         {"host", "127.0.0.1"},
         {"count", 1},
         {"waitSecs", 1},
         {"port", 22},
         {"ports", {22}},
         {"id", "t-1"}});
}

// The diagnostics read servers: while the workspace is locked none of them runs, and neither
// does the cancel, which stays off the allow-list.
TEST(CommandNames, DiagnosticsCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked({"diagnostics_run", "diagnostic_recipe_run", "diagnostics_cancel"},
                                {{"runId", "r-1"},
                                 {"serverId", "s-1"},
                                 {"checks", {"tools"}},
                                 {"recipe", "disk_full"},
                                 {"events", "c-1"}});
}

// The file browser's commands that change something, or hand a server file to another program,
// are refused at the gate while the workspace is locked, before any argument is read.
TEST(CommandNames, FileCommandsThatChangeThingsAreRefusedWhileLocked) {
    expect_refused_while_locked({"sftp_external_open", "external_edit_resolve",
                                 "external_edit_stop", "external_edits_list"},
                                {{"serverId", "srv"},
                                 {"path", "/etc/hosts"},
                                 {"withEditor", true},
                                 {"id", "0123456789abcdef0123456789abcdef"},
                                 {"action", "overwrite"}});
}

// The SFTP pane's changing commands and the permission commands reach no server while the
// workspace is locked.
TEST(CommandNames, FileOperationCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked({"sftp_create", "sftp_duplicate", "sftp_rename", "sftp_delete",
                                 "sftp_download", "sftp_upload", "sftp_permissions_probe",
                                 "sftp_permissions_count", "sftp_permissions_apply"},
                                {{"serverId", "srv"},
                                 {"path", "/srv/a"},
                                 {"folder", true},
                                 {"from", "/srv/a"},
                                 {"to", "/srv/b"},
                                 {"remotePaths", {"/srv/a"}},
                                 {"remotePath", "/srv/a"},
                                 {"localPath", "/tmp/a"},
                                 {"remoteDir", "/srv"},
                                 {"change", {{"path", "/srv/a"}, {"mode", "644"}}}});
}

// Folder compare and sync while locked: refused at the gate, so no body runs: no server is
// reached and a running compare's flag is not raised by its cancel.
TEST(CommandNames, FolderSyncCommandsAreRefusedWhileLocked) {
    TempDir dir;
    auto held = remote_stream::hold("held-run");
    ASSERT_TRUE(held);
    expect_refused_while_locked(
        {"sftp_sync_compare", "sftp_sync_run", "sftp_sync_cancel"},
        {{"serverId", "srv"},
         {"runId", "held-run"},
         {"request",
          {{"local", dir.path().string()},
           {"remote", "/srv"},
           {"direction", "upload"},
           {"items", json::array({{{"path", "a"}, {"is_dir", false}, {"action", "upload"}}})}}}});
    EXPECT_FALSE(held->flag()->load());
}

// Sign-in, sign-out and the sync status while locked: refused at the gate, so no request is
// sent and no token or sync state changes.
TEST(CommandNames, SignInAndSyncStatusAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"license_sign_in_start", "license_sign_in_poll", "license_sign_out", "sync_status"},
        {{"deviceName", "laptop"},
         {"challengeId", "00000000-0000-4000-8000-000000000000"},
         {"refresh", true}});
}

// The sync account commands while locked: refused at the gate, so no derivation runs, no
// request is sent and neither the keyring nor the sync state changes.
TEST(CommandNames, SyncAccountCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"sync_unlock", "sync_skip_unlock", "sync_setup_begin", "sync_setup_confirm",
         "sync_setup_cancel", "sync_recovery_begin", "sync_recovery_confirm",
         "sync_change_passphrase", "sync_now", "sync_disable", "sync_reset"},
        {{"method", "passphrase"},
         {"secret", "violet canyon drift"},
         {"passphrase", "violet canyon drift"},
         {"answers", json::array({"ABCD", "EFGH"})},
         {"current", "violet canyon drift"},
         {"next", "amber tundra lantern"},
         {"repair", false},
         {"confirmation", "RESET"}});
}

// The FTP pane's commands reach no server and audit nothing while the workspace is locked.
TEST(CommandNames, FtpCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked({"ftp_list", "ftp_create", "ftp_upload", "ftp_download",
                                 "ftp_duplicate", "ftp_rename", "ftp_delete", "ftp_chmod"},
                                {{"serverId", "srv"},
                                 {"path", "/a"},
                                 {"folder", true},
                                 {"localPath", "/tmp/a"},
                                 {"remoteDir", "/"},
                                 {"remotePath", "/a"},
                                 {"from", "/a"},
                                 {"to", "/b"},
                                 {"mode", "755"},
                                 {"allowPlain", true}});
}

// The commands that end or resume other work, and those of the lock screen, answer whatever the
// pool is doing: none of them may queue behind it.
std::vector<std::string> queued_behind_the_pool(const dispatch::CommandTable& table) {
    dispatch::StateRegistry registry;
    dispatch::CommandTable copy = table;
    dispatch::Dispatcher dispatcher(std::move(copy), registry);
    std::vector<std::string> out;
    for (const auto& name : table.names()) {
        const bool must_answer = name.ends_with("_cancel") || name.ends_with("_resume") ||
                                 dispatch::is_locked_allowed(name);
        if (must_answer && dispatcher.kind_of(name) == dispatch::CommandKind::pool)
            out.push_back(name);
    }
    return out;
}

// The outside remote-desktop launchers start programs on this computer: none of them answers
// while the workspace is locked.
TEST(CommandNames, RemoteDesktopLaunchersAreRefusedWhileLocked) {
    expect_refused_while_locked({"anydesk_status", "anydesk_launch", "vnc_launch", "rdp_launch"},
                                {{"serverId", "srv"}, {"options", json::object()}});
}

// Alerting reads and changes operator records: nothing of it answers while locked.
TEST(CommandNames, AlertingCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"operator_alerts_list", "operator_alert_acknowledge", "alert_rules_list",
         "alert_rule_save", "alert_rule_delete", "maintenance_windows_list",
         "maintenance_window_save", "maintenance_window_delete", "runbooks_list"},
        {{"id", "x"}, {"limit", 5}, {"input", json::object()}});
}

TEST(CommandKinds, CancelResumeAndLockScreenCommandsNeverQueueBehindThePool) {
    const auto table = registered_commands();
    EXPECT_EQ(queued_behind_the_pool(table), std::vector<std::string>{});
    // The desktop has such commands of every kind, so the rule is exercised.
    EXPECT_EQ(table.kind("snippet_cancel"), dispatch::CommandKind::synchronous);
    EXPECT_EQ(table.kind("app_lock_unlock"), dispatch::CommandKind::blocking);
    EXPECT_EQ(table.kind("settings_get"), dispatch::CommandKind::pool);

    // The check itself: a cancel added to the pool is caught; a lock-screen command added to the
    // pool is moved off it by the dispatcher.
    dispatch::CommandTable wrong;
    wrong.add("transfer_cancel", [] { return true; });
    wrong.add("multi_host_resume", [] { return true; });
    wrong.add_blocking("sftp_sync_cancel", [] { return true; });
    wrong.add("settings_get", [] { return 0; });
    wrong.add("servers_list", [] { return 0; });
    EXPECT_EQ(queued_behind_the_pool(wrong),
              (std::vector<std::string>{"multi_host_resume", "transfer_cancel"}));
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

// The editor's and the search's commands reach nothing while the workspace is locked: not the
// save that would write a server file, nor a search or its cancel.
TEST(CommandNames, EditorAndSearchCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"sftp_text_open", "sftp_text_save", "sftp_search", "sftp_search_cancel"},
        {{"serverId", "srv"},
         {"path", "/etc/motd"},
         {"content", "x"},
         {"expected", {{"size", 1}, {"modified", nullptr}, {"sha256", "0"}}},
         {"overwrite", true},
         {"runId", "r-1"},
         {"request", {{"path", "/"}, {"name", "x"}, {"content", ""}}}});
}

// The MCP commands start outside programs and reach servers: while the workspace is locked none
// of them runs, so none writes an audit row either.
TEST(CommandNames, McpCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"mcp_servers_list", "mcp_server_save", "mcp_server_delete", "mcp_get_prompt",
         "mcp_read_resource", "mcp_call_tool", "mcp_catalog", "mcp_probe"},
        {{"id", "p-1"},
         {"input", {{"name", "n"}, {"transport", "stdio"}, {"command", "true"}}},
         {"name", "echo"},
         {"uri", "demo://resource/static/document/architecture.md"},
         {"arguments", json::object()}});
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

// The runbook commands reach neither the store, the keyring nor a server while locked.
TEST(CommandNames, RunbookCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"runbooks_list", "runbook_preview_yaml", "runbook_preview_saved", "runbook_step_condition",
         "runbook_execute_saved_step", "runbook_secret_save", "runbook_approval_request",
         "runbook_approval_open", "runbook_approval_decide", "runbook_approvals_list",
         "runbook_approval_status", "business_request"},
        {{"runbookId", "r"},
         {"serverId", "s"},
         {"stepIndex", 0},
         {"contentYaml", "name: x\nsteps: []\n"},
         {"expectedRevision", "x"},
         {"earlierResults", json::array()},
         {"confirmed", true},
         {"name", "n"},
         {"secret", "v4lue!"},
         {"serverIds", json::array({"s"})},
         {"approverUserId", "u"},
         {"approvalId", "c0ffee00-1111-4222-8333-444455556666"},
         {"approve", true},
         {"planHash", std::string(64, 'a')},
         {"method", "GET"},
         {"path", "/v1/orgs"}});
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

// No container command reaches a server while the workspace is locked: not the listings, the
// changes, the log stream or its cancel.
TEST(CommandNames, ContainerCommandsAreRefusedWhileLocked) {
    expect_refused_while_locked(
        {"docker_inventory", "docker_action", "docker_logs", "docker_logs_cancel", "docker_stats",
         "docker_images", "docker_volumes", "docker_remove_dangling_images", "docker_compose_file",
         "docker_compose_action", "docker_compose_service_status", "docker_update_insights"},
        {{"serverId", "srv"},
         {"action", "stop"},
         {"container", "web"},
         {"productionConfirmed", true},
         {"runId", "r-1"},
         {"tail", 10},
         {"events", "chan-1"},
         {"imageIds", {std::string(64, 'a')}},
         {"path", "/srv/compose.yml"},
         {"project", "shop"},
         {"service", "web"},
         {"configFiles", {"/srv/compose.yml"}},
         {"refresh", true}});
}

}  // namespace
}  // namespace klv::test
