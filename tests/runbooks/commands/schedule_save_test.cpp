// Schedules reviewed, saved, switched on and off and deleted as the page calls them, over a real
// database file with organisation policy, the approval gate and the audit log, on a manual clock
// in Europe/Berlin.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/clock.hpp"
#include "base/local_time/local_time.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"

namespace klv::test {
namespace {

using namespace std::chrono;
using nlohmann::json;

const std::string kYaml =
    "name: Nightly\nsteps:\n  - {name: usage, command: 'df -h'}\n"
    "  - {name: clean, command: 'rm -rf /var/tmp/cache'}\n";

class ScheduleSave : public DispatchTest {
  protected:
    void SetUp() override {
        auto berlin = local_time::zone("Europe/Berlin");
        ASSERT_TRUE(berlin);
        local_time::testing::set_local_zone(*berlin);
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        runbook_commands::register_commands(table, clock_);
        serve(std::move(table));
        exec(
            "INSERT INTO servers (id, name, host, username, environment, created_at, updated_at) "
            "VALUES ('s1', 'one', 'h1', 'ops', 'staging', 't', 't'), "
            "('s2', 'two', 'h2', 'ops', 'Production', 't', 't'), "
            "('s3', 'three', 'h3', 'ops', 'dev', 't', 't')");
        auto saved =
            call("runbook_save",
                 {{"id", "r1"}, {"name", "Nightly"}, {"description", ""}, {"contentYaml", kYaml}});
        ASSERT_TRUE(saved.ok) << saved.text;
    }
    void TearDown() override {
        account::testing::set_built_in(std::nullopt, std::nullopt);
        local_time::testing::set_local_zone(local_time::testing::read_local_zone());
    }
    void exec(const std::string& sql) {
        auto db = state->db.lock();
        auto done = db->exec(sql);
        ASSERT_TRUE(done) << done.error().display();
    }
    void use_policy(const json& policies) {
        auto db = state->db.lock();
        org_.apply(*db, policies, "member");
        account::testing::set_built_in("https://account.example", org_.key().public_pem());
    }
    json input(json extra = json::object()) {
        json in = {{"runbook_id", "r1"},       {"server_ids", {"s1", "s2", "s3"}},
                   {"cron", " 0 2 * * * "},    {"allow_unattended_confirmations", true},
                   {"allow_production", true}, {"rolling", {{"batch", {{"percent", 25}}}}}};
        in.merge_patch(extra);
        return in;
    }

    OrgPolicy org_;
    // 2025-03-27 12:00:00 UTC.
    clock::testing::ManualClock clock_{sys_days(year(2025) / 3 / 27) + hours(12)};
};

TEST_F(ScheduleSave, ReviewSaveEnableAndDelete) {
    auto review = call("runbook_schedule_review", {{"input", input()}});
    ASSERT_TRUE(review.ok) << review.text;
    EXPECT_EQ(review.value["runbook_name"], "Nightly");
    EXPECT_EQ(review.value["runbook_version"], 1);
    EXPECT_EQ(review.value["plan_hash"].get<std::string>().size(), 64u);
    EXPECT_EQ(review.value["next_runs"][2], "2025-03-30T03:00:00+02:00");
    EXPECT_EQ(review.value["confirmation_steps"],
              json::parse(R"([{"index":1,"name":"clean","command":"rm -rf /var/tmp/cache",)"
                          R"("reason":"destructive"}])"));
    // Production in any letter case, as every gate reads it.
    EXPECT_EQ(review.value["production_targets"], json::parse(R"([{"id":"s2","name":"two"}])"));

    struct Refused {
        json extra;
        std::string field;
        std::string message;
    };
    const Refused refused[] = {
        {{{"cron", "*/4 * * * *"}}, "cron", "schedules may run at most every 5 minutes"},
        {{{"runbook_id", "nope"}}, "runbook_id", "the runbook does not exist"},
        {{{"server_ids", {"s1", "ghost"}}}, "server_ids", "server ghost does not exist"},
        {{{"allow_unattended_confirmations", false}, {"allow_production", false}},
         "allow_unattended_confirmations",
         "this runbook has steps that ask for confirmation; allow them to run unattended first"},
        {{{"allow_production", false}},
         "allow_production",
         "production targets must be allowed explicitly"},
        {{{"id", "no-such-schedule"}}, "id", "the schedule does not exist"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.extra.dump());
        auto reply = call("runbook_schedule_save", {{"input", input(r.extra)}});
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.field(), r.field) << reply.text;
        EXPECT_EQ(reply.message(), r.message);
    }

