// The terminal session commands against the loopback sshd (terminal_world.hpp).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/builtins/reconcile.hpp"
#include "app/shutdown/shutdown.hpp"
#include "base/time.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "terminal_world.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using dispatch::FrameKind;
using nlohmann::json;

TEST_F(TerminalCommands, AKeyLoginRunsTheShellAndFollowsTheWidget) {
    auto page = open("term-1", "chan-1");
    ASSERT_TRUE(page);
    auto row = session_row("term-1");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["server_id"], "srv");
    EXPECT_EQ((*row)["protocol"], "ssh");
    EXPECT_EQ((*row)["status"], "open");
    EXPECT_EQ((*row)["ended_at"], nullptr);

    ASSERT_TRUE(type("term-1", "echo $TERM $COLORTERM\n").ok);
    ASSERT_TRUE(wait_shown(*page, "xterm-256color truecolor")) << shown(page->frames());

    // Resizes apply in the page's order: a late one changes nothing.
    auto resize = [&](int cols, int rows, int seq) {
        return call("pty_resize",
                    {{"sessionId", "term-1"}, {"cols", cols}, {"rows", rows}, {"seq", seq}});
    };
    ASSERT_TRUE(resize(100, 30, 7).ok);
    auto late = resize(50, 10, 5);
    ASSERT_TRUE(late.ok) << late.value;
    EXPECT_EQ(late.value, nullptr);
    ASSERT_TRUE(type("term-1", "stty size | sed 's/^/size=/'\n").ok);
    ASSERT_TRUE(wait_shown(*page, "size=30 100")) << shown(page->frames());
    auto screen = terminal::screen::get("term-1");
    ASSERT_TRUE(screen);
    {
        std::lock_guard lock(screen->mutex);
        EXPECT_EQ(screen->screen->cols(), 100);
        EXPECT_EQ(screen->screen->rows(), 30);
    }
    auto entry = recordings->entry("term-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->slot->size_now(), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));

    auto all = shown(page->frames());
    ASSERT_TRUE(call("pty_ack", {{"sessionId", "term-1"}, {"processed", all.size()}}).ok);
    ASSERT_TRUE(type("term-1", "exit 3\n").ok);
    auto exit = wait_exit(*page);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, json({{"exit", 3}}));
    EXPECT_TRUE(wait_row_status("term-1", "closed"));
    EXPECT_FALSE(recordings->is_attached("term-1"));

    // The ended terminal can still be taken over: the replay, then the exit.
    auto attached = call("pty_attach", {{"sessionId", "term-1"}, {"output", "chan-2"}});
    ASSERT_TRUE(attached.ok) << attached.value;
    auto messages = channels.get("chan-2")->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], json({{"exit", 3}}));
    EXPECT_TRUE(channels.get("chan-2")->closed());

    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (AuditRow{"terminal.open", "ok", "ssh", 1}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{"protocols.ssh terminal"});
}

TEST_F(TerminalCommands, ATakeOverMovesALiveTerminalToTheNewChannel) {
    auto page = open("term-1", "chan-1");
    ASSERT_TRUE(page);
    ASSERT_TRUE(type("term-1", "echo one-$((40+2))\n").ok);
    ASSERT_TRUE(wait_shown(*page, "one-42"));
    auto attached = call("pty_attach", {{"sessionId", "term-1"}, {"output", "chan-2"}});
    ASSERT_TRUE(attached.ok) << attached.value;
    EXPECT_EQ(page->messages().back(), json({{"moved", true}}));
    EXPECT_TRUE(page->closed());

    auto next = channels.get("chan-2");
    auto replay = next->messages().at(0);
    auto bytes = base64::decode(replay["replay"].get<std::string>(), true);
    ASSERT_TRUE(bytes);
    const std::string before(bytes->begin(), bytes->end());
    EXPECT_NE(before.find("one-42"), std::string::npos);
    EXPECT_EQ(replay["sent"], before.size());
    ASSERT_TRUE(type("term-1", "echo two-$((40+3))\n").ok);
    ASSERT_TRUE(wait_shown(*next, "two-43"));
    EXPECT_EQ(shown(page->frames()).find("two-43"), std::string::npos);
}

