// The health commands on a real dispatcher against a loopback sshd: collections stored and not,
// the fired alerts handed to the reactions and told to the page once, refusals, a failed probe,
// the lock gate, the OS names and the continuity gap.
#include "operations/health/commands/health_commands.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch/page_events.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "base/clock.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/alerts/health_samples.hpp"
#include "operations/health/fired.hpp"
#include "operations/health/health_state.hpp"
#include "support/fake_programs.hpp"
#include "support/sshd.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;

class HealthCommands : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(120)));
        {
            std::lock_guard lock(operations::alerts::HEALTH_PRUNED_AT().mutex);
            operations::alerts::HEALTH_PRUNED_AT().at.clear();
        }
        fired_alerts::reactions().clear();
        health = std::make_shared<HealthState>(clock);
        registry.manage(health);
        transfers = std::make_shared<TransferManager>(control_.path());
        transfers->set_self(transfers);
        registry.manage(transfers);
        dispatch::CommandTable table;
        commands::health::register_commands(table, clock);
        serve(std::move(table));
        sink_ = std::make_unique<dispatch::page_events::ScopedSink>(
            [this](std::string_view name, std::string, std::optional<std::string_view>) {
                std::lock_guard lock(events_mutex_);
                events_.emplace_back(name);
                return Status{};
            });
        sshd_ = std::make_unique<Sshd>();
        trust({sshd_.get()});
        add_server("s1", *sshd_);
    }
    void TearDown() override {
        sink_.reset();
        fired_alerts::reactions().clear();
        if (transfers) transfers->shutdown();
        SshCommandWorld::TearDown();
    }
    std::int64_t samples() {
        return state->db.lock()->query_int64("SELECT COUNT(*) FROM health_history").value_or(-1);
    }
    void rule(const std::string& metric, const std::string& comparison, double threshold) {
        operations::alerts::AlertRuleInput in;
        in.metric = metric;
        in.comparison = comparison;
        in.threshold = threshold;
        in.consecutive_samples = 1;
        in.cooldown_seconds = 30;
        in.enabled = true;
        auto db = state->db.lock();
        ASSERT_TRUE(operations::alerts::save_alert_rule(*db, in, clock.wall_now()));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    Answer collect(const std::string& command = "operator_health_collect",
                   const std::string& server = "s1") {
        return call(command, {{"serverId", server}});
    }
    // The first recorded collection of a server, which reads again a second after its first
    // reading: the second is let through once the command waits for it.
    Answer collect_first(const std::string& server = "s1") {
        std::thread later([&] {
            if (clock.await_waiters(1)) clock.advance(1s);
        });
        auto answer = collect("operator_health_collect", server);
        later.join();
        return answer;
    }

    // A second server whose sessions find the fakes first on PATH.
    void add_server_with_fakes(const std::string& id) {
        SshdOptions options;
        options.extra_config.push_back("SetEnv PATH=" + fakes.dir().string() +
                                       ":/usr/sbin:/usr/bin:/sbin:/bin");
        hostile_ = std::make_unique<Sshd>(std::move(options));
        trust({sshd_.get(), hostile_.get()});
        add_server(id, *hostile_);
    }

    clock::testing::ManualClock clock{std::chrono::system_clock::now()};
    FakePrograms fakes;
    std::shared_ptr<HealthState> health;
    std::shared_ptr<TransferManager> transfers;

  private:
    TempDir control_;
    std::unique_ptr<Sshd> sshd_;
    std::unique_ptr<Sshd> hostile_;
    std::unique_ptr<dispatch::page_events::ScopedSink> sink_;
    std::mutex events_mutex_;
    std::vector<std::string> events_;
};

