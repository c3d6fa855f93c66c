// The permit step, the approval wait and the reading tools over a real AppState (its SQLite file
// and audit log), the screen registry and AiControl on a manual clock.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/control/ai_world.hpp"
#include "ai/control/tools/gate.hpp"
#include "ai/control/tools/server.hpp"
#include "app/dispatch/command_world.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::test::ai {
namespace {

using ai_control::Capability;
using ai_control::Mode;
using ai_control::Permissions;
using ai_control::approval::Reason;
using ai_control::approval::Verdict;
using ai_control::tools::GateFlags;
using nlohmann::json;

std::string text_of(const json& answer) {
    return answer.at("content").at(0).at("text").get<std::string>();
}

TEST(GateFor, EachToolAddsItsOwnReasons) {
    Permissions allow;
    allow.read = allow.input = allow.open = allow.run = allow.files = allow.close = Mode::allow;
    Permissions asks = allow;
    asks.read = asks.input = asks.open = asks.run = asks.files = asks.close = Mode::ask;
    Permissions denies = allow;
    denies.read = denies.input = denies.run = Mode::deny;
    Permissions reads_operators = allow;
    reads_operators.read_operator_sessions = true;
    Permissions prod_free = allow;
    prod_free.production_always_ask = false;
    const GateFlags none{};
    const GateFlags agent{.agent_session = true};
    const GateFlags agent_local{.agent_session = true, .local_terminal = true};
    const GateFlags agent_prod{.production = true, .agent_session = true};
    const GateFlags destructive{.destructive = true};
    const GateFlags prod{.production = true};
    using K = Verdict::Kind;
    struct Case {
        const char* tool;
        Permissions p;
        GateFlags f;
        K kind;
        std::vector<Reason> reasons;
    };
    for (const auto& c : std::vector<Case>{
             {"send_input", allow, agent, K::allow, {}},
             {"send_input", allow, none, K::ask, {Reason::not_opened_by_agent}},
             {"send_input", allow, agent_local, K::ask, {Reason::local_terminal}},
             {"send_input",
              asks,
              {.destructive = true, .production = true},
              K::ask,
              {Reason::permission, Reason::destructive, Reason::production,
               Reason::not_opened_by_agent}},
             {"send_input", denies, none, K::deny, {}},
             {"read_screen", allow, none, K::ask, {Reason::not_opened_by_agent}},
             {"read_screen", reads_operators, none, K::allow, {}},
             {"read_screen", allow, agent, K::allow, {}},
             {"read_screen",
              allow,
              {.destructive = true, .production = true, .agent_session = true},
              K::allow,
              {}},
             {"read_screen", denies, none, K::deny, {}},
             {"close_session", allow, agent_prod, K::ask, {Reason::production}},
             {"close_session", prod_free, agent_prod, K::allow, {}},
             {"close_session",
              allow,
              prod,
              K::ask,
              {Reason::production, Reason::not_opened_by_agent}},
             {"open_ssh_session", asks, none, K::ask, {Reason::new_connection}},
             {"open_ssh_session", allow, prod, K::ask, {Reason::production}},
             {"run_command", allow, destructive, K::ask, {Reason::destructive}},
             {"run_command", denies, destructive, K::deny, {}},
             {"run_command", prod_free, prod, K::allow, {}},
             {"sftp_list", allow, prod, K::allow, {}},
             {"list_servers", asks, none, K::ask, {Reason::permission}},
             {"list_sessions", allow, prod, K::allow, {}},
         }) {
        const auto v = ai_control::tools::gate_for(c.tool, c.p, c.f);
        ASSERT_TRUE(v) << c.tool;
        EXPECT_EQ(v->verdict.kind, c.kind) << c.tool;
        EXPECT_EQ(v->verdict.reasons, c.reasons) << c.tool;
    }
    EXPECT_FALSE(ai_control::tools::gate_for("format_disk", allow, none));
}

TEST(TypedInput, DetailAndCommandFollowTheSubmittedLines) {
    using ai_control::tools::PendingLine;
    struct Case {
        std::size_t earlier;
        std::vector<PendingLine> lines;
        std::string detail;
    };
    for (const auto& c : std::vector<Case>{
             {0, {}, "ls -l"},
             {0, {{"ls -l", false}}, "ls -l"},
             {3, {{"sudo ls -l", false}}, "ls -l\n\nThis runs the line: sudo ls -l"},
             {3,
              {{"rm -", true}},
              "ls -l\n\nThis runs a line edited with cursor, history, completion or other control "
              "keys, or one that re-runs a command from the shell history; Kelvantrim cannot tell "
              "what it contains. Typed so far: rm -"},
         })
        EXPECT_EQ(ai_control::tools::approval_detail("ls -l", c.earlier, c.lines), c.detail);
    EXPECT_EQ(ai_control::tools::typed_command("ls", {}), std::optional<std::string>("ls"));
    EXPECT_EQ(ai_control::tools::typed_command("x", {{"a", false}, {"b", true}}),
              std::optional<std::string>("a\nb"));
    EXPECT_EQ(ai_control::tools::typed_command(" \t\n", {}), std::nullopt);
    EXPECT_EQ(ai_control::tools::typed_command("x", {{"  ", false}}), std::nullopt);
}

// AiControl switched on over a real AppState, its tool server and its audit log.
class Permit : public DispatchTest {
  protected:
    void SetUp() override {
        ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{});
        open_state();
        audit_into(state);
        control = ai_control::AiControl::create({.data_folder = data.path(),
                                                 .notifier = events.notifier(),
                                                 .clock = &clock,
                                                 .runtime = &runtime});
        ASSERT_TRUE(control->configure(true, free_port()));
        server.emplace(ai_control::ServerEnvironment{
            .control = [this] { return registered.load() ? control : nullptr; },
            .started = {},
            .locked = [this] { return state->app_lock.is_locked(); },
            .body = {},
            .state = [this] { return state; }});
    }
    void TearDown() override {
        for (auto& t : threads)
            if (t.joinable()) t.join();
        for (const auto& id : screens)
            terminal::screen::remove(id);
        control.reset();
        ai_control::testing::set_fallback_ports(std::nullopt);
    }
    void permissions(const std::function<void(Permissions&)>& change) {
        Permissions p = control->permissions();
        change(p);
        ASSERT_TRUE(control->set_permissions(p));
    }
    void allow_read() {
        permissions([](Permissions& p) { p.read = Mode::allow; });
    }
    json run(const std::string& tool, json args = json::object(),
             mcp_server::ProgressSink progress = {}, std::stop_token cancel = {}) {
        return server->run(tool, args, std::move(cancel), std::move(progress));
    }
    // A call that waits for the operator, on a thread of its own; its answer lands in `out`.
    void waiting(const std::string& tool, json args, std::optional<json>& out,
                 mcp_server::ProgressSink progress = {}, std::stop_token cancel = {}) {
        const auto before = control->approvals().count();
        const auto parked = clock.waiters();
        threads.emplace_back([=, this, &out] { out = run(tool, args, progress, cancel); });
        ASSERT_TRUE(eventually([&] { return control->approvals().count() > before; }));
        // The wait has begun on the clock, so a move of the time counts for it.
        ASSERT_TRUE(clock.await_waiters(parked + 1));
    }
    std::string newest_id() { return control->approvals().pending().back().id; }
    void answer(bool approved) {
        ASSERT_TRUE(control->approvals().answer(newest_id(), {approved, false}));
    }
    void join() {
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
    std::vector<AuditRow> rows_of(std::string_view action) {
        std::vector<AuditRow> out;
        for (auto& r : audit_rows(*state))
            if (r.action == action) out.push_back(r);
        return out;
    }
    void add_server(const std::string& name, std::optional<std::string> group,
                    std::string environment, std::optional<std::string> secret = {}) {
        models::ServerInput in;
        in.name = name;
        in.host = name + ".example";
        in.port = 2222;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = secret ? "password" : "key";
        in.group_name = std::move(group);
        in.environment = std::move(environment);
        in.tags = {"t1"};
        in.notes = "a private note";
        in.secret = std::move(secret);
        auto c = state->db.lock();
        ASSERT_TRUE(database::upsert_server(*c, in));
    }
    std::shared_ptr<terminal::screen::ScreenEntry> screen(terminal::screen::SessionMeta meta,
                                                          std::string_view output) {
        screens.push_back(meta.session_id);
        auto entry = terminal::screen::register_screen(std::move(meta), 40, 5);
        std::lock_guard hold(entry->mutex);
        terminal::screen::append_output(*entry, output);
        return entry;
    }

    TempDir data;
    vault::platform::ScopedMemoryKeyring keyring;
    clock::testing::ManualClock clock;
    Events events;
    std::shared_ptr<ai_control::AiControl> control;
    std::atomic<bool> registered{true};
    std::optional<ai_control::AiControlServer> server;
    std::vector<std::thread> threads;
    std::vector<std::string> screens;
};

TEST_F(Permit, BlockedCallsAreRefusedAndAuditedPerCapability) {
    permissions(
        [](Permissions& p) { p.read = p.input = p.open = p.run = p.files = p.close = Mode::deny; });
    struct Case {
        const char* tool;
        json args;
        const char* what;
        const char* detail;
    };
    for (const auto& c : std::vector<Case>{
             {"read_screen", json::object(), "read servers, sessions or terminal screens",
              "read_screen \u00b7 blocked \u00b7 read permission"},
             {"send_input",
              {{"session_id", "s"}, {"text", "ls"}},
              "type into terminals",
              "send_input \u00b7 blocked \u00b7 input permission"},
             {"open_local_terminal", json::object(), "open new sessions",
              "open_local_terminal \u00b7 blocked \u00b7 open permission"},
             {"run_command",
              {{"server_id", "x"}, {"command", "uptime"}},
              "run commands",
              "run_command \u00b7 blocked \u00b7 run permission"},
             {"sftp_list", json::object(), "list remote files",
              "sftp_list \u00b7 blocked \u00b7 files permission"},
             {"close_session", json::object(), "close sessions",
              "close_session \u00b7 blocked \u00b7 close permission"},
         }) {
        const json a = run(c.tool, c.args);
        EXPECT_EQ(text_of(a),
                  std::string("Blocked by Kelvantrim permissions (the operator does not allow AI "
                              "agents to ") +
                      c.what + ").")
            << c.tool;
        EXPECT_EQ(control->monitor().activity.front().outcome,
                  ai_control::monitor::Outcome::blocked);
    }
    std::vector<std::string> details;
    for (const auto& r : rows_of("ai_control.approval")) {
        EXPECT_EQ(r.outcome, "denied");
        details.push_back(r.detail.value_or(""));
    }
    EXPECT_EQ(details.size(), 6u);
    EXPECT_EQ(details.front(), "read_screen \u00b7 blocked \u00b7 read permission");
    EXPECT_EQ(details.back(), "close_session \u00b7 blocked \u00b7 close permission");
    // The audited target of a blocked command is the command itself.
    auto e = ai_control::tools::blocked_event(
        ai_control::tools::make_call("run_command", {{"server_id", "x"}, {"command", "uptime"}}),
        Capability::run);
    EXPECT_EQ(e.target, std::optional<std::string>("uptime"));
    EXPECT_TRUE(e.is_command);
    EXPECT_EQ(e.server_id, std::optional<std::string>("x"));
}

TEST_F(Permit, TheOperatorsAnswersEndTheWait) {
    add_server("web01", std::nullopt, "dev");
    std::optional<json> approved, declined, lapsed;
    waiting("list_servers", json::object(), approved);
    const auto request = control->approvals().pending().front();
    EXPECT_EQ(request.title, "List your saved servers");
    EXPECT_EQ(request.detail, "list_servers");
    EXPECT_EQ(request.reasons, std::vector<Reason>{Reason::permission});
    answer(true);
    join();
    EXPECT_EQ(approved->at("isError"), false);
    EXPECT_NE(text_of(*approved).find("web01"), std::string::npos);

    waiting("list_sessions", json::object(), declined);
    answer(false);
    join();
    EXPECT_EQ(text_of(*declined), "The operator declined this action.");
    EXPECT_EQ(control->monitor().activity.front().outcome, ai_control::monitor::Outcome::denied);

    waiting("list_sessions", json::object(), lapsed);
    clock.advance(std::chrono::seconds(50));
    join();
    EXPECT_EQ(text_of(*lapsed),
              "The operator did not answer within 50 seconds, so the action was not performed.");
    std::vector<std::string> details;
    for (const auto& r : rows_of("ai_control.approval"))
        details.push_back(r.detail.value_or(""));
    // The time-out is denied as the decline was, but it is another decision: its own row says so.
    EXPECT_EQ(details, (std::vector<std::string>{"read \u00b7 approved \u00b7 permission",
                                                 "read \u00b7 declined \u00b7 permission",
                                                 "read \u00b7 timed out \u00b7 permission"}));
    EXPECT_EQ(rows_of("ai_control.approval").back().count, 1);
}

TEST_F(Permit, ProgressComesEveryTenSecondsOnlyWhenAsked) {
    std::mutex m;
    std::vector<std::pair<double, std::string>> seen;
    mcp_server::ProgressSink sink = [&](double p, std::optional<double> total,
                                        std::string_view message) {
        EXPECT_FALSE(total);
        std::lock_guard hold(m);
        seen.emplace_back(p, std::string(message));
    };
    std::optional<json> out;
    waiting("list_sessions", json::object(), out, sink);
    auto count = [&] {
        std::lock_guard hold(m);
        return seen.size();
    };
    const auto parked = clock.waiters();
    clock.advance(std::chrono::milliseconds(9900));
    ASSERT_TRUE(clock.await_waiters(parked));
    EXPECT_EQ(count(), 0u);
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    answer(true);
    join();
    EXPECT_EQ(out->at("isError"), false) << out->dump();
    EXPECT_EQ(seen, (std::vector<std::pair<double, std::string>>{
                        {1, "Waiting for the operator's approval"},
                        {2, "Waiting for the operator's approval"}}));
}

TEST_F(Permit, LockHaltAndSwitchOffStopAWaitingCall) {
    // Approved just after the workspace locked: the lock text, not success.
    std::optional<json> locked_out;
    waiting("list_sessions", json::object(), locked_out);
    set_locked(*state, true);
    answer(true);
    join();
    EXPECT_EQ(text_of(*locked_out), std::string(ai_control::kLockedText));
    set_locked(*state, false);

    // The lock found by the 250 ms check ends the wait with its text.
    std::optional<json> polled;
    waiting("list_sessions", json::object(), polled);
    set_locked(*state, true);
    clock.advance(std::chrono::milliseconds(250));
    join();
    EXPECT_EQ(text_of(*polled), std::string(ai_control::kLockedText));
    set_locked(*state, false);

    std::optional<json> halted;
    waiting("list_sessions", json::object(), halted);
    control->halt_all();
    join();
    EXPECT_EQ(text_of(*halted),
              "The request was cancelled before the operator answered, so the action was not "
              "performed.");

    std::stop_source request;
    std::optional<json> cancelled;
    waiting("list_sessions", json::object(), cancelled, {}, request.get_token());
    request.request_stop();
    join();
    EXPECT_EQ(text_of(*cancelled),
              "The request was cancelled before the operator answered, so the action was not "
              "performed.");

    std::optional<json> off;
    waiting("list_sessions", json::object(), off);
    ASSERT_TRUE(control->configure(false, std::nullopt));
    join();
    EXPECT_EQ(text_of(*off), std::string(ai_control::kTurnedOffText));
    EXPECT_EQ(control->approvals().count(), 0u);
}

TEST_F(Permit, TheBoundsRefuseBeforeAsking) {
    std::vector<std::optional<json>> outs(16);
    for (auto& o : outs)
        waiting("list_sessions", json::object(), o);
    const json refused = run("list_sessions");
    EXPECT_EQ(text_of(refused),
              "Too many actions already wait for the operator's approval (16); wait for an answer "
              "before asking again.");
    EXPECT_EQ(control->monitor().activity.front().outcome, ai_control::monitor::Outcome::denied);
    EXPECT_EQ(control->approvals().count(), 16u);
    // Full access answers the waiting ones and lets further calls through without a card.
    ASSERT_TRUE(control->set_full_access(true, newest_id()));
    EXPECT_EQ(run("list_sessions").at("isError"), false);
    control->approvals().decline_all();
    join();
    EXPECT_FALSE(control->approvals().full_access());
    std::size_t approved = 0;
    for (const auto& o : outs)
        if (o->at("isError") == false) ++approved;
    EXPECT_EQ(approved, 1u);

    // A detail the dialog cannot show whole is refused without a card.
    ai_control::tools::Call call = ai_control::tools::make_call("run_command", json::object());
    auto r =
        server->approve(call, {.title = "t", .detail = std::string(1990, 'a') + "\u200b\u200b"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outcome, ai_control::monitor::Outcome::denied);
    EXPECT_EQ(r.error().message, ai_control::tools::too_long_text(1992, 2006));
    EXPECT_EQ(control->approvals().count(), 0u);
    EXPECT_EQ(events.of("ai-control://approval").size(), 16u);
}

TEST_F(Permit, ListServersGivesTheSummaryOnly) {
    allow_read();
    EXPECT_EQ(text_of(run("list_servers")), "[]");
    EXPECT_EQ(control->monitor().activity.front().summary, "Listed 0 servers");
    add_server("zeta", std::nullopt, "production", std::string("hunter2-secret"));
    (void)run("list_servers");
    EXPECT_EQ(control->monitor().activity.front().summary, "Listed 1 server");
    add_server("Alpha", std::string("web"), "dev");
    add_server("beta", std::nullopt, "dev");
    const std::string text = text_of(run("list_servers"));
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(text.find("a private note"), std::string::npos);
    const json list = json::parse(text);
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> names, keys;
    for (const auto& s : list)
        names.push_back(s.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    for (auto it = list[0].begin(); it != list[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"environment", "group", "host", "id", "name", "port",
                                              "protocols", "tags", "username"}));
    EXPECT_EQ(list[0].at("group"), "web");
    EXPECT_TRUE(list[1].at("group").is_null());
    EXPECT_EQ(list[2].at("port"), 2222);
    EXPECT_EQ(list[2].at("tags"), json::array({"t1"}));
    EXPECT_NE(text.find("\n  {\n    \"environment\": \"dev\""), std::string::npos) << text;
    EXPECT_EQ(control->monitor().activity.front().summary, "Listed 3 servers");
}

TEST_F(Permit, ListSessionsAndReadScreen) {
    allow_read();
    EXPECT_EQ(text_of(run("list_sessions")), "[]");
    screen({.session_id = "op-1",
            .server_id = "srv-1",
            .server_name = "web01",
            .environment = "production",
            .kind = terminal::screen::SessionKind::ssh},
           "line one\r\nvisible-7f3 \xc3\xa9\xc3\xa9");
    auto agent_entry =
        screen({.session_id = "ag-1", .kind = terminal::screen::SessionKind::local}, "");
    control->note_session({.session_id = "ag-1", .kind = ai_control::monitor::SessionKind::local});
    const json sessions = json::parse(text_of(run("list_sessions")));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].at("session_id"), "op-1");
    EXPECT_EQ(sessions[0].at("environment"), "production");
    EXPECT_NE(text_of(run("list_sessions")).find("{\n    \"session_id\": \"op-1\",\n    \"kind\""),
              std::string::npos);