TEST_F(TerminalCommands, CloseEndsTheTerminalAndRemovesWhatIsLeft) {
    auto page = open("term-1", "chan-1");
    ASSERT_TRUE(page);
    ASSERT_TRUE(type("term-1", "echo ready-$((1+1))\n").ok);
    ASSERT_TRUE(wait_shown(*page, "ready-2"));
    auto closed = call("pty_close", {{"sessionId", "term-1"}});
    ASSERT_TRUE(closed.ok) << closed.value;
    EXPECT_FALSE(pty->is_running("term-1"));
    EXPECT_TRUE(page->closed());
    EXPECT_FALSE(terminal::screen::get("term-1"));
    EXPECT_FALSE(recordings->is_attached("term-1"));
    auto row = session_row("term-1");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["status"], "closed");
    EXPECT_TRUE((*row)["ended_at"].is_string());

    auto attached = call("pty_attach", {{"sessionId", "term-1"}, {"output", "chan-2"}});
    ASSERT_FALSE(attached.ok);
    EXPECT_EQ(attached.value["message"], "this terminal session has ended");
    EXPECT_EQ(attached.value["context"]["field"], "session_id");
    EXPECT_TRUE(channels.get("chan-2")->closed());
    // Closing again, or closing what never existed, succeeds.
    EXPECT_TRUE(call("pty_close", {{"sessionId", "term-1"}}).ok);
    EXPECT_TRUE(call("pty_close", {{"sessionId", "never-opened"}}).ok);
    auto typed = type("term-1", "x");
    ASSERT_FALSE(typed.ok);
    EXPECT_EQ(typed.value["code"], "internal.unexpected");
}

// The exit routine ends every live terminal's history row at the quit time; only a row that no
// running session holds (a crashed run's) is left for the next start to mark interrupted.
TEST_F(TerminalCommands, AQuitEndsTheOpenSessionsAtTheQuitTime) {
    auto first = open("term-1", "chan-1");
    auto second = open("term-2", "chan-2");
    ASSERT_TRUE(first && second);
    for (const auto& [id, page] : {std::pair{"term-1", first}, std::pair{"term-2", second}}) {
        ASSERT_TRUE(type(id, "echo up-$((2+3))\n").ok);
        ASSERT_TRUE(wait_shown(*page, "up-5")) << shown(page->frames());
    }
    {
        auto db = state->db.lock();
        ASSERT_TRUE(database::open_session(*db, "crashed-run", "srv", "ssh"));
    }

    shutdown::testing::clear_steps();
    shutdown::add_stop_step(shutdown::Stage::app_state, "terminal sessions",
                            commands::pty::stop_all);
    const std::string before = time::store_now();
    shutdown_children(registry);
    const std::string after = time::store_now();
    shutdown::testing::clear_steps();
    EXPECT_FALSE(pty->is_running("term-1"));
    EXPECT_FALSE(pty->is_running("term-2"));

    // The next start, on the same database file.
    auto again = open_app_state(db_dir);
    ASSERT_TRUE(again);
    std::map<std::string, models::SessionRecord> rows;
    {
        auto db = again->db.lock();
        auto reconciled = startup::reconcile_stale_rows(*db);
        ASSERT_TRUE(reconciled) << reconciled.error().display();
        EXPECT_EQ(reconciled->sessions, 1);
        auto listed = database::list_sessions(*db);
        ASSERT_TRUE(listed) << listed.error().display();
        for (auto& row : *listed)
            rows.emplace(row.id, std::move(row));
    }
    ASSERT_EQ(rows.size(), 3u);
    const std::string quit_at = rows.at("term-1").ended_at.value_or("");
    for (const char* id : {"term-1", "term-2"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rows.at(id).status, "closed");
        // One time for both, taken by the exit routine (the store's form compares as text).
        EXPECT_EQ(rows.at(id).ended_at, quit_at);
    }
    EXPECT_LE(before, quit_at);
    EXPECT_LE(quit_at, after);
    EXPECT_EQ(rows.at("crashed-run").status, "interrupted");
    EXPECT_GT(rows.at("crashed-run").ended_at.value_or(""), after);
}

