#include "operations/tunnel_policies.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace klv::operations {
namespace {

using namespace std::chrono_literals;

class TunnelPoliciesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        std::filesystem::create_directories(home_ / "data");
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::move(*c);
        for (const char* id : {"t1", "t2", " t3 "})
            ASSERT_TRUE(
                db_.exec(std::string("INSERT INTO tunnels (id, server_id, type, local_port, "
                                     "status, created_at) VALUES ('") +
                         id + "', 's', 'local', 8080, 'stopped', 'x')"));
    }
    TunnelPolicyInput input(std::string id, std::uint32_t interval = 60) {
        return {std::move(id), true, false, interval};
    }

    test::TempDir home_;
    test::ScopedEnv env_;
    database::Connection db_;
    clock::testing::ManualClock clock_;
};

TEST_F(TunnelPoliciesTest, ChecksComeBeforeTheStore) {
    struct Case {
        TunnelPolicyInput input;
        std::string error;  // empty: saved
    };
    const std::vector<Case> cases = {
        {input("t1", 4), std::string(kIntervalOutOfRange)},
        {input("t1", 301), std::string(kIntervalOutOfRange)},
        {input("t1", 5), ""},
        {input("t1", 300), ""},
        {input("   ", 60), std::string(kTunnelIdRequired)},
        {input("", 0), std::string(kTunnelIdRequired)},
        {input(" t3 ", 60), ""},  // stored as given, and a tunnel has exactly that id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.tunnel_id + " " + std::to_string(c.input.health_interval_secs));
        auto r = save_tunnel_policy(db_, c.input, clock_);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->tunnel_id, c.input.tunnel_id);
            EXPECT_EQ(r->health_interval_secs, c.input.health_interval_secs);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
            EXPECT_FALSE(is_missing_tunnel(r.error()));
        }
    }
    auto unknown = save_tunnel_policy(db_, input("t3"), clock_);  // no tunnel "t3" (only " t3 ")
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(is_missing_tunnel(unknown.error())) << unknown.error().display();
}

TEST_F(TunnelPoliciesTest, SecondSaveReplacesAndListsFirst) {
    ASSERT_TRUE(save_tunnel_policy(db_, input("t1"), clock_));
    clock_.advance(1s);
    ASSERT_TRUE(save_tunnel_policy(db_, input("t2"), clock_));
    clock_.advance(1s);
    auto again = save_tunnel_policy(db_, {"t1", false, true, 30}, clock_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->updated_at, "2026-01-01T00:00:02+00:00");
    auto list = tunnel_policies(db_);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], *again);
    EXPECT_EQ((*list)[1].tunnel_id, "t2");
    EXPECT_EQ((*list)[1].updated_at, "2026-01-01T00:00:01+00:00");
    EXPECT_EQ(records::write((*list)[0]),
              R"({"tunnel_id":"t1","autostart":false,"auto_reconnect":true,)"
              R"("health_interval_secs":30,"updated_at":"2026-01-01T00:00:02+00:00"})");

    ASSERT_TRUE(db_.exec("DELETE FROM tunnels WHERE id = 't1'"));
    list = tunnel_policies(db_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].tunnel_id, "t2");
}

TEST(TunnelPolicyJson, ReadBackAndInputRules) {
    struct Case {
        const char* name;
        std::string text;
        bool policy;        // read as TunnelPolicy, else as TunnelPolicyInput
        std::string error;  // a part of the error, empty: read
    };
    const std::string full = R"({"updated_at":"x","health_interval_secs":5,"auto_reconnect":true,)"
                             R"("autostart":false,"tunnel_id":"t","extra":1})";
    const std::vector<Case> cases = {
        {"policy in any order, unknown ignored", full, true, ""},
        {"policy without updated_at",
         R"({"tunnel_id":"t","autostart":true,"auto_reconnect":true,"health_interval_secs":5})",
         true, "missing field `updated_at`"},
        {"policy with a repeated key",
         R"({"tunnel_id":"t","tunnel_id":"u","autostart":true,"auto_reconnect":true,)"
         R"("health_interval_secs":5,"updated_at":"x"})",
         true, "duplicate field `tunnel_id`"},
        {"input with unknown key",
         R"({"tunnel_id":"t","autostart":true,"auto_reconnect":false,"health_interval_secs":9,"x":0})",
         false, ""},
        {"input without the interval",
         R"({"tunnel_id":"t","autostart":true,"auto_reconnect":false})", false,
         "missing field `health_interval_secs`"},
        {"input above u32",
         R"({"tunnel_id":"t","autostart":true,"auto_reconnect":false,"health_interval_secs":4294967296})",
         false, "expected u32"},
        {"input negative",
         R"({"tunnel_id":"t","autostart":true,"auto_reconnect":false,"health_interval_secs":-1})",
         false, "expected u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        if (c.policy) {
            auto r = records::read<TunnelPolicy>(std::string_view(c.text));
            if (!r) error = r.error().display();
        } else {
            auto r = records::read<TunnelPolicyInput>(std::string_view(c.text));
            if (!r) error = r.error().display();
        }
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace klv::operations
