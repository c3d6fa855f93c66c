// Local shells through the dispatcher with in-memory page channels: login shells of this computer
// in the home folder, the shell named as the page sent it in the audit log and the recording
// entry, refused shells and ids that leave nothing behind, and no history row; a recording started
// in a running shell begins with what the shell shows, masked, and then holds each later byte once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "app/dispatch/memory_channel.hpp"
#include "base/base64.hpp"
#include "recording/registry.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/commands/output.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string shown(const std::vector<std::pair<dispatch::FrameKind, std::string>>& frames) {
    std::string out;
    for (const auto& [kind, body] : frames)
        if (kind == dispatch::FrameKind::binary) out += body;
    return out;
}
std::string shown(MemoryChannel& page) {
    return shown(page.frames());
}

class LocalShellSessions : public DispatchTest {
  protected:
    void SetUp() override {
        // zsh asks a new user to configure it when the home folder has no start-up file.
        std::ofstream(home.path() / ".zshrc") << "";
        env.set("HOME", home_path);
        open_state();
        registry.manage(channels.opener());
        registry.manage(pty);
        registry.manage(recordings);
        audit_into(state);
        dispatch::CommandTable table;
        commands::pty::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override { pty->shutdown(); }

    json spawn_args(const std::string& session, const std::string& channel,
                    std::optional<std::string> shell) {
        json args = {{"sessionId", session}, {"cols", 80}, {"rows", 24}, {"output", channel}};
        if (shell) args["shell"] = *shell;
        return args;
    }
    Answer type(const std::string& session, const std::string& text) {
        return call("pty_write",
                    {{"sessionId", session},
                     {"data", base64::encode(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size(), true)}});
    }
    bool wait_shown(MemoryChannel& page, const std::string& needle) {
        return page.wait_frames(
            [&](const auto& frames, bool) {
                return shown(frames).find(needle) != std::string::npos;
            },
            30s);
    }
    // The outcome, target and count of every stored local shell entry, in order (repeats within
    // seconds share one entry).
    std::vector<std::string> audit_targets() {
        (void)audit_rows(*state);  // everything emitted so far is stored
        std::vector<std::string> out;
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT action, outcome, target, count FROM audit_log WHERE action = "
            "'local_shell.open' ORDER BY rowid");
        EXPECT_TRUE(q);
        if (!q) return out;
        for (;;) {
            auto row = q->step();
            if (!row || !*row) break;
            out.push_back(q->column_text(0) + " " + q->column_text(1) + " " +
                          (q->is_null(2) ? "(none)" : q->column_text(2)) + " x" +
                          std::to_string(q->column_int64(3)));
        }
        return out;
    }
    // Nothing of a refused start is left under `id`.
    void expect_nothing_left(const std::string& id, const std::string& channel) {
        EXPECT_FALSE(pty->is_running(id));
        EXPECT_FALSE(recordings->is_attached(id));
        EXPECT_FALSE(terminal::screen::get(id));
        EXPECT_FALSE(commands::pty::find_sink(id));
        auto page = channels.get(channel);
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->closed());
        EXPECT_TRUE(page->frames().empty());
    }

    TempDir home;
    const std::string home_path = std::filesystem::canonical(home.path()).string();
    ScopedEnv env;
    MemoryChannels channels;
    std::shared_ptr<PtyManager> pty = std::make_shared<PtyManager>();
    TempDir recordings_dir;
    std::shared_ptr<session_recording::SessionRecordings> recordings =
        std::make_shared<session_recording::SessionRecordings>(recordings_dir.path() / "rec");
};

