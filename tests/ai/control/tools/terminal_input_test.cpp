// send_input: the key table, the replay of typed input over the tracked line, and the tool against
// a real bash on a PTY whose DEBUG trap logs every line bash really runs.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/control/ai_world.hpp"
#include "ai/control/tools/gate.hpp"
#include "ai/control/tools/server.hpp"
#include "ai/control/tools/terminal_input.hpp"
#include "app/dispatch/command_world.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::test::ai {
namespace {

using ai_control::Mode;
using ai_control::Permissions;
using ai_control::tools::PendingLine;
using nlohmann::json;

std::string text_of(const json& answer) {
    return answer.at("content").at(0).at("text").get<std::string>();
}

TEST(KeyBytes, BothCursorModes) {
    struct Case {
        const char* key;
        std::optional<std::string> normal, application;
    };
    for (const auto& c : std::vector<Case>{
             {"enter", "\r", "\r"},
             {"tab", "\t", "\t"},
             {"escape", "\x1b", "\x1b"},
             {"backspace", "\x7f", "\x7f"},
             {"up", "\x1b[A", "\x1bOA"},
             {"down", "\x1b[B", "\x1bOB"},
             {"right", "\x1b[C", "\x1bOC"},
             {"left", "\x1b[D", "\x1bOD"},
             {"ctrl_c", "\x03", "\x03"},
             {"ctrl_d", "\x04", "\x04"},
             {"ctrl_z", "\x1a", "\x1a"},
             {"ctrl_l", "\x0c", "\x0c"},
             {"Enter", std::nullopt, std::nullopt},
             {"ctrl_x", std::nullopt, std::nullopt},
             {"", std::nullopt, std::nullopt},
         }) {
        EXPECT_EQ(ai_control::tools::key_bytes(c.key, false), c.normal) << c.key;
        EXPECT_EQ(ai_control::tools::key_bytes(c.key, true), c.application) << c.key;
    }
    for (auto name : ai_control::tools::kKeyNames)
        EXPECT_TRUE(ai_control::tools::key_bytes(name, false)) << name;
}

TEST(PendingLineApply, FollowsWhatTheShellWouldSubmit) {
    const std::string big(65535, 'a');
    struct Case {
        const char* what;
        PendingLine before;
        std::string text;
        std::optional<std::string_view> key;
        bool enter;
        std::vector<PendingLine> submitted;
        PendingLine after;
    };
    for (const auto& c : std::vector<Case>{
             {"empty enter", {}, "", {}, true, {{"", false}}, {}},
             {"typed, no enter", {}, "ls -la", {}, false, {}, {"ls -la", false}},
             {"continues an earlier line",
              {"rm -rf ", false},
              "/tmp/x",
              {},
              true,
              {{"rm -rf /tmp/x", false}},
              {}},
             {"ctrl-u empties",
              {},
              "echo hi\x15"
              "date",
              {},
              true,
              {{"date", false}},
              {}},
             {"ctrl-u keeps opaque",
              {"x", true},
              "\x15"
              "ls",
              {},
              true,
              {{"ls", true}},
              {}},
             {"ctrl-c resets",
              {"x", true},
              "rm\x03"
              "ls",
              {},
              true,
              {{"ls", false}},
              {}},
             {"backspace and delete",
              {},
              "lss\x7f -l\x08\x08"
              "a",
              {},
              false,
              {},
              {"ls a", false}},
             {"backspace over a multibyte char",
              {"\xc3\xa9\xc3\xa9", false},
              "\x7f",
              {},
              false,
              {},
              {"\xc3\xa9", false}},
             {"ctrl-w", {}, "echo one two  \x17", {}, false, {}, {"echo one ", false}},
             {"ctrl-w on one word", {}, "  word\x17", {}, false, {}, {"  ", false}},
             {"ctrl-w without space", {}, "word\x17", {}, false, {}, {"", false}},
             {"line feed, CR and ctrl-o submit",
              {},
              "a\nb\rc\x0f",
              {},
              false,
              {{"a", false}, {"b", false}, {"c", false}},
              {}},
             {"an escape sequence is opaque", {}, "ls\x1b[A", {}, true, {{"ls[A", true}}, {}},
             {"C1 control is opaque", {}, "ls\xc2\x85", {}, false, {}, {"ls", true}},
             {"tab after a word", {}, "ls /et\t", {}, false, {}, {"ls /et\t", true}},
             // Bash completes at every Tab, after a space too (a single file name, or a list
             // that waits for an answer), so no Tab is a literal one.
             {"tab after a space", {}, "ls \t", {}, false, {}, {"ls \t", true}},
             {"tab on an empty line", {}, "\t", {}, false, {}, {"\t", true}},
             {"key up", {"ls", false}, "", "up", true, {{"ls", true}}, {}},
             {"key tab after a word", {"gi", false}, "", "tab", false, {}, {"gi\t", true}},
             {"key enter with press_enter",
              {},
              "ls",
              "enter",
              true,
              {{"ls", false}, {"", false}},
              {}},
             {"key backspace", {"lsx", false}, "", "backspace", false, {}, {"ls", false}},
             {"key ctrl_c", {"rm", true}, "", "ctrl_c", false, {}, {}},
             {"key ctrl_l changes nothing", {"ls", false}, "", "ctrl_l", false, {}, {"ls", false}},
             {"history expansion", {}, "sudo !!", {}, true, {{"sudo !!", true}}, {}},
             {"at the cap a character still fits",
              {big, false},
              "b",
              {},
              false,
              {},
              {big + "b", false}},
             {"beyond the cap nothing more is kept",
              {big + "b", false},
              "c",
              {},
              false,
              {},
              {big + "b", true}},
             {"tab beyond the cap", {big + " ", false}, "\t", {}, false, {}, {big + " ", true}},
             // The shell collects a command over lines before it runs it: what is submitted is
             // the command so far, and the lines stay tracked until it is complete.
             {"a continuation waits for the rest",
              {},
              "r\\",
              {},
              true,
              {{"r\\", false}},
              {"", false, "r\\\n"}},
             {"the next call completes it",
              {"", false, "r\\\n"},
              "m -rf x",
              {},
              true,
              {{"r\\\nm -rf x", false}},
              {}},
             {"a here-document in one call",
              {},
              "sh <<EOF\nrm x\nEOF",
              {},
              true,
              {{"sh <<EOF\nrm x\nEOF", false}},
              {}},
             {"two commands and the start of a third in one call",
              {},
              "echo 'a\nb'\nls\ncat <<EOF\nx",
              {},
              true,
              {{"echo 'a\nb'", false}, {"ls", false}, {"cat <<EOF\nx", false}},
              {"", false, "cat <<EOF\nx\n"}},
             {"an open quote",
              {},
              "echo 'a",
              {},
              true,
              {{"echo 'a", false}},
              {"", false, "echo 'a\n"}},
             {"ctrl-u keeps the collected lines",
              {"x", false, "echo 'a\n"},
              "\x15"
              "b'",
              {},
              true,
              {{"echo 'a\nb'", false}},
              {}},
             {"ctrl-c drops them", {"rm", false, "sh <<EOF\n"}, "", "ctrl_c", false, {}, {}},
             {"ctrl-d ends the input and the shell runs it",
              {"", false, "sh <<EOF\nrm x\n"},
              "",
              "ctrl_d",
              false,
              {{"sh <<EOF\nrm x\n", false}},
              {}},
             {"ctrl-d typed ends it too",
              {"", false, "sh <<EOF\n"},
              "\x04",
              {},
              false,
              {{"sh <<EOF\n", false}},
              {}},
             {"an edited line stays unknowable on the next one",
              {"ls\\", true},
              "",
              {},
              true,
              {{"ls\\", true}},
              {"", true, "ls\\\n"}},
         }) {
        const auto replayed = c.before.apply(c.text, c.key, c.enter);
        EXPECT_EQ(replayed.submitted, c.submitted) << c.what;
        EXPECT_EQ(replayed.line, c.after) << c.what;
    }
}

// AiControl switched on over a real AppState and audit log, with bash on a real PTY whose output
// feeds the screen registry.
class TerminalInput : public DispatchTest {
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
        Permissions p = control->permissions();
        p.input = Mode::allow;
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
        for (auto& t : threads)
            if (t.joinable()) t.join();
        pty->shutdown();
        for (const auto& id : screens)
            terminal::screen::remove(id);
        control.reset();
        ai_control::testing::set_fallback_ports(std::nullopt);
    }

