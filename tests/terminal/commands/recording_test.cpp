// Terminals and their recordings: the plan decides at the opening, a recording that cannot start
// either refuses the terminal (the organisation requires recording) or leaves it unrecorded, and
// the session's history row follows its life.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/commands/recordings.hpp"
#include "store/settings/settings_store.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "terminal_world.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TerminalRecording : public TerminalCommands {
  protected:
    void record_by_setting() {
        auto db = state->db.lock();
        AppSettings settings;
        if (auto loaded = database::load_settings(*db)) settings = *loaded;
        settings.session_recording_enabled = true;
        ASSERT_TRUE(database::save_settings(*db, settings));
    }
    void organisation_requires_recording() {
        auto db = state->db.lock();
        org.apply(*db, {{"history.session_recording", "required"}}, "member");
    }
    // The recordings folder cannot be made: a file stands in its place.
    void break_the_folder() { std::ofstream(recordings->folder()) << "not a folder\n"; }
    std::vector<fs::path> casts() {
        std::vector<fs::path> out;
        if (!fs::is_directory(recordings->folder())) return out;
        for (const auto& e : fs::directory_iterator(recordings->folder()))
            if (e.path().extension() == ".cast") out.push_back(e.path());
        return out;
    }

    OrgPolicy org;
};

TEST_F(TerminalRecording, AnAutomaticRecordingHoldsTheTerminalsOutput) {
    ASSERT_NO_FATAL_FAILURE(record_by_setting());
    auto page = open("term-1", "chan-1");
    ASSERT_TRUE(page);
    const auto id = recordings->recording_id("term-1");
    ASSERT_TRUE(id);
    ASSERT_TRUE(type("term-1", "echo rec-$((5*5))\n").ok);
    ASSERT_TRUE(wait_shown(*page, "rec-25"));
    ASSERT_TRUE(type("term-1", "exit\n").ok);
    ASSERT_TRUE(wait_exit(*page));
    // The end detached and finished the recording.
    EXPECT_FALSE(recordings->is_attached("term-1"));
    auto files = casts();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].stem(), *id);
    std::ifstream in(files[0]);
    std::string header;
    ASSERT_TRUE(std::getline(in, header));
    auto meta = json::parse(header)["x_kelvantrim"];
    EXPECT_EQ(meta["session_id"], "term-1");
    EXPECT_EQ(meta["server_id"], "srv");
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(rest.find("rec-25"), std::string::npos);

    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (AuditRow{"recording.start", "ok", "automatic", 1}));
    EXPECT_EQ(rows[1], (AuditRow{"terminal.open", "ok", "ssh", 1}));
}

TEST_F(TerminalRecording, ARequiredRecordingThatCannotStartRefusesTheTerminal) {
    ASSERT_NO_FATAL_FAILURE(organisation_requires_recording());
    break_the_folder();
    auto refused = call("pty_spawn", spawn_args("term-1", "chan-1"));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "policy.denied");
    EXPECT_EQ(refused.value["context"]["policy"], "history.session_recording");
    const std::string message = refused.value["message"];
    EXPECT_TRUE(message.starts_with(std::string(commands::recordings::kRequiredMessage) +
                                    " The recording could not be started: "))
        << message;
    EXPECT_FALSE(pty->is_running("term-1"));
    EXPECT_FALSE(recordings->is_attached("term-1"));
    EXPECT_FALSE(terminal::screen::get("term-1"));
    EXPECT_TRUE(channels.get("chan-1")->frames().empty());
    EXPECT_FALSE(session_row("term-1"));
    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (AuditRow{"recording.start", "denied",
                                 "required by policy · policy history.session_recording", 1}));
    EXPECT_EQ(rows[1],
              (AuditRow{"terminal.open", "denied", "ssh · policy history.session_recording", 1}));
}

TEST_F(TerminalRecording, AnOptionalRecordingThatCannotStartLeavesTheTerminalUnrecorded) {
    ScopedLog log;
    ASSERT_NO_FATAL_FAILURE(record_by_setting());
    break_the_folder();
    auto page = open("term-1", "chan-1");
    ASSERT_TRUE(page);
    EXPECT_TRUE(recordings->is_attached("term-1"));
    EXPECT_FALSE(recordings->recording_id("term-1"));
    EXPECT_EQ(log.lines_matching("WARN +terminal term-1 opens without a recording: .+"), 1u)
        << log.text();
    ASSERT_TRUE(type("term-1", "echo plain-$((6*7))\n").ok);
    EXPECT_TRUE(wait_shown(*page, "plain-42"));
    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (AuditRow{"terminal.open", "ok", "ssh", 1}));
}

TEST_F(TerminalRecording, ASessionThatEndedDuringItsStartGetsAClosedRow) {
    // The engine no longer runs the id: the row is opened and closed at once.
    commands::pty::record_session_opened(*state, *pty, "gone-1", "srv", "ssh");
    auto row = session_row("gone-1");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["status"], "closed");
    EXPECT_EQ((*row)["protocol"], "ssh");
    EXPECT_TRUE((*row)["ended_at"].is_string());

    // A running one stays open.
    SpawnSpec sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    ASSERT_TRUE(pty->spawn_command("live-1", sleeper, PtyOutput{[](PtyEvent) {}, nullptr}));
    commands::pty::record_session_opened(*state, *pty, "live-1", "srv", "serial");
    auto live = session_row("live-1");
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["status"], "open");
    EXPECT_EQ((*live)["protocol"], "serial");
}

}  // namespace
}  // namespace klv::test
