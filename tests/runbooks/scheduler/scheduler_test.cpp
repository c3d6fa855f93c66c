// Unattended runbook runs against loopback sshd servers: the gates and notices of an unattended
// run, the per-target job, scheduled runs in rolling batches with their stops, the scheduler's
// passes driven by a manual clock, and run-now through the dispatcher. (The runbooks that alerts
// start: tests/operations/alerts/runner/, over the same world.)

#include "runbooks/scheduler/scheduler_world.hpp"

namespace klv::test {
namespace {

// --- gates and host ---------------------------------------------------------------------------

TEST_F(Scheduler, GatesRefuseOrSkipAsAnUnattendedRunMust) {
    save_runbook("ok", "name: Rotate logs\nsteps:\n  - {name: one, command: 'true'}\n");
    struct Case {
        std::string what;
        json policy;
        std::vector<std::string> servers;
        std::string reason;  // of the whole run, or empty
        std::vector<std::pair<std::string, std::string>> skipped;
    };
    const Case cases[] = {
        {"unattended runs forbidden",
         {{"execution.scheduled_runbooks", false}},
         {"s1"},
         "policy execution.scheduled_runbooks",
         {}},
        {"runbooks forbidden",
         {{"execution.runbooks", false}},
         {"s1"},
         "policy execution.runbooks",
         {}},
        {"confirm everything",
         {{"execution.confirm_all", true}},
         {"s1"},
         "policy execution.confirm_all",
         {}},
        {"a deleted server",
         json::object(),
         {"gone", "s1"},
         "",
         {{"gone", "server unavailable: "}}},
        {"production in another spelling",
         json::object(),
         {"prod", "s1"},
         "",
         {{"prod", "production targets are not allowed by this schedule"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        apply_policy(c.policy);
        auto s = schedule("g", "ok", c.servers);
        store(s);
        auto run = prepare(s);
        if (!c.reason.empty()) {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().reason, c.reason);
            continue;
        }
        ASSERT_TRUE(run) << run.error().reason;
        ASSERT_EQ(run->skipped.size(), c.skipped.size());
        for (std::size_t i = 0; i < c.skipped.size(); ++i) {
            EXPECT_EQ(run->skipped[i].first, c.skipped[i].first);
            EXPECT_TRUE(run->skipped[i].second.starts_with(c.skipped[i].second))
                << run->skipped[i].second;
        }
        ASSERT_EQ(run->targets.size(), 1u);
        EXPECT_EQ(run->targets[0].id, "s1");
    }
}

TEST_F(Scheduler, ANoticeBecomesTheOperatorAlertWordForWord) {
    const auto at = clock.wall_now();
    auto alert = runbook_scheduler::notice_alert(
        {"sch-1", "Rotate logs", "denied", "policy execution.scheduled_runbooks"}, at);
    EXPECT_EQ(alert.message,
              "Scheduled runbook \"Rotate logs\" denied: policy execution.scheduled_runbooks");
    EXPECT_EQ(alert.rule_id, "runbook_schedule:sch-1");
    EXPECT_EQ(alert.metric, "runbook_schedule");
    EXPECT_EQ(alert.server_id, "");
    EXPECT_EQ(alert.fired_at, "2026-03-01T12:00:00+00:00");
    EXPECT_EQ(alert.id.size(), 36u);
    auto bare = runbook_scheduler::notice_alert({"sch-1", "Rotate logs", "failure", ""}, at);
    EXPECT_EQ(bare.message, "Scheduled runbook \"Rotate logs\" failure");
}

// The application's host hands the notice to delivery with the desktop flag of the settings.
TEST_F(Scheduler, TheAppHostDeliversWithTheDesktopSetting) {
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<std::string, bool>> got;
    };
    auto seen = std::make_shared<Seen>();
    runbook_scheduler::AppHost app(
        dispatch::AppHandle{&registry},
        [seen](AppState&, std::string_view source,
               std::span<const operations::alerts::OperatorAlert> alerts,
               bool desktop) -> std::expected<void, std::string> {
            std::lock_guard lock(seen->m);
            seen->got.emplace_back(std::string(source) + "|" + alerts[0].message, desktop);
            seen->cv.notify_all();
            return {};
        },
        clock);
    EXPECT_FALSE(app.is_locked());
    app.notify({"k", "Rotate logs", "failure", "s1: failure"});
    {
        auto db = state->db.lock();
        auto settings = database::load_settings(*db);
        ASSERT_TRUE(settings);
        settings->desktop_notifications_enabled = false;
        ASSERT_TRUE(database::save_settings(*db, *settings));
    }
    app.notify({"k", "Rotate logs", "failure", ""});
    std::unique_lock lock(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lock, 30s, [&] { return seen->got.size() == 2; }));
    std::sort(seen->got.begin(), seen->got.end());
    EXPECT_EQ(seen->got[0].first, "Runbook schedule|Scheduled runbook \"Rotate logs\" failure");
    EXPECT_EQ(seen->got[1].first,
              "Runbook schedule|Scheduled runbook \"Rotate logs\" failure: s1: failure");
    EXPECT_FALSE(seen->got[0].second);
    EXPECT_TRUE(seen->got[1].second);
}

// --- the per-target job ----------------------------------------------------------------------

TEST_F(Scheduler, ATargetJobFollowsFailuresConditionsAndRollbacks) {
    using runbook_scheduler::JobPlan;
    using runbook_scheduler::StepToRun;
    auto step = [](std::string name, std::string command, std::optional<std::string> rollback = {},
                   bool cont = false, std::optional<std::string> when = {}) {
        models::RunbookStep s;
        s.name = std::move(name);
        s.command = std::move(command);
        s.rollback = std::move(rollback);
        s.continue_on_error = cont;
        s.when = std::move(when);
        return StepToRun{s, std::nullopt, std::nullopt};
    };
    struct Case {
        std::string what;
        std::vector<StepToRun> steps;
        bool roll_back;
        int lock_before;                   // lock before this step index (-1: never)
        std::vector<std::string> results;  // name:status[:rollback_of]
        std::string status;
        std::vector<std::string> not_rolled_back;
    };
    const Case cases[] = {
        {"a failure stops",
         {step("a", "true"), step("b", "exit 3"), step("c", "true")},
         false,
         -1,
         {"a:success", "b:failure", "c:skipped"},
         "failure",
         {}},
        {"then rolls back",
         {step("a", "true", "true"), step("b", "exit 3"), step("c", "true")},
         true,
         -1,
         {"a:success", "b:failure", "c:skipped", "a:success:0"},
         "rolled_back",
         {}},
        {"continue-on-error is not undone",
         {step("a", "true", "true"), step("b", "exit 3", "true", true), step("c", "true", "true"),
          step("d", "exit 4")},
         true,
         -1,
         {"a:success", "b:failure", "c:success", "d:failure", "c:success:2", "a:success:0"},
         "rolled_back",
         {}},
        {"a failed rollback stops the rest",
         {step("a", "true", "true"), step("b", "true", "exit 5"), step("c", "exit 3")},
         true,
         -1,
         {"a:success", "b:success", "c:failure", "b:failure:1", "a:skipped:0"},
         "rollback_failed",
         {"a"}},
        {"the last step may fail",
         {step("a", "true"), step("b", "exit 3", {}, true)},
         false,
         -1,
         {"a:success", "b:failure"},
         "success",
         {}},
        {"a false condition after an allowed failure",
         {step("a", "exit 3", {}, true), step("b", "true", {}, false, "vars.region == \"eu\""),
          step("c", "true")},
         false,
         -1,
         {"a:failure", "b:skipped", "c:success"},
         "success",
         {}},
        {"an undecidable condition",
         {step("a", "true", {}, false, "vars.nothing == \"x\""), step("b", "true")},
         false,
         -1,
         {"a:failure", "b:skipped"},
         "failure",
         {}},
        {"a lock before step 2",
         {step("a", "true", "true"), step("b", "true"), step("c", "true"), step("d", "true")},
         true,
         1,
         {"a:success", "b:skipped", "c:skipped", "d:skipped"},
         "cancelled",
         {}},
        {"nothing to roll back",
         {step("a", "true"), step("b", "exit 3")},
         true,
         -1,
         {"a:success", "b:failure"},
         "rolled_back",
         {}},
        {"no steps", {}, false, -1, {}, "success", {}},
    };
    models::Server target;
    {
        auto db = state->db.lock();
        target = database::get_server(*db, "s1").value();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.locked = false;
        runbook_scheduler::testing::set_before_step({});
        JobPlan plan;
        std::vector<StepToRun> steps;
        for (const auto& s : c.steps)
            steps.push_back(StepToRun{s.step, std::nullopt, std::nullopt});
        plan.steps = std::move(steps);
        plan.variables = {{"region", "us"}};
        plan.roll_back = c.roll_back;
        // The lock comes while step lock_before-1 runs, so the next question sees it.
        if (c.lock_before > 0)
            runbook_scheduler::testing::set_before_step(
                [this, n = c.lock_before](const models::Server&, std::size_t i) {
                    if (static_cast<int>(i) == n - 1) host.locked = true;
                });
        auto out = runbook_scheduler::run_target(host, plan, target);
        std::vector<std::string> got;
        for (const auto& r : out.steps)
            got.push_back(r.name + ":" + r.status +
                          (r.rollback_of ? ":" + std::to_string(*r.rollback_of) : ""));
        EXPECT_EQ(got, c.results);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.not_rolled_back, c.not_rolled_back);
        if (c.what == "a failure stops") {
            EXPECT_EQ(out.steps[2].stderr_text, "not run: an earlier step failed");
        }
        if (c.what == "an undecidable condition") {
            EXPECT_TRUE(out.steps[0].stderr_text.starts_with("condition could not be decided: "))
                << out.steps[0].stderr_text;
            EXPECT_EQ(out.steps[0].exit_code, -1);
        }
        if (c.what == "a lock before step 2") {
            EXPECT_EQ(out.steps[1].stderr_text, "Kelvantrim was locked during the run");
        }
        if (c.what == "a failed rollback stops the rest") {
            EXPECT_EQ(out.steps[4].stderr_text, "not rolled back: an earlier rollback step failed");
        }
    }
    host.locked = false;
    // A job that throws gives the worker outcome and frees its slot.
    runbook_scheduler::testing::set_before_step(
        [](const models::Server&, std::size_t) { throw std::runtime_error("boom"); });
    JobPlan plan;
    plan.steps = std::vector<StepToRun>{step("a", "true")};
    auto out = runbook_scheduler::run_target(host, plan, target);
    EXPECT_EQ(out.status, "failure");
    ASSERT_EQ(out.steps.size(), 1u);
    EXPECT_EQ(out.steps[0].name, "worker");
    EXPECT_EQ(out.steps[0].stderr_text, "scheduled run worker panicked");
    {
        auto& slots = runbook_scheduler::TARGET_SLOTS();
        std::lock_guard lock(slots.mutex);
        EXPECT_EQ(slots.running, 0u);
    }
    // A server whose synced key cannot be restored on this device ends before its first step.
    runbook_scheduler::testing::set_before_step({});
    plan.database = &state->db;
    models::Server synced = target;
    synced.private_key_path =
        (sync_worker::keys_dir() / "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d99" / "id_ed25519").string();
    out = runbook_scheduler::run_target(host, plan, synced);
    ASSERT_EQ(out.steps.size(), 1u);
    EXPECT_EQ(out.steps[0].name, "keys");
    EXPECT_TRUE(
        out.steps[0].stderr_text.starts_with("The synced SSH key is missing on this device."))
        << out.steps[0].stderr_text;
    plan.database = nullptr;
    // Steps that could not be prepared.
    plan.steps = std::unexpected(std::string("the secret is not in the keyring"));
    out = runbook_scheduler::run_target(host, plan, target);
    EXPECT_EQ(out.steps[0].name, "secrets");
    EXPECT_EQ(out.steps[0].stderr_text, "the secret is not in the keyring");
}

// Ten targets of two schedules at once: the servers see at most 8 steps running together.
TEST_F(Scheduler, TenTargetsOfTwoSchedulesRunAtMostEightAtOnce) {
    TempDir dir;
    const std::string log = (dir.path() / "overlap").string();
    for (int i = 6; i <= 10; ++i)
        add_server("s" + std::to_string(i), *sshd_);
    // Each step holds on until 8 steps have started (at most 20 s), so that 8 overlap for sure
    // and a ninth that started beside them would show.
    // The steps write to a name relative to the test's folder: a write to an absolute path is
    // a change that asks for confirmation, which an unattended run refuses.
    const std::string wait =
        "i=0; while [ \"$(grep -cx s overlap)\" -lt 8 ] && [ $i -lt 200 ]; "
        "do sleep 0.1; i=$((i+1)); done";
    save_runbook("slow", "name: Slow\nsteps:\n  - {name: mark, command: 'cd " +
                             dir.path().string() + " && echo s >> overlap; " + wait +
                             "; echo e >> overlap'}\n");
    auto a = schedule("a", "slow", {"s1", "s2", "s3", "s4", "s5"});
    auto b = schedule("b", "slow", {"s6", "s7", "s8", "s9", "s10"});
    store(a);
    store(b);
    auto ra = prepare(a);
    auto rb = prepare(b);
    ASSERT_TRUE(ra) << ra.error().reason;
    ASSERT_TRUE(rb) << rb.error().reason;
    auto first = std::async(std::launch::async, [&] {
        return runbook_scheduler::execute(host, state->db, std::move(*ra), clock);
    });
    auto second = std::async(std::launch::async, [&] {
        return runbook_scheduler::execute(host, state->db, std::move(*rb), clock);
    });
    EXPECT_EQ(first.get(), "success");
    EXPECT_EQ(second.get(), "success");
    std::ifstream in(log);
    int now = 0, most = 0, lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        now += line == "s" ? 1 : -1;
        most = std::max(most, now);
    }
    EXPECT_EQ(lines, 20);
    EXPECT_EQ(most, 8);
}

