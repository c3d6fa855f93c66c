// Tunnels, terminal sessions, runbook runs, runbooks and command snippets on a real, migrated
// database file. (The save of a runbook with its versions: tests/store/linked_rows/.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "operations/bounded_output.hpp"
#include "rows_fixture.hpp"
#include "store/rows/rows.hpp"

namespace klv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CoreRowsTest : public RowsTest {};

// --- tunnels -----------------------------------------------------------------------------------

TEST_F(CoreRowsTest, TunnelsListBySortOrderThenNewestFirst) {
    exec(R"sql(
INSERT INTO tunnels (id, server_id, type, local_host, local_port, remote_host, remote_port, status,
                     created_at, sort_order) VALUES
    ('two', 's', 'local', '127.0.0.1', 1, 'db', 5432, 'stopped', '2025-01-01T00:00:00+00:00', 2),
    ('one-old', 's', 'local', NULL, 2, NULL, NULL, 'stopped', '2025-01-01T00:00:00+00:00', 1),
    ('one-new', 's', 'dynamic', NULL, 3, NULL, NULL, 'active', '2025-02-01T00:00:00+00:00', 1),
    ('zero', 's', 'local', NULL, 4, NULL, NULL, 'stopped', '2025-01-01T00:00:00+00:00', 0);
)sql");
    auto list = database::list_tunnels(db_);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> ids;
    for (const auto& t : *list)
        ids.push_back(t.id);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_THAT(ids, ElementsAre("zero", "one-new", "one-old", "two"));
    const auto& two = list->back();
    EXPECT_EQ(two.local_host, "127.0.0.1");
    EXPECT_EQ(two.remote_port, 5432);
    EXPECT_EQ((*list)[0].remote_port, std::nullopt);
}

TEST_F(CoreRowsTest, TunnelLookupStatusAndBadRows) {
    exec(
        "INSERT INTO tunnels (id, server_id, type, local_port, status, created_at) VALUES "
        "('t', 's', 'local', 8080, 'stopped', 'x')");
    ASSERT_TRUE(database::set_tunnel_status(db_, "t", "active"));
    ASSERT_TRUE(database::set_tunnel_status(db_, "unknown", "active"));
    auto t = database::get_tunnel(db_, "t");
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->status, "active");
    auto none = database::get_tunnel(db_, "unknown");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    exec("UPDATE tunnels SET local_port = 65536");
    auto list = database::list_tunnels(db_);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().display(), HasSubstr("local_port"));
}

// --- sessions ----------------------------------------------------------------------------------

TEST_F(CoreRowsTest, ReopeningASessionClearsItsEndAndClosingTwiceKeepsTheFirstEnd) {
    exec(
        "INSERT INTO sessions (id, server_id, protocol, started_at, ended_at, status) VALUES "
        "('x', 's', 'ssh', '2000-01-01T00:00:00+00:00', '2000-01-01T01:00:00+00:00', 'closed')");
    ASSERT_TRUE(database::open_session(db_, "x", "s2", "telnet"));
    auto list = database::list_sessions(db_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, "open");
    EXPECT_EQ((*list)[0].server_id, "s2");
    EXPECT_EQ((*list)[0].ended_at, std::nullopt);
    EXPECT_NE((*list)[0].started_at, "2000-01-01T00:00:00+00:00");

    ASSERT_TRUE(database::close_session(db_, "x"));
    std::string first_end = text("SELECT ended_at FROM sessions");
    exec("UPDATE sessions SET ended_at = '2001-01-01T00:00:00+00:00'");
    ASSERT_TRUE(database::close_session(db_, "x"));
    EXPECT_EQ(text("SELECT ended_at FROM sessions"), "2001-01-01T00:00:00+00:00");
    EXPECT_EQ(text("SELECT status FROM sessions"), "closed");
    EXPECT_NE(first_end, "<null>");
    ASSERT_TRUE(database::close_session(db_, "unknown"));
}

TEST_F(CoreRowsTest, HistoryListLimitsAreKeptWithinOneAndFiveHundred) {
    exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO sessions (id, server_id, protocol, started_at, status)
    SELECT 's' || i, 'srv', 'ssh', printf('2025-01-01T00:%02d:%02d+00:00', i / 60, i % 60), 'closed'
    FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, status)
    SELECT 'r' || i, 'rb', 'srv', printf('2025-01-01T00:%02d:%02d+00:00', i / 60, i % 60), 'ok'
    FROM n;
)sql");
    struct Case {
        std::optional<std::int64_t> limit;
        std::size_t sessions, runs;
    } cases[] = {{std::nullopt, 100, 50}, {0, 1, 1}, {-7, 1, 1}, {3, 3, 3}, {10000, 500, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        auto sessions = database::list_sessions(db_, c.limit);
        auto runs = database::list_runbook_runs(db_, c.limit);
        ASSERT_TRUE(sessions && runs);
        EXPECT_EQ(sessions->size(), c.sessions);
        EXPECT_EQ(runs->size(), c.runs);
        EXPECT_EQ(sessions->front().id, "s600");  // newest first
        EXPECT_EQ(runs->front().id, "r600");
    }
}

