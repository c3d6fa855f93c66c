// Whether a previewed runbook may run with nobody watching.

#include "operations/alerts/unattended.hpp"

#include <gtest/gtest.h>

namespace klv::alert_runbooks {
namespace {

using View = UnattendedView;

TEST(UnattendedRefusal, TheFirstReasonThatAppliesIsTheAnswer) {
    const View::PreviewStep harmless{"uptime", "uptime", false, std::nullopt};
    const View::PreviewStep wipes{"wipe", "rm -rf /var/lib/app", false, std::nullopt};
    struct Case {
        const char* what;
        View view;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"unresolved variables",
         {false, {"host", "port"}, {}, false, {harmless}},
         "unresolved variables: host, port"},
        {"a step asks for confirmation, even when auto_safe",
         {true, {}, {{"uptime", false}, {"restart", true}}, true, {harmless}},
         "step \"restart\" asks for confirmation, so the runbook never runs automatically"},
        {"a destructive command without auto_safe",
         {true, {}, {{"wipe", false}}, false, {wipes}},
         "step \"wipe\" does not pass the read-only check; a runbook marked `auto_safe: true` "
         "may run it automatically"},
        {"the same runbook marked auto_safe", {true, {}, {{"wipe", false}}, true, {wipes}}, {}},
        {"a step the preview marks destructive",
         {true, {}, {{"uptime", false}}, false, {{"uptime", "uptime", true, std::nullopt}}},
         "step \"uptime\" does not pass the read-only check; a runbook marked `auto_safe: true` "
         "may run it automatically"},
        {"a harmless step whose rollback command is destructive",
         {true,
          {},
          {{"deploy", false}},
          false,
          {{"deploy", "ls /srv", false, View::Rollback{"rm -rf /srv/app", false}}}},
         "step \"deploy\" does not pass the read-only check; a runbook marked `auto_safe: true` "
         "may run it automatically"},
        {"a rollback the preview marks destructive",
         {true,
          {},
          {{"deploy", false}},
          false,
          {{"deploy", "ls /srv", false, View::Rollback{"ls", true}}}},
         "step \"deploy\" does not pass the read-only check; a runbook marked `auto_safe: true` "
         "may run it automatically"},
        {"read-only steps", {true, {}, {{"uptime", false}}, false, {harmless}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unattended_refusal(c.view), c.reason) << c.what;
}

}  // namespace
}  // namespace klv::alert_runbooks