// A runbook secret reaches the server on standard input: the digest is right, no argument list
// on the machine held the secret while the run went on, and the stored command is masked.
TEST_F(Scheduler, ASecretStepUsesStandardInputOnly) {
    const std::string secret = "Zq-" + std::to_string(::getpid()) + "-sched-s3cr3t";
    ASSERT_TRUE(vault::platform::set_secret("runbook-secret::db_pw", secret));
    save_runbook("sec",
                 "name: Secret\nvariables:\n  pw: {type: secret}\nsteps:\n  - {name: "
                 "digest, command: 'sleep 2; printf %s {{pw}} | sha256sum'}\n");
    auto s = schedule("sec", "sec", {"s1"});
    s.variables = {{"pw", "db_pw"}};
    store(s);
    auto run = prepare(s);
    ASSERT_TRUE(run) << run.error().reason;
    auto running = std::async(std::launch::async, [&] {
        return runbook_scheduler::execute(host, state->db, std::move(*run), clock);
    });
    std::string seen;
    int scans = 0;
    while (running.wait_for(0ms) != std::future_status::ready) {
        DIR* proc = ::opendir("/proc");
        ASSERT_TRUE(proc);
        while (auto* e = ::readdir(proc)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(),
                                  O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string args;
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                args.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            if (args.find(secret) != std::string::npos) seen = args;
        }
        ::closedir(proc);
        ++scans;
    }
    EXPECT_EQ(running.get(), "success");
    EXPECT_GT(scans, 3);
    EXPECT_EQ(seen, "");
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    auto digest = run_process({"/usr/bin/python3", "-c",
                               "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode())"
                               ".hexdigest() + '  -')",
                               secret});
    EXPECT_EQ(stored[0].output[0]["stdout"], digest.out);
    EXPECT_EQ(stored[0].output[0]["command"], "sleep 2; printf %s '<secret:db_pw>' | sha256sum");
}