    // Starts bash under `id`, registered as an agent's terminal on a lab server (or as the
    // operator's, which the agent may type into only with approval); waits for its first prompt.
    void start_bash(const std::string& id, bool agents = true) {
        const auto rc = data / "rc";
        {
            std::ofstream out(rc);
            out << "PS1='ready$ '\nunset PROMPT_COMMAND\nHISTFILE=/dev/null\nset +o histexpand\n"
                << "trap 'printf \"%s\\n\" \"$BASH_COMMAND\" >> " << log.string() << "' DEBUG\n";
        }
        terminal::screen::SessionMeta meta{.session_id = id,
                                           .server_id = "srv-lab",
                                           .server_name = "lab",
                                           .environment = "dev",
                                           .kind = terminal::screen::SessionKind::ssh};
        screens.push_back(id);
        auto entry = terminal::screen::register_screen(meta, 80, 24);
        if (agents)
            control->note_session({.session_id = id,
                                   .server_name = "lab",
                                   .kind = ai_control::monitor::SessionKind::ssh});
        SpawnSpec spec{.program = "/bin/bash",
                       .args = {"--noprofile", "--rcfile", rc.string(), "-i"},
                       .env = {{"HOME", data.path().string()}}};
        auto acked = std::make_shared<std::uint64_t>(0);
        PtyOutput output{[this, entry, acked, id](PtyEvent event) {
                             if (auto* o = std::get_if<PtyOutputEvent>(&event)) {
                                 {
                                     std::lock_guard hold(entry->mutex);
                                     terminal::screen::append_output(*entry, o->bytes);
                                 }
                                 *acked += o->bytes.size();
                                 pty->acknowledge(id, *acked);
                             }
                         },
                         nullptr};
        ASSERT_TRUE(pty->spawn_command(id, std::move(spec), std::move(output)));
        ASSERT_TRUE(shows(id, "ready$"));
    }
    bool shows(const std::string& id, std::string_view text) {
        return eventually([&] {
            auto s = terminal::screen::screen_text(id);
            return s && s->find(text) != std::string::npos;
        });
    }
    std::vector<std::string> ran() {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    bool ran_count(std::size_t n) {
        return eventually([&] { return ran().size() >= n; });
    }
    json send(json args) {
        if (!args.contains("wait_ms")) args["wait_ms"] = 0;
        return server->run("send_input", args, {}, {});
    }
    std::vector<AuditRow> rows_of(std::string_view action) {
        std::vector<AuditRow> out;
        for (auto& r : audit_rows(*state))
            if (r.action == action) out.push_back(r);
        return out;
    }

    TempDir data;
    std::filesystem::path log = data / "ran.log";
    vault::platform::ScopedMemoryKeyring keyring;
    clock::testing::ManualClock clock;
    Events events;
    std::shared_ptr<ai_control::AiControl> control;
    std::shared_ptr<PtyManager> pty = std::make_shared<PtyManager>();
    std::optional<ai_control::AiControlServer> server;
    std::vector<std::thread> threads;
    std::vector<std::string> screens;
};

TEST_F(TerminalInput, BashRunsExactlyTheLinesTheReplaySubmits) {
    start_bash("lab:1");
    struct Step {
        std::string text;
        std::optional<std::string> key;
        bool enter;
    };
    const std::vector<Step> steps = {
        {"echo one\x15"
         "echo two",
         {},
         true},  // Ctrl-U
        {"echo three four\x17"
         "five",
         {},
         true},                                // Ctrl-W
        {"echo sixx\x7f", {}, true},           // Backspace
        {"rm -rf /nowhere", "ctrl_c", false},  // Ctrl-C drops the line
        {"echo seven", {}, true},
        {"echo eight", "enter", false},  // the key Enter
    };
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        const PendingLine before = server->pending_line("lab:1");
        const auto replayed = before.apply(
            step.text, step.key ? std::optional<std::string_view>(*step.key) : std::nullopt,
            step.enter);
        for (const auto& line : replayed.submitted) {
            EXPECT_FALSE(line.opaque) << line.text;
            expected.push_back(line.text);
        }
        json args{{"session_id", "lab:1"}, {"text", step.text}, {"press_enter", step.enter}};
        if (step.key) args["key"] = *step.key;
        const json answer = send(args);
        ASSERT_EQ(answer.at("isError"), false) << text_of(answer);
        EXPECT_TRUE(text_of(answer).starts_with("Sent. Screen of lab:1 now:\n")) << text_of(answer);
        if (step.key == "ctrl_c") {
            // Bash drops the line and sets up its line editor again; what arrives meanwhile can
            // be lost, so a no-op line is typed until bash has run one whole.
            bool synced = false;
            for (int i = 0; i < 50 && !synced; ++i) {
                const auto seen = ran().size();
                ASSERT_EQ(
                    send({{"session_id", "lab:1"}, {"text", " : klvsync"}, {"press_enter", true}})
                        .at("isError"),
                    false);
                ASSERT_TRUE(ran_count(seen + 1));
                synced = ran().back() == ": klvsync";
            }
            ASSERT_TRUE(synced);
        }
        auto ran_lines = [&] {
            std::vector<std::string> out;
            for (auto& l : ran())
                if (!l.ends_with("sync")) out.push_back(l);
            return out;
        };
        ASSERT_TRUE(eventually([&] { return ran_lines().size() >= expected.size(); })) << step.text;
        EXPECT_EQ(ran_lines(), expected);
    }
    EXPECT_EQ(expected, (std::vector<std::string>{"echo two", "echo three five", "echo six",
                                                  "echo seven", "echo eight"}));
    EXPECT_EQ(server->pending_line("lab:1"), PendingLine{});
    const auto rows = rows_of("ai_control.input");
    std::int64_t written = 0;
    for (const auto& r : rows)
        written += r.count;  // repeats of one row are counted on it
    EXPECT_GE(written, static_cast<std::int64_t>(steps.size()));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].outcome, "ok");
    EXPECT_EQ(rows[0].detail, std::optional<std::string>("ssh session lab:1"));
}

