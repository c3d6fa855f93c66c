// The identity gate computed from the account service's capability answer.

#include "sync/engine/capabilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace klv::test {
namespace {

using sync_capabilities::AccountCapabilities;
using sync_capabilities::DeviceCapabilities;

TEST(FromAnswer, SharesOnlyWhatTheAccountAndEveryDeviceAnnounce) {
    const std::vector<std::string> both = {"sync.identities", "sync.routes"};
    struct Case {
        AccountCapabilities answer;
        bool shared;
        bool routes;
        std::vector<std::string> waiting;
    };
    const std::vector<Case> cases = {
        {{both, {}}, false, false, {}},
        {{both, {{"laptop", both}, {"desk", both}}}, true, true, {}},
        {{both, {{"laptop", both}, {"old", {}}}}, false, false, {"old"}},
        {{both, {{"laptop", {"sync.routes"}}, {"desk", both}}}, false, true, {"laptop"}},
        {{both, {{"laptop", {"Sync.Identities", "SYNC.ROUTES"}}}}, false, false, {"laptop"}},
        {{{"sync.identities"}, {{"laptop", both}}}, true, false, {}},
        {{{}, {{"laptop", both}}}, false, false, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto gate = sync_capabilities::from_answer(c.answer, "2026-03-01T00:00:00+00:00");
        EXPECT_EQ(gate.shared, c.shared) << i;
        EXPECT_EQ(gate.routes, c.routes) << i;
        EXPECT_EQ(gate.waiting_for, c.waiting) << i;
        EXPECT_EQ(gate.checked_at, "2026-03-01T00:00:00+00:00");
        EXPECT_FALSE(gate.closed_at);
        EXPECT_TRUE(gate.linked_at_close.empty());
        EXPECT_FALSE(gate.restore_mirrors);
    }
}

TEST(FromAnswer, TheArrayFormOfTheAnswerIsRefused) {
    EXPECT_FALSE(records::read<AccountCapabilities>(std::string_view(R"([["sync.routes"],[]])")));
    EXPECT_TRUE(records::read<AccountCapabilities>(
        std::string_view(R"({"devices":[{"name":"a","extra":1}],"later":true})")));
}

}  // namespace
}  // namespace klv::test