TEST_F(TerminalCommands, TypedInputMustBeStrictBase64) {
    auto page = open("term-1", "chan-1");
    ASSERT_TRUE(page);
    for (std::string data : {"aGk", "aG k=", "aGk=\n", "aGk!", "a===", "aGl="}) {
        SCOPED_TRACE(data);
        auto typed = call("pty_write", {{"sessionId", "term-1"}, {"data", data}});
        ASSERT_FALSE(typed.ok);
        EXPECT_EQ(typed.value["code"], "validation.invalid_value");
        EXPECT_EQ(typed.value["context"]["field"], "data");
        EXPECT_EQ(typed.value["message"], "terminal input must be base64");
    }
    // The exact bytes of padded Base64 arrive.
    ASSERT_TRUE(call("pty_write", {{"sessionId", "term-1"}, {"data", "ZWNobyBoaS0kKCg0KzUpKQo="}})
                    .ok);  // "echo hi-$((4+5))\n"
    EXPECT_TRUE(wait_shown(*page, "hi-9"));
}

TEST_F(TerminalCommands, AContainerShellRunsOnlyInARunningContainer) {
    set_fake_status(fakes.path(), "running");
    auto page = open("term-1", "chan-1", {{"container", "web-1"}});
    ASSERT_TRUE(page);
    ASSERT_TRUE(type("term-1", "echo inside $ENGINE\n").ok);
    ASSERT_TRUE(wait_shown(*page, "inside docker")) << shown(page->frames());
    ASSERT_TRUE(type("term-1", "exit\n").ok);
    EXPECT_EQ(wait_exit(*page), json({{"exit", 0}}));

    set_fake_status(fakes.path(), "exited");
    auto stopped = open("term-2", "chan-2", {{"container", "web-1"}});
    ASSERT_TRUE(stopped);
    auto exit = wait_exit(*stopped);
    EXPECT_EQ(exit, json({{"exit", 1}}));
    EXPECT_NE(shown(stopped->frames())
                  .find("Container web-1 is exited, not running: start it, then reconnect."),
              std::string::npos)
        << shown(stopped->frames());
    EXPECT_TRUE(wait_row_status("term-2", "closed"));

    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 1u);  // the second opening merges into the first
    EXPECT_EQ(rows[0], (AuditRow{"terminal.open", "ok", "ssh · container shell", 2}));
}

