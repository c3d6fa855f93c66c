// External editing. The table alone on private folders: the poll that hands on only a change
// that held still, the claims, and the exit step that keeps copies the server lacks. Then the
// commands through the real dispatcher and lock gate against a loopback sshd with SFTP, with a
// fake editor script (it records its argument and appends a line to the copy), a recording
// default-app opener and the watcher on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/page_events.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "base/clock.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/commands/file_world.hpp"
#include "files/external/external_edit.hpp"
#include "files/external/external_edits.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const remote_text::TextVersion kBase{3, 100, remote_text::sha256_hex("abc")};

// A new modification time, the bytes unchanged.
void touch(const fs::path& file, std::int64_t seconds) {
    struct ::utimbuf times {
        seconds, seconds
    };
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// ---- the table alone ---------------------------------------------------------------------------

TEST(ExternalEditsTable, OnlyAChangeThatHeldStillForAPollIsHandedOn) {
    TempDir dir;
    ExternalEdits edits(dir / "external-edit");
    auto info = edits.add("s1", "/srv/a.txt", "a.txt", "abc", kBase);
    ASSERT_TRUE(info) << info.error().display();
    const fs::path copy = info->local_path;
    EXPECT_EQ(info->id.size(), 32u);
    EXPECT_EQ(info->id.find('-'), std::string::npos);
    EXPECT_EQ(fs::status(copy.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "external-edit").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_TRUE(edits.poll().empty()) << "an unchanged copy";
    append(copy, "1");
    EXPECT_TRUE(edits.poll().empty()) << "first seen";
    append(copy, "2");
    EXPECT_TRUE(edits.poll().empty()) << "still changing";
    EXPECT_EQ(edits.poll(), std::vector<std::string>{info->id}) << "held still for one poll";
    EXPECT_TRUE(edits.poll().empty()) << "handed on once";

    // The claims by status: the watcher takes "watching" and "failed", a resolve "conflict" and
    // "failed", nobody an upload in progress.
    struct Claim {
        external_edit::EditOutcome before;
        bool poller;
        bool resolver;
    };
    const std::vector<Claim> claims = {
        {external_edit::Synced{kBase, std::nullopt, false}, true, false},
        {external_edit::Conflict{}, false, true},
        {external_edit::Failed{"down", std::nullopt}, true, true},
    };
    for (const auto& c : claims) {
        for (bool resolving : {false, true}) {
            edits.finish(info->id, c.before);
            const bool want = resolving ? c.resolver : c.poller;
            auto job = edits.begin(info->id, resolving);
            EXPECT_EQ(job.has_value(), want) << edits.list()[0].status.kind << " " << resolving;
            if (!job) continue;
            EXPECT_EQ(job->file, copy);
            EXPECT_EQ(edits.list()[0].status.kind, "uploading");
            EXPECT_FALSE(edits.begin(info->id, false) || edits.begin(info->id, true))
                << "an upload in progress is claimed once";
        }
    }
    // A failed upload takes the copy as it was then: only a later change is tried again.
    edits.finish(info->id, external_edit::Failed{"down", external_edit::stamp_of(copy)});
    EXPECT_EQ(edits.list()[0].status, (external_edit::WatchStatus{"failed", "down"}));
    EXPECT_TRUE(edits.poll().empty());
    EXPECT_TRUE(edits.poll().empty());
    append(copy, "3");
    EXPECT_TRUE(edits.poll().empty());
    EXPECT_EQ(edits.poll().size(), 1u);

    EXPECT_FALSE(edits.begin("no-such-id", true));
    edits.finish("no-such-id", external_edit::Conflict{});  // dropped
    edits.stop(info->id);
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_TRUE(edits.empty());
}

TEST(ExternalEditsTable, TheExitKeepsCopiesTheServerLacksAndTheNextStartLeavesThem) {
    ScopedLog log;
    TempDir dir;
    const fs::path root = dir / "external-edit";
    const fs::path unsent = dir / "external-edit-unsent";
    ExternalEdits edits(root);
    auto clean = edits.add("s1", "/srv/clean.txt", "clean.txt", "abc", kBase);
    auto conflict = edits.add("s1", "/srv/conflict.txt", "conflict.txt", "mine", kBase);
    auto changed = edits.add("s2", "/etc/changed.conf", "changed.conf", "abc", kBase);
    auto failed = edits.add("s2", "/etc/failed.conf", "failed.conf", "xyz", kBase);
    ASSERT_TRUE(clean && conflict && changed && failed);
    ASSERT_TRUE(edits.begin(conflict->id, false));
    edits.finish(conflict->id, external_edit::Conflict{});
    ASSERT_TRUE(edits.begin(failed->id, false));
    edits.finish(failed->id, external_edit::Failed{"the server is down", std::nullopt});
    append(changed->local_path, " and more");

    external_edit::stop_at_exit(edits, unsent);

    EXPECT_TRUE(edits.empty());
    EXPECT_FALSE(fs::exists(root));
    struct Kept {
        const external_edit::WatchInfo& info;
        std::string name;
        std::string bytes;
        std::string server;
    };
    for (const auto& k : std::vector<Kept>{{*conflict, "conflict.txt", "mine", "s1"},
                                           {*changed, "changed.conf", "abc and more", "s2"},
                                           {*failed, "failed.conf", "xyz", "s2"}}) {
        const fs::path file = unsent / k.info.id / k.name;
        EXPECT_EQ(read_file(file), k.bytes) << k.name;
        EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
        EXPECT_EQ(
            log.count(fmt::format("WARN  external editing: unsent changes of {} on {} kept at {}\n",
                                  k.info.path, k.server, file.string())),
            1u)
            << log.text();
    }
    EXPECT_FALSE(fs::exists(unsent / clean->id));
    EXPECT_EQ(fs::status(unsent).permissions(), fs::perms::owner_all);
    EXPECT_EQ(log.count("unsent changes of"), 3u);

    // The next start clears its own folder only.
    ExternalEdits next(root);
    ASSERT_TRUE(next.add("s1", "/srv/clean.txt", "clean.txt", "abc", kBase));
    next.clear();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(read_file(unsent / conflict->id / "conflict.txt"), "mine");
}

// ---- the commands against a server
// ---------------------------------------------------------------

// Every "external-edits" payload, in order.
struct Events {
    std::mutex lock;
    std::vector<json> payloads;
    dispatch::page_events::ScopedSink sink{[this](std::string_view name, std::string payload,
                                                  std::optional<std::string_view>) -> Status {
        if (name == external_edit::kEvent) {
            std::lock_guard g(lock);
            payloads.push_back(json::parse(payload));
        }
        return {};
    }};
    std::vector<json> all() {
        std::lock_guard g(lock);
        return payloads;
    }
};

class ExternalEditing : public TransferWorld {
  protected:
    // The server's sessions keep their own HOME.
    ExternalEditing() { session_home_here = false; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_transfers(std::chrono::seconds(120)));
        edits = std::make_shared<ExternalEdits>(home_ / "data" / "external-edit", clock);
        registry.manage(edits);
        external_edit::set_file_opener([this](const fs::path& file) -> Status {
            std::lock_guard g(opened_lock);
            opened.push_back(file);
            return {};
        });
        dispatch::CommandTable table;
        external_edit_commands(table);
        serve(std::move(table));
        start_server("srv");
        editor_log = editor_dir_ / "calls";
        editor = editor_dir_ / "editor.sh";
        write_file(editor,
                   fmt::format("#!/bin/sh\nprintf 'edited outside\\n' >> \"$1\"\n"
                               "printf '%s\\n' \"$1\" >> '{}'\n",
                               editor_log.string()),
                   0755);
    }
    void TearDown() override {
        // The watcher ends on its first poll that finds the table empty.
        if (edits) {
            edits->clear();
            EXPECT_TRUE(eventually([&] {
                if (clock.waiters() > 0) clock.advance(1s);
                return !edits->running.load();
            }));
        }
        external_edit::set_file_opener({});
        TransferWorld::TearDown();
    }
    static void external_edit_commands(dispatch::CommandTable& table) {
        commands::files::register_external_edit_commands(table);
    }

    void set_editor(std::optional<std::string> path, std::uint32_t max_mib = 5) {
        auto db = state->db.lock();
        auto settings = database::load_settings(*db);
        ASSERT_TRUE(settings);
        settings->external_editor_path = std::move(path);
        settings->editor_max_file_mib = max_mib;
        ASSERT_TRUE(database::save_settings(*db, *settings));
    }
    Answer open(const fs::path& file, bool with_editor) {
        return call("sftp_external_open",
                    {{"serverId", "srv"}, {"path", file.string()}, {"withEditor", with_editor}});
    }
    Answer resolve(const std::string& id, const std::string& action) {
        return call("external_edit_resolve", {{"id", id}, {"action", action}});
    }
    json watch() {
        const auto list = call("external_edits_list");
        EXPECT_TRUE(list.ok) << list.text;
        return list.value.empty() ? json() : list.value[0];
    }
    // Lines the fake editor recorded, and the copy after the editor's line is in it.
    std::size_t editor_calls() {
        std::ifstream in(editor_log);
        return static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }
    // One whole pass of the watcher: it is parked, the second goes by, it has parked again.
    void poll() {
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(1s);
        ASSERT_TRUE(clock.await_waiters(1));
    }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        // Repeats of one event are stored as one row with a count.
        for (const auto& row : audit_rows(*state))
            for (std::int64_t i = 0; i < row.count; ++i)
                out.push_back(row.action + ":" + row.outcome);
        return out;
    }
    std::vector<std::string> statuses(const std::vector<json>& payloads) {
        std::vector<std::string> out;
        for (const auto& p : payloads)
            out.push_back(p.empty() ? "-" : p[0]["status"]["kind"].get<std::string>());
        return out;
    }

    clock::testing::ManualClock clock;
    std::shared_ptr<ExternalEdits> edits;
    fs::path editor;
    fs::path editor_log;
    std::mutex opened_lock;
    std::vector<fs::path> opened;

  private:
    TempDir editor_dir_;
};

