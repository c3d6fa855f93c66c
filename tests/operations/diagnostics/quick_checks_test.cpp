// diagnostics_run and diagnostics_cancel through the real dispatcher and lock gate against
// loopback sshd servers: the machine's real tools, fakes first on the session PATH for a check
// that hangs, a key the server refuses, and organisation policy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/diagnostics_world.hpp"
#include "support/audit_trail.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class QuickChecks : public DiagnosticsWorld {};

std::vector<std::string> ids_of(const json& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks)
        out.push_back(c["id"]);
    return out;
}

TEST_F(QuickChecks, ChosenChecksRunOnceInTableOrder) {
    FakePrograms fakes;
    start_server("s1", fakes_path(fakes));
    const auto before = std::chrono::system_clock::now();
    auto run =
        call("diagnostics_run",
             {{"runId", "q-1"}, {"serverId", "s1"}, {"checks", {"ports", "tools", "ports"}}});
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_EQ(ids_of(run.value["checks"]), (std::vector<std::string>{"tools", "ports"}));
    EXPECT_EQ(run.value["checks"][0]["exit_code"], 0);
    EXPECT_EQ(run.value["checks"][1]["exit_code"], 0);
    EXPECT_NE(run.value["checks"][0]["output"].get<std::string>().find("ss yes"),
              std::string::npos);
    EXPECT_TRUE(run.value["stopped"].is_null());
    EXPECT_TRUE(run.value["error"].is_null());
    EXPECT_GE(
        run.value["collected_at_ms"].get<std::int64_t>(),
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_TRUE(run.text.starts_with(R"({"checks":[{"id":"tools","output":)")) << run.text;
    // Started runs are not audited.
    EXPECT_TRUE(audit_column("detail", "remote.run").empty());
}

TEST_F(QuickChecks, RefusalsComeBeforeAnyConnection) {
    // No server: any refusal that reached the connection would name it instead.
    struct Case {
        json args;
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {{{"runId", "q-1"}, {"serverId", "none"}, {"checks", json::array()}},
         "checks",
         "choose at least one check"},
        {{{"runId", "q-1"}, {"serverId", "none"}, {"checks", {"tools", "nope", "zzz"}}},
         "checks",
         "unknown diagnostic check: nope"},
        {{{"runId", "bad id"}, {"serverId", "none"}, {"checks", {"tools"}}},
         "runId",
         "run id must be 1-64 letters, digits, '-' or '_'"},
    };
    for (const auto& c : cases) {
        auto r = call("diagnostics_run", c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code(), "validation.invalid_value");
        EXPECT_EQ(r.field(), c.field);
        EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_TRUE(audit_column("detail", "remote.run").empty());
}

// A check that hangs: the run is cancelled by id (a second run with that id is refused while it
// goes on, and the id is free again after), and under a shortened limit it times out; either way
// the checks that finished come back.
TEST_F(QuickChecks, CancelAndTimeLimit) {
    FakePrograms fakes;
    fakes.add("ss", {.hang = true, .read_stdin = false});
    start_server("s1", fakes_path(fakes));
    const json args = {{"runId", "q-2"}, {"serverId", "s1"}, {"checks", {"tools", "ports"}}};
    auto running = start("diagnostics_run", args);
    ASSERT_TRUE(eventually([&] { return !fakes.calls("ss").empty(); }));
    auto again = call("diagnostics_run", args);
    EXPECT_EQ(again.field(), "runId");
    EXPECT_EQ(again.message(), "a run with this id is already in progress");
    auto cancelled = call("diagnostics_cancel", {{"runId", "q-2"}});
    EXPECT_EQ(cancelled.value, true);
    auto run = running.get();
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_EQ(run.value["stopped"], "cancelled");
    EXPECT_EQ(ids_of(run.value["checks"]), (std::vector<std::string>{"tools", "ports"}));
    EXPECT_EQ(run.value["checks"][0]["exit_code"], 0);
    EXPECT_TRUE(run.value["checks"][1]["exit_code"].is_null());
    EXPECT_EQ(call("diagnostics_cancel", {{"runId", "q-2"}}).value, false);
    // The check's own 15-second limit ends the fake at the latest.
    EXPECT_TRUE(eventually(
        [&] {
            return run_process({"/usr/bin/pgrep", "-f", (fakes.dir() / "ss").string()}).exit_code ==
                   1;
        },
        std::chrono::seconds(40)));

    commands::diagnostics::testing::set_limits(std::chrono::seconds(2), std::chrono::seconds(2));
    auto timed = call("diagnostics_run", args);
    ASSERT_TRUE(timed.ok) << timed.text;
    EXPECT_EQ(timed.value["stopped"], "timed_out");
    EXPECT_EQ(timed.value["checks"][0]["id"], "tools");
    EXPECT_EQ(timed.value["checks"][0]["exit_code"], 0);
    EXPECT_TRUE(timed.value["error"].is_null());
}

// A key the server refuses: no fence ever came, so ssh's own message is the error.
TEST_F(QuickChecks, ARefusedKeyGivesSshsMessage) {
    FakePrograms fakes;
    auto& sshd = start_server("s1", fakes_path(fakes));
    {
        auto db = state->db.lock();
        auto st = db->prepare("UPDATE servers SET private_key_path = ?1 WHERE id = 's1'");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, (sshd.dir() / "hostkey").string()));
        ASSERT_TRUE(st->run());
    }
    auto run =
        call("diagnostics_run", {{"runId", "q-3"}, {"serverId", "s1"}, {"checks", {"tools"}}});
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_TRUE(run.value["checks"].empty());
    EXPECT_EQ(run.value["stopped"], "failed");
    EXPECT_NE(run.value["error"].get<std::string>().find("Permission denied"), std::string::npos)
        << run.text;
}

TEST_F(QuickChecks, APolicyRefusalIsAudited) {
    FakePrograms fakes;
    start_server("s1", fakes_path(fakes));
    apply_policy({{"protocols.ssh", false}});
    auto run =
        call("diagnostics_run", {{"runId", "q-4"}, {"serverId", "s1"}, {"checks", {"tools"}}});
    EXPECT_EQ(run.code(), "policy.denied");
    EXPECT_EQ(audit_column("detail", "remote.run"),
              std::vector<std::string>{"diagnostics \xC2\xB7 policy protocols.ssh"});
    EXPECT_EQ(audit_column("server_id", "remote.run"), std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace klv::test