// --- prepare and execute ---------------------------------------------------------------------

TEST_F(Scheduler, ARunbookEditedAfterReviewDisablesItsSchedule) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: one, command: 'true'}\n");
    auto s = schedule("e", "rb", {"s1", "s2"});
    store(s);
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: one, command: 'echo changed'}\n");
    auto run = prepare(s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().reason,
              "the runbook changed after this schedule was reviewed; the schedule is disabled "
              "until it is reviewed again");
    {
        auto db = state->db.lock();
        runbook_scheduler::record_outcome_without_run(*db, s, "schedule", clock.wall_now(),
                                                      "denied", run.error().reason);
    }
    auto after = load("e");
    EXPECT_FALSE(after.enabled);
    EXPECT_EQ(after.disabled_reason, "runbook_changed");
    EXPECT_EQ(after.last_status, "denied");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"s1:denied", "s2:denied"}));
    EXPECT_EQ(audit_column("detail", "runbook.schedule.disable"),
              std::vector<std::string>{"schedule e: runbook changed, review required"});
    auto details = audit_column("detail", "runbook.schedule.run");
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0], "trigger=schedule schedule=e status=denied; " + run.error().reason);
}

TEST_F(Scheduler, PreparationRefusalsOfTheRunbookAndItsTargets) {
    save_runbook("vars",
                 "name: V\nvariables:\n  region: ''\nsteps:\n  - {name: a, command: 'echo "
                 "{{region}}'}\n");
    save_runbook("ask",
                 "name: A\nsteps:\n  - {name: a, command: 'true', requires_confirmation: "
                 "true}\n");
    save_runbook("hostvar",
                 "name: H\nvariables:\n  addr: {type: host}\nsteps:\n  - {name: a, "
                 "command: 'ping -c1 {{addr}}'}\n");
    auto v = schedule("v", "vars", {"s1"});
    store(v);
    EXPECT_EQ(prepare(v).error().reason, "unresolved variables: region");
    auto a = schedule("a", "ask", {"s1"});
    store(a);
    EXPECT_EQ(prepare(a).error().reason,
              "steps that ask for confirmation are not allowed to run unattended");
    a.allow_unattended_confirmations = true;
    store(a);
    EXPECT_TRUE(prepare(a));
    auto h = schedule("h", "hostvar", {"s1"});
    h.variables = {{"addr", "elsewhere.example"}};
    store(h);
    EXPECT_FALSE(prepare(h));
    // Approval of every run: refused until the cache holds an approval of this exact plan.
    apply_policy({{"execution.runbook_approval", "all"}});
    auto blocked = prepare(a);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().error.code(), "policy.denied");
    EXPECT_EQ(blocked.error().reason, "policy execution.runbook_approval");
}