TEST_F(ExternalEditing, AHeldSaveReachesTheServerAndATouchSendsNothing) {
    Events events;
    set_editor(editor.string());
    // Any bytes within the limit: no text test is made.
    const std::string original("bin\0ary\xff\n", 10);
    write_file(remote / "data.bin", original, 0640);
    const auto opened_watch = open(remote / "data.bin", true);
    ASSERT_TRUE(opened_watch.ok) << opened_watch.text;
    const auto& info = opened_watch.value;
    EXPECT_EQ(opened_watch.text.find(R"({"id":")"), 0u) << opened_watch.text;
    EXPECT_NE(opened_watch.text.find(R"("status":{"kind":"watching"},"uploaded_at":null})"),
              std::string::npos)
        << opened_watch.text;
    const fs::path copy = info["local_path"].get<std::string>();
    EXPECT_EQ(copy.filename(), "data.bin");
    ASSERT_TRUE(eventually([&] { return editor_calls() == 1; }));
    EXPECT_EQ(read_file(editor_log), copy.string() + "\n");
    const std::string edited = original + "edited outside\n";
    ASSERT_EQ(read_file(copy), edited);
    ASSERT_TRUE(edits->running.load());

    // Still changing at the second poll: nothing goes.
    poll();
    append(copy, "more\n");
    poll();
    EXPECT_EQ(read_file(remote / "data.bin"), original);
    poll();
    EXPECT_EQ(read_file(remote / "data.bin"), edited + "more\n");
    const auto after = watch();
    EXPECT_EQ(after["status"], json({{"kind", "watching"}}));
    EXPECT_EQ(after["uploaded_at"], clock.wall_ms());
    EXPECT_EQ(statuses(events.all()),
              (std::vector<std::string>{"watching", "uploading", "watching"}));
    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, "file.download");
    EXPECT_EQ(rows[0].detail, "sftp \u00b7 external editor");
    EXPECT_EQ(rows[1].action, "file.upload");
    EXPECT_EQ(rows[1].outcome, "ok");
    EXPECT_EQ(rows[1].detail,
              fmt::format("sftp \u00b7 external editor \u00b7 {} bytes", edited.size() + 5));

    // A touch without new bytes: no upload, no audit, the upload time kept.
    const auto uploaded_at = after["uploaded_at"];
    clock.advance(1h);
    touch(copy, 1'000'000'000);
    poll();
    poll();
    poll();
    EXPECT_EQ(watch()["uploaded_at"], uploaded_at);
    EXPECT_EQ(watch()["status"]["kind"], "watching");
    EXPECT_EQ(actions(), (std::vector<std::string>{"file.download:ok", "file.upload:ok"}));
    EXPECT_EQ(read_file(remote / "data.bin"), edited + "more\n");
}

TEST_F(ExternalEditing, AConflictWaitsForReloadOrOverwriteAndAStopEndsTheWatch) {
    Events events;
    set_editor(editor.string());
    write_file(remote / "app.conf", "one\n", 0644);
    const auto opened_watch = open(remote / "app.conf", true);
    ASSERT_TRUE(opened_watch.ok) << opened_watch.text;
    const std::string id = opened_watch.value["id"];
    const fs::path copy = opened_watch.value["local_path"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return editor_calls() == 1; }));

    // Someone changes the server's file behind the editor.
    write_file(remote / "app.conf", "theirs\n", 0644);
    poll();
    poll();
    EXPECT_EQ(watch()["status"], json({{"kind", "conflict"}}));
    EXPECT_EQ(read_file(remote / "app.conf"), "theirs\n") << "nothing written";
    EXPECT_EQ(actions(), std::vector<std::string>{"file.download:ok"})
        << "a conflict is not audited";
    EXPECT_EQ(resolve(id, "retry").ok, true);
    EXPECT_EQ(watch()["status"]["kind"], "conflict") << "retrying checks the version again";

    // Opening the path again reopens the copy as it is, even in conflict; nothing is fetched.
    const auto again = open(remote / "app.conf", true);
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value, watch());
    ASSERT_TRUE(eventually([&] { return editor_calls() == 2; }));
    EXPECT_EQ(actions(), std::vector<std::string>{"file.download:ok"});

    // Reload: the server's bytes in the copy, watching, no upload.
    ASSERT_TRUE(resolve(id, "reload").ok);
    EXPECT_EQ(read_file(copy), "theirs\n");
    EXPECT_EQ(watch()["status"], json({{"kind", "watching"}}));
    EXPECT_TRUE(watch()["uploaded_at"].is_null());
    poll();
    poll();
    EXPECT_EQ(actions(), (std::vector<std::string>{"file.download:ok", "file.download:ok"}));

    // A second conflict, answered with Overwrite: no version check at all.
    write_file(copy, "mine\n", 0600);
    write_file(remote / "app.conf", "theirs again\n", 0644);
    poll();
    poll();
    ASSERT_EQ(watch()["status"]["kind"], "conflict");
    ASSERT_TRUE(resolve(id, "overwrite").ok);
    EXPECT_EQ(read_file(remote / "app.conf"), "mine\n");
    EXPECT_EQ(watch()["status"]["kind"], "watching");
    EXPECT_EQ(watch()["uploaded_at"], clock.wall_ms());

    // A watch that is not waiting is not answered.
    const auto not_waiting = resolve(id, "overwrite");
    EXPECT_EQ(not_waiting.field(), "id");
    EXPECT_EQ(not_waiting.message(), external_edit::kNotWaiting);

    // Stop: the folder goes; a later answer finds nothing.
    ASSERT_TRUE(call("external_edit_stop", {{"id", id}}).ok);
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_TRUE(call("external_edits_list").value.empty());
    EXPECT_TRUE(events.all().back().empty());
    EXPECT_EQ(resolve(id, "reload").message(), external_edit::kNotWaiting);
    EXPECT_TRUE(call("external_edit_stop", {{"id", id}}).ok) << "an unknown id does nothing";
    // The watcher ends on its next poll.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return !edits->running.load(); }));
}

