// Multi-host runs through the real dispatcher against loopback sshd hosts that play their roles:
// the request checks in their order, batches, pauses, limits, cancel, health checks, the events
// and the stored row, and the audit trail.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "operations/multi_host/engine.hpp"
#include "operations/multi_host/hosts_world.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

std::vector<std::string> column(const json& run, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& r : run["results"]) {
        if (key == "stderr")
            out.push_back(r["output"]["stderr"].get<std::string>());
        else if (key == "success")
            out.push_back(r["output"]["success"].get<bool>() ? "ok" : "no");
        else
            out.push_back(r.contains(key) ? r[key].dump() : "-");
    }
    return out;
}

class MultiHostRuns : public HostsWorld {
  protected:
    void customise(commands::multi_host::Options&) override {
        clock.set_wall(std::chrono::system_clock::now());
    }
    std::future<Answer> start(json request) {
        return std::async(std::launch::async, [this, request] {
            return call("multi_host_run", {{"request", request}});
        });
    }
};

TEST_F(MultiHostRuns, ChecksRunInTheirOrder) {
    start_host("a", "ok");
    start_host("b", "ok");
    start_host("p", "ok", "Production");
    std::vector<std::string> many;
    for (int i = 0; i < 51; ++i)
        many.push_back(i < 2 ? std::string(1, char('a' + i)) : "a" + std::to_string(i));
    {
        // 49 more saved servers, all pointing at host a, so that the 51 ids load.
        auto db = state->db.lock();
        for (std::size_t i = 2; i < many.size(); ++i)
            ASSERT_TRUE(
                db->exec("INSERT INTO servers (id, name, host, port, username, created_at, "
                         "updated_at) SELECT '" +
                         many[i] + "', '" + many[i] +
                         "', host, port, username, created_at, updated_at FROM servers "
                         "WHERE id = 'a'"));
    }
    redaction::register_secret("hunter2-secret");
    const auto with = [](json r, const json& patch) {
        r.merge_patch(patch);
        return r;
    };
    const json base = request({"a", "b"}, "uname -n");
    struct Case {
        std::string name;
        json request;
        std::string code;  // empty: runs
        std::string message;
    };
    const std::string limited = "multi-host operations are limited to 50 targets";
    const std::string bytes = "command must contain 1 to 16384 bytes";
    const std::string run_id = "run_id must be a UUID-like identifier up to 64 characters";
    const std::vector<Case> cases = {
        {"secret", with(base, {{"command", "echo hunter2-secret"}}), "validation.invalid_value",
         "multi-host command contains a stored credential"},
        {"secret in health", with(base, {{"health_check", "echo hunter2-secret"}}),
         "validation.invalid_value", "multi-host command contains a stored credential"},
        {"duplicate", request({"a", "a"}, "uname -n"), "validation.invalid_value",
         "duplicate server targets are not allowed"},
        {"unknown", request({"a", "nope"}, "uname -n"), "internal.unexpected",
         "An unexpected internal error occurred."},
        {"no targets", request({}, "uname -n"), "remote.operation_failed",
         "select at least one server"},
        {"run id _", with(base, {{"run_id", "nightly_patch"}}), "remote.operation_failed", run_id},
        {"run id empty", with(base, {{"run_id", ""}}), "remote.operation_failed", run_id},
        {"run id 65", with(base, {{"run_id", std::string(65, 'x')}}), "remote.operation_failed",
         run_id},
        {"51 ids", request(many, "uname -n"), "remote.operation_failed", limited},
        {"16385", with(base, {{"command", std::string(16385, 'x')}}), "remote.operation_failed",
         bytes},
        {"blank", with(base, {{"command", " \n \n"}}), "remote.operation_failed", bytes},
        {"concurrency 9", with(base, {{"concurrency", 9}}), "remote.operation_failed",
         "1 to 8 hosts may run at once"},
        {"Production", request({"a", "p"}, "uname -n"), "remote.operation_failed",
         "production targets require explicit production confirmation"},
        {"destructive", with(base, {{"command", "rm -rf /var/lib/app"}}), "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"destructive: find -exec rm", with(base, {{"command", "find /srv -name x -exec rm {} +"}}),
         "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"destructive: truncate", with(base, {{"command", "truncate -s 0 f"}}),
         "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"destructive: decoded into sh", with(base, {{"command", "echo cm0K | base64 -d | sh"}}),
         "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"destructive: rsync --delete", with(base, {{"command", "rsync -a --delete src/ dst/"}}),
         "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"destructive: an expanded option", with(base, {{"command", "x=-r; rm $x dir"}}),
         "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"destructive: python rmtree",
         with(base, {{"command", "python3 -c 'import shutil; shutil.rmtree(\"/srv\")'"}}),
         "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"destructive: a command word from an expansion", with(base, {{"command", "c=rm; $c dir"}}),
         "remote.operation_failed",
         "destructive commands require an additional explicit confirmation"},
        {"health without plan", with(base, {{"health_check", "true"}}), "remote.operation_failed",
         "a health check needs a rolling run"},
        {"bad plan", with(base, {{"rolling", {{"batch", {{"count", 0}}}}}}),
         "remote.operation_failed", "a batch holds 1 to 50 hosts"},
        {"destructive health",
         with(base, {{"rolling", {{"batch", {{"count", 5}}}}}, {"health_check", "reboot"}}),
         "remote.operation_failed",
         "the health check must change nothing: use a read-only command"},
        {"risky health",
         with(base,
              {{"rolling", {{"batch", {{"count", 5}}}}}, {"health_check", "echo x > /etc/motd"}}),
         "remote.operation_failed",
         "the health check must change nothing: use a read-only command"},
        {"negative concurrency", with(base, {{"concurrency", -1}}), "", ""},
        {"16384 and concurrency 8, one-batch health check",
         with(base, {{"command", "true #" + std::string(16384 - 7, 'x')},
                     {"concurrency", 8},
                     {"run_id", "nightly-patch-01"},
                     {"rolling", {{"batch", {{"count", 5}}}}},
                     {"health_check", "test -d /"}}),
         "", "ok"},
        {"Production confirmed",
         with(request({"a", "p"}, "uname -n"), {{"production_confirmed", true}}), "", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("multi_host_run", {{"request", c.request}});
        if (c.name == "negative concurrency") {
            // The argument reader refuses it before the body runs.
            EXPECT_FALSE(answer.ok);
            EXPECT_NE(answer.text.find("expected u32"), std::string::npos) << answer.text;
            continue;
        }
        if (c.code.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.value["status"], "success") << answer.text;
            continue;
        }
        ASSERT_FALSE(answer.ok) << answer.text;
        EXPECT_EQ(answer.code(), c.code) << answer.text;
        EXPECT_EQ(answer.message(), c.message);
    }

    // Under confirm-all even a harmless command on staging needs both confirmations.
    apply_policy({{"execution.confirm_all", true}});
    const auto refused =
        call("multi_host_run", {{"request", with(base, {{"production_confirmed", true}})}});
    EXPECT_EQ(refused.code(), "policy.denied") << refused.text;
    EXPECT_EQ(refused.message(),
              "Your organization's policy requires an explicit confirmation for every target and "
              "step. Confirm to continue.");
    const auto review = call("multi_host_review", {{"command", "uname -n"}});
    EXPECT_EQ(review.text, R"({"destructive":false,"confirm_all":true})");
    // The review the page shows judges as the run does.
    EXPECT_EQ(call("multi_host_review", {{"command", "truncate -s 0 f"}}).text,
              R"({"destructive":true,"confirm_all":true})");
}

