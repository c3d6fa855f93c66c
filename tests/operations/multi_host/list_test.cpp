// The runs list over a real SQLite file: its limit, the retention it applies first, rows still
// in progress, damaged rows and masking.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "operations/multi_host/hosts_world.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class MultiHostList : public HostsWorld {
  protected:
    void customise(commands::multi_host::Options&) override {
        clock.set_wall(std::chrono::system_clock::now());
    }
    void insert(const std::string& id, const std::string& started, const std::string& status,
                const std::string& results, const std::string& command = "uname -n") {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO multi_host_runs (id, command, status, started_at, ended_at, "
            "results_json) VALUES (?1, ?2, ?3, ?4, ?4, ?5)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, id));
        ASSERT_TRUE(st->bind(2, command));
        ASSERT_TRUE(st->bind(3, status));
        ASSERT_TRUE(st->bind(4, started));
        ASSERT_TRUE(st->bind(5, results));
        ASSERT_TRUE(st->run());
    }
    // An hour ago, `seconds` later.
    static std::string recent(int seconds) {
        return time::format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(1) +
                                        std::chrono::seconds(seconds),
                                    time::Fraction::kAuto, time::Offset::kPlusZero);
    }
};

TEST_F(MultiHostList, LimitTable) {
    EXPECT_EQ(call("multi_host_runs_list").text, "[]");
    for (int i = 0; i < 205; ++i)
        insert("r" + std::to_string(i), recent(i), "success", "[]");
    const std::vector<std::pair<json, std::size_t>> cases = {
        {json::object(), 50}, {{{"limit", nullptr}}, 50}, {{{"limit", 0}}, 1},
        {{{"limit", -5}}, 1}, {{{"limit", 7}}, 7},        {{{"limit", 1000}}, 200},
    };
    for (const auto& [args, count] : cases) {
        SCOPED_TRACE(args.dump());
        const auto answer = call("multi_host_runs_list", args);
        ASSERT_TRUE(answer.ok) << answer.text;
        ASSERT_EQ(answer.value.size(), count);
        EXPECT_EQ(answer.value[0]["id"], "r204");
        EXPECT_EQ(answer.value[0]["results"], json::array());
    }
}

TEST_F(MultiHostList, RowsAsStoredPrunedDamagedAndMasked) {
    const std::string pending =
        R"([{"server_id":"a","server_name":"web hunter2-secret","environment":"hunter2-secret",)"
        R"("output":{"stdout":"x hunter2-secret","stderr":"","exit_code":-1,"success":false},)"
        R"("batch":1,"health":{"stdout":"hunter2-secret","stderr":"e hunter2-secret",)"
        R"("exit_code":0,"success":true},"pending":"running"},)"
        R"({"server_id":"hunter2-secret","server_name":"b","environment":"",)"
        R"("output":{"stdout":"","stderr":"","exit_code":-1,"success":false},"batch":2,)"
        R"("pending":"queued"}])";
    insert("live", recent(60), "paused", pending, "echo hunter2-secret");
    insert("old", "2020-01-01T00:00:00+00:00", "success", "[]");
    redaction::register_secret("hunter2-secret");
    const auto answer = call("multi_host_runs_list");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_EQ(answer.value.size(), 1u) << answer.text;
    const json& run = answer.value[0];
    EXPECT_EQ(run["status"], "paused");
    EXPECT_EQ(run["command"], "echo ••••••");
    EXPECT_EQ(run["results"][0]["server_name"], "web ••••••");
    EXPECT_EQ(run["results"][0]["environment"], "hunter2-secret");
    EXPECT_EQ(run["results"][0]["output"]["stdout"], "x ••••••");
    EXPECT_EQ(run["results"][0]["health"]["stdout"], "••••••");
    EXPECT_EQ(run["results"][0]["health"]["stderr"], "e ••••••");
    EXPECT_EQ(run["results"][0]["pending"], "running");
    EXPECT_EQ(run["results"][1]["server_id"], "hunter2-secret");
    EXPECT_EQ(run["results"][1]["pending"], "queued");
    EXPECT_FALSE(run["results"][1].contains("health"));
    // The retention removed the old run from the table, not only from the answer.
    EXPECT_EQ(*state->db.lock()->query_int64("SELECT COUNT(*) FROM multi_host_runs"), 1);

    insert("damaged", recent(120), "success",
           R"([{"server_id":"a","server_name":"b","environment":"","output":)"
           R"({"stdout":"","stderr":"","exit_code":0,"success":true},"pending":"later"}])");
    const auto failed = call("multi_host_runs_list");
    EXPECT_EQ(failed.code(), "internal.unexpected") << failed.text;
}

}  // namespace
}  // namespace klv::test