TEST_F(LocalShellSessions, EachShellRunsAsALoginShellInTheHomeFolder) {
    struct Case {
        std::optional<std::string> shell;        // as the page sends it
        std::optional<std::string> login_shell;  // SHELL
        std::string runs;                        // the shell the screen entry names
        std::string login_check;                 // prints "login-42" only in a login shell
    };
    const Case cases[] = {
        {"bash", "/bin/zsh", "bash", "shopt -q login_shell && echo login-$((6*7))"},
        {"/usr/bin/zsh", "/bin/bash", "zsh", "[[ -o login ]] && echo login-$((6*7))"},
        // The default: SHELL's shell, or sh when SHELL is unset.
        {std::nullopt, "/usr/bin/zsh", "zsh", "[[ -o login ]] && echo login-$((6*7))"},
        {std::nullopt, std::nullopt, "sh",
         "case $- in *i*) ps -o args= -p $$ | grep -qx 'sh -l' && echo login-$((6*7));; esac"},
        {" sh ", "/bin/bash", "sh", "ps -o args= -p $$ | grep -qx 'sh -l' && echo login-$((6*7))"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell.value_or("(default)"));
        env.set("SHELL", c.login_shell);
        const std::string id = "local-tab" + std::to_string(++n) + ":0d6e";
        const std::string channel = "chan-" + std::to_string(n);
        auto opened = call("pty_spawn_local", spawn_args(id, channel, c.shell));
        ASSERT_TRUE(opened.ok) << opened.text;
        EXPECT_EQ(opened.value, nullptr);

        auto screen = terminal::screen::get(id);
        ASSERT_TRUE(screen);
        {
            std::lock_guard lock(screen->mutex);
            EXPECT_EQ(screen->meta.kind, terminal::screen::SessionKind::local);
            EXPECT_EQ(screen->meta.shell, c.runs);
            EXPECT_EQ(screen->meta.server_id, std::nullopt);
        }
        auto entry = recordings->entry(id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->meta.kind, "local");
        EXPECT_EQ(entry->meta.shell, c.shell);
        EXPECT_EQ(entry->meta.server_id, std::nullopt);

        auto page = channels.get(channel);
        ASSERT_TRUE(page);
        ASSERT_TRUE(type(id, c.login_check + "; echo \"at-$(pwd -P)-end\"\n").ok);
        EXPECT_TRUE(wait_shown(*page, "login-42")) << shown(*page);
        EXPECT_TRUE(wait_shown(*page, "at-" + home_path + "-end")) << shown(*page);
        ASSERT_TRUE(type(id, "exit\n").ok);
        ASSERT_TRUE(page->wait_frames([](const auto&, bool closed) { return closed; }, 30s));
        EXPECT_NE(page->messages().back().dump().find("\"exit\":0"), std::string::npos)
            << page->messages().back().dump();
    }
    // The target is the shell as the page named it (the log trims its white space).
    EXPECT_EQ(audit_targets(),
              (std::vector<std::string>{
                  "local_shell.open ok bash x1", "local_shell.open ok /usr/bin/zsh x1",
                  "local_shell.open ok default x2", "local_shell.open ok sh x1"}));
    // A local shell leaves no row in the recent sessions.
    auto rows = call("sessions_list", json::object());
    ASSERT_TRUE(rows.ok) << rows.text;
    EXPECT_EQ(rows.value, json::array());
}

TEST_F(LocalShellSessions, RefusedStartsAreExplainedAuditedAndLeaveNothing) {
    struct Case {
        std::string name;
        std::string id;
        std::optional<std::string> shell;
        std::string code, field, message;
    };
    const std::string unsupported = "unsupported local shell; choose one of: bash, zsh, fish, sh";
    const std::string invalid = "local terminal session id is invalid";
    const Case cases[] = {
        {"tcsh", "local-t:1", "tcsh", "remote.operation_failed", "", unsupported},
        {"a path to tcsh", "local-t:2", "/bin/tcsh", "remote.operation_failed", "", unsupported},
        {"case counts", "local-t:3", "Bash", "remote.operation_failed", "", unsupported},
        {"empty id", "", "bash", "validation.invalid_value", "sessionId", invalid},
        {"white space only", " \t  ", "zsh", "validation.invalid_value", "sessionId", invalid},
        {"wide white space only", "\xE2\x80\x83\xE3\x80\x80", "fish", "validation.invalid_value",
         "sessionId", invalid},
        {"129 bytes", std::string(129, 'x'), "sh", "validation.invalid_value", "sessionId",
         invalid},
        {"256 bytes", std::string(256, 'y'), std::nullopt, "validation.invalid_value", "sessionId",
         invalid},
        {"a control character", "local-t:\x1b[2J", "bash", "validation.invalid_value", "sessionId",
         invalid},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = "refused-" + std::to_string(++n);
        auto refused = call("pty_spawn_local", spawn_args(c.id, channel, c.shell));
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.code(), c.code);
        EXPECT_EQ(refused.field(), c.field);
        EXPECT_EQ(refused.message(), c.message);
        expect_nothing_left(c.id, channel);
    }
    EXPECT_EQ(audit_targets(),
              (std::vector<std::string>{
                  "local_shell.open failed tcsh x1", "local_shell.open failed /bin/tcsh x1",
                  "local_shell.open failed Bash x1", "local_shell.open failed bash x2",
                  "local_shell.open failed zsh x1", "local_shell.open failed fish x1",
                  "local_shell.open failed sh x1", "local_shell.open failed default x1"}));

    // A refused shell left its id free, and the longest id opens.
    for (const std::string& id : {std::string("local-t:1"), std::string(128, 'z')}) {
        const std::string channel = "again-" + std::to_string(id.size());
        auto opened = call("pty_spawn_local", spawn_args(id, channel, "sh"));
        ASSERT_TRUE(opened.ok) << opened.text;
        auto page = channels.get(channel);
        ASSERT_TRUE(page);
        ASSERT_TRUE(type(id, "echo ok-$((40+2))\n").ok);
        EXPECT_TRUE(wait_shown(*page, "ok-42")) << shown(*page);
    }
}

