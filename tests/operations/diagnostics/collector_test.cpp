// The collector of a recipe run: evidence announced as each closing fence arrives, however the
// output is cut into chunks, and exactly what reading the whole output so far at every chunk
// gives (checked against that reading over seeded random chunkings of recorded outputs).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "operations/diagnostics/collector.hpp"
#include "operations/diagnostics/fenced_text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::diagnostic_recipes {
namespace {

Plan plan_of(const std::string& recipe, std::optional<std::string_view> target = std::nullopt) {
    auto plan = Plan::make(recipe, target);
    EXPECT_TRUE(plan);
    return *plan;
}

// The run's token; T(text) writes it before every fence of `text`.
const std::string& kToken = test::kFenceToken;

std::string T(std::string text) {
    return test::with_token(std::move(text));
}

Collector collector_of(Plan plan) {
    return Collector(std::move(plan), kToken);
}

std::string fenced(const std::string& id, const std::string& output, int code) {
    return T("@@CHECK " + id + "@@\n") + output + T("\n@@DONE " + id + " ") + std::to_string(code) +
           "@@\n";
}

std::vector<std::string> probes(const std::vector<Evidence>& evidence) {
    std::vector<std::string> out;
    for (const auto& e : evidence)
        out.push_back(e.probe);
    return out;
}

const std::string kDf =
    "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda 1000 990 10 99% /\n";

TEST(RecipeCollector, ChunksAndFences) {
    auto c = collector_of(plan_of("disk_full"));
    // A closing fence split across chunks, sharing its chunk with the next opening fence.
    EXPECT_TRUE(c.push(T("@@CHECK disk_space@@\n" + kDf + "\n@@DONE disk_"), 1).empty());
    auto got = c.push(T("space 0@@\n@@CHECK disk_inodes@@\n" + kDf), 2);
    ASSERT_EQ(probes(got), std::vector<std::string>{"disk_space"});
    EXPECT_EQ(got[0].at_ms, 2);
    EXPECT_EQ(got[0].verdict, Verdict::fail);
    EXPECT_EQ(got[0].command, "df -P");
    // An id the recipe does not have is passed over; the open probe announces only when closed.
    EXPECT_TRUE(c.push(T("\n@@DONE disk_inodes 0@@"), 3).size() == 1);
    EXPECT_TRUE(
        c.push(T("\n@@CHECK bogus@@\nx\n@@DONE bogus 0@@\n@@CHECK big_dirs@@\n## /\n10 /a\n"), 4)
            .empty());
    const auto end = c.finish(5);
    EXPECT_EQ(probes(end.evidence),
              (std::vector<std::string>{"disk_space", "disk_inodes", "big_dirs"}));
    EXPECT_EQ(end.evidence[2].reason, Reason::partial);
    EXPECT_EQ(end.evidence[2].at_ms, 5);
    EXPECT_FALSE(end.complete);
    EXPECT_EQ(end.outcome, Outcome::cause);
    ASSERT_EQ(end.causes.size(), 2u);
    EXPECT_EQ(end.causes[0].id, "disk_space_full");
}

TEST(RecipeCollector, LongOutputIsCutAtACharacterBoundary) {
    auto c = collector_of(plan_of("disk_full"));
    std::string big = "## /\n";
    while (big.size() < 4095)
        big += "x";
    big += "\xC3\xA9\xC3\xA9 tail";  // the limit falls inside the first two-byte character
    const auto got = c.push(fenced("big_dirs", big, 0), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].truncated);
    EXPECT_EQ(got[0].output.size(), 4095u);
    EXPECT_TRUE(got[0].output == big.substr(0, 4095));
    const auto end = c.finish(2);
    EXPECT_EQ(end.evidence[0].output.size(), 4095u);
    EXPECT_EQ(end.evidence[0].verdict, Verdict::unknown);  // no size rows: nothing to examine
}

// The reading of the whole output so far at every chunk, as the runs once did it.
struct FullReading {
    std::vector<std::vector<Evidence>> announced;
    Conclusion end;
};
FullReading read_whole(const Plan& plan, const std::vector<std::string>& chunks) {
    FullReading out;
    auto c = collector_of(plan);
    std::string pending;
    std::int64_t t = 0;
    for (const auto& chunk : chunks) {
        pending += chunk;
        ++t;
        std::vector<Evidence> now;
        for (const auto& o :
             diagnostics_probe::parse(pending, diagnostics_probe::Fences::trimmed, kToken))
            if (o.exit_code)
                if (auto e = c.record(o, t)) now.push_back(*e);
        out.announced.push_back(now);
    }
    for (const auto& o :
         diagnostics_probe::parse(pending, diagnostics_probe::Fences::trimmed, kToken))
        (void)c.record(o, t + 1);
    out.end = c.finish(t + 1);
    return out;
}