TEST_F(TerminalInput, ADestructiveLineTypedInTwoCallsWaitsForTheOperator) {
    start_bash("lab:2");
    const auto folder = data / "klv-x";
    std::filesystem::create_directory(folder);
    const std::string line = "rm -rf " + folder.string();
    // Typing without Enter runs nothing, so it needs no approval.
    ASSERT_EQ(send({{"session_id", "lab:2"}, {"text", line}}).at("isError"), false);
    EXPECT_EQ(server->pending_line("lab:2"), (PendingLine{line, false}));

    std::optional<json> out;
    const auto parked = clock.waiters();
    threads.emplace_back([&] { out = send({{"session_id", "lab:2"}, {"press_enter", true}}); });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    ASSERT_TRUE(clock.await_waiters(parked + 1));
    const auto request = control->approvals().pending().back();
    EXPECT_EQ(request.detail, "[enter]\n\nThis runs the line: " + line);
    ASSERT_TRUE(control->approvals().answer(request.id, {false, false}));
    threads.back().join();
    threads.pop_back();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("isError"), true);
    EXPECT_EQ(text_of(*out), "The operator declined this action.");
    // The declined Enter was never written: the line is still pending, the folder still there.
    EXPECT_EQ(server->pending_line("lab:2"), (PendingLine{line, false}));
    EXPECT_TRUE(rows_of("ai_control.input").size() == 1);

    // Ls, then the up arrow, then Enter: the line that runs cannot be known.
    ASSERT_EQ(send({{"session_id", "lab:2"}, {"key", "ctrl_c"}}).at("isError"), false);
    ASSERT_EQ(send({{"session_id", "lab:2"}, {"text", "ls"}}).at("isError"), false);
    ASSERT_EQ(send({{"session_id", "lab:2"}, {"key", "up"}}).at("isError"), false);
    const auto parked2 = clock.waiters();
    threads.emplace_back([&] { out = send({{"session_id", "lab:2"}, {"press_enter", true}}); });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    ASSERT_TRUE(clock.await_waiters(parked2 + 1));
    const auto opaque = control->approvals().pending().back();
    EXPECT_NE(opaque.detail.find("Kelvantrim cannot tell what it contains. Typed so far: ls"),
              std::string::npos)
        << opaque.detail;
    ASSERT_TRUE(control->approvals().answer(opaque.id, {false, false}));
    threads.back().join();
    threads.pop_back();
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(ran(), std::vector<std::string>{});
}

