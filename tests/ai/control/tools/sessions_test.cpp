// open_ssh_session, open_local_terminal and close_session over a real AppState and audit log. The
// page is played by the main-window event hook: it registers the tab's terminal in the screen
// registry and answers, as the terminals feature does.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/control/ai_world.hpp"
#include "ai/control/tools/server.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/command_world.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::test::ai {
namespace {

using ai_control::Mode;
using ai_control::Permissions;
using nlohmann::json;
using terminal::screen::SessionKind;

std::string text_of(const json& answer) {
    return answer.at("content").at(0).at("text").get<std::string>();
}

class Sessions : public DispatchTest {
  protected:
    void SetUp() override {
        ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{});
        open_state();
        audit_into(state);
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                return {};
            }});
        auto notifier = events.notifier();
        notifier.emit_main = [this](std::string_view name, std::string body) {
            if (name == "ai-control://open-abandoned") {
                abandoned.push_back(json::parse(body).at("request_id").get<std::string>());
                return;
            }
            opens.push_back(json::parse(body));
            ASSERT_EQ(name, "ai-control://open");
            if (page) page(opens.back());
        };
        control = ai_control::AiControl::create({.data_folder = data.path(),
                                                 .notifier = std::move(notifier),
                                                 .clock = &clock,
                                                 .runtime = &runtime});
        ASSERT_TRUE(control->configure(true, free_port()));
        Permissions p = control->permissions();
        p.open = p.close = Mode::allow;
        ASSERT_TRUE(control->set_permissions(p));
        server.emplace(
            ai_control::ServerEnvironment{.control = [this] { return control; },
                                          .started = {},
                                          .locked = [this] { return state->app_lock.is_locked(); },
                                          .body = {},
                                          .state = [this] { return state; },
                                          .pty = [this] { return pty; }});
    }
    void TearDown() override {
        pty->shutdown();
        for (const auto& s : terminal::screen::list())
            terminal::screen::remove(s.session_id);
        connect_server::install_connect_checks({});
        control.reset();
        ai_control::testing::set_fallback_ports(std::nullopt);
    }
    // A terminal of the tab, as the page's terminal registers it.
    void terminal(const std::string& id, SessionKind kind, std::string_view output,
                  bool exited = false) {
        auto entry = terminal::screen::register_screen(
            {.session_id = id, .server_name = std::nullopt, .kind = kind}, 40, 5);
        std::lock_guard hold(entry->mutex);
        terminal::screen::append_output(*entry, output);
        entry->exited = exited;
    }
    json run(const std::string& tool, json args) { return server->run(tool, args, {}, {}); }
    // Runs the call while moving the clock on by 100 ms whenever it waits on it, so that its
    // 30 s limits and screen waits pass in a moment.
    json drive(const std::string& tool, json args) {
        std::atomic<bool> done{false};
        json out;
        std::thread call([&] {
            out = run(tool, args);
            done = true;
        });
        while (!done) {
            if (clock.waiters() > 0)
                clock.advance(std::chrono::milliseconds(100));
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        call.join();
        return out;
    }
    std::vector<AuditRow> rows_of(std::string_view action) {
        std::vector<AuditRow> out;
        for (auto& r : audit_rows(*state))
            if (r.action == action) out.push_back(r);
        return out;
    }
    std::string add_server(const std::string& name, const std::string& environment) {
        models::ServerInput in;
        in.name = name;
        in.host = name + ".example";
        in.port = 2222;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = "key";
        in.environment = environment;
        auto c = state->db.lock();
        auto id = database::upsert_server(*c, in);
        EXPECT_TRUE(id);
        return id ? *id : std::string();
    }

    TempDir data;
    vault::platform::ScopedMemoryKeyring keyring;
    clock::testing::ManualClock clock;
    Events events;
    std::vector<json> opens;
    // The request ids of the waits that ran out, as the page hears them.
    std::vector<std::string> abandoned;
    std::function<void(const json&)> page;
    std::shared_ptr<ai_control::AiControl> control;
    std::shared_ptr<PtyManager> pty = std::make_shared<PtyManager>();
    std::optional<ai_control::AiControlServer> server;
};

