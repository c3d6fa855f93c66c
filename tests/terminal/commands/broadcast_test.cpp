// pty_broadcast_join through the dispatcher on a real SQLite file, with the organisation's policy
// from a signed account document: which groups join, which ask for a confirmation first (production
// read as every production gate reads it), which are refused, and the audit row each leaves.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "terminal/commands/commands.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

struct Case {
    std::string name;
    std::optional<json> policies;  // the organisation's, when one manages the account
    std::vector<std::string> ids;
    bool confirmed = false;
    std::string reply;  // the exact success text, or the error code
    std::vector<AuditRow> audit;
    std::string field = {};
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

std::vector<std::string> many(std::size_t n) {
    return std::vector<std::string>(n, "dev1");
}

class BroadcastWorld : public DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        audit_into(state);
        add_server("dev1", "Dev one", "staging");
        add_server("dev2", "Dev two", "development");
        add_server("prod", "Prod main", "production");
        add_server("prod-caps", "Prod caps", "Production");
        add_server("prod-spaced", "Prod spaced", " production ");
        add_server("granted", "Granted box", "staging", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
        dispatch::CommandTable table;
        commands::pty::register_commands(table);
        serve(std::move(table));
    }

    void add_server(const std::string& id, const std::string& name, const std::string& environment,
                    std::optional<std::string> grant = std::nullopt) {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, username, environment, protocols_json, "
            "org_grant_id, created_at, updated_at) VALUES (?1, ?2, 'h.example', 'u', ?3, "
            "'[\"ssh\"]', ?4, 'x', 'x')");
        ASSERT_TRUE(st) << st.error().display();
        ASSERT_TRUE(st->bind(1, std::string_view(id)));
        ASSERT_TRUE(st->bind(2, std::string_view(name)));
        ASSERT_TRUE(st->bind(3, std::string_view(environment)));
        ASSERT_TRUE(st->bind(4, grant));
        auto ran = st->run();
        ASSERT_TRUE(ran) << ran.error().display();
    }

    Answer join(const std::vector<std::string>& ids, bool confirmed, bool direct = false) {
        return call("pty_broadcast_join", {{"serverIds", ids}, {"confirmed", confirmed}}, direct);
    }

    OrgPolicy org;
};

class BroadcastGroups : public BroadcastWorld, public ::testing::WithParamInterface<Case> {};

TEST_P(BroadcastGroups, DecidesAndAuditsTheGroup) {
    const Case& c = GetParam();
    if (c.policies) {
        auto db = state->db.lock();
        org.apply(*db, *c.policies, "member");
    }
    auto answer = join(c.ids, c.confirmed);
    if (c.reply.starts_with("{")) {
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, c.reply);
    } else {
        EXPECT_FALSE(answer.ok) << answer.text;
        EXPECT_EQ(answer.code(), c.reply) << answer.text;
        if (!c.field.empty()) {
            EXPECT_EQ(answer.field(), c.field) << answer.text;
        }
    }
    EXPECT_EQ(audit_rows(*state), c.audit);
}

const json kNoMultiHost = {{"execution.multi_host", false}};
const json kNoSsh = {{"protocols.ssh", false}};
const json kConfirmAll = {{"execution.confirm_all", true}};

