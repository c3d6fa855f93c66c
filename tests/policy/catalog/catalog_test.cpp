// The policy catalogue: its policies and groups, the refusals of a broken document with their
// fault, and every kind's reading of a value.

#include <gtest/gtest.h>

#include <string>

#include "policy/catalog/catalog.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using policy::CATALOG;

TEST(PolicyCatalog, HoldsThirtyFivePoliciesInSixGroups) {
    const auto& c = CATALOG();
    EXPECT_EQ(c.policies.size(), 35u);
    std::vector<std::pair<std::string, std::size_t>> groups;
    for (const auto& g : c.groups)
        groups.emplace_back(g.id, g.policies.size());
    EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::size_t>>{{"protection", 3},
                                                                        {"access", 11},
                                                                        {"files", 2},
                                                                        {"network", 3},
                                                                        {"execution", 7},
                                                                        {"data", 9}}));
    EXPECT_EQ(c.policies.front().key, "capture.screen_protection");
    EXPECT_EQ(c.policies.back().key, "presence.opt_out");
    for (const auto& p : c.policies)
        EXPECT_NE(policy::label(p.key), "This action") << p.key;
    EXPECT_EQ(policy::label("protocols.SSH"), "This action");
    EXPECT_EQ(policy::label(""), "This action");
    EXPECT_TRUE(policy::embedded_catalog_text().ends_with("}\n"));
}

TEST(PolicyCatalog, BrokenDocumentsAreRefusedWithTheirFault) {
    struct Case {
        const char* doc;
        const char* error;
    };
    const Case cases[] = {
        {"not json", "embedded business policy catalog must be valid JSON"},
        {R"({"groups": []})", "embedded business policy catalog must be valid JSON"},
        {R"({"groups": [], "policies": [{"key": "a", "type": "color"}]})",
         "embedded business policy catalog must be valid JSON"},
        {R"({"groups": [], "policies": [{"key": "a", "type": "boolean", "default": true}]})",
         "embedded business policy catalog must be valid JSON"},
        {R"({"groups": [{"id": "g", "policies": ["a"]}], "policies": [
            {"key": "a", "type": "choice", "default": "x", "options": ["x"]},
            {"key": "a", "type": "choice", "default": "x", "options": ["x"]}]})",
         "policy catalog has duplicate keys"},
        {R"({"groups": [{"id": "g", "policies": ["a"]}, {"id": "h", "policies": ["a"]}], "policies": [
            {"key": "a", "type": "choice", "default": "x", "options": ["x"]}]})",
         "a policy is listed in two groups"},
        {R"({"groups": [{"id": "g", "policies": []}], "policies": [
            {"key": "a", "type": "choice", "default": "x", "options": ["x"]}]})",
         "every policy must belong to exactly one catalog group"},
    };
    for (const Case& c : cases) {
        auto parsed = policy::parse_catalog(c.doc);
        ASSERT_FALSE(parsed) << c.doc;
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

TEST(PolicyCatalog, ValuesParseAgainstTheirKind) {
    struct Case {
        const char* key;
        const char* value;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"access.environments", "[]", nullptr},
        {"access.environments", "null", nullptr},
        {"access.environments", R"(["production","production"])",
         "environment production is listed twice"},
        {"access.environments", R"(["prod"])", "unknown environment \"prod\""},
        {"access.environments", R"([1])", "unknown environment 1"},
        {"access.environments", R"("production")", "expected null or a list of environments"},
        {"history.retention_days", "0", "expected null or a whole number of days in 1..=3650"},
        {"history.retention_days", "3651", "expected null or a whole number of days in 1..=3650"},
        {"history.retention_days", "-5", "expected null or a whole number of days in 1..=3650"},
        {"history.retention_days", "30.5", "expected null or a whole number of days in 1..=3650"},
        {"history.retention_days", "1", nullptr},
        {"history.retention_days", "3650", nullptr},
        {"access.jit_max_hours", "8", "expected one of 24, 12, 8, 4, 2, 1"},
        {"access.jit_max_hours", "\"8\"", nullptr},
        {"execution.runbook_approval", "\"All\"", "expected one of off, production, all"},
        {"transfers.upload", "\"false\"", "expected a boolean"},
        {"transfers.upload", "false", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        auto parsed = CATALOG().find(c.key)->kind.parse(json::parse(c.value));
        if (c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), c.error);
        } else {
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(parsed->to_json(), json::parse(c.value));
        }
    }
}

}  // namespace
}  // namespace klv::test