TEST_F(Scheduler, RollingBatchesStopOnFailuresAndRecordEveryTarget) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: Restart, command: 'true'}\n");
    // 5 targets in batches of 2 with max_failures 1: the down host fails the first batch.
    auto s = schedule("r", "rb", {"s1", "down", "s2", "s3", "s4"});
    s.rolling = rolling::Rolling{rolling::BatchSize::count(2), 0, 1, std::nullopt};
    store(s);
    auto run = prepare(s);
    ASSERT_TRUE(run);
    EXPECT_EQ(runbook_scheduler::execute(host, state->db, std::move(*run), clock), "failure");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"s1:success", "down:failure", "s2:cancelled",
                                                    "s3:cancelled", "s4:cancelled"}));
    auto stored = rows();
    EXPECT_EQ(stored[2].output[0]["stderr"],
              "not run: stopped after batch 1/3: 1 target(s) failed");
    EXPECT_EQ(stored[2].output[0]["name"], "rolling");
    for (const auto& r : stored) {
        EXPECT_EQ(r.trigger, "schedule");
        EXPECT_EQ(r.schedule_id, "r");
        EXPECT_EQ(r.started_at, "2026-03-01T12:00:00Z");
        EXPECT_NE(r.ended_at, "<null>");
    }
    auto after = load("r");
    EXPECT_EQ(after.last_status, "failure");
    EXPECT_EQ(after.last_detail,
              "stopped after batch 1/3: 1 target(s) failed; down: failure; s2: cancelled; s3: "
              "cancelled; s4: cancelled");
    auto notices = host.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].status, "failure");
    EXPECT_EQ(notices[0].runbook_name, "Rotate logs");

    // Without a failure limit the first failed batch stops too.
    exec("DELETE FROM runbook_runs");
    s.rolling = rolling::Rolling{rolling::BatchSize::count(2), 0, std::nullopt, std::nullopt};
    store(s);
    run = prepare(s);
    ASSERT_TRUE(run);
    EXPECT_EQ(runbook_scheduler::execute(host, state->db, std::move(*run), clock), "failure");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"s1:success", "down:failure", "s2:cancelled",
                                                    "s3:cancelled", "s4:cancelled"}));

    // A share of the targets: the smallest whole number not below it, at least 1, and never
    // above max_failures when that is set too.
    struct Limit {
        std::optional<std::uint32_t> max_failures;
        std::optional<std::uint32_t> percent;
        bool stops;  // after the one failure of the first batch
    };
    for (const Limit& l : {Limit{std::nullopt, 40, false}, Limit{std::nullopt, 21, false},
                           Limit{std::nullopt, 20, true}, Limit{std::nullopt, 1, true},
                           Limit{1, 40, true}, Limit{3, 40, false}}) {
        exec("DELETE FROM runbook_runs");
        s.rolling = rolling::Rolling{rolling::BatchSize::count(2), 0, l.max_failures, l.percent};
        store(s);
        run = prepare(s);
        ASSERT_TRUE(run);
        EXPECT_EQ(runbook_scheduler::execute(host, state->db, std::move(*run), clock), "failure");
        const std::vector<std::string> rest =
            l.stops ? std::vector<std::string>{"s2:cancelled", "s3:cancelled", "s4:cancelled"}
                    : std::vector<std::string>{"s2:success", "s3:success", "s4:success"};
        std::vector<std::string> expected = {"s1:success", "down:failure"};
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(statuses(), expected) << l.max_failures.value_or(0) << " " << *l.percent;
    }
}

