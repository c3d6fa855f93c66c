// The production reading every gate shares.

#include "models/environment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace klv::test {
namespace {

// The page applies the same rule to the same table (ui/test/production_rule.test.ts), so the
// window never calls a server production where a gate does not, or the other way round.
TEST(Environment, ProductionIsReadTrimmedAndWithoutAsciiCase) {
    std::ifstream in(KLV_MODELS_TEST_DATA "/production_cases.json");
    ASSERT_TRUE(in) << "the shared table of production readings";
    const auto cases = nlohmann::json::parse(in);
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        const auto text = c.at("environment").get<std::string>();
        EXPECT_EQ(environment::is_production(text), c.at("production").get<bool>())
            << '"' << text << '"';
    }
}

}  // namespace
}  // namespace klv::test