// A password the agent types at a prompt that does not echo reaches the prompt, and nothing else:
// the audit, the activity list and the approval name it only as input at a password prompt. The
// lines before and after it are audited as they are.
TEST_F(TerminalInput, WhatIsTypedAtAPasswordPromptIsNeverKept) {
    start_bash("lab:5");
    const std::string secret = "Hunter2-xq81";
    ASSERT_EQ(send({{"session_id", "lab:5"},
                    {"text", "read -r -s -p '[sudo] password for root: ' pw; echo \"len ${#pw}\""},
                    {"press_enter", true}})
                  .at("isError"),
              false);
    ASSERT_TRUE(eventually([&] { return ai_control::tools::at_password_prompt("lab:5"); }));
    const json typed = send({{"session_id", "lab:5"}, {"text", secret}, {"press_enter", true}});
    ASSERT_EQ(typed.at("isError"), false) << text_of(typed);
    ASSERT_TRUE(shows("lab:5", "len 12"));
    ASSERT_TRUE(eventually([&] { return !ai_control::tools::at_password_prompt("lab:5"); }));
    ASSERT_EQ(send({{"session_id", "lab:5"}, {"text", "echo after"}, {"press_enter", true}})
                  .at("isError"),
              false);
    ASSERT_TRUE(shows("lab:5", "ready$ echo after"));

    const auto rows = rows_of("ai_control.input");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0].target.value_or("").find("read"), std::string::npos);
    EXPECT_EQ(rows[1].target, std::optional<std::string>("input at a password prompt"));
    EXPECT_NE(rows[2].target.value_or("").find("echo"), std::string::npos);
    for (const auto& r : audit_rows(*state)) {
        EXPECT_EQ(r.target.value_or("").find("Hunter2"), std::string::npos) << r.action;
        EXPECT_EQ(r.detail.value_or("").find("Hunter2"), std::string::npos) << r.action;
    }
    const auto activity = control->monitor().activity;
    bool named = false;
    for (const auto& entry : activity) {
        EXPECT_EQ(entry.summary.find("Hunter2"), std::string::npos) << entry.summary;
        named = named || entry.summary.ends_with(": input at a password prompt");
    }
    EXPECT_TRUE(named);
}

