// The run plan hash beside an independent writer (Python's json.dumps with sorted keys and
// hashlib over plans built from the same descriptions), what changes it and what does not, and
// the steps a plan would stop at for a person.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runbooks/plan_hash.hpp"
#include "runbooks/preview.hpp"
#include "support/process.hpp"

namespace klv::runbook_schedules {
namespace {

using nlohmann::json;
using runbooks::RunbookPreview;
using runbooks::RunbookPreviewRollback;
using runbooks::RunbookPreviewStep;

// A preview built from a description; `condition_values` become declared variables with those run
// values, which the preview's own rule finds where a step's condition reads them.
RunbookPreview preview_of(const json& d) {
    RunbookPreview preview;
    preview.spec.name = d.value("runbook_name", "Runbook");
    preview.spec.description = d.value("description", "");
    if (d.contains("on_failure"))
        preview.spec.on_failure =
            d["on_failure"] == "stop" ? models::OnFailure::stop : models::OnFailure::rollback;
    const json values = d.value("condition_values", json::object());
    for (const auto& [name, value] : values.items()) {
        preview.spec.variables[name] = "";
        preview.run_values[name] = value.get<std::string>();
    }
    std::uint64_t i = 0;
    for (const auto& s : d["steps"]) {
        models::RunbookStep spec_step;
        RunbookPreviewStep step;
        step.index = i++;
        step.name = spec_step.name = s["name"];
        step.command = spec_step.command = s["command"];
        step.requires_confirmation = s.value("requires_confirmation", false);
        step.destructive = s.value("destructive", false);
        if (s.contains("success_pattern")) step.success_pattern = s["success_pattern"];
        if (s.contains("failure_pattern")) step.failure_pattern = s["failure_pattern"];
        if (s.contains("rollback")) {
            RunbookPreviewRollback rollback;
            rollback.command = s["rollback"]["command"];
            rollback.requires_confirmation = s["rollback"].value("requires_confirmation", false);
            rollback.destructive = s["rollback"].value("destructive", false);
            step.rollback = rollback;
        }
        if (s.contains("timeout_seconds")) step.timeout_seconds = s["timeout_seconds"];
        if (s.contains("id")) step.id = s["id"].get<std::string>();
        if (s.contains("when")) step.when = s["when"].get<std::string>();
        if (step.when) spec_step.when = step.when;
        step.continue_on_error = s.value("continue_on_error", false);
        step.unresolved_variables = s.value("unresolved", std::vector<std::string>{});
        preview.steps.push_back(step);
        preview.spec.steps.push_back(spec_step);
    }
    return preview;
}

json descriptions() {
    const json disk = {{"name", "Disk usage"}, {"command", "df -h"}};
    return json::array({
        // The example plan and the empty one.
        {{"steps", {disk}}},
        {{"steps", json::array()}},
        // Every step key, a rollback that asks for confirmation, on_failure set.
        {{"on_failure", "rollback"},
         {"steps",
          {{{"name", "restart"},
            {"command", "systemctl restart 'nginx'"},
            {"requires_confirmation", true},
            {"success_pattern", "^ok$"},
            {"failure_pattern", "fail(ed)?"},
            {"rollback", {{"command", "systemctl start nginx"}, {"requires_confirmation", true}}},
            {"timeout_seconds", 0},
            {"id", "restart"},
            {"when", "target.tags contains \"web\""},
            {"continue_on_error", true}},
           disk}}},
        // A rollback without confirmation; on_failure stop.
        {{"on_failure", "stop"},
         {"steps", {{{"name", "a"}, {"command", "true"}, {"rollback", {{"command", "false"}}}}}}},
        // Values read by conditions, written in key order; secrets show masked.
        {{"condition_values", {{"zone", "eu"}, {"app", "<secret:pw>"}, {"Z", ""}}},
         {"steps",
          {{{"name", "v"},
            {"command", "echo"},
            {"when", "vars.zone == \"eu\" and vars.app != \"\" or vars.Z == \"\""}}}}},
        // Texts that the escapes decide: controls, quote, backslash, 0x1F, 0x7F, "/", U+2028, é.
        {{"steps",
          {{{"name", "T\t\"é\x1f\x7f/\\\u2028\b\f\r\n\x01"},
            {"command", "printf '\\x1f' / \x7f é"}}}}},
    });
}

TEST(PlanHash, TextAndHashEqualAnIndependentWriter) {
    const json table = descriptions();
    auto oracle =
        test::run_process({"/usr/bin/python3", KLV_PLAN_HASH_ORACLE}, {.stdin_data = table.dump()});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const json expected = json::parse(oracle.out);
    ASSERT_EQ(expected.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        const auto preview = preview_of(table[i]);
        EXPECT_EQ(plan_text(preview), expected[i][0].get<std::string>());
        EXPECT_EQ(plan_hash(preview), expected[i][1].get<std::string>());
    }
    EXPECT_EQ(plan_text(preview_of(table[0])),
              R"({"on_failure":null,"steps":[{"command":"df -h","failure_pattern":null,)"
              R"("name":"Disk usage","requires_confirmation":false,"rollback":null,)"
              R"("rollback_requires_confirmation":false,"success_pattern":null}],"version":1})");
    EXPECT_EQ(plan_hash(preview_of(table[0])),
              "3389aff9fe2a281985324ff1e122c76a18033ab24fc64b493b8be4d40d0ff27d");
    EXPECT_EQ(plan_text(preview_of(table[1])), R"({"on_failure":null,"steps":[],"version":1})");
    EXPECT_EQ(plan_hash(preview_of(table[1])),
              "e268a3bfd4013d0e3e1ef38b2be7b57b67a5c95cb9bd37e7482a453b41a6fe4a");
}

TEST(PlanHash, WhatChangesIt) {
    const json base = {{"description", "first"},
                       {"runbook_name", "R"},
                       {"steps", {{{"name", "s"}, {"command", "echo 1"}}}}};
    const std::string original = plan_hash(preview_of(base));
    struct Case {
        const char* what;
        json patch;  // merged into a copy of the first step, or into the description
        bool on_step;
        bool changes;
    };
    const Case cases[] = {
        {"a rollback", {{"rollback", {{"command", "echo undo"}}}}, true, true},
        {"continue_on_error true", {{"continue_on_error", true}}, true, true},
        {"continue_on_error false", {{"continue_on_error", false}}, true, false},
        {"the step's name", {{"name", "t"}}, true, true},
        {"the shown command (another value)", {{"command", "echo 2"}}, true, true},
        {"the destructive flag", {{"destructive", true}}, true, false},
        {"unresolved variables", {{"unresolved", {"x"}}}, true, false},
        {"the description", {{"description", "second"}}, false, false},
        {"the runbook's name", {{"runbook_name", "Other"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json d = base;
        if (c.on_step)
            d["steps"][0].merge_patch(c.patch);
        else
            d.merge_patch(c.patch);
        EXPECT_EQ(plan_hash(preview_of(d)) != original, c.changes);
    }
}

TEST(PlanHash, ConfirmationSteps) {
    const json d = {
        {"on_failure", "rollback"},
        {"steps",
         {
             // Destructive and asking: listed once, as destructive.
             {{"name", "wipe"},
              {"command", "rm -rf /srv/x"},
              {"destructive", true},
              {"requires_confirmation", true}},
             // Asking, with a rollback that asks: listed twice.
             {{"name", "migrate"},
              {"command", "migrate up"},
              {"requires_confirmation", true},
              {"rollback", {{"command", "migrate down"}, {"requires_confirmation", true}}}},
             // A destructive rollback that does not ask is not listed.
             {{"name", "plain"},
              {"command", "true"},
              {"rollback", {{"command", "rm -rf /"}, {"destructive", true}}}},
         }}};
    const std::vector<GuardedStep> expected = {
        {0, "wipe", "rm -rf /srv/x", "destructive"},
        {1, "migrate", "migrate up", "confirmation"},
        {1, "migrate", "migrate down", "rollback"},
    };
    EXPECT_EQ(confirmation_steps(preview_of(d)), expected);
    // Without on_failure "rollback", rollbacks are never listed.
    json stop = d;
    stop["on_failure"] = "stop";
    EXPECT_EQ(confirmation_steps(preview_of(stop)).size(), 2u);
    EXPECT_EQ(records::write(expected[2]),
              R"({"index":1,"name":"migrate","command":"migrate down","reason":"rollback"})");
}

}  // namespace
}  // namespace klv::runbook_schedules