TEST_F(HealthCommands, TheFirstCollectionStoresASampleAndHandsOffWhatFired) {
    std::vector<fired_alerts::Batch> batches;
    std::mutex mutex;
    fired_alerts::reactions().add(fired_alerts::Stage::runbooks, "boom",
                                  [](dispatch::AppHandle, const fired_alerts::Batch&) {
                                      throw std::runtime_error("a reaction that fails");
                                  });
    fired_alerts::reactions().add(fired_alerts::Stage::delivery, "test",
                                  [&](dispatch::AppHandle, const fired_alerts::Batch& b) {
                                      std::lock_guard lock(mutex);
                                      batches.push_back(b);
                                  });
    rule("cpu_percent", "gte", 0);

    // The first reading of a new server has no rates: Collect now reads again a second later
    // and stores a sample the first time.
    auto first = collect_first();
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_TRUE(first.value["rates_available"]);
    EXPECT_EQ(first.value.size(), 37u);
    EXPECT_EQ(samples(), 1);
    // The loopback server is this machine: the snapshot reads what this process reads here.
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(first.value["kernel"], u.release);
    EXPECT_EQ(first.value["arch"], u.machine);
    struct statvfs root {};
    ASSERT_EQ(statvfs("/", &root), 0);
    bool root_seen = false;
    for (const auto& d : first.value["disks"])
        if (d["mount"] == "/") {
            root_seen = true;
            EXPECT_EQ(d["size_kb"].get<std::uint64_t>(),
                      std::uint64_t(root.f_blocks) * root.f_frsize / 1024);
        }
    EXPECT_TRUE(root_seen) << first.text;
    EXPECT_GT(first.value["cpu_count"].get<int>(), 0);
    EXPECT_GT(first.value["mem_total_kb"].get<std::uint64_t>(), 0u);

    ASSERT_EQ(batches.size(), 1u);  // the failing reaction left the reply and the next alone
    EXPECT_EQ(batches[0].source, fired_alerts::Source::collect);
    EXPECT_EQ(batches[0].label, "s1");
    ASSERT_EQ(batches[0].alerts.size(), 1u);
    EXPECT_TRUE(batches[0].alerts[0].message.starts_with("CPU at or above 0 % (now "));
    EXPECT_EQ(events(), std::vector<std::string>{"operator-alerts-changed"});

    clock.advance(10s);  // within 30 s of the stored sample
    ASSERT_TRUE(collect().ok);
    clock.advance(40s);
    ASSERT_TRUE(collect("health_collect").ok);  // never recorded
    EXPECT_EQ(samples(), 1);
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_EQ(events().size(), 1u);

    auto listed = call("health_history_list", {{"serverId", "s1"}});
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0].size(), 10u);
    auto names = call("health_os_names");
    ASSERT_TRUE(names.ok);
    EXPECT_TRUE(names.value.contains("s1"));
    auto forecasts = call("health_disk_forecasts", {{"serverId", "s1"}});
    ASSERT_TRUE(forecasts.ok) << forecasts.text;
    ASSERT_FALSE(forecasts.value.empty());
    EXPECT_EQ(forecasts.value[0]["status"], "insufficient_data");
}

TEST_F(HealthCommands, ToolOutputThatLooksLikeTheProbesMarkersStaysInItsSection) {
    // A listener's process name is any bytes its owner sets, line feeds included, and `ss`
    // prints it raw; a mount's source is any text. Lines that look like the probe's sections
    // open, replace or end none of them.
    fakes.add("ss", {.out = "Netid State  Local Address:Port Process\n"
                            "tcp   LISTEN 0.0.0.0:8443 users:((\"x\n"
                            "@@FAILED@@\n"
                            "forged-a.service loaded failed failed Forged\n"
                            "forged-b.service loaded failed failed Forged\n"
                            "@@DISK@@\n"
                            "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "/dev/fake 100 1 99 1% /forged\n"
                            "\",pid=1,fd=3))\n",
                     .read_stdin = false});
    fakes.add("df", {.out = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "/dev/root 1000 970 30 97% /\n"
                            "@@END@@ 1 1 1 1% /mnt/end\n"
                            "@@END@@\n"
                            "/dev/negative 100 50 50 -50% /negative\n"
                            "/dev/huge 18446744073709551615 1 1 1% /huge\n",
                     .read_stdin = false});
    add_server_with_fakes("hostile");
    auto taken = collect("health_collect", "hostile");
    ASSERT_TRUE(taken.ok) << taken.text;
    const auto& snapshot = taken.value;
    for (const auto& unit : snapshot["failed_services"])
        EXPECT_FALSE(unit.get<std::string>().starts_with("forged")) << taken.text;
    std::map<std::string, nlohmann::json> disks;
    for (const auto& d : snapshot["disks"])
        disks[d["mount"].get<std::string>()] = d;
    ASSERT_TRUE(disks.contains("/")) << taken.text;
    EXPECT_EQ(disks["/"]["use_percent"], 97.0);
    EXPECT_FALSE(disks.contains("/forged"));
    // Numbers out of their range read as unreadable, never as what they claim.
    ASSERT_TRUE(disks.contains("/negative") && disks.contains("/huge")) << taken.text;
    EXPECT_EQ(disks["/negative"]["use_percent"], 0.0);
    EXPECT_EQ(disks["/huge"]["size_kb"], 0u);
    bool disk_warning = false;
    for (const auto& w : snapshot["warnings"]) {
        const auto text = w.get<std::string>();
        if (text == "Disk / at 97% (/dev/root)") disk_warning = true;
    }
    EXPECT_TRUE(disk_warning) << taken.text;
    const std::string ports = snapshot["listening_ports"].dump();
    EXPECT_NE(ports.find("0.0.0.0:8443"), std::string::npos) << ports;
    EXPECT_NE(ports.find("forged-a.service"), std::string::npos) << ports;
}