// In the operator's terminal every input asks: the card for the password names it only as such,
// and so does the audit of the decision.
TEST_F(TerminalInput, TheApprovalOfInputAtAPasswordPromptNeverShowsIt) {
    start_bash("lab:6", false);
    // An open quote in the password: were it taken for the shell's line, the shell's next line
    // would be judged, and shown, together with it.
    const std::string secret = "Hunter2'zz73";
    // Sends in the background, approves the card that comes, and gives the card.
    auto approved = [&](json args) {
        std::optional<json> out;
        const auto parked = clock.waiters();
        threads.emplace_back([&] { out = send(args); });
        EXPECT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
        EXPECT_TRUE(clock.await_waiters(parked + 1));
        const auto request = control->approvals().pending().back();
        EXPECT_TRUE(control->approvals().answer(request.id, {true, false}));
        threads.back().join();
        threads.pop_back();
        EXPECT_TRUE(out && out->at("isError") == false);
        return request;
    };
    (void)approved({{"session_id", "lab:6"},
                    {"text", "read -r -s -p 'Password: ' pw; echo \"len ${#pw}\""},
                    {"press_enter", true}});
    ASSERT_TRUE(eventually([&] { return ai_control::tools::at_password_prompt("lab:6"); }));
    const auto card = approved({{"session_id", "lab:6"}, {"text", secret}, {"press_enter", true}});
    EXPECT_EQ(card.detail, "input at a password prompt");
    EXPECT_EQ(card.command, std::nullopt);
    ASSERT_TRUE(shows("lab:6", "len 12"));
    ASSERT_TRUE(eventually([&] { return !ai_control::tools::at_password_prompt("lab:6"); }));
    const auto next =
        approved({{"session_id", "lab:6"}, {"text", "echo after"}, {"press_enter", true}});
    EXPECT_EQ(next.detail.find("Hunter2"), std::string::npos) << next.detail;
    EXPECT_EQ(next.command, std::optional<std::string>("echo after"));
    for (const auto& r : audit_rows(*state)) {
        EXPECT_EQ(r.target.value_or("").find("Hunter2"), std::string::npos) << r.action;
        EXPECT_EQ(r.detail.value_or("").find("Hunter2"), std::string::npos) << r.action;
    }
    const auto decisions = rows_of("ai_control.approval");
    ASSERT_EQ(decisions.size(), 3u);
    EXPECT_EQ(decisions[1].target, std::optional<std::string>("input at a password prompt"));
}

