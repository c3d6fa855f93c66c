// The hand-off of fired alerts: stage order, the chosen stages, a failing reaction.
#include "operations/health/fired.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace klv::fired_alerts {
namespace {

class FiredAlerts : public ::testing::Test {
  protected:
    void SetUp() override { reactions().clear(); }
    void TearDown() override { reactions().clear(); }

    static Batch one_alert() {
        Batch batch;
        batch.source = Source::collect;
        batch.label = "web-1";
        batch.alerts.push_back(
            operations::alerts::OperatorAlert{.id = "a1", .metric = "cpu_percent"});
        return batch;
    }
};

TEST_F(FiredAlerts, RunsRunbooksBeforeDeliveryAndOnlyTheChosenStages) {
    std::vector<std::string> seen;
    reactions().add(Stage::delivery, "delivery", [&](dispatch::AppHandle, const Batch& b) {
        seen.push_back("delivery " + b.label);
    });
    reactions().add(Stage::runbooks, "runbooks", [&](dispatch::AppHandle, const Batch& b) {
        seen.push_back("runbooks " + b.label);
    });

    hand_off({}, one_alert());
    EXPECT_EQ(seen, (std::vector<std::string>{"runbooks web-1", "delivery web-1"}));

    seen.clear();
    hand_off({}, one_alert(), Stages{.runbooks = false, .delivery = true});
    EXPECT_EQ(seen, std::vector<std::string>{"delivery web-1"});

    seen.clear();
    hand_off({}, Batch{});  // nothing fired: nobody is told
    EXPECT_TRUE(seen.empty());
}

TEST_F(FiredAlerts, AReactionThatThrowsDoesNotKeepTheNextFromRunning) {
    bool delivered = false;
    reactions().add(Stage::runbooks, "runbooks",
                    [](dispatch::AppHandle, const Batch&) { throw std::runtime_error("boom"); });
    reactions().add(Stage::delivery, "delivery",
                    [&](dispatch::AppHandle, const Batch&) { delivered = true; });
    hand_off({}, one_alert());
    EXPECT_TRUE(delivered);
}

}  // namespace
}  // namespace klv::fired_alerts