// Every refusal of pty_spawn: its code, field and text, its audit record, and nothing left
// running, registered or sent.
TEST_F(TerminalCommands, EveryRefusedOpeningIsExplainedAndAudited) {
    add_server("managed", sshd.port(), false, true);
    add_server(kPolicyDeniedServer, sshd.port());
    const std::uint16_t untrusted_port = free_port();
    add_server("untrusted", untrusted_port);
    add_server("unsafe", sshd.port());
    {
        auto db = state->db.lock();
        auto st = db->prepare("UPDATE servers SET host = '-oProxyCommand=x' WHERE id = 'unsafe'");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->run());
    }
    // The same sshd under another name, whose key the store does not hold.
    add_server("untrusted-live", sshd.port());
    {
        auto db = state->db.lock();
        auto renamed = db->prepare("UPDATE servers SET host = 'localhost' WHERE id = ?1");
        ASSERT_TRUE(renamed);
        ASSERT_TRUE(renamed->bind(1, std::string_view("untrusted-live")));
        ASSERT_TRUE(renamed->run());
    }
    struct Case {
        const char* what;
        json extra;
        std::string code;
        std::string field;  // context "field", or "policy" for policy refusals
        std::string message;
        AuditRow audit;
    };
    const std::string container_text =
        "container must be a container name (letters, digits and _.-) or id";
    const std::vector<Case> cases = {
        {"bad session id",
         {{"sessionId", "a\nb"}},
         "validation.invalid_value",
         "sessionId",
         "a terminal session id is 1 to 128 characters without control characters",
         AuditRow{"terminal.open", "failed", "ssh · validation.invalid_value (sessionId)"}},
        {"container with a leading hyphen, before the profile loads",
         {{"container", "-web"}, {"serverId", "no-such-server"}},
         "validation.invalid_value",
         "container",
         container_text,
         AuditRow{"terminal.open", "failed",
                  "ssh · container shell · validation.invalid_value (container)"}},
        {"container of one character",
         {{"container", "w"}},
         "validation.invalid_value",
         "container",
         container_text,
         AuditRow{"terminal.open", "failed",
                  "ssh · container shell · validation.invalid_value (container)"}},
        {"container of 257 bytes",
         {{"container", std::string(257, 'w')}, {"username", "deploy"}},
         "validation.invalid_value",
         "container",
         container_text,
         AuditRow{"terminal.open", "failed",
                  "ssh as deploy · container shell · validation.invalid_value (container)"}},
        {"a container engine that is neither docker nor podman",
         {{"container", "web-1"}, {"engine", "crio"}},
         "validation.invalid_value",
         "engine",
         "engine must be docker or podman",
         AuditRow{"terminal.open", "failed",
                  "ssh · container shell · validation.invalid_value (engine)"}},
        {"unknown server",
         {{"serverId", "no-such-server"}},
         "internal.unexpected",
         "",
         "An unexpected internal error occurred.",
         AuditRow{"terminal.open", "failed", "ssh · internal.unexpected"}},
        {"a saved server refused as unsafe",
         {{"serverId", "unsafe"}},
         "validation.invalid_value",
         "serverId",
         "stored server profile 'loopback unsafe' is unsafe: host must not start with '-'; edit "
         "or delete it",
         AuditRow{"terminal.open", "failed", "ssh · validation.invalid_value (serverId)"}},
        {"SSH switched off by the organisation",
         {{"serverId", kPolicyDeniedServer}},
         "policy.denied",
         "protocols.ssh",
         kPolicyDeniedText,
         AuditRow{"terminal.open", "denied", "ssh · policy protocols.ssh"}},
        {"empty username",
         {{"username", ""}},
         "validation.invalid_value",
         "username",
         "a username is required",
         AuditRow{"terminal.open", "failed", "ssh as  · validation.invalid_value (username)"}},
        {"username with a leading hyphen",
         {{"username", "-oProxyCommand=x"}},
         "validation.invalid_value",
         "username",
         "username must not start with '-'",
         AuditRow{"terminal.open", "failed",
                  "ssh as -oProxyCommand=x · validation.invalid_value (username)"}},
        {"username with white space",
         {{"username", "a b"}},
         "validation.invalid_value",
         "username",
         "username must not contain whitespace or control characters",
         AuditRow{"terminal.open", "failed", "ssh as a b · validation.invalid_value (username)"}},
        {"username with a tab",
         {{"username", "a\tb"}},
         "validation.invalid_value",
         "username",
         "username must not contain whitespace or control characters",
         // The audit log shows control characters as spaces.
         AuditRow{"terminal.open", "failed", "ssh as a b · validation.invalid_value (username)"}},
        {"another user on a server the organisation manages",
         {{"serverId", "managed"}, {"username", "other"}},
         "policy.denied",
         "servers.managed",
         "Your organization manages this server: it opens only as the account it grants you.",
         AuditRow{"terminal.open", "denied", "ssh as other · policy servers.managed"}},
        {"untrusted host key",
         {{"serverId", "untrusted-live"}},
         "validation.invalid_value",
         "host_identity",
         "SSH host identity is not trusted. Verify fingerprint under Host keys on the Servers "
         "screen before connecting.",
         AuditRow{"terminal.open", "failed", "ssh · validation.invalid_value (host_identity)"}},
        // Untrusted, and nothing listens there: no key to review, the cause instead.
        {"untrusted host key of a machine that refuses the connection",
         {{"serverId", "untrusted"}},
         "remote.operation_failed",
         "",
         fmt::format("Cannot connect to [127.0.0.1]:{0}: the connection was refused: nothing "
                     "listens on port {0}",
                     untrusted_port),
         AuditRow{"terminal.open", "failed", "ssh · remote.operation_failed"}},
        {"an id the engine still runs (a local shell's)",
         {{"sessionId", "held"}},
         "remote.operation_failed",
         "",
         "PTY session id is already active",
         AuditRow{"terminal.open", "failed", "ssh · remote.operation_failed"}},
    };
    // The engine runs a session under "held" that the terminal commands did not start.
    SpawnSpec held;
    held.program = "/bin/sleep";
    held.args = {"60"};
    ASSERT_TRUE(pty->spawn_command("held", held, PtyOutput{[](PtyEvent) {}, nullptr}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server of its own per case, so that the audit log keeps every attempt apart.
        const std::string index = std::to_string(&c - cases.data());
        add_server("case-" + index, sshd.port());
        auto args = spawn_args("refused", "chan-" + index, "case-" + index);
        args.update(c.extra);
        auto refused = call("pty_spawn", args);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["code"], c.code);
        if (c.code == "policy.denied") {
            EXPECT_EQ(refused.value["context"]["policy"], c.field);
        } else if (!c.field.empty()) {
            EXPECT_EQ(refused.value["context"]["field"], c.field);
        }
        EXPECT_EQ(refused.value["message"], c.message);
        // Nothing is left of the attempt, and the page saw only its channel's end.
        const auto id = args["sessionId"].get<std::string>();
        auto page = channels.get(args["output"].get<std::string>());
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->closed());
        EXPECT_TRUE(page->frames().empty());
        EXPECT_EQ(pty->is_running(id), id == "held");
        EXPECT_FALSE(recordings->is_attached(id));
        EXPECT_FALSE(terminal::screen::get(id));
        EXPECT_FALSE(commands::pty::find_sink(id));
        auto rows = audit_rows(*state);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back(), c.audit);
    }
    auto rows = audit_rows(*state);
    EXPECT_EQ(rows.size(), cases.size());
    EXPECT_FALSE(session_row("refused"));
}

