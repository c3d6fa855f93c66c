#pragma once
// The unattended runs' world: SshCommandWorld with a loopback sshd and seven servers (one
// unreachable, one in production), the runbook commands served through the dispatcher, a
// scheduler host that records its notices, a manual clock and the page events seen. Shared by
// the scheduler's cases and the alert-started runs (tests/operations/alerts/runner/).

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/page_events.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "base/time.hpp"
#include "runbooks/commands/commands.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/host.hpp"
#include "runbooks/scheduler/job.hpp"
#include "runbooks/scheduler/run.hpp"
#include "runbooks/scheduler/thread.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/settings/settings_store.hpp"
#include "sync/engine/sync_keys.hpp"

namespace klv::test {

using nlohmann::json;
using namespace std::chrono_literals;
using runbook_scheduler::PreparedRun;
using runbook_scheduler::ScheduleNotice;
using runbook_schedules::CatchUp;
using runbook_schedules::RunbookSchedule;

class FakeHost final : public runbook_scheduler::SchedulerHost {
  public:
    std::atomic<bool> locked{false};
    // Runs at the next lock question only (a test's step between a pass's reads).
    std::function<void()> at_next_question;
    bool is_locked() override {
        if (auto f = std::exchange(at_next_question, nullptr)) f();
        return locked.load();
    }
    std::expected<policy::EffectivePolicy, DomainError> gate(sqlite::Connection& c) override {
        return policy::current(c);
    }
    void changed() override {
        std::lock_guard lock(mutex_);
        ++changes_;
    }
    void notify(const ScheduleNotice& n) override {
        std::lock_guard lock(mutex_);
        notices_.push_back(n);
    }
    std::vector<ScheduleNotice> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    int changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

  private:
    std::mutex mutex_;
    std::vector<ScheduleNotice> notices_;
    int changes_ = 0;
};

struct Row {
    std::string server_id, status, started_at, ended_at, trigger, schedule_id, alert_id;
    json output;
};

class Scheduler : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(60s));
        child_cancel::testing::reset();
        runbook_scheduler::testing::reset_stop();
        registry.manage(claims);
        sshd_ = std::make_unique<Sshd>();
        trust({sshd_.get()});
        for (const char* id : {"s1", "s2", "s3", "s4", "s5"})
            add_server(id, *sshd_);
        add_server("down", *sshd_);
        add_server("prod", *sshd_);
        exec("UPDATE servers SET port = 1 WHERE id = 'down'");
        exec("UPDATE servers SET environment = 'Production' WHERE id = 'prod'");
        dispatch::CommandTable table;
        runbook_commands::register_commands(table, clock);
        serve(std::move(table));
        apply_policy(json::object());
        sink_ = std::make_unique<dispatch::page_events::ScopedSink>(
            [this](std::string_view name, std::string, std::optional<std::string_view>) {
                std::lock_guard lock(events_mutex_);
                events_.emplace_back(name);
                return Status{};
            });
    }
    void TearDown() override {
        sink_.reset();
        runbook_scheduler::testing::set_before_step({});
        SshCommandWorld::TearDown();
    }

    void exec(const std::string& sql) {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(sql)) << sql;
    }

    void save_runbook(const std::string& id, const std::string& yaml) {
        auto db = state->db.lock();
        auto q = db->prepare(
            "INSERT OR REPLACE INTO runbooks (id, name, description, content_yaml, builtin, "
            "created_at, updated_at) VALUES (?1, ?1, '', ?2, 0, ?3, ?3)");
        ASSERT_TRUE(q);
        ASSERT_TRUE(q->bind(1, id));
        ASSERT_TRUE(q->bind(2, yaml));
        ASSERT_TRUE(q->bind(3, std::string("2026-01-01T00:00:00Z")));
        ASSERT_TRUE(q->run());
    }

    // A reviewed, enabled schedule of the runbook on the servers.
    RunbookSchedule schedule(const std::string& id, const std::string& runbook_id,
                             std::vector<std::string> servers,
                             std::optional<std::string> next_run_at = std::nullopt) {
        RunbookSchedule s;
        s.id = id;
        s.runbook_id = runbook_id;
        s.server_ids = std::move(servers);
        s.cron = "0 2 * * *";
        s.enabled = true;
        s.next_run_at = std::move(next_run_at);
        s.created_at = s.updated_at = "2026-01-01T00:00:00Z";
        return s;
    }
    void store(RunbookSchedule& s) {
        auto db = state->db.lock();
        auto preview =
            runbooks::preview_pinned(*db, s.runbook_id, s.runbook_version_id, s.variables);
        if (preview) s.plan_hash = runbook_schedules::plan_hash(*preview);
        ASSERT_TRUE(runbook_schedules::upsert(*db, s));
        auto stored = runbook_schedules::get(*db, s.id);
        ASSERT_TRUE(stored);
        s = *stored;
    }
    RunbookSchedule load(const std::string& id) {
        auto db = state->db.lock();
        auto s = runbook_schedules::get(*db, id);
        EXPECT_TRUE(s);
        return s.value_or(RunbookSchedule{});
    }

    std::expected<PreparedRun, runbook_scheduler::Denial> prepare(
        const RunbookSchedule& s, std::string trigger = "schedule") {
        auto db = state->db.lock();
        return runbook_scheduler::prepare(host, *db, s, trigger, clock.wall_now());
    }

    std::vector<Row> rows(const std::string& where = "1") {
        std::vector<Row> out;
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT server_id, status, started_at, IFNULL(ended_at, '<null>'), trigger, "
            "IFNULL(schedule_id, '<null>'), IFNULL(alert_id, '<null>'), output_json FROM "
            "runbook_runs WHERE " +
            where + " ORDER BY rowid");
        EXPECT_TRUE(q);
        while (q && q->step().value_or(false))
            out.push_back({q->column_text(0), q->column_text(1), q->column_text(2),
                           q->column_text(3), q->column_text(4), q->column_text(5),
                           q->column_text(6), json::parse(q->column_text(7))});
        return out;
    }
    std::vector<std::string> statuses(const std::string& where = "1") {
        std::vector<std::string> out;
        for (const auto& r : rows(where))
            out.push_back(r.server_id + ":" + r.status);
        return out;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    std::unique_ptr<Sshd> sshd_;
    vault::platform::ScopedMemoryKeyring keyring_;
    clock::testing::ManualClock clock{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h};
    FakeHost host;
    std::shared_ptr<runbook_scheduler::Claims> claims =
        std::make_shared<runbook_scheduler::Claims>();
    std::unique_ptr<dispatch::page_events::ScopedSink> sink_;
    std::mutex events_mutex_;
    std::vector<std::string> events_;
};

}  // namespace klv::test