TEST_F(Sessions, ALocalTerminalOpensAsATabOfTheMainWindow) {
    page = [this](const json& open) {
        terminal("local-T1:a", SessionKind::local, "bash-5$ ");
        EXPECT_TRUE(control->answer_tab(open.at("request_id").get<std::string>(), "T1"));
    };
    const json answer = drive("open_local_terminal", {{"shell", "bash"}});
    ASSERT_EQ(answer.at("isError"), false) << text_of(answer);
    EXPECT_EQ(text_of(answer), "Opened session local-T1:a. Screen:\nbash-5$");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].at("kind"), "local");
    EXPECT_EQ(opens[0].at("shell"), "bash");
    EXPECT_FALSE(opens[0].contains("server_id"));
    EXPECT_EQ(opens[0].at("request_id").get<std::string>().size(), 36u);
    EXPECT_TRUE(events.of("ai-control://open").empty());  // no other window hears it
    EXPECT_TRUE(control->is_agent_session("local-T1:a"));
    EXPECT_EQ(control->monitor().activity.front().summary, "Opened a local terminal (bash)");

    // A shell of spaces is the default shell, and no shell is named to the page.
    page = [this](const json& open) {
        terminal("local-T2:b", SessionKind::local, "");
        EXPECT_TRUE(control->answer_tab(open.at("request_id").get<std::string>(), "T2"));
    };
    const auto before = clock.now();
    const json blank = drive("open_local_terminal", {{"shell", "   "}});
    EXPECT_EQ(text_of(blank), "Opened session local-T2:b. Screen:\n(screen is empty)");
    // A screen that stays blank is given its 2.5 s before the answer.
    EXPECT_GE(clock.now() - before, std::chrono::milliseconds(2500));
    EXPECT_FALSE(opens.back().contains("shell"));
    EXPECT_EQ(control->monitor().activity.front().summary,
              "Opened a local terminal (default shell)");
    const auto rows = rows_of("ai_control.session_open");
    std::int64_t ok = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r.detail, std::optional<std::string>("local"));
        if (r.outcome == "ok") ok += r.count;
    }
    EXPECT_EQ(ok, 2);
}

TEST_F(Sessions, TheTabsTerminalIsFoundByItsKey) {
    struct Case {
        const char* what;
        std::function<void(const std::string& request)> answer;
        std::string text;
    };
    // Whether the wait ran out, so that the page is told the tab is not the agent's.
    for (const auto& c : std::vector<Case>{
             {"the page refuses",
              [this](const std::string& r) {
                  control->answer_tab(r,
                                      std::unexpected(std::string("the shell pwsh is not "
                                                                  "available on this computer")));
              },
              "Kelvantrim could not open the tab: the shell pwsh is not available on this "
              "computer"},
             {"no answer", [](const std::string&) {}, "Kelvantrim did not open the tab in time."},
             {"a tab but never a terminal",
              [this](const std::string& r) { control->answer_tab(r, "T9"); },
              "The tab opened but its terminal did not start in time."},
             {"an ssh terminal does not count for a local tab",
              [this](const std::string& r) {
                  terminal("T8:x", SessionKind::ssh, "x");
                  terminal("local-T80:x", SessionKind::local, "x");
                  control->answer_tab(r, "T8");
              },
              "The tab opened but its terminal did not start in time."},
             {"the live terminal of two, then the later one",
              [this](const std::string& r) {
                  terminal("local-T7:1", SessionKind::local, "first");
                  terminal("local-T7:2", SessionKind::local, "second");
                  terminal("local-T7:0", SessionKind::local, "ended", true);
                  control->answer_tab(r, "T7");
              },
              "Opened session local-T7:2. Screen:\nsecond"},
         }) {
        page = [&](const json& open) { c.answer(open.at("request_id").get<std::string>()); };
        abandoned.clear();
        const json answer = drive("open_local_terminal", json::object());
        EXPECT_EQ(text_of(answer), c.text) << c.what;
        const bool ran_out = c.text.ends_with("in time.");
        EXPECT_EQ(abandoned,
                  ran_out
                      ? std::vector<std::string>{opens.back().at("request_id").get<std::string>()}
                      : std::vector<std::string>{})
            << c.what;
        // The waiter is gone however the wait ended: a late answer finds nobody.
        EXPECT_FALSE(control->answer_tab(opens.back().at("request_id").get<std::string>(), "late"))
            << c.what;
    }
    EXPECT_EQ(control->monitor().sessions.size(), 1u);
}

