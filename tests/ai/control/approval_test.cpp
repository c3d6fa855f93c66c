// The approval queue on a manual clock, the detail shown to the operator, and the monitor's
// records.
#include <thread>

#include <gtest/gtest.h>

#include "ai/control/approval.hpp"
#include "ai/control/monitor.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

namespace approval = ai_control::approval;
namespace monitor = ai_control::monitor;
using approval::Decision;
using nlohmann::json;

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    approval::Hooks hooks() {
        return {[this](std::string_view n, std::string j) {
                    std::lock_guard hold(mutex);
                    events.emplace_back(std::string(n), std::move(j));
                },
                {}};
    }
};

class Queue : public ::testing::Test {
  protected:
    std::thread ask(approval::ApprovalAsk a, std::optional<Decision>& out,
                    std::stop_token stop = {}) {
        return std::thread([this, a, &out, stop] { out = queue.ask(seen.hooks(), a, stop); });
    }
    bool waiting(std::size_t n) {
        return eventually([&] { return queue.count() == n; });
    }
    clock::testing::ManualClock clk;
    approval::Approvals queue{clk};
    Seen seen;
};

TEST_F(Queue, EndsByLapseAnswerFullAccessStopOrDeclineAll) {
    std::optional<Decision> lapsed, answered, granted, stopped, declined;
    auto t1 = ask({.title = "a", .detail = "ls"}, lapsed);
    ASSERT_TRUE(waiting(1));
    ASSERT_TRUE(clk.await_waiters(1));
    clk.advance(std::chrono::milliseconds(50000));
    t1.join();
    EXPECT_EQ(lapsed, Decision::timed_out);

    auto t2 = ask({.title = "b"}, answered);
    ASSERT_TRUE(waiting(1));
    const auto id = queue.pending().at(0).id;
    EXPECT_TRUE(queue.answer(id, {true, false}));
    t2.join();
    EXPECT_EQ(answered, Decision::approved);
    EXPECT_FALSE(queue.answer(id, {true, false})) << "a second answer finds nothing";

    auto t3 = ask({.title = "c"}, granted);
    ASSERT_TRUE(waiting(1));
    EXPECT_FALSE(queue.swap_full_access(true, queue.pending().at(0).id));
    t3.join();
    EXPECT_EQ(granted, Decision::approved);
    // With full access on, asking is approved at once and nothing is queued or emitted.
    const auto emitted = seen.events.size();
    EXPECT_EQ(queue.ask(seen.hooks(), {.title = "d"}), Decision::approved);
    EXPECT_EQ(seen.events.size(), emitted);

    std::stop_source source;
    queue.swap_full_access(false, std::nullopt);
    auto t4 = ask({.title = "e"}, stopped, source.get_token());
    ASSERT_TRUE(waiting(1));
    source.request_stop();
    t4.join();
    EXPECT_EQ(stopped, Decision::cancelled);

    std::optional<Decision> other;
    auto t5 = ask({.title = "f"}, declined);
    auto t6 = ask({.title = "g"}, other);
    ASSERT_TRUE(waiting(2));
    queue.swap_full_access(true, std::nullopt);
    queue.decline_all();
    t5.join();
    t6.join();
    EXPECT_EQ(declined, Decision::declined);
    EXPECT_EQ(other, Decision::declined);
    EXPECT_FALSE(queue.full_access());
    std::size_t resolved = 0;
    for (const auto& [name, payload] : seen.events)
        if (name == "ai-control://approval-resolved") {
            ++resolved;
            EXPECT_TRUE(json::parse(payload).contains("approved"));
        }
    EXPECT_EQ(resolved, 6u);
}

