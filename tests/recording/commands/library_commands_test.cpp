// The recordings view's commands through the real dispatcher and lock gate over real SQLite
// files, with the organisation's policy from a signed account document: the list, the read, the
// deletes and their policy rules, the exports and the bookmarks, with the audit rows they leave.
// Every exported and served text is read back by `asciinema cat` and python3's json.
#include "recording/commands/library_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "base/random.hpp"
#include "recording/commands/recordings.hpp"
#include "recording/library.hpp"
#include "recording/read_back.hpp"
#include "recording/recorder.hpp"
#include "recording/registry.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "support/temp_dir.hpp"

namespace klv::commands::recordings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using session_recording::SessionRecordings;

constexpr const char* kA = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kB = "b0000000-0000-4000-8000-000000000002";

struct Audited {
    std::string action;
    std::string outcome;
    std::optional<std::string> detail;
    std::optional<std::string> target;
    bool operator==(const Audited&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Audited& a) {
    return out << a.action << " " << a.outcome << " " << a.detail.value_or("-") << " "
               << a.target.value_or("-");
}

class LibraryWorld : public test::DispatchTest {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        ASSERT_NO_FATAL_FAILURE(open_state());
        test::audit_into(state);
        recordings = std::make_shared<SessionRecordings>(db_dir / "recordings");
        registry.manage(recordings);
        dispatch::CommandTable table;
        register_commands(table);
        register_library_commands(table);
        serve(std::move(table));
    }
    void TearDown() override {
        (void)new_audit();
        redaction::testing::reset();
    }

    fs::path folder() const { return recordings->folder(); }
    // A stored recording of a server in `environment` (none: a header without vendor object).
    void store(
        const std::string& id, std::optional<std::string> environment,
        const std::string& body = "[0.5,\"o\",\"hello\\r\\n\"]\n[1.25,\"o\",\"bye\\r\\n\"]\n") {
        std::string header = R"({"version":2,"width":80,"height":24,"timestamp":)" +
                             std::to_string(std::time(nullptr));
        if (environment)
            header += R"(,"title":"web01","x_kelvantrim":{"session_id":"t","kind":"ssh",)"
                      R"("server_id":"srv-1","server_name":"web01","environment":")" +
                      *environment + R"(","part":1})";
        test::write_file(session_recording::recording_path(folder(), id), header + "}\n" + body,
                         0600);
    }
    void organisation(const json& policies) {
        auto db = state->db.lock();
        org_.apply(*db, policies, "member");
    }
    // A session of the registry that is recording now; its recording's id.
    std::string recording_now() {
        auto slot = std::make_shared<session_recording::Slot>(80, 24);
        EXPECT_TRUE(recordings->attach("term-1", {.session_id = "term-1", .kind = "local"}, slot));
        auto id = recordings->start("term-1", 1ull << 30, 30);
        EXPECT_TRUE(id);
        session_recording::record_output(*slot, "live\r\n");
        return id.value_or("");
    }
    std::vector<Audited> new_audit() {
        (void)test::audit_rows(*state);
        std::vector<Audited> out;
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT action, outcome, detail, target FROM audit_log WHERE action LIKE 'recording.%' "
            "ORDER BY rowid");
        EXPECT_TRUE(q);
        if (!q) return out;
        auto text = [&](int i) -> std::optional<std::string> {
            if (q->is_null(i)) return std::nullopt;
            return q->column_text(i);
        };
        while (q->step().value_or(false))
            out.push_back({q->column_text(0), q->column_text(1), text(2), text(3)});
        std::vector<Audited> fresh(out.begin() + static_cast<std::ptrdiff_t>(seen_), out.end());
        seen_ = out.size();
        return fresh;
    }
    void expect_refusal(const test::Answer& a, const std::string& code, const std::string& field,
                        const std::string& message) {
        EXPECT_FALSE(a.ok) << a.text;
        EXPECT_EQ(a.code(), code) << a.text;
        EXPECT_EQ(a.field(), field) << a.text;
        EXPECT_EQ(a.message(), message) << a.text;
    }

    std::shared_ptr<SessionRecordings> recordings;
    test::OrgPolicy org_;
    std::size_t seen_ = 0;
};