TEST_F(TerminalCommands, ASecondOpeningOfALiveIdIsRefused) {
    auto page = open("term-1", "chan-1");
    ASSERT_TRUE(page);
    auto twice = call("pty_spawn", spawn_args("term-1", "chan-2"));
    ASSERT_FALSE(twice.ok);
    EXPECT_EQ(twice.value["message"], "terminal session id is already active");
    EXPECT_EQ(twice.value["context"]["field"], "session_id");
    EXPECT_TRUE(channels.get("chan-2")->closed());
    // The first terminal is untouched.
    ASSERT_TRUE(type("term-1", "echo still-$((2*3))\n").ok);
    EXPECT_TRUE(wait_shown(*page, "still-6"));
    EXPECT_FALSE(page->closed());
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A route the store trusts opens without a scan: ssh checks the key itself. A host that now
// answers with another key is refused by ssh before any sign-in (a stored password is never
// typed), and the end of the session carries the refusal on which the page opens its review.
TEST_F(TerminalCommands, AChangedHostKeyEndsSshAtItsRefusalWithTheReview) {
    const std::string password = "Tr0ub4dor&3";
    const bool accounts_here = !Sshd::test_accounts_unavailable();
    std::optional<Sshd> accounts;
    if (accounts_here) {
        accounts.emplace(SshdOptions{.test_account_password = password});
        trust(*accounts);
        add_server("pw", accounts->port(), false, false, "klvtest");
    }
    vault::platform::ScopedMemoryKeyring keyring;
    ASSERT_TRUE(vault::platform::set_secret("server::pw", password));
    struct Case {
        std::string server;
        Sshd* sshd;
    };
    std::vector<Case> cases = {{"srv", &sshd}};
    if (accounts_here) cases.push_back({"pw", &*accounts});
    // Signed in: the shell's prompt.
    const auto signed_in = [](MemoryChannel& page) {
        return page.wait_frames(
            [](const auto& frames, bool) {
                const auto text = shown(frames);
                return text.find("$ ") != std::string::npos || text.find("# ") != std::string::npos;
            },
            30s);
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string first = fmt::format("term-{}", ++n), later = fmt::format("term-{}", ++n);
        auto page = open(first, "chan-" + first, {{"serverId", c.server}});
        ASSERT_TRUE(page) << c.server;
        ASSERT_TRUE(signed_in(*page)) << c.server << ": " << shown(page->frames());
        ASSERT_TRUE(call("pty_close", {{"sessionId", first}}).ok);
        const auto store = store_dir_ / "known_hosts";
        const std::string trusted = read_file(store);

        c.sshd->restart_with_new_host_key();
        auto opened = call("pty_spawn", {{"sessionId", later},
                                         {"serverId", c.server},
                                         {"cols", 80},
                                         {"rows", 24},
                                         {"output", "chan-" + later}});
        ASSERT_TRUE(opened.ok) << c.server << ": ssh starts at once: " << opened.value;
        auto next = channels.get("chan-" + later);
        ASSERT_TRUE(next);
        auto exit = wait_exit(*next);
        ASSERT_TRUE(exit) << c.server << ": " << shown(next->frames());
        EXPECT_EQ((*exit)["exit"], 255) << c.server;
        ASSERT_TRUE(exit->contains("refused")) << c.server << ": " << *exit;
        EXPECT_EQ((*exit)["refused"]["code"], "validation.invalid_value");
        EXPECT_EQ((*exit)["refused"]["context"]["field"], "host_identity");
        EXPECT_EQ((*exit)["refused"]["message"],
                  "SSH host identity has changed: the server offers a key other than the one "
                  "trusted. Review it under Host keys on the Servers screen before connecting.");
        // The audit keeps the refusal as a denied open with its reason, after the start of ssh.
        std::vector<AuditRow> refusals;
        for (const auto& r : audit_rows(*state))
            if (r.action == "terminal.open" && r.outcome == "denied") refusals.push_back(r);
        ASSERT_EQ(refusals.size(), static_cast<std::size_t>(n / 2)) << c.server;
        EXPECT_EQ(refusals.back().detail,
                  "ssh \u00b7 host key refused: SSH host identity has changed: the server offers a "
                  "key other than the one trusted. Review it under Host keys on the Servers "
                  "screen before connecting.");
        const std::string text = shown(next->frames());
        EXPECT_NE(text.find("Host key verification failed."), std::string::npos) << text;
        EXPECT_EQ(text.find("password"), std::string::npos) << c.server << ": " << text;
        EXPECT_EQ(read_file(store), trusted) << c.server;
        // A take-over of the ended session gets the same refusal.
        auto attached = call("pty_attach", {{"sessionId", later}, {"output", "again-" + later}});
        ASSERT_TRUE(attached.ok) << attached.value;
        EXPECT_EQ(channels.get("again-" + later)->messages().back(), *exit);

        // Trusting the new key opens it again.
        trust(*c.sshd);
        auto back =
            open(fmt::format("term-{}", ++n), fmt::format("chan-{}", n), {{"serverId", c.server}});
        ASSERT_TRUE(back);
        EXPECT_TRUE(signed_in(*back)) << c.server << ": " << shown(back->frames());
    }
    if (accounts_here) {
        const auto log = accounts->log();
        // The two sign-ins with the trusted keys, and none in between.
        EXPECT_EQ(occurrences(log, "Accepted password for klvtest"), 2u) << log;
        EXPECT_EQ(occurrences(log, "Failed password"), 0u) << log;
    }
}

TEST_F(TerminalCommands, TheSameUserIsNoOverride) {
    auto page = open("term-1", "chan-1", {{"username", sshd.user()}});
    ASSERT_TRUE(page);
    ASSERT_TRUE(type("term-1", "echo me-$(id -un)\n").ok);
    EXPECT_TRUE(wait_shown(*page, "me-" + sshd.user()));
    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, "ssh as " + sshd.user());
}