TEST_F(ExternalEditing, TheBackupIsANewFileWithThePreviousBytesNeverWrittenThroughALink) {
    set_editor(editor.string());
    {
        auto db = state->db.lock();
        auto settings = database::load_settings(*db);
        ASSERT_TRUE(settings);
        settings->editor_keep_backup = true;
        ASSERT_TRUE(database::save_settings(*db, *settings));
    }
    write_file(remote / "site.conf", "old\n", 0640);
    write_file(remote / "outside.txt", "keep me\n", 0600);
    // Someone who can write in the folder plants a link at the backup's name.
    fs::create_symlink(remote / "outside.txt", remote / "site.conf.klv-bak");
    const auto opened_watch = open(remote / "site.conf", true);
    ASSERT_TRUE(opened_watch.ok) << opened_watch.text;
    ASSERT_TRUE(eventually([&] { return editor_calls() == 1; }));
    poll();
    poll();
    ASSERT_EQ(watch()["status"]["kind"], "watching") << watch().dump();
    EXPECT_EQ(read_file(remote / "site.conf"), "old\nedited outside\n");
    const auto backup = remote / "site.conf.klv-bak";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup)));
    EXPECT_EQ(read_file(backup), "old\n");
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(read_file(remote / "outside.txt"), "keep me\n");
}