    struct Case {
        json args;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {{{"session_id", "ag-1"}}, "(screen is empty)"},
             {{{"session_id", "ag-1"}, {"mode", "Screen"}},
              "Unknown mode \"Screen\"; use \"screen\" or \"recent\"."},
             {{{"session_id", "ag-1"}, {"mode", ""}},
              "Unknown mode \"\"; use \"screen\" or \"recent\"."},
             {{{"session_id", "nope\"x"}},
              "No terminal session \"nope\\\"x\". Call list_sessions to see open sessions."},
             {{{"session_id", ""}}, "session_id is required"},
             {{{"session_id", 7}}, "session_id must be a string"},
             {{{"session_id", "ag-1"}, {"max_chars", -1}},
              "max_chars must be a non-negative number"},
         })
        EXPECT_EQ(text_of(run("read_screen", c.args)), c.text) << c.args.dump();
    EXPECT_TRUE(rows_of("ai_control.read").empty()) << "an agent's own session is not audited";

    // An operator's session asks, names the server and is audited once read.
    std::optional<json> read;
    waiting("read_screen", {{"session_id", "op-1"}, {"max_chars", 0}}, read);
    const auto request = control->approvals().pending().front();
    EXPECT_EQ(request.title, "Read the screen of SSH session to web01");
    EXPECT_EQ(request.detail, "read_screen (screen)");
    EXPECT_EQ(request.reasons, std::vector<Reason>{Reason::not_opened_by_agent});
    EXPECT_EQ(request.environment, std::optional<std::string>("production"));
    answer(true);
    join();
    EXPECT_EQ(text_of(*read), "\xc3\xa9") << "one character, never half of one";
    const auto reads = rows_of("ai_control.read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].detail, std::optional<std::string>("ssh session \u00b7 screen"));
    EXPECT_EQ(control->monitor().activity.front().summary,
              "Read the screen of SSH session to web01");

    permissions([](Permissions& p) { p.read_operator_sessions = true; });
    const std::string recent = text_of(
        run("read_screen", {{"session_id", "op-1"}, {"mode", "recent"}, {"max_chars", 250000}}));
    EXPECT_TRUE(recent.starts_with("line one")) << recent;
    EXPECT_TRUE(recent.ends_with("visible-7f3 \xc3\xa9\xc3\xa9")) << recent;
    std::int64_t audited = 0;
    for (const auto& row : rows_of("ai_control.read"))
        audited += row.count;
    EXPECT_EQ(audited, 2) << "read without asking, audited all the same";

    // Gone while the operator decided.
    permissions([](Permissions& p) { p.read_operator_sessions = false; });
    std::optional<json> gone;
    waiting("read_screen", {{"session_id", "op-1"}}, gone);
    terminal::screen::remove("op-1");
    answer(true);
    join();
    EXPECT_EQ(text_of(*gone),
              "No terminal session \"op-1\". Call list_sessions to see open sessions.");

    {
        std::lock_guard hold(agent_entry->mutex);
        agent_entry->exited = true;
    }
    EXPECT_EQ(text_of(run("read_screen", {{"session_id", "ag-1"}})),
              "(screen is empty)\n(session has exited)");
}

}  // namespace
}  // namespace klv::test::ai