TEST_F(LibraryWorld, EveryCommandIsRefusedWhileLocked) {
    store(kA, "staging");
    test::set_locked(*state, true);
    const json args = {{"recordingId", kA},
                       {"bookmarkId", "b"},
                       {"atMs", 1},
                       {"note", "n"},
                       {"path", (db_dir / "out.txt").string()},
                       {"format", "txt"}};
    for (const char* name : {"session_recordings_list", "session_recording_read",
                             "session_recording_delete", "session_recording_export",
                             "session_recording_bookmark_add", "session_recording_bookmark_remove"})
        for (const bool direct : {false, true}) {
            SCOPED_TRACE(std::string(name) + (direct ? " (direct)" : ""));
            EXPECT_EQ(call(name, args, direct).code(), "app.locked");
        }
    EXPECT_TRUE(fs::exists(session_recording::recording_path(folder(), kA)));
    EXPECT_FALSE(fs::exists(db_dir / "out.txt"));
    EXPECT_TRUE(new_audit().empty());
}

TEST_F(LibraryWorld, TheListShowsThePlanTheRecordingsAndNoShareWithoutAVault) {
    auto empty = call("session_recordings_list");
    ASSERT_TRUE(empty.ok) << empty.text;
    EXPECT_EQ(empty.text,
              R"({"recordings":[],"policy":"optional","total_bytes":0,"cap_bytes":2147483648,)"
              R"("retention_days":30,"share":null,"shared_ids":[],"share_required":false})");

    store(kA, "production");
    const std::string live = recording_now();
    auto listed = call("session_recordings_list");
    ASSERT_TRUE(listed.ok) << listed.text;
    const auto& rows = listed.value["recordings"];
    ASSERT_EQ(rows.size(), 2u);
    std::uint64_t total = 0;
    for (const auto& r : rows) {
        total += r["size_bytes"].get<std::uint64_t>();
        EXPECT_EQ(r["active"], r["id"] == live) << r;
    }
    EXPECT_EQ(listed.value["total_bytes"], total);
    const auto& a = rows[rows[0]["id"] == kA ? 0 : 1];
    EXPECT_EQ(a["server_name"], "web01");
    EXPECT_EQ(a["duration_secs"], 1.25);
    EXPECT_EQ(a["bookmarks"], json::array());

    // An organisation that requires sharing, for a plain member without a vault: the target is
    // not ready and nothing is shared.
    organisation({{"recordings.share_required", true}, {"recordings.retention_days", 7}});
    listed = call("session_recordings_list");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.value["share"],
              json({{"org_id", test::kOrgId}, {"org_name", "Acme"}, {"ready", false}}));
    EXPECT_EQ(listed.value["shared_ids"], json::array());
    EXPECT_EQ(listed.value["share_required"], true);
    EXPECT_EQ(listed.value["retention_days"], 7);
    (void)recordings->stop("term-1");
}

TEST_F(LibraryWorld, ReadServesTheMaskedTextAndRefusesOtherSpellings) {
    store(kA, "staging", "[0.5,\"o\",\"pw zq7-se\"]\n[0.75,\"o\",\"cret-42\\r\\n\"]\n");
    redaction::register_secret("zq7-secret-42");
    auto read = call("session_recording_read", {{"recordingId", kA}});
    ASSERT_TRUE(read.ok) << read.text;
    const std::string text = read.value.get<std::string>();
    EXPECT_EQ(text.find("zq7-se"), std::string::npos) << text;
    const fs::path served = db_dir / "served.cast";
    test::write_file(served, text);
    const auto back = session_recording::read_back(served);
    EXPECT_EQ(back.cat, std::string("pw ") + std::string(redaction::kMask) + "\r\n");

    std::string upper = kA;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_refusal(call("session_recording_read", {{"recordingId", upper}}),
                   "validation.invalid_value", "recording_id", "the recording no longer exists");
    test::write_file(session_recording::recording_path(folder(), kB), "{\"version\":1}\n");
    EXPECT_EQ(call("session_recording_read", {{"recordingId", kB}}).code(), "internal.unexpected");
    EXPECT_TRUE(new_audit().empty()) << "reading is not audited";
}