// A hanging host meets a command limit of 2 s.
class MultiHostShortLimit : public MultiHostRuns {
  protected:
    void customise(commands::multi_host::Options& options) override {
        MultiHostRuns::customise(options);
        options.engine.command_limit = std::chrono::seconds(2);
    }
};

TEST_F(MultiHostShortLimit, OneBatchWithFailuresIsPartialWithoutPause) {
    start_host("ok1", "ok");
    start_host("bad", "fail");
    add_down_host("down");
    start_host("hang", "hang");
    auto r = request({"ok1", "bad", "down", "hang"});
    r["run_id"] = "one-batch";
    const auto answer = call("multi_host_run", {{"request", r}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const json& run = answer.value;
    EXPECT_EQ(run["status"], "partial");
    EXPECT_EQ(column(run, "success"), (std::vector<std::string>{"ok", "no", "no", "no"}));
    EXPECT_EQ(column(run, "batch"), (std::vector<std::string>{"-", "-", "-", "-"}));
    EXPECT_EQ(column(run, "pending"), (std::vector<std::string>{"-", "-", "-", "-"}));
    EXPECT_EQ(run["results"][3]["output"]["stderr"],
              "Remote command exceeded its execution timeout.");
    EXPECT_EQ(run["results"][1]["output"]["stderr"], "broken\n");
    EXPECT_EQ(run["results"][1]["output"]["exit_code"], 3);
    // The down host: the not-run output with ssh's reason.
    EXPECT_EQ(run["results"][2]["output"]["exit_code"], -1);
    EXPECT_NE(run["results"][2]["output"]["stderr"].get<std::string>().find("onnect"),
              std::string::npos)
        << run["results"][2]["output"]["stderr"];
    EXPECT_EQ(statuses("one-batch"), (std::vector<std::string>{"running", "running"}));
    EXPECT_EQ(column(events().front().payload, "pending"),
              (std::vector<std::string>{"\"queued\"", "\"queued\"", "\"queued\"", "\"queued\""}));
    const json row = stored("one-batch");
    EXPECT_EQ(row["status"], "partial");
    EXPECT_EQ(row["results"], run["results"]);
    EXPECT_EQ(row["host_count"], 4);
    EXPECT_EQ(row["success_count"], 1);
}

TEST_F(MultiHostRuns, PauseResumeAndThirtyMinutesWithoutADecision) {
    for (const char* id : {"h1", "h2", "h3", "h4", "h5"})
        start_host(id, std::string(id) == "h2" ? "fail" : "ok");
    auto r = request({"h1", "h2", "h3", "h4", "h5"});
    r["rolling"] = {{"batch", {{"count", 2}}}};

    r["run_id"] = "resumed";
    auto resumed = start(r);
    ASSERT_TRUE(wait_status("resumed", "paused"));
    const auto running_resume = call("multi_host_resume", {{"runId", "nope"}});
    EXPECT_EQ(running_resume.message(), "the multi-host run is not paused");
    ASSERT_TRUE(call("multi_host_resume", {{"runId", "resumed"}}).ok);
    const auto done = resumed.get();
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(done.value["status"], "partial");
    EXPECT_EQ(column(done.value, "batch"), (std::vector<std::string>{"1", "1", "2", "2", "3"}));
    EXPECT_EQ(column(done.value, "success"),
              (std::vector<std::string>{"ok", "no", "ok", "ok", "ok"}));
    // Creation, batch 1, the pause, batch 2, no failure after it, batch 3.
    EXPECT_EQ(statuses("resumed"), (std::vector<std::string>{"running", "running", "paused",
                                                             "running", "running", "running"}));
    EXPECT_EQ(stored("resumed")["status"], "partial");
    const auto finished = call("multi_host_cancel", {{"runId", "resumed"}});
    EXPECT_EQ(finished.message(), "multi-host run is not active or already completed");

    r["run_id"] = "undecided";
    auto undecided = start(r);
    ASSERT_TRUE(wait_status("undecided", "paused"));
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::seconds(1800));
    const auto timed_out = undecided.get();
    ASSERT_TRUE(timed_out.ok) << timed_out.text;
    EXPECT_EQ(timed_out.value["status"], "cancelled");
    const std::string waited(multi_host::kPausedTooLong);
    EXPECT_EQ(column(timed_out.value, "stderr"),
              (std::vector<std::string>{"", "broken\n", waited, waited, waited}));
}

TEST_F(MultiHostRuns, FailureLimitStopsOnlyBeforeTheLastBatch) {
    start_host("f1", "fail");
    start_host("o1", "ok");
    start_host("o2", "ok");
    auto r = request({"f1", "o1", "o2"});
    r["rolling"] = {{"batch", {{"count", 1}}}, {"max_failure_percent", 10}};  // limit 1
    r["run_id"] = "stopped";
    const auto stopped = call("multi_host_run", {{"request", r}});
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.value["status"], "stopped");
    const std::string after = "not run: stopped after 1 failed host(s)";
    EXPECT_EQ(column(stopped.value, "stderr"),
              (std::vector<std::string>{"broken\n", after, after}));
    EXPECT_EQ(column(stopped.value, "pending"), (std::vector<std::string>{"-", "-", "-"}));

    // The same limit reached in the last batch: no stop, no pause.
    auto last = request({"o1", "o2", "f1"});
    last["rolling"] = {{"batch", {{"count", 1}}}, {"max_failures", 1}};
    last["run_id"] = "last-batch";
    const auto partial = call("multi_host_run", {{"request", last}});
    ASSERT_TRUE(partial.ok) << partial.text;
    EXPECT_EQ(partial.value["status"], "partial");
    EXPECT_EQ(statuses("last-batch"), (std::vector<std::string>{"running", "running", "running",
                                                                "running", "running", "running"}));
}