// The stored password belongs to the profile's user: it is typed (once) into that user's
// prompt, and never into the prompt of another user the page asked for. The stored password is
// wrong here, so that a typed one shows as a refused attempt in the server's log.
TEST_F(TerminalCommands, AnotherUserNeverGetsTheStoredPassword) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    const std::string password = "Tr0ub4dor&3";
    Sshd accounts({.test_account_password = password, .test_accounts = {"klvtest", "klvaux"}});
    trust(accounts);
    add_server("pw", accounts.port(), false, false, "klvtest");
    vault::platform::ScopedMemoryKeyring keyring;
    ASSERT_TRUE(vault::platform::set_secret("server::pw", "wrong-stored-pw"));

    auto own = open("term-1", "chan-1", {{"serverId", "pw"}});
    ASSERT_TRUE(own);
    ASSERT_TRUE(wait_shown(*own, "Permission denied, please try again."))
        << shown(own->frames()) << accounts.log();
    EXPECT_EQ(shown(own->frames()).find("wrong-stored-pw"), std::string::npos);
    ASSERT_TRUE(call("pty_close", {{"sessionId", "term-1"}}).ok);
    EXPECT_EQ(occurrences(accounts.log(), "Failed password for klvtest"), 1u) << accounts.log();

    auto other = open("term-2", "chan-2", {{"serverId", "pw"}, {"username", "klvaux"}});
    ASSERT_TRUE(other);
    ASSERT_TRUE(wait_shown(*other, "klvaux@")) << shown(other->frames());
    ASSERT_TRUE(wait_shown(*other, "password: ")) << shown(other->frames());
    ASSERT_TRUE(type("term-2", password + "\n").ok);
    // Typed only once the account's shell (sh) shows its prompt: input typed during the login
    // may be dropped.
    ASSERT_TRUE(wait_shown(*other, "$ ")) << shown(other->frames());
    ASSERT_TRUE(type("term-2", "echo me-$(id -un)\n").ok);
    ASSERT_TRUE(wait_shown(*other, "me-klvaux")) << shown(other->frames());
    const auto log = accounts.log();
    EXPECT_EQ(occurrences(log, "Failed password for klvaux"), 0u) << log;
    EXPECT_EQ(occurrences(log, "Accepted password for klvaux"), 1u) << log;
}