// Recorded outputs with the awkward parts: a probe printing fence-like lines (its own closing
// fence early, another probe's fence), an unknown id, CR line ends, a probe cut off.
std::vector<std::pair<Plan, std::string>> recorded() {
    std::vector<std::pair<Plan, std::string>> out;
    out.emplace_back(
        plan_of("disk_full"),
        T(test::read_file(std::filesystem::path(KLV_DIAGNOSTICS_DATA) / "disk_full.out")));
    out.emplace_back(
        plan_of("service_down", "web"),
        fenced("unit_state", "ActiveState=failed\r\nSubState=failed\r\nResult=exit-code", 0) +
            T("@@CHECK unit_logs@@\nweb[1]: error one\n  @@DONE unit_logs 0@@  \nlate line\n"
              "@@CHECK failed_units@@\n@@CHECK disk_space@@\n" +
              kDf +
              "\n@@DONE disk_space 1@@\n"
              "@@CHECK zzz@@\n\n@@DONE zzz 0@@\n") +
            fenced("disk_space", "again", 0) +
            T("@@CHECK unit_state@@\nsecond\n@@DONE unit_state 2@@\n@@CHECK failed_units@@\n* "
              "a.service"));
    out.emplace_back(
        plan_of("container_restart_loop"),
        fenced("container_list", "## docker\nweb\tRestarting (1) 2 seconds ago\tnginx", 0) +
            fenced("container_restarts",
                   "## docker\n/web 5 restarting 1 false\n/db 2 exited 137 true", 0) +
            T("@@CHECK container_logs@@\n## docker web\n@@DONE container_logs x@@\n"));
    return out;
}

TEST(RecipeCollector, AnyChunkingGivesWhatTheWholeReadingGives) {
    std::mt19937 rng(20261227);
    for (const auto& [plan, output] : recorded()) {
        ASSERT_FALSE(output.empty());
        for (int round = 0; round < 200; ++round) {
            std::vector<std::string> chunks;
            std::size_t pos = 0;
            const std::size_t most = round % 3 == 0 ? 3 : round % 3 == 1 ? 40 : 400;
            while (pos < output.size()) {
                const std::size_t n = std::uniform_int_distribution<std::size_t>(1, most)(rng);
                chunks.push_back(output.substr(pos, n));
                pos += n;
            }
            const auto expected = read_whole(plan, chunks);
            auto c = collector_of(plan);
            std::int64_t t = 0;
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                const auto got = c.push(chunks[i], ++t);
                ASSERT_EQ(got, expected.announced[i]) << "round " << round << " chunk " << i;
            }
            const auto end = c.finish(t + 1);
            ASSERT_EQ(end.evidence, expected.end.evidence) << "round " << round;
            ASSERT_EQ(end.causes, expected.end.causes);
            ASSERT_EQ(end.complete, expected.end.complete);
            ASSERT_EQ(end.outcome, expected.end.outcome);
        }
    }
}

TEST(RecipeCollector, FinishedReactionsReceiveTheRunAndSurviveAThrow) {
    auto& registry = finished();
    registry.clear();
    std::vector<std::string> seen;
    registry.add(FinishedStage::incidents, "thrower",
                 [](const FinishedRun&) { throw std::runtime_error("boom"); });
    registry.add(FinishedStage::incidents, "keeper",
                 [&](const FinishedRun& run) { seen.push_back(run.run_id + " " + run.recipe); });
    FinishedRun run{"r1", "s1", "disk_full", "", {}, {}, Outcome::healthy};
    std::vector<std::string> failures;
    registry.run_each([&](std::string_view name, std::string_view) { failures.emplace_back(name); },
                      run);
    EXPECT_EQ(seen, std::vector<std::string>{"r1 disk_full"});
    EXPECT_EQ(failures, std::vector<std::string>{"thrower"});
    registry.clear();
}

}  // namespace
}  // namespace klv::diagnostic_recipes