TEST_F(ExternalEditing, AFailedUploadWaitsForTheNextChange) {
    set_editor(editor.string());
    write_file(remote / "notes.txt", "a\n", 0644);
    const auto opened_watch = open(remote / "notes.txt", true);
    ASSERT_TRUE(opened_watch.ok) << opened_watch.text;
    const fs::path copy = opened_watch.value["local_path"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return editor_calls() == 1; }));

    apply_policy({{"transfers.upload", false}});
    poll();
    poll();
    const auto failed = watch();
    ASSERT_EQ(failed["status"]["kind"], "failed") << failed.dump();
    EXPECT_FALSE(failed["status"]["message"].get<std::string>().empty());
    EXPECT_EQ(read_file(remote / "notes.txt"), "a\n");
    const auto audited = actions();
    poll();
    poll();
    EXPECT_EQ(actions(), audited) << "not retried without a change";

    apply_policy(json::object());
    append(copy, "b\n");
    poll();
    poll();
    EXPECT_EQ(watch()["status"]["kind"], "watching");
    EXPECT_EQ(read_file(remote / "notes.txt"), "a\nedited outside\nb\n");
}

TEST_F(ExternalEditing, AnUploadJobCancelledInTheTransferListLeavesTheWatchFailed) {
    set_editor(editor.string());
    write_file(remote / "cancel.txt", "a\n", 0644);
    const auto opened_watch = open(remote / "cancel.txt", true);
    ASSERT_TRUE(opened_watch.ok) << opened_watch.text;
    const fs::path copy = opened_watch.value["local_path"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return editor_calls() == 1; }));
    // The upload's job is cancelled while it starts, as Cancel in the transfer list does.
    transfers->set_launch_job([](TransferManager& m, const QueuedTransfer& q) {
        if (q.request.direction == TransferDirection::upload) m.cancel(q.id);
        return m.launch(q);
    });
    poll();
    poll();
    EXPECT_EQ(watch()["status"],
              json({{"kind", "failed"}, {"message", "the transfer was cancelled"}}));
    EXPECT_EQ(read_file(remote / "cancel.txt"), "a\n");

    transfers->set_launch_job(
        [](TransferManager& m, const QueuedTransfer& q) { return m.launch(q); });
    append(copy, "b\n");
    poll();
    poll();
    EXPECT_EQ(watch()["status"], json({{"kind", "watching"}}));
    EXPECT_EQ(read_file(remote / "cancel.txt"), "a\nedited outside\nb\n");
}