TEST_F(Scheduler, RunsWithoutFailureAreQuietAndPausedRunsAreMissed) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'true'}\n");
    auto s = schedule("q", "rb", {"s1", "s2"});
    store(s);
    auto run = prepare(s);
    ASSERT_TRUE(run);
    EXPECT_EQ(runbook_scheduler::execute(host, state->db, std::move(*run), clock), "success");
    EXPECT_EQ(load("q").last_status, "success");
    EXPECT_EQ(load("q").last_detail, std::nullopt);
    EXPECT_TRUE(host.notices().empty());
    EXPECT_EQ(host.changes(), 1);

    exec("DELETE FROM runbook_runs");
    run = prepare(s);
    ASSERT_TRUE(run);
    for (auto& t : run->targets)
        run->paused.emplace_back(t, "Patch night");
    run->targets.clear();
    EXPECT_EQ(runbook_scheduler::execute(host, state->db, std::move(*run), clock), "missed");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"s1:missed", "s2:missed"}));
    EXPECT_EQ(load("q").last_detail,
              "s1 (paused by maintenance window \"Patch night\"): missed; s2 (paused by "
              "maintenance window \"Patch night\"): missed");
    EXPECT_TRUE(host.notices().empty());

    // Every target production-skipped: denied and announced.
    exec("DELETE FROM runbook_runs");
    auto p = schedule("p", "rb", {"prod"});
    store(p);
    run = prepare(p);
    ASSERT_TRUE(run);
    EXPECT_EQ(runbook_scheduler::execute(host, state->db, std::move(*run), clock), "denied");
    EXPECT_EQ(statuses(), std::vector<std::string>{"prod:denied"});
    ASSERT_EQ(host.notices().size(), 1u);
    EXPECT_EQ(host.notices()[0].detail, "prod: denied");
}