TEST_F(MultiHostRuns, CancelDuringABatchStopsTheRemoteCommand) {
    Sshd& hang = start_host("hang", "hang");
    start_host("later", "ok");
    start_host("next", "ok");
    auto r = request({"hang", "later", "next"}, kRoleCommand, 1);
    r["rolling"] = {{"batch", {{"count", 2}}}};
    r["run_id"] = "cancelled";
    // The limit would end the hanging command after 20 s; the test cancels once the remote
    // command runs, however long a loaded machine takes to log in.
    auto run = start(r);
    ASSERT_TRUE(wait_status("cancelled", "running"));
    ASSERT_TRUE(test::eventually([&] { return hang.remote_process_running(hang_pattern()); },
                                 std::chrono::seconds(15), std::chrono::milliseconds(10)));
    ASSERT_TRUE(call("multi_host_cancel", {{"runId", "cancelled"}}).ok);
    const auto answer = run.get();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value["status"], "cancelled");
    const auto err = column(answer.value, "stderr");
    EXPECT_NE(err[0].find("Remote command cancelled by operator."), std::string::npos) << err[0];
    EXPECT_EQ(err[1], "not run: cancelled");
    EXPECT_EQ(err[2], "not run: cancelled");
    EXPECT_TRUE(test::eventually([&] { return !hang.remote_process_running(hang_pattern()); },
                                 std::chrono::seconds(10), std::chrono::milliseconds(10)))
        << "the remote sleep outlived the cancel by 10 s";
}