TEST_F(ExternalEditing, TheDefaultAppTheEditorSettingAndTheRefusals) {
    write_file(remote / "notes.txt", "n\n", 0644);
    write_file(remote / "TOOL.EXE", "MZ", 0644);
    write_file(remote / "big.log", std::string(1'048'577, 'x'), 0644);
    fs::create_directory(remote / "folder");
    struct Case {
        std::string name;
        bool with_editor;
        std::optional<std::string> editor;
        std::string field;  // empty: opens
        std::string message;
    };
    const std::string any_editor = editor.string();
    const std::vector<Case> cases = {
        {"notes.txt", true, std::nullopt, "external_editor_path",
         "choose an editor in Settings \u2192 Editor first"},
        {"notes.txt", true, "   ", "external_editor_path",
         "choose an editor in Settings \u2192 Editor first"},
        {"TOOL.EXE", false, std::nullopt, "path",
         "TOOL.EXE could run as a program in its default app; choose an editor in Settings "
         "\u2192 Editor to open it"},
        {"TOOL.EXE", false, any_editor, "path",
         "TOOL.EXE could run as a program in its default app; choose an editor in Settings "
         "\u2192 Editor to open it"},
        {"folder", true, any_editor, "path",
         (remote / "folder").string() + " is not a regular file, so it cannot be edited"},
        {"big.log", true, any_editor, "path",
         (remote / "big.log").string() + " is larger than the 1 MiB Settings \u2192 Editor opens"},
        {"notes.txt", true, "/no/such/editor", "editor",
         "/no/such/editor could not be started: No such file or directory"},
        {"TOOL.EXE", true, any_editor, "", ""},
        {"notes.txt", false, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.with_editor ? " with the editor" : " in the default app"));
        set_editor(c.editor, 1);
        const auto answer = open(remote / c.name, c.with_editor);
        if (c.field.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            continue;
        }
        EXPECT_EQ(answer.field(), c.field) << answer.text;
        EXPECT_EQ(answer.message(), c.message) << answer.text;
    }
    // The default app was handed the copy of notes.txt, and only that.
    std::lock_guard g(opened_lock);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].filename(), "notes.txt");
    EXPECT_EQ(read_file(opened[0]), "n\n");
    EXPECT_EQ(edits->list().size(), 2u);
}