// A lock during the pause between batches stops the run within one slice of the pause.
TEST_F(Scheduler, ALockDuringThePauseStopsTheRun) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'true'}\n");
    auto s = schedule("l", "rb", {"s1", "s2"});
    s.rolling = rolling::Rolling{rolling::BatchSize::count(1), 30, std::nullopt, std::nullopt};
    store(s);
    auto run = prepare(s);
    ASSERT_TRUE(run);
    // The rows of the first batch are "running" with no end while the target runs.
    std::string running_end;
    runbook_scheduler::testing::set_before_step([&](const models::Server&, std::size_t) {
        auto r = rows();
        if (!r.empty()) running_end = r[0].status + "|" + r[0].ended_at;
    });
    auto done = std::async(std::launch::async, [&] {
        return runbook_scheduler::execute(host, state->db, std::move(*run), clock);
    });
    const auto start = clock.now();
    while (clock.now() - start < 10s) {
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(100ms);
    }
    // The run ends within one more slice of the pause: no further move of the clock is needed.
    host.locked = true;
    clock.advance(100ms);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), "cancelled");
    EXPECT_EQ(running_end, "running|<null>");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"s1:success", "s2:cancelled"}));
    EXPECT_EQ(rows()[1].output[0]["stderr"], "not run: Kelvantrim was locked during the run");
    EXPECT_TRUE(host.notices().empty());  // nothing is announced while locked
}

// --- the scheduler's passes ------------------------------------------------------------------

