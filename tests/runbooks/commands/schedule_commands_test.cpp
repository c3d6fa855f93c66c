// The schedule commands as the page calls them, on a manual clock in a zone with daylight-saving
// changes: the cron preview's local times and its refusals on the field "cron".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "base/clock.hpp"
#include "base/local_time/local_time.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/commands/schedule_input.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

using namespace std::chrono;
using nlohmann::json;

class ScheduleCommands : public DispatchTest {
  protected:
    void SetUp() override {
        auto berlin = local_time::zone("Europe/Berlin");
        ASSERT_TRUE(berlin);
        local_time::testing::set_local_zone(*berlin);
        ASSERT_NO_FATAL_FAILURE(open_state());
        dispatch::CommandTable table;
        runbook_commands::register_commands(table, clock_);
        serve(std::move(table));
    }
    void TearDown() override {
        local_time::testing::set_local_zone(local_time::testing::read_local_zone());
    }

    // 2025-03-27 12:00:00.5 UTC: the preview counts from the whole second.
    clock::testing::ManualClock clock_{sys_days(year(2025) / 3 / 27) + hours(12) +
                                       milliseconds(500)};
};

TEST_F(ScheduleCommands, CronPreviewInLocalTimeAndItsRefusals) {
    auto nightly = call("runbook_schedule_preview_cron", {{"cron", " 0 2 * * * "}});
    ASSERT_TRUE(nightly.ok) << nightly.text;
    EXPECT_EQ(nightly.text, R"(["2025-03-28T02:00:00+01:00","2025-03-29T02:00:00+01:00",)"
                            R"("2025-03-30T03:00:00+02:00","2025-03-31T02:00:00+02:00",)"
                            R"("2025-04-01T02:00:00+02:00"])");

    struct Case {
        const char* cron;
        const char* message;
    };
    const Case refused[] = {
        {"*/4 * * * *", "schedules may run at most every 5 minutes"},
        {"@daily", "use five fields: minute hour day-of-month month day-of-week"},
        {"", "enter a cron expression with five fields"},
        {"0 0 30 2 *", "this cron expression never runs"},
        {"61 * * * *", "invalid cron expression: Number out of bounds."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.cron);
        auto reply = call("runbook_schedule_preview_cron", {{"cron", c.cron}});
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.code(), "validation.invalid_value") << reply.text;
        EXPECT_EQ(reply.value["message"], c.message);
        EXPECT_EQ(reply.value["context"]["field"], "cron");
    }
}

// The editor's input: its defaults and nulls as decoded, and the checks in their order, each
// refusal on its key and only the first one reported.
TEST(ScheduleInput, DefaultsAndChecksInOrder) {
    using commands::schedules::ScheduleInput;
    auto decoded = records::read<ScheduleInput>(
        std::string_view(R"({"runbook_id":"r","server_ids":["a"],"cron":"0 2 * * *","x":1})"));
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_TRUE(decoded->enabled);
    EXPECT_FALSE(decoded->allow_production);
    EXPECT_FALSE(decoded->allow_unattended_confirmations);
    EXPECT_EQ(decoded->catch_up, runbook_schedules::CatchUp::skip);
    EXPECT_EQ(decoded->rolling, std::nullopt);
    for (const char* bad :
         {R"({"runbook_id":"r","server_ids":["a"],"cron":"x","catch_up":"RUN_ONCE"})",
          R"({"runbook_id":"r","server_ids":["a"]})",
          R"({"runbook_id":"r","server_ids":["a"],"cron":"x","enabled":null})",
          R"({"runbook_id":"r","runbook_id":"s","server_ids":["a"],"cron":"x"})"})
        EXPECT_FALSE(records::read<ScheduleInput>(std::string_view(bad))) << bad;

    redaction::register_secret("schedule-secret-value-1");
    auto targets = [](std::size_t n) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < n; ++i)
            ids.push_back("s" + std::to_string(i));
        return ids;
    };
    auto variables = [](std::size_t n) {
        std::map<std::string, std::string> v;
        for (std::size_t i = 0; i < n; ++i)
            v["v" + std::to_string(i)] = "x";
        return v;
    };
    struct Case {
        const char* what;
        std::function<void(ScheduleInput&)> change;
        std::string field;  // empty: passes
        std::string message;
    };
    const Case cases[] = {
        {"valid", [](ScheduleInput&) {}, "", ""},
        {"blank runbook", [](ScheduleInput& i) { i.runbook_id = "   "; }, "runbook_id",
         "choose a runbook"},
        {"spaces around an id pass", [](ScheduleInput& i) { i.runbook_id = " r "; }, "", ""},
        {"no targets", [](ScheduleInput& i) { i.server_ids.clear(); }, "server_ids",
         "choose 1 to 50 target servers"},
        {"50 targets", [&](ScheduleInput& i) { i.server_ids = targets(50); }, "", ""},
        {"51 targets hide a bad cron",
         [&](ScheduleInput& i) {
             i.server_ids = targets(51);
             i.cron = "nope";
         },
         "server_ids", "choose 1 to 50 target servers"},
        {"a target twice",
         [](ScheduleInput& i) {
             i.server_ids = {"a", "b", "a"};
         },
         "server_ids", "a target is listed twice"},
        {"64 variables", [&](ScheduleInput& i) { i.variables = variables(64); }, "", ""},
        {"65 variables, one badly named",
         [&](ScheduleInput& i) {
             i.variables = variables(64);
             i.variables["bad-name"] = "x";
         },
         "variables", "a schedule may set at most 64 variables"},
        {"a batch of 0 before the variables",
         [](ScheduleInput& i) {
             i.rolling = rolling::Rolling{rolling::BatchSize::count(0), 0, {}, {}};
             i.variables["bad-name"] = "x";
         },
         "rolling", ""},
        {"a hyphen in a name", [](ScheduleInput& i) { i.variables["bad-name"] = "x"; }, "variables",
         "variable names use letters, numbers and underscore"},
        {"a digit first", [](ScheduleInput& i) { i.variables["1st"] = "x"; }, "", ""},
        {"4096 bytes", [](ScheduleInput& i) { i.variables["big"] = std::string(4096, 'x'); }, "",
         ""},
        {"4097 bytes", [](ScheduleInput& i) { i.variables["big"] = std::string(4097, 'x'); },
         "variables", "variable big is longer than 4096 bytes"},
        {"a stored secret",
         [](ScheduleInput& i) { i.variables["token"] = "schedule-secret-value-1"; }, "variables",
         "content contains a stored credential; use a runtime variable or secret reference "
         "instead"},
        {"too often", [](ScheduleInput& i) { i.cron = "*/4 * * * *"; }, "cron",
         "schedules may run at most every 5 minutes"},
    };
    const auto now = local_time::Instant(sys_days(year(2025) / 3 / 27) + hours(12));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScheduleInput input;
        input.runbook_id = "r";
        input.server_ids = {"a", "b"};
        input.cron = "0 2 * * *";
        c.change(input);
        auto checked = commands::schedules::check_input(input, now, local_time::Zone());
        if (c.field.empty()) {
            ASSERT_TRUE(checked) << checked.error().message();
            EXPECT_EQ(checked->size(), 5u);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), "validation.invalid_value");
        EXPECT_EQ(checked.error().context().at("field"), c.field);
        if (!c.message.empty()) {
            EXPECT_EQ(checked.error().message(), c.message);
        }
    }
}

}  // namespace
}  // namespace klv::test
