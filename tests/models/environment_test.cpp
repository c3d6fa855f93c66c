// The production reading every gate shares.

#include "models/environment.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv::test {
namespace {

TEST(Environment, ProductionIsReadTrimmedAndWithoutAsciiCase) {
    const struct {
        std::string text;
        bool production;
    } cases[] = {
        {"production", true},
        {"Production", true},
        {"PRODUCTION", true},
        {"  production\t", true},
        {"\u00a0production\u2003", true},  // Unicode white space around it
        {"prod", false},
        {"productions", false},
        {"pre-production", false},
        {"produc tion", false},
        {"", false},
        {"   ", false},
        {"staging", false},
        {"PRODUCT\u0130ON", false},  // only ASCII letters fold
    };
    for (const auto& c : cases)
        EXPECT_EQ(environment::is_production(c.text), c.production) << '"' << c.text << '"';
}

}  // namespace
}  // namespace klv::test