    // Approval "all": an enabled save is refused with the plan's hash; a disabled one is not.
    use_policy({{"execution.runbook_approval", "all"}});
    auto needs = call("runbook_schedule_save", {{"input", input()}});
    ASSERT_FALSE(needs.ok);
    EXPECT_EQ(needs.code(), "policy.denied") << needs.text;
    const std::string approval_hash = needs.value["context"]["plan_hash"];
    auto claims = std::make_shared<runbook_scheduler::Claims>();
    registry.manage(claims);
    const auto wakes = claims->wakes();
    auto off = call("runbook_schedule_save", {{"input", input({{"enabled", false}})}});
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_FALSE(off.value["enabled"].get<bool>());
    EXPECT_TRUE(off.value["next_run_at"].is_null());
    EXPECT_EQ(claims->wakes(), wakes + 1);
    {
        auto db = state->db.lock();
        const std::string approver = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
        runbook_approval::CachedApproval row{"q1",         approval_hash, "approved",
                                             kUserId,      approver,      system_clock::now() + 1h,
                                             std::nullopt, approver};
        ASSERT_TRUE(runbook_approval::remember(*db, row));
    }
    auto saved = call("runbook_schedule_save", {{"input", input()}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["next_run_at"], "2025-03-28T01:00:00Z");
    EXPECT_EQ(saved.value["runbook_version"], 1);
    EXPECT_EQ(saved.value["runbook_version_id"], review.value["runbook_version_id"]);
    EXPECT_EQ(saved.value["cron"], "0 2 * * *");
    EXPECT_EQ(saved.value["plan_hash"], review.value["plan_hash"]);
    const std::string id = saved.value["id"];

    // Off and on again: the plan is unchanged and approved.
    auto disabled = call("runbook_schedule_set_enabled", {{"id", id}, {"enabled", false}});
    ASSERT_TRUE(disabled.ok) << disabled.text;
    EXPECT_TRUE(disabled.value["next_run_at"].is_null());
    auto enabled = call("runbook_schedule_set_enabled", {{"id", id}, {"enabled", true}});
    ASSERT_TRUE(enabled.ok) << enabled.text;
    EXPECT_EQ(enabled.value["next_run_at"], "2025-03-28T01:00:00Z");

    const auto before_delete = claims->wakes();
    ASSERT_TRUE(call("runbook_schedule_delete", {{"id", id}}).ok);
    auto again = call("runbook_schedule_delete", {{"id", id}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.message(), "the schedule does not exist");
    EXPECT_EQ(claims->wakes(), before_delete);

    bool detail_seen = false;
    for (const auto& row : audit_rows(*state))
        if (row.action == "runbook.schedule.save" && row.detail &&
            row.detail->starts_with("cron 0 2 * * * on 3 target(s), unattended confirmations "
                                    "true, production true, rolling, batches of 25%"))
            detail_seen = true;
    EXPECT_TRUE(detail_seen);
}

// A schedule that follows the runbook is switched off by an edit of one command and cannot be
// switched on until it is reviewed and saved again; a pinned one stays on.
TEST_F(ScheduleSave, AnEditSwitchesOffTheScheduleThatFollowsTheRunbook) {
    auto follows = call("runbook_schedule_save", {{"input", input()}});
    ASSERT_TRUE(follows.ok) << follows.text;
    const std::string id = follows.value["id"];
    // Saved without a pin it is bound to the version current at save time; clear the pin to
    // have one that follows the runbook.
    exec("UPDATE runbook_schedules SET runbook_version_id = NULL WHERE id = '" + id + "'");
    auto pinned =
        call("runbook_schedule_save",
             {{"input", input({{"runbook_version_id", follows.value["runbook_version_id"]}})}});
    ASSERT_TRUE(pinned.ok) << pinned.text;

    std::string edited = kYaml;
    edited.replace(edited.find("df -h"), 5, "df -hT");
    ASSERT_TRUE(
        call("runbook_save",
             {{"id", "r1"}, {"name", "Nightly"}, {"description", ""}, {"contentYaml", edited}})
            .ok);
    auto listed = call("runbook_schedules_list", json::object());
    ASSERT_TRUE(listed.ok) << listed.text;
    for (const auto& s : listed.value) {
        if (s["id"] == id) {
            EXPECT_FALSE(s["enabled"].get<bool>());
            EXPECT_EQ(s["disabled_reason"], "runbook_changed");
        } else {
            EXPECT_TRUE(s["enabled"].get<bool>());
            EXPECT_EQ(s["runbook_version"], 1);
            EXPECT_EQ(s["latest_version"], 2);
        }
    }
    auto refused = call("runbook_schedule_set_enabled", {{"id", id}, {"enabled", true}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.field(), "review");
    EXPECT_EQ(refused.message(),
              "the runbook changed since this schedule was reviewed; open it and save it again");
    auto resaved = call("runbook_schedule_save", {{"input", input({{"id", id}})}});
    ASSERT_TRUE(resaved.ok) << resaved.text;
    EXPECT_TRUE(resaved.value["enabled"].get<bool>());
    EXPECT_TRUE(resaved.value["disabled_reason"].is_null());
    EXPECT_EQ(resaved.value["created_at"], follows.value["created_at"]);

    std::int64_t disables = 0;
    for (const auto& row : audit_rows(*state))
        if (row.action == "runbook.schedule.disable") disables += row.count;
    EXPECT_EQ(disables, 1);
}

}  // namespace
}  // namespace klv::test
