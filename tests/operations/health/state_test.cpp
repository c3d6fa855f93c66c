// The per-server collection state: the heavy cadence, the cache a heavy probe refreshes, the
// previous sample a failed run keeps, two threads on one server and pruning.
#include "operations/health/health_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// A server whose counters move on with every run; the heavy part prints one socket line.
class FakeServer {
  public:
    bool with_ports = true;
    bool fail = false;
    int runs = 0;
    std::vector<bool> heavy_seen;

    Result<ssh_manager::RemoteRun> operator()(std::string_view script) {
        ++runs;
        const bool heavy = script.find("@@PSCPU@@") != std::string_view::npos;
        heavy_seen.push_back(heavy);
        ssh_manager::RemoteRun run;
        if (fail) {
            run.exit_code = 255;
            run.stderr_text = "ssh: connect to host x port 22: Connection refused";
            return run;
        }
        run.success = true;
        run.exit_code = 0;
        run.stdout_text = fmt::format(
            "\n@@CPU@@\ncpu {0} 0 0 {0} 0\ncpu0 1 1 1 1\n\n@@MEM@@\nMemTotal: 100 kB\n"
            "MemAvailable: 50 kB\n\n@@DISK@@\nFilesystem 1024-blocks Used Available Capacity "
            "Mounted on\n/dev/sda1 100 50 50 50% /\n\n@@NET@@\neth0 {1} {1}\n",
            100 * runs, 1000 * runs);
        if (heavy) {
            run.stdout_text += fmt::format(
                "\n@@PSCPU@@\nPID %CPU %MEM COMMAND\n1 {} 0.1 init\n\n@@INODE@@\nFilesystem "
                "Inodes IUsed IFree IUse% Mounted on\n/dev/sda1 10 5 5 50% /\n",
                runs);
            if (with_ports) run.stdout_text += "\n@@PORTS@@\nNetid State\ntcp LISTEN *:22\n";
        }
        run.stdout_text += "\n@@END@@\n";
        // The markers carry the token the script set on its first line ("_k=<token>").
        const std::string token(script.substr(3, script.find('\n') - 3));
        for (std::size_t at = run.stdout_text.find("\n@@"); at != std::string::npos;
             at = run.stdout_text.find("\n@@", at + token.size() + 3))
            run.stdout_text.insert(at + 1, token);
        return run;
    }
};

class HealthStateTest : public ::testing::Test {
  protected:
    Result<health_collector::HealthSnapshot> collect() {
        clock.advance(10s);
        return state.collect(server, [this](std::string_view s) { return fake(s); });
    }
    clock::testing::ManualClock clock;
    HealthState state{clock};
    FakeServer fake;
    models::Server server{.id = "s1"};
};

TEST_F(HealthStateTest, OneHeavyProbeThenFiveLightOnes) {
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(collect());
    EXPECT_EQ(fake.heavy_seen, (std::vector<bool>{true, false, false, false, false, false, true}));
}

TEST_F(HealthStateTest, FirstAndSecondCollections) {
    const auto first = collect();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->rates_available);
    EXPECT_EQ(first->cpu_percent, 0);
    EXPECT_EQ(first->collected_at_ms, clock.wall_ms());
    EXPECT_EQ(state.cached("s1")->light_count, 0u);
    ASSERT_EQ(first->disks.size(), 1u);
    EXPECT_EQ(first->disks[0].inodes_total, 10u);

    const auto second = collect();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->rates_available);
    EXPECT_DOUBLE_EQ(second->net_rx_rate, 100.0);  // 1000 bytes over 10 s
    EXPECT_DOUBLE_EQ(second->cpu_percent, 50.0);
    EXPECT_EQ(second->top_cpu, first->top_cpu);  // from the cache
    EXPECT_EQ(second->listening_ports, first->listening_ports);
    EXPECT_EQ(second->disks[0].inodes_total, 10u);
    EXPECT_EQ(state.cached("s1")->light_count, 1u);
}

TEST_F(HealthStateTest, AFailedRunKeepsTheCountAndTheSample) {
    ASSERT_TRUE(collect());
    const auto before = state.sample_of("s1");
    fake.fail = true;
    const auto failed = collect();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "health probe failed: ssh: connect to host x port 22: Connection refused");
    EXPECT_EQ(state.sample_of("s1"), before);
    EXPECT_EQ(state.cached("s1")->light_count, 0u);
    fake.fail = false;
    const auto after = collect();  // rates over the whole 20 s
    ASSERT_TRUE(after);
    EXPECT_DOUBLE_EQ(after->net_rx_rate, 2000.0 / 20.0);
}

TEST_F(HealthStateTest, AHeavyProbeWithoutPortsEmptiesTheCachedSockets) {
    ASSERT_TRUE(collect());
    EXPECT_EQ(state.cached("s1")->listening_ports.size(), 1u);
    fake.with_ports = false;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(collect());
    EXPECT_EQ(state.cached("s1")->listening_ports.size(), 1u);  // light probes keep it
    const auto heavy = collect();
    ASSERT_TRUE(heavy);
    EXPECT_TRUE(heavy->listening_ports.empty());
}

TEST_F(HealthStateTest, TwoThreadsOnOneServer) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                health_collector::Sections s{{"CPU", "cpu 1 0 0 1 0\n"}, {"NET", "eth0 1 1\n"}};
                const auto snap = state.build_snapshot("s1", s, i % 6 == 0);
                if (snap.disks.empty()) ++ok;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 100);
    EXPECT_TRUE(state.sample_of("s1"));
}

TEST_F(HealthStateTest, PruningForgetsServers) {
    ASSERT_TRUE(collect());
    server.id = "s2";
    ASSERT_TRUE(collect());
    state.keep_only({"s2"});
    EXPECT_FALSE(state.sample_of("s1"));
    EXPECT_FALSE(state.cached("s1"));
    EXPECT_TRUE(state.cached("s2"));
    state.forget("s2");
    EXPECT_FALSE(state.sample_of("s2"));
    EXPECT_FALSE(state.cached("s2"));
    EXPECT_TRUE(state.heavy_due("s2"));
}

}  // namespace
}  // namespace klv