TEST_F(Queue, RequestsAreListedOldestFirstInTheirJsonForm) {
    std::optional<Decision> a, b;
    auto t1 = ask({.title = "first",
                   .detail = "rm -rf /tmp/x",
                   .reasons = {approval::Reason::destructive, approval::Reason::production},
                   .server_id = "s1",
                   .server_name = "web",
                   .environment = "production",
                   .command = "rm -rf /tmp/x",
                   .action = approval::ApprovalAction::run_command},
                  a);
    ASSERT_TRUE(waiting(1));
    clk.advance(std::chrono::milliseconds(5));
    auto t2 = ask({.title = "second"}, b);
    ASSERT_TRUE(waiting(2));
    auto pending = queue.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].title, "first");
    EXPECT_EQ(pending[0].expires_at_ms, clk.wall_ms() - 5 + 50000);
    const auto first = json::parse(approval::request_json(pending[0]));
    EXPECT_FALSE(first.contains("command"));
    EXPECT_EQ(first["reasons"], (json{"destructive", "production"}));
    EXPECT_EQ(first["detail_chars"], 13);
    const std::string second = approval::request_json(pending[1]);
    EXPECT_EQ(second.find("server_id"), std::string::npos);
    EXPECT_EQ(second.find("environment"), std::string::npos);
    EXPECT_EQ(approval::decision_event(pending[0], Decision::approved, true).detail,
              "run_command \u00b7 approved \u00b7 destructive,production \u00b7 full access "
              "\u00b7 production");
    queue.decline_all();
    t1.join();
    t2.join();
}

TEST_F(Queue, AtMostSixteenWait) {
    std::vector<std::optional<Decision>> out(17);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 16; ++i)
        threads.push_back(ask({.title = "t"}, out[i]));
    ASSERT_TRUE(waiting(16));
    EXPECT_TRUE(queue.full());
    EXPECT_EQ(queue.ask(seen.hooks(), {.title = "17th"}), Decision::declined);
    EXPECT_EQ(queue.count(), 16u);
    queue.decline_all();
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(queue.full());
}

TEST_F(Queue, AStoredSecretNeverReachesTheRequestOrItsEvents) {
    redaction::testing::reset();
    redaction::register_secret("hunter2-secret-value");
    std::optional<Decision> d;
    auto t = ask({.title = "t", .detail = "echo hunter2-secret-value"}, d);
    ASSERT_TRUE(waiting(1));
    EXPECT_EQ(queue.pending().at(0).detail.find("hunter2"), std::string::npos);
    queue.decline_all();
    t.join();
    for (const auto& [name, payload] : seen.events)
        EXPECT_EQ(payload.find("hunter2"), std::string::npos) << name;
    redaction::testing::reset();
}

TEST(AiControlApproval, DetailsAreShownWithTheInvisibleMadeVisible) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {std::string(12, ' '), "\u27e812 whitespace characters\u27e9"},
        {"\n\n\n", "\u27e83 whitespace characters, 3 line breaks\u27e9\n"},
        {"a  b", "a  b"},
        {"\u00a0", "\u27e81 whitespace characters, including unusual spaces\u27e9"},
        {"x\u200by", "x\u27e8U+200B\u27e9y"},
        {"a\rb", "a\u27e8U+000D\u27e9b"},
    };
    for (const auto& c : cases) {
        auto got = approval::displayable_detail(c.in);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.in;
        EXPECT_EQ(std::get<std::string>(got), c.out);
    }
    EXPECT_TRUE(
        std::holds_alternative<std::string>(approval::displayable_detail(std::string(2000, 'a'))));
    auto too_long = approval::displayable_detail(std::string(2001, 'a'));
    ASSERT_TRUE(std::holds_alternative<std::size_t>(too_long));
    EXPECT_EQ(std::get<std::size_t>(too_long), 2001u);
}

TEST(AiControlApproval, TheCapabilityRuleAndExtraReasons) {
    using ai_control::Capability;
    ai_control::Permissions p;
    p.run = ai_control::Mode::deny;
    EXPECT_EQ(approval::decide(p, Capability::run, false, false).kind,
              approval::Verdict::Kind::deny);
    auto open = approval::decide(p, Capability::open, true, true);
    EXPECT_EQ(open.reasons, (std::vector<approval::Reason>{approval::Reason::new_connection,
                                                           approval::Reason::destructive,
                                                           approval::Reason::production}));
    EXPECT_EQ(approval::decide(p, Capability::files, false, true).kind,
              approval::Verdict::Kind::allow);
    auto extra = approval::ask_also(
        approval::decide(p, Capability::files, false, false),
        {{false, approval::Reason::local_terminal}, {true, approval::Reason::not_opened_by_agent}});
    EXPECT_EQ(extra.kind, approval::Verdict::Kind::ask);
    EXPECT_EQ(extra.reasons, std::vector<approval::Reason>{approval::Reason::not_opened_by_agent});
}