// A command that moves its work into a session of its own is still ended on the server.
TEST_F(MultiHostRuns, CancelEndsWhatTheCommandStartedInASessionOfItsOwn) {
    Sshd& hang = start_host("hang", "hang");
    auto r = request({"hang"}, "setsid sleep \"$KLV_HANG\"; uname -n", 1);
    r["run_id"] = "own-session";
    // An expansion among the words setsid runs cannot be read from the text, so the run asks
    // for the destructive confirmation; this test is about the cancel.
    r["destructive_confirmed"] = true;
    auto run = start(r);
    ASSERT_TRUE(wait_status("own-session", "running"));
    ASSERT_TRUE(test::eventually([&] { return hang.remote_process_running(hang_pattern()); },
                                 std::chrono::seconds(15), std::chrono::milliseconds(10)));
    ASSERT_TRUE(call("multi_host_cancel", {{"runId", "own-session"}}).ok);
    const auto answer = run.get();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value["status"], "cancelled");
    EXPECT_TRUE(test::eventually([&] { return !hang.remote_process_running(hang_pattern()); },
                                 std::chrono::seconds(3), std::chrono::milliseconds(10)))
        << "the remote sleep outlived the cancel by 3 s";
}

TEST_F(MultiHostRuns, HealthChecksCountTheirHosts) {
    start_host("good", "ok");
    start_host("slow", "slowhealth");
    start_host("sick", "badhealth");
    start_host("tail", "ok");
    auto r = request({"good", "slow", "sick", "tail"}, kRoleCommand, 4);
    r["rolling"] = {{"batch", {{"count", 3}}}};
    r["health_check"] = kRoleHealth;
    r["run_id"] = "health";
    auto run = start(r);
    ASSERT_TRUE(wait_status("health", "paused"));
    ASSERT_TRUE(call("multi_host_cancel", {{"runId", "health"}}).ok);
    const auto answer = run.get();
    ASSERT_TRUE(answer.ok) << answer.text;
    const json& results = answer.value["results"];
    EXPECT_EQ(answer.value["status"], "cancelled");
    EXPECT_TRUE(results[0]["health"]["success"].get<bool>());
    EXPECT_TRUE(results[1]["health"]["success"].get<bool>());  // slow, within the limit
    EXPECT_FALSE(results[2]["health"]["success"].get<bool>());
    EXPECT_TRUE(results[2]["output"]["success"].get<bool>());
    EXPECT_EQ(results[3]["output"]["stderr"], "not run: cancelled");
    EXPECT_FALSE(results[3].contains("health"));
}