TEST_F(LocalShellSessions, ASecondStartOfALiveIdIsRefusedAndTheFirstGoesOn) {
    ASSERT_TRUE(call("pty_spawn_local", spawn_args("local-t:live", "first", "bash")).ok);
    auto again = call("pty_spawn_local", spawn_args("local-t:live", "second", "sh"));
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.field(), "session_id");
    EXPECT_EQ(again.message(), "terminal session id is already active");
    auto first = channels.get("first");
    ASSERT_TRUE(first);
    ASSERT_TRUE(type("local-t:live", "echo still-$((6*7))\n").ok);
    EXPECT_TRUE(wait_shown(*first, "still-42")) << shown(*first);
    {
        auto screen = terminal::screen::get("local-t:live");
        ASSERT_TRUE(screen);
        std::lock_guard lock(screen->mutex);
        EXPECT_EQ(screen->meta.shell, "bash");
    }
    ASSERT_TRUE(call("pty_close", {{"sessionId", "local-t:live"}}).ok);
    EXPECT_FALSE(pty->is_running("local-t:live"));
    EXPECT_FALSE(terminal::screen::get("local-t:live"));
}

// The output events of a recording file, in order.
std::vector<std::pair<double, std::string>> output_events(const std::filesystem::path& cast) {
    std::ifstream in(cast);
    std::string line;
    std::getline(in, line);  // the header
    std::vector<std::pair<double, std::string>> out;
    while (std::getline(in, line)) {
        const auto event = json::parse(line);
        if (event[1] == "o") out.emplace_back(event[0].get<double>(), event[2].get<std::string>());
    }
    return out;
}

std::filesystem::path only_cast(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".cast") found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::filesystem::path() : found[0];
}

// Waits for the screen to show the text; everything sent to the page counts as seen meanwhile,
// so that a shell printing more than the page takes unacknowledged goes on.
bool screen_shows(PtyManager& pty, const std::string& id, const std::string& needle) {
    return eventually(
        [&] {
            pty.acknowledge(id, std::numeric_limits<std::uint64_t>::max());
            return terminal::screen::screen_text(id).value_or("").find(needle) != std::string::npos;
        },
        30s, 5ms);
}