TEST(AiControlMonitor, FoldsRepeatedReadsAndKeepsTheLast200) {
    monitor::ActivityLog log;
    using O = monitor::Outcome;
    auto entry = [](std::string tool, std::optional<std::string> session, O outcome,
                    std::int64_t at, std::uint32_t count = 1) {
        return monitor::ActivityEntry{at,           std::move(tool),    "s" + std::to_string(at),
                                      std::nullopt, std::move(session), outcome,
                                      count};
    };
    struct Step {
        monitor::ActivityEntry entry;
        std::size_t lines;
        std::uint32_t newest_count;
    };
    const std::vector<Step> steps = {
        {entry("read_screen", "s1", O::ok, 1), 1, 1},
        {entry("read_screen", "s1", O::ok, 2), 1, 2},
        {entry("read_screen", "s1", O::ok, 3, 0), 1, 3},  // a count of 0 counts as 1
        {entry("read_screen", "s2", O::ok, 4), 2, 1},
        {entry("read_screen", "s2", O::failed, 5), 3, 1},
        {entry("read_screen", "s2", O::ok, 6), 4, 1},
        {entry("list_servers", std::nullopt, O::ok, 7), 5, 1},
        {entry("send_input", std::nullopt, O::ok, 8), 6, 1},
        {entry("send_input", std::nullopt, O::ok, 9), 7, 1},
        {entry("list_servers", std::nullopt, O::ok, 10), 8, 1},
        {entry("list_servers", std::nullopt, O::ok, 11, 4294967295u), 8, 4294967295u},
    };
    for (const auto& s : steps) {
        log.record(s.entry);
        auto lines = log.newest_first();
        EXPECT_EQ(lines.size(), s.lines) << s.entry.at_ms;
        EXPECT_EQ(lines.front().count, s.newest_count) << s.entry.at_ms;
        EXPECT_EQ(lines.front().at_ms, s.entry.at_ms);
    }
    EXPECT_EQ(log.newest_first()[7].summary, "s3") << "a folded line takes the latest summary";
    for (int i = 0; i < 201; ++i)
        log.record(entry("tool" + std::to_string(i), std::nullopt, O::ok, 100 + i));
    auto lines = log.newest_first();
    EXPECT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back().tool, "tool1");
}

TEST(AiControlMonitor, SummariesAreRedactedAndCutAndClientTextsCleaned) {
    redaction::testing::reset();
    redaction::register_secret("stored-password-xyz");
    monitor::ActivityLog log;
    auto line = log.record(
        {.at_ms = 1, .tool = "run_command", .summary = "sshpass -p stored-password-xyz"});
    EXPECT_EQ(line.summary.find("stored-password"), std::string::npos);
    std::string long_text;
    for (int i = 0; i < 241; ++i)
        long_text += "\u00e9";
    line = log.record({.at_ms = 2, .tool = "run_command", .summary = long_text});
    std::string expect;
    for (int i = 0; i < 240; ++i)
        expect += "\u00e9";
    EXPECT_EQ(line.summary, expect + "\u2026");
    EXPECT_EQ(records::write(line).find("server_name"), std::string::npos);
    redaction::testing::reset();

    EXPECT_EQ(monitor::clean_client_field(std::string(80, 'n')), std::string(64, 'n'));
    EXPECT_EQ(monitor::clean_client_field(" \x01\x7f \n"), "");
    EXPECT_EQ(monitor::clean_client_field(" claude-code\x1b "), "claude-code");

    monitor::AiSessions sessions;
    for (int i = 0; i < 51; ++i)
        sessions.add({"s" + std::to_string(i), std::nullopt, monitor::SessionKind::local});
    EXPECT_FALSE(sessions.contains("s0"));
    sessions.add({"s5", "web", monitor::SessionKind::ssh});
    auto list = sessions.list([](const std::string& id) { return id == "s5"; });
    EXPECT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().session_id, "s5");
    EXPECT_TRUE(list.front().exited);
    EXPECT_FALSE(sessions.contains("S5"));
}

}  // namespace
}  // namespace klv::test