// Every form in which a typed line deletes a folder without naming rm in its own words asks the
// operator, and a decline leaves the folder; the harmless look-alikes run without a card.
TEST_F(TerminalInput, EveryShellFormOfADeletionAsksAndTheLookAlikesRun) {
    start_bash("lab:forms");
    const auto folder = data / "victim";
    std::filesystem::create_directory(folder);
    struct Form {
        const char* what;
        std::vector<std::string> calls;  // each typed, then Enter
        bool asks;
    };
    const std::vector<Form> forms = {
        {"a continuation over two calls", {"r\\", "m -rf DIR"}, true},
        {"a continuation in one call", {"r\\\nm -rf DIR"}, true},
        {"a here-document fed to sh", {"sh <<EOF\nrm -rf DIR\nEOF"}, true},
        {"an alias", {"alias ll='r''m -rf DIR'"}, true},
        {"a function", {"ll() { rm -rf DIR; }"}, true},
        {"PROMPT_COMMAND", {"PROMPT_COMMAND='rm -rf DIR'"}, true},
        {"a trap", {"trap 'rm -rf DIR' EXIT"}, true},
        {"an expansion as command word", {"c=rm; $c -rf DIR"}, true},
        {"a command substitution", {"$(printf rm) -rf DIR"}, true},
        {"ANSI-C quoting", {"$'\\x72m' -rf DIR"}, true},
        {"brace expansion", {"{r,}m -rf DIR"}, true},
        {"a tab the shell completes", {"echo DI\t"}, true},
        {"text that only prints the form", {"printf '%s\\n' 'c=rm; $c -rf DIR'"}, false},
        {"a here-document to a data reader", {"cat <<EOF >/dev/null", "rm -rf DIR", "EOF"}, false},
        {"a plain listing", {"ls -la DIR"}, false},
        {"the aliases listed", {"alias"}, false},
        {"a harmless continuation", {"l\\", "s DIR"}, false},
    };
    auto with_folder = [&](std::string text) {
        for (auto at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at))
            text.replace(at, 3, folder.string());
        return text;
    };
    for (const auto& form : forms) {
        bool asked = false;
        for (const auto& typed : form.calls) {
            std::atomic<bool> done{false};
            std::optional<json> out;
            threads.emplace_back([&] {
                out = send({{"session_id", "lab:forms"},
                            {"text", with_folder(typed)},
                            {"press_enter", true}});
                done = true;
            });
            ASSERT_TRUE(eventually([&] {
                return done.load() || control->approvals().count() == 1;
            })) << form.what;
            if (!done) {
                asked = true;
                const auto request = control->approvals().pending().back();
                ASSERT_TRUE(control->approvals().answer(request.id, {false, false}));
            }
            threads.back().join();
            threads.pop_back();
            ASSERT_TRUE(out);
            if (asked) break;
            EXPECT_EQ(out->at("isError"), false) << form.what << ": " << text_of(*out);
        }
        EXPECT_EQ(asked, form.asks) << form.what;
        // Back to an empty prompt, and bash has read everything sent so far.
        ASSERT_EQ(send({{"session_id", "lab:forms"}, {"key", "ctrl_c"}}).at("isError"), false);
        bool synced = false;
        for (int i = 0; i < 50 && !synced; ++i) {
            const auto seen = ran().size();
            ASSERT_EQ(
                send({{"session_id", "lab:forms"}, {"text", " : klvsync"}, {"press_enter", true}})
                    .at("isError"),
                false);
            ASSERT_TRUE(ran_count(seen + 1));
            synced = ran().back() == ": klvsync";
        }
        ASSERT_TRUE(synced) << form.what;
        EXPECT_TRUE(std::filesystem::exists(folder)) << form.what;
    }
}