TEST_F(LibraryWorld, DeletesFollowThePolicyRulesInOrder) {
    const std::string required_msg(kRequiredMessage);
    const std::string share_msg(kShareRequiredMessage);
    struct Case {
        const char* name;
        json policies;  // null: no organisation
        std::optional<std::string> environment;
        bool broken_header;
        bool active;
        std::string code;  // empty: deleted
        std::string field;
        std::string message;
        std::string audit_detail;
    };
    const Case cases[] = {
        {"a recording being written", nullptr, "production", false, true,
         "validation.invalid_value", "recording_id", "stop the recording before deleting it",
         "validation.invalid_value (recording_id)"},
        {"recording required is refused before the active check",
         {{"history.session_recording", "required"}},
         "staging",
         false,
         true,
         "policy.denied",
         "",
         required_msg,
         "policy history.session_recording"},
        {"share required and a production recording",
         {{"recordings.share_required", true}},
         "production",
         false,
         false,
         "policy.denied",
         "",
         share_msg,
         "policy recordings.share_required"},
        {"share required and a capitalised Production",
         {{"recordings.share_required", true}},
         " Production",
         false,
         false,
         "policy.denied",
         "",
         share_msg,
         "policy recordings.share_required"},
        {"share required and a staging recording",
         {{"recordings.share_required", true}},
         "staging",
         false,
         false,
         "",
         "",
         "",
         ""},
        {"share required and a broken header",
         {{"recordings.share_required", true}},
         "production",
         true,
         false,
         "",
         "",
         "",
         ""},
        {"no organisation, a production recording", nullptr, "production", false, false, "", "", "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.policies.is_null()) {
            auto db = state->db.lock();
            ASSERT_TRUE(database::commercial_value_set(*db, account::kDocumentKey, "{}"));
        } else {
            organisation(c.policies);
        }
        // A fresh id each time: the audit log folds an event equal to the one before it.
        std::string id = uuid_v4();
        if (c.active) {
            id = recording_now();
        } else {
            store(id, c.environment);
            if (c.broken_header)
                test::write_file(session_recording::recording_path(folder(), id), "{\"ver\n");
            test::write_file(session_recording::bookmarks_path(folder(), id), "[]");
        }
        auto answer = call("session_recording_delete", {{"recordingId", id}});
        const fs::path cast = session_recording::recording_path(folder(), id);
        if (c.code.empty()) {
            EXPECT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.text, "null");
            EXPECT_FALSE(fs::exists(cast));
            EXPECT_FALSE(fs::exists(session_recording::bookmarks_path(folder(), id)));
            EXPECT_EQ(new_audit(), (std::vector<Audited>{{"recording.delete", "ok", {}, id}}));
        } else {
            expect_refusal(answer, c.code, c.field, c.message);
            EXPECT_TRUE(fs::exists(cast));
            const std::string outcome = c.code == "policy.denied" ? "denied" : "failed";
            auto audit = new_audit();
            ASSERT_FALSE(audit.empty());
            EXPECT_EQ(audit.back(), (Audited{"recording.delete", outcome, c.audit_detail, id}));
        }
        if (c.active) {
            (void)recordings->stop("term-1");
            (void)recordings->remove("term-1");
            fs::remove(cast);
            (void)new_audit();
        }
    }
    // A second delete, and an id in another spelling.
    store(kA, "staging");
    ASSERT_TRUE(call("session_recording_delete", {{"recordingId", kA}}).ok);
    expect_refusal(call("session_recording_delete", {{"recordingId", kA}}),
                   "validation.invalid_value", "recording_id", "the recording no longer exists");
    expect_refusal(
        call("session_recording_delete", {{"recordingId", "A0000000000040008000000000000001"}}),
        "validation.invalid_value", "recording_id", "the recording no longer exists");
}