INSTANTIATE_TEST_SUITE_P(
    Groups, BroadcastGroups,
    ::testing::Values(
        Case{"OneProductionServerNeedsNoConfirmation",
             std::nullopt,
             {"prod"},
             false,
             R"({"status":"joined"})",
             {{"terminal.broadcast", "ok", "1 terminals · servers prod"}}},
        Case{"NonProductionServersJoin",
             std::nullopt,
             {"dev1", "dev2"},
             false,
             R"({"status":"joined"})",
             {{"terminal.broadcast", "ok", "2 terminals · servers dev1, dev2"}}},
        Case{"ProductionWithoutConfirmationAsksAndAuditsNothing",
             std::nullopt,
             {"prod", "dev1", "prod"},
             false,
             R"({"status":"confirm","production":["Prod main"]})",
             {}},
        Case{"ProductionSpelledOtherwiseAsksToo",
             std::nullopt,
             {"dev1", "prod-caps", "prod-spaced", "prod-caps"},
             false,
             R"({"status":"confirm","production":["Prod caps","Prod spaced"]})",
             {}},
        Case{"ConfirmedProductionJoins",
             std::nullopt,
             {"prod-spaced", "prod", "prod"},
             true,
             R"({"status":"joined"})",
             {{"terminal.broadcast", "ok",
               "3 terminals · servers prod-spaced, prod, prod · confirmed"}}},
        Case{"OrganisationAsksForEveryGroup",
             kConfirmAll,
             {"dev1", "dev2", "dev1"},
             false,
             R"({"status":"confirm","production":[]})",
             {}},
        Case{"OrganisationConfirmationGiven",
             kConfirmAll,
             {"dev1", "dev2"},
             true,
             R"({"status":"joined"})",
             {{"terminal.broadcast", "ok", "2 terminals · servers dev1, dev2 · confirmed"}}},
        Case{"OrganisationAsksNothingOfOneTerminal",
             kConfirmAll,
             {"dev1"},
             false,
             R"({"status":"joined"})",
             {{"terminal.broadcast", "ok", "1 terminals · servers dev1"}}},
        Case{"PolicyForbidsMultiHostInput",
             kNoMultiHost,
             {"dev1", "prod"},
             true,
             "policy.denied",
             {{"terminal.broadcast", "denied",
               "2 terminals · servers dev1, prod · confirmed · policy execution.multi_host"}}},
        Case{"PolicyForbidsSshTerminals",
             kNoSsh,
             {"dev1", "dev2"},
             false,
             "policy.denied",
             {{"terminal.broadcast", "denied",
               "2 terminals · servers dev1, dev2 · policy protocols.ssh"}}},
        Case{"PolicyAllowsWhatItDoesNotSwitchOff",
             json{{"execution.multi_host", true}},
             {"dev1", "dev2"},
             false,
             R"({"status":"joined"})",
             {{"terminal.broadcast", "ok", "2 terminals · servers dev1, dev2"}}},
        Case{"AServerTheOrganisationNoLongerGrants",
             json::object(),
             {"dev1", "granted"},
             false,
             "policy.denied",
             {{"terminal.broadcast", "denied",
               "2 terminals · servers dev1, granted · policy grant.access"}}},
        Case{"UnknownServer",
             std::nullopt,
             {"dev1", "missing", "prod"},
             true,
             "internal.unexpected",
             {{"terminal.broadcast", "failed",
               "3 terminals · servers dev1, missing, prod · confirmed · internal.unexpected"}}},
        Case{"AnEmptyGroup",
             std::nullopt,
             {},
             false,
             "validation.invalid_value",
             {{"terminal.broadcast", "failed",
               "0 terminals · servers  · validation.invalid_value (server_ids)"}},
             "server_ids"},
        Case{"ThirtyThreeTerminalsBeforeAnyProfileIsRead",
             std::nullopt,
             [] {
                 auto ids = many(32);
                 ids.push_back("missing");
                 return ids;
             }(),
             false,
             "validation.invalid_value",
             {{"terminal.broadcast", "failed",
               "33 terminals · servers " +
                   [] {
                       std::string s;
                       for (int i = 0; i < 32; ++i)
                           s += "dev1, ";
                       return s;
                   }() +
                   "missing · validation.invalid_value (server_ids)"}},
             "server_ids"},
        Case{"ThirtyTwoTerminalsOfOneServer",
             std::nullopt,
             many(32),
             false,
             R"({"status":"joined"})",
             {{"terminal.broadcast", "ok",
               "32 terminals · servers " +
                   [] {
                       std::string s;
                       for (int i = 0; i < 32; ++i)
                           s += i ? ", dev1" : "dev1";
                       return s;
                   }()}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// While the workspace is locked no group is decided and nothing is audited, whether the call
// meets the lock gate or reaches the command itself.
TEST_F(BroadcastWorld, WhileLockedNothingIsDecidedOrAudited) {
    set_locked(*state, true);
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "past the gate" : "through the gate");
        auto answer = join({"prod", "dev1"}, true, direct);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.code(), "app.locked") << answer.text;
    }
    EXPECT_EQ(audit_rows(*state), std::vector<AuditRow>{});
    // Unlocked again, the same group joins and is audited once.
    set_locked(*state, false);
    auto answer = join({"prod", "dev1"}, true);
    EXPECT_EQ(answer.text, R"({"status":"joined"})");
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{
                  {"terminal.broadcast", "ok", "2 terminals · servers prod, dev1 · confirmed"}}));
}

}  // namespace
}  // namespace klv::test