// --- runbook runs ------------------------------------------------------------------------------

models::StepResult step(std::string out, std::string err = "") {
    return {"step", "echo", std::move(out), std::move(err), 0, "success", std::nullopt};
}

TEST_F(CoreRowsTest, RunsRoundTripWithOptionalColumnsAndFinish) {
    models::RunbookRun run;
    run.id = "r1";
    run.runbook_id = "rb";
    run.server_id = "srv";
    run.started_at = "2025-01-01T00:00:00+00:00";
    run.status = "running";
    run.trigger = "schedule";
    run.schedule_id = "sch";
    ASSERT_TRUE(database::insert_runbook_run(db_, run));
    EXPECT_EQ(text("SELECT alert_id FROM runbook_runs"), "<null>");
    EXPECT_EQ(text("SELECT output_json FROM runbook_runs"), "[]");

    std::vector<models::StepResult> results = {step("hello\n")};
    results[0].rollback_of = 0;
    ASSERT_TRUE(
        database::finish_runbook_run(db_, "r1", "success", "2025-01-01T00:05:00+00:00", results));
    ASSERT_TRUE(database::finish_runbook_run(db_, "unknown", "success", "x", results));
    auto runs = database::list_runbook_runs(db_);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    const auto& got = (*runs)[0];
    EXPECT_EQ(got.status, "success");
    EXPECT_EQ(got.ended_at, "2025-01-01T00:05:00+00:00");
    EXPECT_EQ(got.results, results);
    EXPECT_EQ(got.trigger, "schedule");
    EXPECT_EQ(got.schedule_id, "sch");
    EXPECT_EQ(got.alert_id, std::nullopt);
}

TEST_F(CoreRowsTest, UnreadableStoredOutputListsWithoutResults) {
    exec(
        "INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, status, output_json) "
        "VALUES ('r', 'rb', 's', 'x', 'failed', '[{\"name\": ')");
    auto runs = database::list_runbook_runs(db_);
    ASSERT_TRUE(runs) << runs.error().display();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_TRUE((*runs)[0].results.empty());
}

TEST_F(CoreRowsTest, LongStepOutputIsStoredBounded) {
    // "é" is two bytes; placed so that both cuts fall inside one.
    std::string long_out(100000, 'a');
    long_out.replace(65535, 2, "\xc3\xa9");
    long_out.replace(100000 - 16384 - 1, 2, "\xc3\xa9");
    std::string exact(81920, 'b');
    ASSERT_TRUE(database::finish_runbook_run(db_, "none", "x", "x", {}));
    models::RunbookRun run;
    run.id = "r";
    run.runbook_id = "rb";
    run.server_id = "s";
    run.started_at = "x";
    run.status = "success";
    run.results = {step(long_out, exact)};
    ASSERT_TRUE(database::insert_runbook_run(db_, run));
    auto runs = database::list_runbook_runs(db_);
    ASSERT_TRUE(runs);
    const auto& stored = (*runs)[0].results.at(0);
    EXPECT_EQ(stored.stderr_text, exact);
    // Head cut back before the "é", tail cut forward after it.
    std::string expected = long_out.substr(0, 65535) +
                           "\n[Kelvantrim: 18082 bytes of output omitted]\n" +
                           long_out.substr(100000 - 16384 + 1);
    EXPECT_EQ(stored.stdout_text, expected);
}

TEST(BoundedOutput, KeepsShortTextsAndCutsLongOnesAtCharacterBoundaries) {
    struct Case {
        std::string input;
        std::size_t head, tail_start;  // kept ranges; head == npos means unchanged
    } cases[] = {
        {"", std::string::npos, 0},
        {std::string(81920, 'x'), std::string::npos, 0},
        {std::string(81921, 'x'), 65536, 81921 - 16384},
        {std::string(65535, 'x') + "\xe2\x82\xac" + std::string(40000, 'y'), 65535,
         65538 + 40000 - 16384},
        // Bytes that are not UTF-8 at all: each cut moves at most three bytes.
        {std::string(90000, '\x80'), 65533, 90000 - 16384 + 3},
    };
    for (const auto& c : cases) {
        auto out = operations::bounded_output(c.input);
        if (c.head == std::string::npos) {
            EXPECT_EQ(out, c.input);
            continue;
        }
        std::string line =
            fmt::format("\n[Kelvantrim: {} bytes of output omitted]\n", c.tail_start - c.head);
        EXPECT_EQ(out, c.input.substr(0, c.head) + line + c.input.substr(c.tail_start));
    }
}

// --- command snippets --------------------------------------------------------------------------