TEST_F(LibraryWorld, ExportsWritePrivateFilesThatOtherProgramsRead) {
    store(kA, "staging",
          "[0.5,\"o\",\"\\u001b[1;32mok\\u001b[0m pw zq7-se\"]\n[0.6,\"o\",\"cret-42\\r\\nline "
          "two\\r\\n\"]\n");
    redaction::register_secret("zq7-secret-42");
    const std::string mask(redaction::kMask);
    struct Case {
        const char* name;
        std::string path;
        std::string format;
        std::string code;  // empty: written
        std::string field;
        std::string message;
    };
    const fs::path out = db_dir / "out";
    const Case cases[] = {
        {"plain text", (out / "a.txt").string(), "txt", "", "", ""},
        {"plain text as a log", (out / "a.log").string(), "txt", "", "", ""},
        {"asciicast", (out / "a.cast").string(), "cast", "", "", ""},
        {"an upper-case format", (out / "b.txt").string(), "TXT", "validation.invalid_value",
         "format", "the export format must be cast or txt"},
        {"a .cast path for plain text", (out / "b.cast").string(), "txt",
         "validation.invalid_value", "path", "file must use one of these extensions: .txt, .log"},
        {"a relative path", "out/b.txt", "txt", "validation.invalid_value", "path", ""},
    };
    fs::create_directories(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("session_recording_export",
                           {{"recordingId", kA}, {"path", c.path}, {"format", c.format}});
        const std::string detail = c.format + " " + kA;
        if (!c.code.empty()) {
            EXPECT_EQ(answer.code(), c.code) << answer.text;
            EXPECT_EQ(answer.field(), c.field) << answer.text;
            if (!c.message.empty()) {
                EXPECT_EQ(answer.message(), c.message);
            }
            EXPECT_FALSE(fs::exists(c.path));
            auto audit = new_audit();
            ASSERT_EQ(audit.size(), 1u);
            EXPECT_EQ(audit[0].outcome, "failed");
            EXPECT_TRUE(audit[0].detail->starts_with(detail + " \u00b7 ")) << *audit[0].detail;
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string text = test::read_file(c.path);
        EXPECT_EQ(text.find("zq7-se"), std::string::npos) << text;
        if (c.format == "txt") {
            EXPECT_EQ(text, "ok pw " + mask + "\nline two\n");
        } else {
            const auto back = session_recording::read_back(c.path);
            EXPECT_EQ(back.cat, "\x1b[1;32mok\x1b[0m pw " + mask + "\r\nline two\r\n");
        }
        EXPECT_EQ(new_audit(), (std::vector<Audited>{{"recording.export", "ok", detail, c.path}}));
    }

    expect_refusal(
        call("session_recording_export",
             {{"recordingId", kB}, {"path", (out / "c.txt").string()}, {"format", "txt"}}),
        "validation.invalid_value", "recording_id", "the recording no longer exists");
    (void)new_audit();
    organisation({{"data.diagnostic_export", false}});
    auto denied =
        call("session_recording_export",
             {{"recordingId", kA}, {"path", (out / "d.txt").string()}, {"format", "txt"}});
    EXPECT_EQ(denied.code(), "policy.denied") << denied.text;
    EXPECT_FALSE(fs::exists(out / "d.txt"));
    EXPECT_EQ(
        new_audit(),
        (std::vector<Audited>{{"recording.export", "denied",
                               std::string("txt ") + kA + " \u00b7 policy data.diagnostic_export",
                               (out / "d.txt").string()}}));
}

TEST_F(LibraryWorld, AnExportToAFullDiskReportsTheWrite) {
    test::SmallTmpfs disk(db_dir / "disk", 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    store(kA, "staging");
    disk.fill(0);
    const std::string path = (disk.path() / "full.txt").string();
    auto answer =
        call("session_recording_export", {{"recordingId", kA}, {"path", path}, {"format", "txt"}});
    disk.release();
    EXPECT_EQ(answer.code(), "validation.invalid_value") << answer.text;
    EXPECT_EQ(answer.field(), "path");
    EXPECT_TRUE(answer.message().starts_with("could not write the file: ")) << answer.message();
    EXPECT_NE(answer.message().find("No space left on device"), std::string::npos)
        << answer.message();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LibraryWorld, BookmarksAreAddedAndRemovedWithTheirRefusals) {
    store(kA, "staging");
    auto added = call("session_recording_bookmark_add",
                      {{"recordingId", kA}, {"atMs", 1000}, {"note", "<b>deploy</b>\tstart"}});
    ASSERT_TRUE(added.ok) << added.text;
    ASSERT_EQ(added.value.size(), 1u);
    EXPECT_EQ(added.value[0]["note"], "<b>deploy</b> start");
    const std::string bookmark = added.value[0]["id"];
    EXPECT_EQ(added.text, R"([{"id":")" + bookmark +
                              R"(","at_ms":1000,"note":"<b>deploy</b> start","created_at":")" +
                              added.value[0]["created_at"].get<std::string>() + R"("}])");
    auto listed = call("session_recordings_list");
    EXPECT_EQ(listed.value["recordings"][0]["bookmarks"], added.value);

    expect_refusal(call("session_recording_bookmark_add",
                        {{"recordingId", kA}, {"atMs", 31622400001ull}, {"note", ""}}),
                   "validation.invalid_value", "bookmark",
                   "the bookmark is past the end of the recording");
    expect_refusal(
        call("session_recording_bookmark_add", {{"recordingId", kB}, {"atMs", 1}, {"note", ""}}),
        "validation.invalid_value", "recording_id", "the recording no longer exists");
    expect_refusal(
        call("session_recording_bookmark_remove", {{"recordingId", kA}, {"bookmarkId", "no-such"}}),
        "validation.invalid_value", "bookmark_id", "the bookmark no longer exists");
    test::write_file(session_recording::bookmarks_path(folder(), kB), "{}");
    EXPECT_EQ(call("session_recording_bookmark_remove", {{"recordingId", kB}, {"bookmarkId", "x"}})
                  .code(),
              "internal.unexpected");

    auto removed =
        call("session_recording_bookmark_remove", {{"recordingId", kA}, {"bookmarkId", bookmark}});
    ASSERT_TRUE(removed.ok) << removed.text;
    EXPECT_EQ(removed.text, "[]");
    EXPECT_FALSE(fs::exists(session_recording::bookmarks_path(folder(), kA)));
}

}  // namespace
}  // namespace klv::commands::recordings
