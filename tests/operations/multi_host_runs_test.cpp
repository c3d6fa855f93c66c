#include "operations/multi_host_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/bounded_output.hpp"
#include "support/temp_dir.hpp"

namespace klv::operations {
namespace {

models::CommandOutput ok_output(std::string out = "ok\n") {
    return {std::move(out), "", 0, true};
}

MultiHostResult host(std::string id, models::CommandOutput output = ok_output()) {
    return {id,           id + "-name", "staging",   std::move(output),
            std::nullopt, std::nullopt, std::nullopt};
}

TEST(MultiHostRecords, JsonFormsAndTheirReadings) {
    MultiHostResult plain = host("a");
    EXPECT_EQ(records::write(plain),
              R"({"server_id":"a","server_name":"a-name","environment":"staging",)"
              R"("output":{"stdout":"ok\n","stderr":"","exit_code":0,"success":true}})");
    MultiHostResult full = plain;
    full.batch = 2;
    full.health = models::CommandOutput{"", "bad", 1, false};
    full.pending = Pending::running;
    EXPECT_EQ(records::write(full),
              R"({"server_id":"a","server_name":"a-name","environment":"staging",)"
              R"("output":{"stdout":"ok\n","stderr":"","exit_code":0,"success":true},"batch":2,)"
              R"("health":{"stdout":"","stderr":"bad","exit_code":1,"success":false},)"
              R"("pending":"running"})");
    auto back = records::read<MultiHostResult>(records::write(full));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, full);

    const std::string output =
        R"("output":{"stdout":"","stderr":"","exit_code":-1,"success":false})";
    struct Case {
        std::string json;
        std::string error;  // empty: read
        std::optional<Pending> pending;
    };
    const std::vector<Case> cases = {
        {R"({"server_id":"a","server_name":"n","environment":"","pending":"queued",)" + output +
             "}",
         "", Pending::queued},
        {R"({"server_id":"a","server_name":"n","environment":"","pending":"running",)" + output +
             "}",
         "", Pending::running},
        {R"({"server_id":"a","server_name":"n","environment":"","batch":null,"health":null,)"
         R"("pending":null,"extra":[1],)" +
             output + "}",
         "", std::nullopt},
        {R"({"server_id":"a","server_name":"n","environment":"","pending":"done",)" + output + "}",
         "unknown variant `done`", std::nullopt},
        {R"({"server_id":"a","server_name":"n",)" + output + "}", "missing field `environment`",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = records::read<MultiHostResult>(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->pending, c.pending);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
        }
    }
}

TEST(MultiHostRecords, SucceededLooksAtPendingAndHealth) {
    MultiHostResult running = host("a");
    running.pending = Pending::running;
    MultiHostResult bad_health = host("b");
    bad_health.health = models::CommandOutput{"", "", 1, false};
    MultiHostResult good_health = host("c");
    good_health.health = ok_output();
    const std::vector<std::pair<MultiHostResult, bool>> cases = {
        {host("x"), true},
        {running, false},
        {bad_health, false},
        {good_health, true},
        {host("y", {"", "no", 2, false}), false},
    };
    for (const auto& [r, expected] : cases) {
        SCOPED_TRACE(r.server_id);
        EXPECT_EQ(succeeded(r), expected);
    }
}

TEST(BoundedCommandOutput, KeepsHeadAndTailOnCharacterBoundaries) {
    const auto marker = [](std::size_t omitted) {
        return "\n[Kelvantrim: " + std::to_string(omitted) + " bytes of output omitted]\n";
    };
    std::string whole(81920, 'a');
    std::string over(65536, 'h');
    over += 'x';
    over += std::string(16384, 't');
    // "é" (two bytes) across the head's end and "€" (three bytes) across the tail's start.
    std::string split(65535, 'h');
    split += "\xC3\xA9";
    split += std::string(100, 'm');
    split += "\xE2\x82\xAC";
    split += std::string(16382, 't');
    ASSERT_GT(split.size(), 81920u);
    const std::size_t tail_cut = split.size() - 16384;
    ASSERT_EQ(static_cast<unsigned char>(split[tail_cut]) & 0xC0, 0x80);

    const models::CommandOutput in{whole, over, 7, false};
    const auto out = bounded_command_output(in);
    EXPECT_EQ(out.stdout_text, whole);
    EXPECT_EQ(out.stderr_text, std::string(65536, 'h') + marker(1) + std::string(16384, 't'));
    EXPECT_EQ(out.exit_code, 7);
    EXPECT_FALSE(out.success);

    const auto cut = bounded_command_output({split, "", 0, true}).stdout_text;
    const std::string expected_head(65535, 'h');
    const std::string expected_tail = std::string(16382, 't');
    EXPECT_EQ(cut, expected_head + marker(split.size() - 65535 - 16382) + expected_tail);
}

class MultiHostRows : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        std::filesystem::create_directories(home_ / "data");
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::move(*c);
    }
    MultiHostRun run(std::string id, std::string started) {
        return {std::move(id), "uname -n", "running", started, started, {host("a"), host("b")}};
    }
    std::pair<std::int64_t, std::int64_t> counts(const std::string& id) {
        auto st = db_.prepare("SELECT host_count, success_count FROM multi_host_runs WHERE id=?1");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, id));
        EXPECT_TRUE(st->step().value_or(false));
        return {st->column_int64(0), st->column_int64(1)};
    }

    test::TempDir home_;
    test::ScopedEnv env_;
    database::Connection db_;
};

TEST_F(MultiHostRows, InsertUpdateCountsAndUnknownIds) {
    MultiHostRun r = run("r1", "2026-01-01T00:00:00+00:00");
    r.results[1].pending = Pending::running;
    ASSERT_TRUE(insert_multi_host_run(db_, r));
    EXPECT_EQ(counts("r1"), std::make_pair(std::int64_t(2), std::int64_t(1)));

    r.results[1].pending.reset();
    r.results[1].health = models::CommandOutput{"", "", 1, false};
    r.status = "partial";
    ASSERT_TRUE(update_multi_host_run(db_, r));
    EXPECT_EQ(counts("r1"), std::make_pair(std::int64_t(2), std::int64_t(1)));
    auto stored = stored_multi_host_runs(db_, 10);
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].status, "partial");
    EXPECT_EQ((*stored)[0].results_json, records::write(r.results));

    MultiHostRun ghost = run("ghost", "2026-01-02T00:00:00+00:00");
    auto missed = update_multi_host_run(db_, ghost);
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error().display(), "multi-host run ghost is not stored");
    EXPECT_EQ(*db_.query_int64("SELECT COUNT(*) FROM multi_host_runs"), 1);
}

TEST_F(MultiHostRows, StoredRunsNewestFirstUpToTheLimit) {
    for (const char* day : {"03", "01", "05", "02", "04"})
        ASSERT_TRUE(insert_multi_host_run(
            db_, run(std::string("r") + day, std::string("2026-01-") + day + "T00:00:00+00:00")));
    auto stored = stored_multi_host_runs(db_, 3);
    ASSERT_TRUE(stored) << stored.error().display();
    std::vector<std::string> ids;
    for (const auto& s : *stored)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"r05", "r04", "r03"}));
}

}  // namespace
}  // namespace klv::operations