// The audit detail names the road the terminal takes: Mosh unless the page asks for SSH or a
// container shell needs a remote command.
TEST_F(TerminalCommands, TheAuditDetailNamesTheRoad) {
    // The server's mosh-server refuses at once, so that no Mosh session outlives the test.
    {
        std::ofstream script(fakes.path() / "mosh-server");
        script << "#!/bin/sh\necho 'no mosh here' >&2\nexit 1\n";
    }
    ::chmod((fakes.path() / "mosh-server").c_str(), 0755);
    set_fake_status(fakes.path(), "running");
    struct Case {
        const char* what;
        json extra;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"Mosh", json::object(), "mosh"},
        {"Mosh as a user", {{"username", sshd.user()}}, "mosh as " + sshd.user()},
        {"SSH instead", {{"sshInstead", true}}, "ssh"},
        {"a container shell", {{"container", "web-1"}}, "ssh · container shell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A Mosh server of its own per case, so that the audit log keeps every opening apart.
        const std::string index = std::to_string(&c - cases.data());
        add_server("mosh-" + index, sshd.port(), true);
        auto args = spawn_args("road-" + index, "chan-" + index, "mosh-" + index);
        args.update(c.extra);
        auto opened = call("pty_spawn", args);
        ASSERT_TRUE(opened.ok) << opened.value;
        auto rows = audit_rows(*state);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().detail, c.detail);
        EXPECT_TRUE(call("pty_close", {{"sessionId", args["sessionId"]}}).ok);
    }
}

// A terminal whose program reads nothing: input queues up until the engine refuses more, and
// the page is told to try again.
TEST_F(TerminalCommands, InputToATerminalThatReadsNothingIsRefusedAsBusy) {
    // A program that reads nothing, on a terminal in raw mode: in line mode the terminal itself
    // would take the input in and drop what overflows its line, so the queue might never fill.
    SpawnSpec deaf;
    deaf.program = "/bin/sh";
    deaf.args = {"-c", "stty raw -echo; echo ready; exec sleep 60"};
    auto shown = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(
        pty->spawn_command("busy-1", deaf,
                           PtyOutput{[shown](PtyEvent event) {
                                         if (auto* out = std::get_if<PtyOutputEvent>(&event);
                                             out && out->bytes.find("ready") != std::string::npos)
                                             shown->store(true);
                                     },
                                     nullptr}));
    ASSERT_TRUE(test::eventually([&] { return shown->load(); }, std::chrono::seconds(10)));
    const std::string chunk = b64(std::string(256 * 1024, 'x'));
    Answer refused;
    for (int i = 0;
         i < 200 && (refused = call("pty_write", {{"sessionId", "busy-1"}, {"data", chunk}})).ok;
         ++i) {
    }
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "remote.pty_busy");
    EXPECT_EQ(refused.value["retryable"], true);
    EXPECT_EQ(refused.value["message"], "the terminal is not accepting input right now; try again");
}

TEST_F(TerminalCommands, SessionListIsNewestFirstWithinItsLimits) {
    {
        auto db = state->db.lock();
        for (int i = 0; i < 520; ++i)
            ASSERT_TRUE(database::open_session(*db, "s-" + std::to_string(i), "srv", "ssh"));
    }
    struct Case {
        json args;
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {json::object(), 100}, {{{"limit", 0}}, 1},      {{{"limit", -5}}, 1},
        {{{"limit", 1}}, 1},   {{{"limit", 1000}}, 500}, {{{"limit", 7}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto listed = call("sessions_list", c.args);
        ASSERT_TRUE(listed.ok) << listed.value;
        ASSERT_EQ(listed.value.size(), c.rows);
        for (std::size_t i = 1; i < listed.value.size(); ++i)
            EXPECT_GE(listed.value[i - 1]["started_at"].get<std::string>(),
                      listed.value[i]["started_at"].get<std::string>());
        EXPECT_EQ(listed.value[0]["status"], "open");
    }
}

}  // namespace
}  // namespace klv::test