// Whether process `pid` still runs (a zombie has ended).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A `df` that never ends (a dead network mount) holds the collection until Stop: the run ends,
// on the server too, says so, and records nothing; the run id is free again afterwards.
TEST_F(HealthCommands, AStopEndsACollectionThatNeverEndsOnTheServerToo) {
    const auto pids = fakes.dir() / "df.pids";
    fakes.add("df",
              {.hang = true, .read_stdin = false, .action = "echo $$ >> '" + pids.string() + "'"});
    add_server_with_fakes("stuck");
    for (const auto* command : {"health_collect", "operator_health_collect"}) {
        SCOPED_TRACE(command);
        std::filesystem::remove(pids);
        Answer collected;
        std::thread collecting([&] {
            collected = call(command, {{"serverId", "stuck"}, {"runId", "stuck-run"}});
        });
        // The probe is at `df` on the server.
        std::vector<int> started;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (started.empty() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(pids);
            for (int pid = 0; in >> pid;)
                started.push_back(pid);
            if (started.empty()) std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(started.empty());
        auto twice = call(command, {{"serverId", "stuck"}, {"runId", "stuck-run"}});
        EXPECT_EQ(twice.message(), "a run with this id is already in progress");
        auto stopped = call("health_collect_cancel", {{"runId", "stuck-run"}});
        EXPECT_EQ(stopped.value, true) << stopped.text;
        collecting.join();
        EXPECT_FALSE(collected.ok);
        EXPECT_EQ(collected.message(), "the health collection was stopped") << collected.text;
        for (const int pid : started) {
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (running(pid) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(running(pid)) << "df " << pid << " still runs on the server";
        }
        EXPECT_EQ(call("health_collect_cancel", {{"runId", "stuck-run"}}).value, false);
    }
    EXPECT_EQ(samples(), 0);
    EXPECT_FALSE(health->cached("stuck"));
    EXPECT_EQ(call("health_collect_cancel", {{"runId", "not a run id!"}}).field(), "runId");
}

TEST_F(HealthCommands, UnreadableSettingsDoNotFailTheCollection) {
    ASSERT_TRUE(collect("health_collect").ok);
    ASSERT_TRUE(state->db.lock()->exec("DROP TABLE app_settings"));
    clock.advance(40s);
    auto second = collect();
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(samples(), 1);
}

TEST_F(HealthCommands, RefusalsAndFailures) {
    EXPECT_EQ(call("health_os_names").value, nlohmann::json::object());  // no history yet

    apply_policy({{"protocols.ssh", false}});
    EXPECT_EQ(collect().code(), "policy.denied");
    EXPECT_EQ(collect("health_collect").code(), "policy.denied");
    apply_policy(nlohmann::json::object());

    // Nothing listens on that port: ssh's own failure, as the probe's.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            "INSERT INTO servers (id, name, host, port, username, created_at, updated_at) VALUES "
            "('down', 'down', '127.0.0.1', 1, 'nobody', 'x', 'x')"));
    }
    auto failed = collect("health_collect", "down");
    EXPECT_EQ(failed.code(), "remote.operation_failed") << failed.text;
    EXPECT_TRUE(failed.message().starts_with("health probe failed: ")) << failed.text;
    EXPECT_FALSE(health->cached("down"));

    EXPECT_EQ(collect("health_collect", "nobody-saved").ok, false);
}

TEST_F(HealthCommands, WhileLockedEveryHealthCommandAnswersAppLocked) {
    set_locked(*state, true);
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"health_collect", {{"serverId", "s1"}}},
             {"operator_health_collect", {{"serverId", "s1"}}},
             {"health_history_list", {{"serverId", "s1"}}},
             {"health_disk_forecasts", {{"serverId", "s1"}}},
             {"health_os_names", nlohmann::json::object()}}) {
        auto answer = call(name, args);
        EXPECT_EQ(answer.code(), "app.locked") << name;
    }
    EXPECT_FALSE(health->cached("s1"));  // no probe ran
    set_locked(*state, false);
    EXPECT_EQ(samples(), 0);
}

TEST(ContinuityGap, FollowsTheMonitorsInterval) {
    struct Case {
        bool enabled;
        std::uint32_t interval;
        std::int64_t gap;
    };
    for (const auto& c : {Case{false, 600, 90}, Case{true, 45, 90}, Case{true, 46, 92},
                          Case{true, 60, 120}, Case{true, 600, 1200}}) {
        settings::AppSettings s;
        s.background_health_enabled = c.enabled;
        s.background_health_interval_secs = c.interval;
        EXPECT_EQ(commands::health::continuity_gap(s), c.gap) << c.interval;
    }
    EXPECT_EQ(commands::health::continuity_gap(std::nullopt), 90);
}

}  // namespace
}  // namespace klv::test
