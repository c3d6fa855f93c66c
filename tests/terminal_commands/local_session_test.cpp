// Local shells through the dispatcher with in-memory page channels: login shells of this computer
// in the home folder, the shell named as the page sent it in the audit log and the recording
// entry, refused shells and ids that leave nothing behind, and no history row.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/screen/registry.hpp"
#include "base/base64.hpp"
#include "dispatch/command_world.hpp"
#include "dispatch/memory_channel.hpp"
#include "recording/registry.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/commands/output.hpp"
#include "terminal/engine/pty_manager.hpp"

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
        EXPECT_FALSE(ai_control::screen::get(id));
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

        auto screen = ai_control::screen::get(id);
        ASSERT_TRUE(screen);
        {
            std::lock_guard lock(screen->mutex);
            EXPECT_EQ(screen->meta.kind, ai_control::screen::SessionKind::local);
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
        auto screen = ai_control::screen::get("local-t:live");
        ASSERT_TRUE(screen);
        std::lock_guard lock(screen->mutex);
        EXPECT_EQ(screen->meta.shell, "bash");
    }
    ASSERT_TRUE(call("pty_close", {{"sessionId", "local-t:live"}}).ok);
    EXPECT_FALSE(pty->is_running("local-t:live"));
    EXPECT_FALSE(ai_control::screen::get("local-t:live"));
}

}  // namespace
}  // namespace klv::test