TEST_F(ExternalEditing, EveryCommandIsRefusedWhileLocked) {
    set_editor(editor.string());
    write_file(remote / "notes.txt", "n\n", 0644);
    const auto opened_watch = open(remote / "notes.txt", true);
    ASSERT_TRUE(opened_watch.ok) << opened_watch.text;
    const std::string id = opened_watch.value["id"];
    const auto rows = actions();
    set_locked(*state, true);
    const std::vector<std::pair<std::string, json>> calls = {
        {"sftp_external_open",
         {{"serverId", "srv"}, {"path", (remote / "notes.txt").string()}, {"withEditor", false}}},
        {"external_edits_list", json::object()},
        {"external_edit_resolve", {{"id", id}, {"action", "overwrite"}}},
        {"external_edit_stop", {{"id", id}}},
    };
    for (bool direct : {false, true})
        for (const auto& [name, args] : calls)
            EXPECT_EQ(call(name, args, direct).code(), "app.locked") << name << " " << direct;
    // The watcher skips its polls while locked.
    append(opened_watch.value["local_path"].get<std::string>(), "x");
    poll();
    poll();
    EXPECT_EQ(edits->list().size(), 1u);
    EXPECT_EQ(edits->list()[0].status.kind, "watching");
    EXPECT_EQ(read_file(remote / "notes.txt"), "n\n");
    EXPECT_EQ(actions(), rows);
    set_locked(*state, false);
}

}  // namespace
}  // namespace klv::test
