// The schedule commands as the page calls them, on a manual clock in a zone with daylight-saving
// changes: the cron preview's local times and its refusals on the field "cron".
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/local_time/local_time.hpp"
#include "dispatch/command_world.hpp"
#include "runbooks/commands/commands.hpp"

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

}  // namespace
}  // namespace klv::test