// The application's exit raises every active run's flag; the run ends stored "cancelled" once its
// call has written the final state, which the exit routine waits for.
TEST_F(MultiHostRuns, TheExitCancelsActiveRuns) {
    Sshd& hang = start_host("hang", "hang");
    auto r = request({"hang"});
    r["run_id"] = "at-exit";
    auto run = start(r);
    ASSERT_TRUE(wait_status("at-exit", "running"));
    ASSERT_TRUE(eventually([&] { return hang.remote_process_running(hang_pattern()); }));
    EXPECT_TRUE(commands::multi_host::runs_in_flight());
    EXPECT_EQ(commands::multi_host::stop_runs(), 1u);
    const auto answer = run.get();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value["status"], "cancelled");
    EXPECT_EQ(stored("at-exit")["status"], "cancelled");
    EXPECT_FALSE(commands::multi_host::runs_in_flight());
}

TEST_F(MultiHostRuns, AuditTrail) {
    start_host("a", "ok");
    start_host("b", "fail");
    auto r = request({"a", "b"});
    r["rolling"] = {{"batch", {{"count", 1}}}};
    r["health_check"] = "true";
    ASSERT_TRUE(call("multi_host_run", {{"request", r}}).ok);
    EXPECT_EQ(
        audit_column("detail", "multi_host.start"),
        (std::vector<std::string>{"targets a, b · rolling, batches of 1 with a health check"}));
    ASSERT_FALSE(call("multi_host_run", {{"request", request({"a", "a"})}}).ok);
    EXPECT_EQ(audit_column("detail", "multi_host.run"),
              (std::vector<std::string>{
                  "partial · 1/2 hosts succeeded · targets a, b · rolling, batches of 1 with a "
                  "health check",
                  "targets a, a · validation.invalid_value (server_ids)"}));
    EXPECT_EQ(audit_column("outcome", "multi_host.run"),
              (std::vector<std::string>{"ok", "failed"}));
    EXPECT_EQ(audit_column("detail", "multi_host.start").size(), 1u);
    ASSERT_FALSE(call("multi_host_resume", {{"runId", "gone"}}).ok);
    EXPECT_EQ(audit_column("detail", "multi_host.resume"),
              (std::vector<std::string>{"run gone · validation.invalid_value (run_id)"}));
}

}  // namespace
}  // namespace klv::test