TEST_F(LocalShellSessions, ARecordingStartedInARunningShellBeginsWithWhatItShowsMasked) {
    const std::string secret = "pw-" + std::string("Zq81xLm04");
    redaction::register_secret(secret);
    const std::string id = "local-rec:1";
    ASSERT_TRUE(call("pty_spawn_local", spawn_args(id, "rec-1", "bash")).ok);
    // The secret is put together by the shell, so that only its output holds it whole.
    ASSERT_TRUE(type(id, "clear; echo before-$((6*7)); x=Zq81; echo \"pw-${x}xLm04\"\n").ok);
    ASSERT_TRUE(screen_shows(*pty, id, "before-42"));
    ASSERT_TRUE(screen_shows(*pty, id, "\u2022"));  // the echo of the secret, masked on the screen
    ASSERT_TRUE(recordings->start(id, std::uint64_t{1} << 30, 30));
    ASSERT_TRUE(type(id, "echo after-$((6*7))\n").ok);
    ASSERT_TRUE(screen_shows(*pty, id, "after-42"));
    ASSERT_TRUE(recordings->stop(id));

    const auto cast = only_cast(recordings->folder());
    EXPECT_EQ(test::read_file(cast).find(secret), std::string::npos);
    const auto events = output_events(cast);
    ASSERT_FALSE(events.empty());
    const auto& [at, first] = events[0];
    EXPECT_EQ(at, 0.0);  // the screen as the recording began
    EXPECT_NE(first.find("before-42"), std::string::npos) << first;
    EXPECT_NE(first.find(redaction::redact(secret)), std::string::npos) << first;
    EXPECT_EQ(first.find("after-42"), std::string::npos) << first;
    // The frame ends by moving the cursor to where the prompt left it.
    EXPECT_TRUE(first.ends_with("H")) << first;
    std::string later;
    for (std::size_t i = 1; i < events.size(); ++i)
        later += events[i].second;
    EXPECT_NE(later.find("after-42"), std::string::npos) << later;
    EXPECT_EQ(later.find("before-42"), std::string::npos) << later;
}

// Started while the shell prints as fast as it can, the recording holds the screen of that moment
// and then every later byte exactly once: the numbers its playback shows run on without a gap or
// a repeat.
TEST_F(LocalShellSessions, ARecordingStartedDuringAFloodHoldsEachLineOnce) {
    const std::string id = "local-rec:2";
    ASSERT_TRUE(call("pty_spawn_local", spawn_args(id, "rec-2", "bash")).ok);
    // The shell counts until the test has started the recording and leaves a file to stop it; at
    // 500 it leaves a file of its own, since a number passes the screen faster than it is polled,
    // and another 100 numbers after the recording began, so that the recording holds a flood
    // however slowly a loaded machine runs the loop.
    ASSERT_TRUE(type(id,
                     "clear; i=0; j=0; while [ ! -e stop ]; do i=$((i+1)); echo $i; "
                     "[ $i = 500 ] && : > counting; [ -e started ] && j=$((j+1)); "
                     "[ $j = 100 ] && : > counted; done; echo end-$((6*7))\n")
                    .ok);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.path() / "counting"); }, 30s));
    ASSERT_TRUE(recordings->start(id, std::uint64_t{1} << 30, 30));
    std::ofstream(home.path() / "started") << "";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.path() / "counted"); }, 30s));
    std::ofstream(home.path() / "stop") << "";
    ASSERT_TRUE(screen_shows(*pty, id, "end-42"));
    ASSERT_TRUE(recordings->stop(id));

    const auto events = output_events(only_cast(recordings->folder()));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].second.find("end-42"), std::string::npos) << "started after the flood";
    // The first frame is the screen's rows and then the cursor's move: at the start of a row, the
    // last row shown is a whole line; anywhere else, the next output goes on with its line.
    std::string frame = events[0].second;
    const std::size_t move = frame.rfind("\x1B[");
    ASSERT_NE(move, std::string::npos) << frame;
    ASSERT_TRUE(frame.ends_with("H")) << frame;
    const bool at_line_start = frame.ends_with(";1H");
    frame.resize(move);
    EXPECT_EQ(frame.find('\x1B'), std::string::npos) << "nothing but text before the move";
    std::string text = frame + (at_line_start ? "\n" : "");
    for (std::size_t i = 1; i < events.size(); ++i)
        text += events[i].second;
    std::istringstream words(text);
    long expected = -1, count = 0;
    for (std::string word; words >> word;) {
        if (word == "end-42") break;
        long n = -1;
        if (word.find_first_not_of("0123456789") == std::string::npos) n = std::stol(word);
        if (expected < 0) expected = n;  // the top row of the first frame
        ASSERT_EQ(n, expected) << "after " << count << " numbers";
        ++expected;
        ++count;
    }
    EXPECT_GT(count, 100);
}

}  // namespace
}  // namespace klv::test