TEST(SnippetTags, NormaliseTrimsLowersSortsAndDropsRepeats) {
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        {{" Deploy", "deploy", "", "DB"}, {"db", "deploy"}},
        {{"\u00c4RGER", "\u00e4rger "}, {"\u00e4rger"}},
        // Full lower-case mapping: capital I with dot above becomes i + combining dot above.
        {{"\u0130stanbul"}, {"i\u0307stanbul"}},
        {{"\u03a3\u039f\u03a3"}, {"\u03c3\u03bf\u03c2"}},
        {{" \t", "\u3000"}, {}},
        {{"b", "a", "B"}, {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(database::normalize_snippet_tags(c.in), c.out);
}

TEST(SnippetInput, RulesApplyInOrder) {
    auto with = [](std::string label, std::string command, std::vector<std::string> tags = {}) {
        return models::CommandSnippetInput{std::nullopt, std::move(label), std::move(command),
                                           std::move(tags)};
    };
    std::vector<std::string> sixteen, seventeen;
    for (int i = 0; i < 17; ++i) {
        if (i < 16) sixteen.push_back(fmt::format("t{}", i));
        seventeen.push_back(fmt::format("T{}", i));
    }
    std::vector<std::string> repeated = sixteen;
    repeated.push_back("T0 ");
    struct Case {
        const char* what;
        models::CommandSnippetInput input;
        std::string message;
    } cases[] = {
        {"valid", with("ls", "ls -la"), ""},
        {"blank label", with("  ", ""), "snippet label is required"},
        {"blank command", with("ls", "\n"), "snippet command is required"},
        {"80 characters", with(std::string(79, 'x') + "\u00e9", "ls"), ""},
        {"81 with a blank", with(std::string(80, 'x') + " ", "ls"),
         "snippet label must be 80 characters or less"},
        {"command 4000", with("ls", std::string(4000, 'c')), ""},
        {"command 4001", with("ls", std::string(4001, 'c')),
         "snippet command must be 4000 characters or less"},
        {"16 tags", with("ls", "ls", sixteen), ""},
        {"repeats count once", with("ls", "ls", repeated), ""},
        {"17 tags", with("ls", "ls", seventeen), "snippet can target at most 16 tags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = database::validate_snippet_input(c.input);
        EXPECT_EQ(st ? "" : st.error().message(), c.message);
    }
}

TEST_F(CoreRowsTest, SnippetSaveTrimsAndChoosesTheId) {
    struct Case {
        std::optional<std::string> id;
        bool new_uuid;
    } cases[] = {{std::nullopt, true}, {"   ", true}, {"given-id", false}};
    for (const auto& c : cases) {
        auto saved = database::save_command_snippet(
            db_, {c.id, "  Disk usage  ", "\tdf -h \n", {" Ops", "ops", "DISK"}});
        ASSERT_TRUE(saved) << saved.error().display();
        if (c.new_uuid)
            EXPECT_EQ(saved->id.size(), 36u);
        else
            EXPECT_EQ(saved->id, *c.id);
        EXPECT_EQ(saved->label, "Disk usage");
        EXPECT_EQ(saved->command, "df -h");
        EXPECT_THAT(saved->tags, ElementsAre("disk", "ops"));
        EXPECT_EQ(saved->created_at, saved->updated_at);
    }
    EXPECT_EQ(text("SELECT tags_json FROM command_snippets WHERE id = 'given-id'"),
              R"(["disk","ops"])");

    // Saving under an existing id updates it and keeps its creation time.
    exec("UPDATE command_snippets SET created_at = 'then' WHERE id = 'given-id'");
    auto updated = database::save_command_snippet(db_, {"given-id", "zz", "uptime", {}});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->created_at, "then");
    EXPECT_TRUE(updated->tags.empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM command_snippets"), 3);

    auto refused = database::save_command_snippet(db_, {"new", "", "ls", {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM command_snippets WHERE id = 'new'"), 0);
}

TEST_F(CoreRowsTest, SnippetsListByLabelIgnoringCaseAndToleratingBadTags) {
    exec(R"sql(
INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) VALUES
    ('1', 'beta', 'b', '["x"]', 't', 't'), ('2', 'Alpha', 'a', 'oops', 't', 't'),
    ('3', 'charlie', 'c', '[]', 't', 't');
)sql");
    auto list = database::list_command_snippets(db_);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> labels;
    for (const auto& s : *list)
        labels.push_back(s.label);
    EXPECT_THAT(labels, ElementsAre("Alpha", "beta", "charlie"));
    EXPECT_TRUE((*list)[0].tags.empty());
    ASSERT_TRUE(database::delete_command_snippet(db_, "1"));
    ASSERT_TRUE(database::delete_command_snippet(db_, "unknown"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM command_snippets"), 2);
}

}  // namespace
}  // namespace klv::test