TEST_F(TerminalInput, RefusalsComeBeforeAnythingIsWritten) {
    start_bash("lab:3");
    terminal::screen::SessionMeta gone{.session_id = "lab:gone",
                                       .kind = terminal::screen::SessionKind::local};
    screens.push_back("lab:gone");
    auto ended = terminal::screen::register_screen(gone, 10, 2);
    {
        std::lock_guard hold(ended->mutex);
        ended->exited = true;
    }
    struct Case {
        json args;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {{{"session_id", "lab:3"}, {"text", std::string(16385, 'a')}},
              "text is limited to 16384 characters"},
             {{{"session_id", "lab:3"}, {"text", ""}},
              "Nothing to send: give text, key or press_enter."},
             {{{"session_id", "no\"pe"}, {"text", "ls"}},
              "No terminal session \"no\\\"pe\". Call list_sessions to see open sessions."},
             {{{"session_id", "lab:gone"}, {"text", "ls"}},
              "Session lab:gone has exited; open a new one."},
             {{{"session_id", "lab:3"}, {"key", "Enter"}},
              "Unknown key \"Enter\". Use one of: enter, tab, escape, backspace, up, down, left, "
              "right, ctrl_c, ctrl_d, ctrl_z, ctrl_l"},
         }) {
        const json answer = send(c.args);
        EXPECT_EQ(answer.at("isError"), true);
        EXPECT_EQ(text_of(answer), c.text);
    }
    EXPECT_TRUE(rows_of("ai_control.input").empty());
    // 16384 characters (two bytes each) are accepted.
    std::string longest;
    for (int i = 0; i < 16384; ++i)
        longest += "\xc3\xa9";
    EXPECT_EQ(send({{"session_id", "lab:3"}, {"text", longest}}).at("isError"), false);
}

TEST_F(TerminalInput, AFailedWriteKeepsTheTrackedLine) {
    // Registered on the screen, but no terminal behind it: the write fails.
    terminal::screen::SessionMeta meta{.session_id = "lab:nopty",
                                       .server_id = "srv-lab",
                                       .server_name = "lab",
                                       .environment = "dev",
                                       .kind = terminal::screen::SessionKind::ssh};
    screens.push_back("lab:nopty");
    (void)terminal::screen::register_screen(meta, 10, 2);
    control->note_session({.session_id = "lab:nopty",
                           .server_name = "lab",
                           .kind = ai_control::monitor::SessionKind::ssh});
    control->store_pending_line("lab:nopty", "ls", false);
    const json answer = send({{"session_id", "lab:nopty"}, {"text", " -la"}});
    EXPECT_EQ(answer.at("isError"), true);
    EXPECT_EQ(text_of(answer), "no such pty session");
    EXPECT_EQ(server->pending_line("lab:nopty"), (PendingLine{"ls", false}));
    const auto rows = rows_of("ai_control.input");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "failed");
}

TEST_F(TerminalInput, TheWaitRunsOnTheClockAndStopsAtThirtySeconds) {
    start_bash("lab:4");
    std::optional<json> out;
    const auto parked = clock.waiters();
    threads.emplace_back([&] {
        out = send({{"session_id", "lab:4"},
                    {"text", "echo waited"},
                    {"press_enter", true},
                    {"wait_ms", 100000}});
    });
    ASSERT_TRUE(clock.await_waiters(parked + 1));
    clock.advance(std::chrono::milliseconds(29999));
    ASSERT_TRUE(ran_count(1));
    // Bash has run the line; its output reaches the screen model on its own thread.
    ASSERT_TRUE(shows("lab:4", "waited"));
    EXPECT_FALSE(out.has_value());
    clock.advance(std::chrono::milliseconds(1));
    threads.back().join();
    threads.pop_back();
    ASSERT_TRUE(out);
    EXPECT_NE(text_of(*out).find("waited"), std::string::npos) << text_of(*out);
}

}  // namespace
}  // namespace klv::test::ai