TEST_F(Sessions, AnSshSessionToASavedServer) {
    const std::string id = add_server("lab", "dev");
    page = [this](const json& open) {
        terminal("T3:s", SessionKind::ssh, "ops@lab:~$ ");
        control->answer_tab(open.at("request_id").get<std::string>(), "T3");
    };
    const json answer = drive("open_ssh_session", {{"server_id", id}});
    ASSERT_EQ(answer.at("isError"), false) << text_of(answer);
    EXPECT_EQ(text_of(answer), "Opened session T3:s. Screen:\nops@lab:~$");
    EXPECT_EQ(opens.back().at("kind"), "ssh");
    EXPECT_EQ(opens.back().at("server_id"), id);
    EXPECT_EQ(control->monitor().activity.front().summary, "Opened an SSH session to lab");
    const auto sessions = control->monitor().sessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].server_name, std::optional<std::string>("lab"));

    // A production server asks first, even with opening allowed.
    const std::string prod = add_server("prod", "production");
    std::optional<json> waiting;
    std::thread call([&] { waiting = run("open_ssh_session", {{"server_id", prod}}); });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    const auto request = control->approvals().pending().back();
    EXPECT_EQ(request.title, "Open an SSH session to prod");
    EXPECT_EQ(request.detail, "ops@prod.example:2222");
    ASSERT_TRUE(control->approvals().answer(request.id, {false, false}));
    call.join();
    EXPECT_EQ(text_of(*waiting), "The operator declined this action.");
    EXPECT_EQ(opens.size(), 1u);
}

// The production question follows the one rule of every gate, not the exact word.
TEST_F(Sessions, EveryWritingOfProductionAsksBeforeAnSshSession) {
    struct Case {
        const char* environment;
        bool asks;
    };
    int n = 0;
    for (const auto& c : std::vector<Case>{{"production", true},
                                           {"Production", true},
                                           {" PRODUCTION ", true},
                                           {"prod", false},
                                           {"staging", false}}) {
        const std::string name = "h" + std::to_string(++n);
        const std::string id = add_server(name, c.environment);
        std::optional<json> waiting;
        page = [this, name](const json& open) {
            terminal("T" + name + ":s", SessionKind::ssh, "$ ");
            control->answer_tab(open.at("request_id").get<std::string>(), "T" + name);
        };
        if (c.asks) {
            std::thread call([&] { waiting = run("open_ssh_session", {{"server_id", id}}); });
            ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }))
                << c.environment;
            const auto request = control->approvals().pending().back();
            ASSERT_TRUE(control->approvals().answer(request.id, {false, false}));
            call.join();
            EXPECT_EQ(text_of(*waiting), "The operator declined this action.") << c.environment;
        } else {
            const json answer = drive("open_ssh_session", {{"server_id", id}});
            EXPECT_EQ(text_of(answer), "Opened session T" + name + ":s. Screen:\n$")
                << c.environment;
            EXPECT_EQ(control->approvals().count(), 0u) << c.environment;
        }
    }
}

TEST_F(Sessions, CloseEndsTheTerminalAndForgetsItsLine) {
    EXPECT_EQ(text_of(run("close_session", {{"session_id", "no\"such"}})),
              "No terminal session \"no\\\"such\". Call list_sessions to see open sessions.");
    EXPECT_EQ(control->approvals().count(), 0u);

    terminal("T4:c", SessionKind::ssh, "$ ");
    control->note_session({.session_id = "T4:c", .kind = ai_control::monitor::SessionKind::ssh});
    control->store_pending_line("T4:c", "rm -rf", false);
    SpawnSpec sleeper{.program = "/bin/sleep", .args = {"300"}};
    ASSERT_TRUE(pty->spawn_command("T4:c", sleeper, PtyOutput{[](PtyEvent) {}, nullptr}));
    const json closed = run("close_session", {{"session_id", "T4:c"}});
    EXPECT_EQ(text_of(closed), "Closed session T4:c.");
    EXPECT_FALSE(pty->is_running("T4:c"));
    EXPECT_FALSE(terminal::screen::meta("T4:c"));
    EXPECT_FALSE(control->pending_line("T4:c"));
    EXPECT_EQ(control->monitor().activity.front().summary, "Closed SSH session T4:c");

    // Running in the terminal manager but never registered on a screen: the id is its label,
    // and the operator is asked with no server fields (no agent opened it).
    ASSERT_TRUE(pty->spawn_command("raw-1", sleeper, PtyOutput{[](PtyEvent) {}, nullptr}));
    std::optional<json> waiting;
    std::thread call([&] { waiting = run("close_session", {{"session_id", "raw-1"}}); });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    const auto request = control->approvals().pending().back();
    EXPECT_EQ(request.title, "Close raw-1");
    EXPECT_EQ(request.server_id, std::nullopt);
    ASSERT_TRUE(control->approvals().answer(request.id, {true, false}));
    call.join();
    EXPECT_EQ(text_of(*waiting), "Closed session raw-1.");
    EXPECT_FALSE(pty->is_running("raw-1"));
    std::int64_t ok = 0;
    for (const auto& r : rows_of("ai_control.session_close"))
        if (r.outcome == "ok") ok += r.count;
    EXPECT_EQ(ok, 2);
}

}  // namespace
}  // namespace klv::test::ai