TEST_F(Scheduler, APassDecidesEveryDueSchedule) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'true'}\n");
    const auto now = clock.wall_now();
    auto at = [&](std::chrono::seconds ago) { return runbook_scheduler::stamp(now - ago); };
    struct Case {
        std::string what;
        std::optional<std::chrono::seconds> due_ago;
        CatchUp catch_up;
        bool locked;
        bool active;
        std::string expect;  // "run", "none" or a missed reason
    };
    const Case cases[] = {
        {"no stored next run", std::nullopt, CatchUp::skip, false, false, "none"},
        {"120 s late", 120s, CatchUp::skip, false, false, "run"},
        {"121 s late, skip", 121s, CatchUp::skip, false, false,
         "Kelvantrim was not running at the scheduled time"},
        {"121 s late, run once", 121s, CatchUp::run_once, false, false, "run"},
        {"locked, skip", 10s, CatchUp::skip, true, false,
         "Kelvantrim was locked at the scheduled time"},
        {"locked, run once", 10s, CatchUp::run_once, true, false, "held"},
        {"still running", 10s, CatchUp::skip, false, true,
         "the previous run of this schedule was still running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM runbook_schedules");
        exec("DELETE FROM runbook_runs");
        auto s =
            schedule("p", "rb", {"s1"}, c.due_ago ? std::optional(at(*c.due_ago)) : std::nullopt);
        s.catch_up = c.catch_up;
        store(s);
        host.locked = c.locked;
        if (c.active) {
            ASSERT_TRUE(claims->claim("p"));
        }
        auto pass = runbook_scheduler::pass(host, *claims, state->db, clock);
        if (c.active) claims->release("p");
        for (const auto& r : pass.runs)
            claims->release(r.schedule_id);
        auto after = load("p");
        if (c.expect == "run") {
            ASSERT_EQ(pass.runs.size(), 1u);
            EXPECT_EQ(pass.runs[0].trigger, "schedule");
            EXPECT_EQ(after.next_run_at, "2026-03-02T02:00:00Z");
        } else if (c.expect == "none") {
            EXPECT_TRUE(pass.runs.empty());
            EXPECT_EQ(after.next_run_at, "2026-03-02T02:00:00Z");
        } else if (c.expect == "held") {
            EXPECT_TRUE(pass.runs.empty());
            EXPECT_EQ(after.next_run_at, at(10s));
            EXPECT_TRUE(rows().empty());
        } else {
            EXPECT_TRUE(pass.runs.empty());
            EXPECT_EQ(after.last_status, "missed");
            EXPECT_EQ(after.last_detail, c.expect);
            EXPECT_EQ(statuses(), std::vector<std::string>{"s1:missed"});
        }
    }
    host.locked = false;
}

TEST_F(Scheduler, ApprovalBlockedSchedulesAreAnnouncedOnce) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'true'}\n");
    save_runbook("rb2", "name: Disk check\nsteps:\n  - {name: a, command: 'true'}\n");
    apply_policy({{"execution.runbook_approval", "all"}});
    const auto due = runbook_scheduler::stamp(clock.wall_now() - 5s);
    auto a = schedule("a", "rb", {"s1"}, due);
    auto b = schedule("b", "rb2", {"s1"}, due);
    store(a);
    store(b);
    // The names come from the stored rows' join; order follows the database.
    auto pass = runbook_scheduler::pass(host, *claims, state->db, clock);
    EXPECT_TRUE(pass.runs.empty());
    auto notices = host.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].key, "approval_required");
    EXPECT_EQ(notices[0].status, "needs re-approval");
    EXPECT_TRUE(notices[0].runbook_name == "rb\", \"rb2" ||
                notices[0].runbook_name == "rb2\", \"rb")
        << notices[0].runbook_name;
    EXPECT_EQ(load("a").last_status, "approval_required");
    exec("UPDATE runbook_schedules SET next_run_at = '" + due + "'");
    (void)runbook_scheduler::pass(host, *claims, state->db, clock);
    EXPECT_EQ(host.notices().size(), 1u);
}

TEST_F(Scheduler, TheWaitFollowsTheNextRunAndAClockSetBackIsMended) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'true'}\n");
    clock.set_wall(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h + 40s);
    auto s = schedule("w", "rb", {"s1"});
    s.cron = "* * * * *";
    store(s);
    auto first = runbook_scheduler::pass(host, *claims, state->db, clock);
    EXPECT_EQ(load("w").next_run_at, "2026-03-01T12:01:00Z");
    EXPECT_EQ(first.wait, 20s);
    s = load("w");
    s.cron = "0 13 * * *";
    s.next_run_at = "2026-03-01T13:00:00Z";
    store(s);
    EXPECT_EQ(runbook_scheduler::pass(host, *claims, state->db, clock).wait, 60s);
    // A time later than the expression's next one (the clock ran ahead once) is moved back.
    s.next_run_at = "2026-03-09T13:00:00Z";
    store(s);
    (void)runbook_scheduler::pass(host, *claims, state->db, clock);
    EXPECT_EQ(load("w").next_run_at, "2026-03-01T13:00:00Z");
    // An expression that does not read is left untouched.
    exec("UPDATE runbook_schedules SET cron = 'not a cron', next_run_at = NULL");
    (void)runbook_scheduler::pass(host, *claims, state->db, clock);
    EXPECT_EQ(load("w").next_run_at, std::nullopt);
}

