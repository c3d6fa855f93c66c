#include "operations/rolling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace klv::rolling {
namespace {

TEST(RollingPlan, Batches) {
    struct Case {
        std::optional<BatchSize> size;
        std::size_t n;
        std::vector<Batch> expected;
    };
    const std::vector<Case> cases = {
        {BatchSize::percent(25), 10, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {BatchSize::percent(10), 3, {{0, 1}, {1, 2}, {2, 3}}},
        {BatchSize::count(50), 7, {{0, 7}}},
        {std::nullopt, 5, {{0, 5}}},
        {std::nullopt, 0, {{0, 0}}},
        {BatchSize::count(2), 5, {{0, 2}, {2, 4}, {4, 5}}},
        {BatchSize::count(0), 2, {{0, 1}, {1, 2}}},
        {BatchSize::count(3), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(batches(c.size, c.n), c.expected);
    }
}

TEST(RollingPlan, ValidateReportsTheFirstRuleBroken) {
    const auto plan = [](BatchSize b, std::uint32_t pause = 0,
                         std::optional<std::uint32_t> max = std::nullopt,
                         std::optional<std::uint32_t> pct = std::nullopt) {
        return Rolling{b, pause, max, pct};
    };
    const std::string count = "a batch holds 1 to 50 hosts";
    const std::string percent = "a batch is 1 to 100% of the targets";
    const std::string pause = "the pause between batches is at most 3600 seconds";
    const std::string hosts = "the failure limit is 1 to 50 hosts";
    const std::string share = "the failure limit is 1 to 100% of the targets";
    const std::vector<std::pair<Rolling, std::string>> cases = {
        {plan(BatchSize::count(0)), count},
        {plan(BatchSize::count(51)), count},
        {plan(BatchSize::count(50)), ""},
        {plan(BatchSize::percent(0)), percent},
        {plan(BatchSize::percent(101)), percent},
        {plan(BatchSize::percent(100)), ""},
        {plan(BatchSize::count(5), 3600), ""},
        {plan(BatchSize::count(5), 3601), pause},
        {plan(BatchSize::count(0), 3601), count},
        {plan(BatchSize::count(5), 0, 50), ""},
        {plan(BatchSize::count(5), 0, 51), hosts},
        {plan(BatchSize::count(5), 0, 0), hosts},
        {plan(BatchSize::count(5), 0, std::nullopt, 100), ""},
        {plan(BatchSize::count(5), 0, std::nullopt, 0), share},
        {plan(BatchSize::count(5), 0, std::nullopt, 101), share},
        {plan(BatchSize::count(5), 4000, 0, 0), pause},
    };
    for (const auto& [p, message] : cases) {
        SCOPED_TRACE(records::write(p));
        EXPECT_EQ(p.validate().value_or(""), message);
    }
    EXPECT_EQ(Rolling::describe(BatchSize::percent(20)), "rolling, batches of 20%");
    EXPECT_EQ(Rolling::describe(BatchSize::count(5)), "rolling, batches of 5");
}

TEST(RollingPlan, JsonReadingsAndRefusals) {
    EXPECT_EQ(records::write(Rolling{BatchSize::count(5), 0, std::nullopt, std::nullopt}),
              R"({"batch":{"count":5},"pause_seconds":0,"max_failures":null,)"
              R"("max_failure_percent":null})");
    EXPECT_EQ(records::write(Rolling{BatchSize::percent(25), 30, 2, 10}),
              R"({"batch":{"percent":25},"pause_seconds":30,"max_failures":2,)"
              R"("max_failure_percent":10})");
    struct Case {
        std::string json;
        std::optional<Rolling> expected;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"batch":{"percent":25}})", Rolling{BatchSize::percent(25), 0, {}, {}}, ""},
        {R"({"batch":{"count":2},"pause_seconds":9,"max_failures":null,"x":1})",
         Rolling{BatchSize::count(2), 9, {}, {}}, ""},
        {R"({"batch":{"count":2},"max_failure_percent":7})", Rolling{BatchSize::count(2), 0, {}, 7},
         ""},
        {R"({"pause_seconds":1})", {}, "missing field `batch`"},
        {R"({"batch":"count"})", {}, "invalid type: string \"count\", expected a batch size"},
        {R"({"batch":{"size":3}})", {}, "unknown variant `size`, expected `count` or `percent`"},
        {R"({"batch":{"count":3,"percent":3}})", {}, std::string(kOneKeyMessage)},
        {R"({"batch":{}})", {}, std::string(kOneKeyMessage)},
        {R"({"batch":{"count":-1}})", {}, "invalid value: integer `-1`, expected u32"},
        {R"({"batch":{"count":4294967296}})", {}, "expected u32"},
        {R"({"batch":{"count":1},"batch":{"count":2}})", {}, "duplicate field `batch`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = records::read<Rolling>(c.json);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.expected);
            auto again = records::read<Rolling>(records::write(*r));
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
        }
    }
}

}  // namespace
}  // namespace klv::rolling