TEST_F(Scheduler, AClaimLostToRunNowIsMissed) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'true'}\n");
    auto s = schedule("c", "rb", {"s1"}, runbook_scheduler::stamp(clock.wall_now() - 5s));
    store(s);
    // Run now claims the schedule after the pass copied the claim set, before its own claim.
    host.at_next_question = [this] { ASSERT_TRUE(claims->claim("c")); };
    auto pass = runbook_scheduler::pass(host, *claims, state->db, clock);
    claims->release("c");
    EXPECT_TRUE(pass.runs.empty());
    auto after = load("c");
    EXPECT_EQ(after.last_status, "missed");
    EXPECT_EQ(after.last_detail, "another run of this schedule (Run now) was still running");
}

// The thread ends its loop once stopped and starts nothing more.
TEST_F(Scheduler, TheStopEndsTheSchedulerLoop) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'true'}\n");
    auto fake = std::make_shared<FakeHost>();
    const auto ended = runbook_scheduler::testing::loops_ended();
    ASSERT_TRUE(runbook_scheduler::spawn({fake, state, &clock, claims}));
    ASSERT_TRUE(clock.await_waiters(1));  // the first pass is done, the thread waits
    runbook_scheduler::stop();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runbook_scheduler::testing::loops_ended() == ended &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runbook_scheduler::testing::loops_ended(), ended + 1);
    // A schedule that comes due afterwards is not run.
    auto s = schedule("late", "rb", {"s1"}, runbook_scheduler::stamp(clock.wall_now()));
    store(s);
    claims->wake();
    EXPECT_EQ(clock.waiters(), 0u);
    EXPECT_TRUE(rows().empty());
}

// --- run now ---------------------------------------------------------------------------------

TEST_F(Scheduler, RunNowStartsAtOnceOrRefuses) {
    save_runbook("rb", "name: Rotate logs\nsteps:\n  - {name: a, command: 'sleep 1'}\n");
    auto app_host = std::make_shared<runbook_scheduler::AppHost>(dispatch::AppHandle{&registry},
                                                                 nullptr, clock);
    registry.manage(app_host);
    auto s = schedule("n", "rb", {"s1"}, "2026-03-02T02:00:00Z");
    store(s);
    auto missing = call("runbook_schedule_run_now", {{"id", "nope"}});
    EXPECT_EQ(missing.field(), "id");
    EXPECT_EQ(missing.message(), "the schedule does not exist");

    ASSERT_TRUE(claims->claim("n"));
    auto busy = call("runbook_schedule_run_now", {{"id", "n"}});
    claims->release("n");
    EXPECT_EQ(busy.message(), "this schedule is already running");

    auto started = call("runbook_schedule_run_now", {{"id", "n"}});
    ASSERT_TRUE(started.ok) << started.text;
    auto again = call("runbook_schedule_run_now", {{"id", "n"}});
    EXPECT_EQ(again.message(), "this schedule is already running");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!claims->claim("n") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    claims->release("n");
    EXPECT_EQ(statuses(), std::vector<std::string>{"s1:success"});
    EXPECT_EQ(rows()[0].trigger, "run_now");
    auto after = load("n");
    EXPECT_TRUE(after.enabled);
    EXPECT_EQ(after.next_run_at, "2026-03-02T02:00:00Z");
    EXPECT_EQ(after.last_status, "success");

    // A refused preparation is recorded as a denied run and returned.
    exec("DELETE FROM runbook_runs");
    apply_policy({{"execution.scheduled_runbooks", false}});
    auto refused = call("runbook_schedule_run_now", {{"id", "n"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code(), "policy.denied");
    EXPECT_EQ(statuses(), std::vector<std::string>{"s1:denied"});
    EXPECT_EQ(rows()[0].trigger, "run_now");
    EXPECT_TRUE(claims->claim("n"));
    claims->release("n");
}

}  // namespace
}  // namespace klv::test
