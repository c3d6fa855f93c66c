// cross_host_collect through the real dispatcher against loopback sshd servers: one 5 s ahead
// with a real journal file and a replayed docker, one 2 s behind without journalctl or docker,
// an unknown one between them; sources past their time, a host past its shortened limit, a
// cancel while hosts run, a taken run id, the refusals, a policy denial and the lock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>

#include "app/dispatch/memory_channel.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "operations/diagnostics/commands.hpp"
#include "operations/incidents/commands/incident_commands.hpp"
#include "operations/incidents/server_records.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "ssh/remote_stream.hpp"
#include "support/fake_programs.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace records = server_records;

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string stamp_ms(std::int64_t ms) {
    return time::format_rfc3339(time::Clock::time_point(std::chrono::milliseconds(ms)),
                                time::Fraction::kMillis, time::Offset::kZ);
}

std::int64_t ms_of(const json& text) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               rfc3339::parse(text.get<std::string>())->time_since_epoch())
        .count();
}

class CrossHostRuns : public SshCommandWorld {
  protected:
    void SetUp() override {
        if (const auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(100)));
        dispatch::CommandTable table;
        commands::incidents::register_commands(table);
        commands::diagnostics::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override {
        commands::incidents::testing::reset_collect_limit();
        SshCommandWorld::TearDown();
    }

    Sshd& start_server(const std::string& id, const std::string& env, SshdOptions options = {}) {
        options.extra_config.push_back("SetEnv " + env);
        servers_.push_back(std::make_unique<Sshd>(std::move(options)));
        std::vector<const Sshd*> all;
        for (const auto& s : servers_)
            all.push_back(s.get());
        trust(all);
        add_server(id, *servers_.back());
        return *servers_.back();
    }

    // A folder holding only the tools the script needs besides journalctl and docker.
    std::string bare_tools() {
        const auto dir = bare_.path();
        for (const char* tool : {"sh", "date", "timeout", "grep", "tail", "cat", "sleep"})
            std::filesystem::create_symlink(std::string("/usr/bin/") + tool, dir / tool);
        return dir.string();
    }

    // A call that goes on while the test acts.
    std::future<Answer> start(const std::string& name, json args) {
        auto sent = std::make_shared<Sent>();
        EXPECT_TRUE(gate(make_call(name, std::move(args), *sent))) << name;
        return std::async(std::launch::async, [sent, name, limit = reply_limit] {
            auto outcome = sent->wait(limit);
            EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
            if (!outcome) return Answer{};
            return Answer{outcome->ok, json::parse(outcome->json), outcome->json};
        });
    }

    static json args(const std::string& run_id, std::vector<std::string> servers,
                     std::int64_t from_ms, std::int64_t to_ms) {
        return {{"runId", run_id},
                {"serverIds", servers},
                {"from", stamp_ms(from_ms)},
                {"to", stamp_ms(to_ms)}};
    }

    static const json& host(const json& view, const std::string& id) {
        for (const auto& h : view["hosts"])
            if (h["server_id"] == id) return h;
        throw std::runtime_error("no host " + id);
    }
    static json source(const json& view, const std::string& id, const std::string& name) {
        for (const auto& s : host(view, id)["sources"])
            if (s["source"] == name) return s;
        return json();
    }
    static std::vector<json> entries(const json& view, const std::string& server,
                                     const std::string& kind) {
        std::vector<json> out;
        for (const auto& e : view["timeline"])
            if (e["server_id"] == server && e["kind"] == kind) out.push_back(e);
        return out;
    }

    void seed_alert(const std::string& server, std::int64_t fired_ms) {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
            "('r', NULL, 'cpu_percent', 'gt', 90, 1, 300, 1, 'c', 'u')"));
        ASSERT_TRUE(db->exec(fmt::format(
            "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, "
            "message, fired_at, count) VALUES ('a1', 'r', '{}', 'cpu_percent', 97, 90, "
            "'cpu at 97%', '{}', 1)",
            server, stamp_ms(fired_ms))));
    }

    TempDir records_dir;
    FakePrograms fakes;

  private:
    TempDir bare_;
    std::vector<std::unique_ptr<Sshd>> servers_;
};

TEST_F(CrossHostRuns, ServersAheadAndBehindAreReadOntoThisClockAndMergedWithLocalRecords) {
    const std::int64_t begun = now_ms();
    const auto journal = records::make_journal(records_dir.path(), begun / 1000 + 5, "inc-a");
    fakes.add("docker", {.read_stdin = false, .action = records::docker_events_action()});
    start_server("ahead",
                 fmt::format("PATH={}:{} LD_PRELOAD={} FAKETIME=+5", fakes.dir().string(),
                             kSystemPath, records::kFakeTime),
                 {.namespace_setup = records::journal_mount(journal)});
    start_server("behind", fmt::format("PATH={} LD_PRELOAD={} FAKETIME=-2", bare_tools(),
                                       records::kFakeTime));
    seed_alert("ahead", begun - 120000);

    const auto a = call("cross_host_collect", args("c-1", {"ahead", "gone", "behind", "ahead"},
                                                   begun - 600000, begun + 3600000));
    ASSERT_TRUE(a.ok) << a.text;
    const json& v = a.value;
    ASSERT_EQ(v["hosts"].size(), 3u) << a.text;
    EXPECT_EQ(v["hosts"][0]["server_id"], "ahead");
    EXPECT_EQ(v["hosts"][1]["server_id"], "gone");
    EXPECT_EQ(v["hosts"][2]["server_id"], "behind");
    EXPECT_EQ(v["from"], stamp_ms(begun - 600000));
    EXPECT_LE(ms_of(v["to"]), now_ms());  // the end cut to the time of the call
    EXPECT_EQ(v["omitted"], 0);

    const auto& ahead = host(v, "ahead");
    EXPECT_TRUE(ahead["error"].is_null()) << a.text;
    EXPECT_NEAR(ahead["clock_offset_ms"].get<double>(), 5000, 900) << a.text;
    EXPECT_EQ(source(v, "ahead", "journal"),
              json({{"source", "journal"}, {"state", "ok"}, {"events", 3}, {"message", nullptr}}));
    EXPECT_EQ(source(v, "ahead", "restarts")["events"], 2) << a.text;
    EXPECT_EQ(source(v, "ahead", "containers")["events"], 2) << a.text;

    // Server times moved 5 s back: each entry stands where this computer's clock had it.
    const auto journal_entries = entries(v, "ahead", "journal");
    ASSERT_EQ(journal_entries.size(), 3u) << a.text;
    const std::int64_t server_began = begun + 5000;
    EXPECT_NEAR(ms_of(journal_entries[0]["at"]), server_began - records::kErrorAgo * 1000 - 4750,
                1000);
    EXPECT_EQ(journal_entries[1]["summary"], "inc-a backup[43]: backup failed");
    for (const auto& e : journal_entries) {
        EXPECT_EQ(e["verdict"], "fail");
        EXPECT_NEAR(e["server_clock_offset_ms"].get<double>(), 5000, 900);
    }
    const auto restarts = entries(v, "ahead", "restart");
    ASSERT_EQ(restarts.size(), 2u) << a.text;
    EXPECT_NE(restarts[0]["summary"].get<std::string>().find("web.service: Scheduled restart"),
              std::string::npos);
    EXPECT_NE(restarts[1]["summary"].get<std::string>().find("kernel: Linux version 6.1.0-klv"),
              std::string::npos);
    EXPECT_EQ(restarts[0]["verdict"], "warn");
    const auto containers = entries(v, "ahead", "container");
    ASSERT_EQ(containers.size(), 2u);
    EXPECT_EQ(containers[0]["summary"], "db: die (exit 137)");
    EXPECT_EQ(containers[0]["verdict"], "fail");
    EXPECT_EQ(containers[1]["summary"], "db: health_status: healthy");
    EXPECT_EQ(containers[1]["verdict"], "ok");
    // The local alert stands among them, unmarked.
    const auto alerts = entries(v, "ahead", "alert");
    ASSERT_EQ(alerts.size(), 1u) << a.text;
    EXPECT_TRUE(alerts[0]["server_clock_offset_ms"].is_null());

    EXPECT_EQ(host(v, "gone")["sources"], json::array());
    EXPECT_FALSE(host(v, "gone")["error"].get<std::string>().empty());

    EXPECT_NEAR(host(v, "behind")["clock_offset_ms"].get<double>(), -2000, 900) << a.text;
    for (const char* name : {"journal", "restarts"})
        EXPECT_EQ(source(v, "behind", name), json({{"source", name},
                                                   {"state", "unavailable"},
                                                   {"events", 0},
                                                   {"message", "journalctl: command not found"}}));
    EXPECT_EQ(source(v, "behind", "containers")["message"], "docker: command not found");
    // Servers that answered are not audited.
    EXPECT_TRUE(audit_column("detail", "remote.run").empty());
}

TEST_F(CrossHostRuns, SourcesPastTheirTimeAndHostsPastTheLimitKeepWhatTheyGave) {
    // A timeout that gives 1 s where the script asks for 15, and sources that hang.
    fakes.add("timeout", {.read_stdin = false, .action = "shift; exec /usr/bin/timeout 1 \"$@\""});
    fakes.add("journalctl",
              {.read_stdin = false, .action = "exec sleep 300." + std::to_string(getpid())});
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += fmt::format("echo \"$(( $(date +%s) - {} ))000000000 c{} - start\"; ", 400 - i, i);
    fakes.add("docker", {.read_stdin = false, .action = lines});
    const std::string path = fakes.dir().string() + ":" + kSystemPath;
    start_server("slow", "PATH=" + path);
    const std::int64_t begun = now_ms();
    auto a = call("cross_host_collect", args("c-2", {"slow"}, begun - 3600000, begun));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(source(a.value, "slow", "journal")["state"], "timed_out") << a.text;
    EXPECT_EQ(source(a.value, "slow", "restarts")["state"], "timed_out");
    EXPECT_EQ(source(a.value, "slow", "containers"), json({{"source", "containers"},
                                                           {"state", "limited"},
                                                           {"events", 200},
                                                           {"message", nullptr}}));
    EXPECT_EQ(entries(a.value, "slow", "container").size(), 200u);

    // Without the short timeout the journal hangs until the host's limit.
    fakes.add("timeout", {.read_stdin = false, .action = "shift; exec \"$@\""});
    commands::incidents::testing::set_collect_limit(2s);
    a = call("cross_host_collect", args("c-3", {"slow"}, begun - 3600000, begun));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_FALSE(host(a.value, "slow")["clock_offset_ms"].is_null()) << a.text;
    for (const char* name : {"journal", "restarts", "containers"})
        EXPECT_EQ(source(a.value, "slow", name)["state"], "stopped") << name;
}

TEST_F(CrossHostRuns, ACancelStopsEveryHostAndItsRemoteProcesses) {
    // Each host's journal hangs in a sleep of its own, so the test knows both have begun.
    FakePrograms second;
    const std::string pid = std::to_string(getpid());
    const std::vector<std::string> sleepers = {"300." + pid, "301." + pid};
    fakes.add("journalctl", {.read_stdin = false, .action = "exec sleep " + sleepers[0]});
    second.add("journalctl", {.read_stdin = false, .action = "exec sleep " + sleepers[1]});
    Sshd& one = start_server("one", "PATH=" + fakes.dir().string() + ":" + kSystemPath);
    start_server("two", "PATH=" + second.dir().string() + ":" + kSystemPath);
    const auto sleeping = [&](const std::string& s) {
        return one.remote_process_running("^sleep " + s + "$");
    };
    const std::int64_t begun = now_ms();
    auto running = start("cross_host_collect", args("c-4", {"one", "two"}, begun - 60000, begun));
    eventually([&] { return sleeping(sleepers[0]) && sleeping(sleepers[1]); });

    // The id is taken while the collection runs.
    const auto taken = call("cross_host_collect", args("c-4", {"one"}, begun - 60000, begun));
    EXPECT_EQ(taken.field(), "runId") << taken.text;
    EXPECT_EQ(taken.message(), "a run with this id is already in progress");

    EXPECT_TRUE(call("diagnostics_cancel", {{"runId", "c-4"}}).value.get<bool>());
    const auto a = running.get();
    ASSERT_TRUE(a.ok) << a.text;
    for (const char* id : {"one", "two"}) {
        EXPECT_EQ(source(a.value, id, "journal")["state"], "stopped") << a.text;
        EXPECT_FALSE(host(a.value, id)["clock_offset_ms"].is_null());
    }
    eventually([&] { return !sleeping(sleepers[0]) && !sleeping(sleepers[1]); });
    EXPECT_FALSE(remote_stream::RUNS().contains("c-4"));
}

TEST_F(CrossHostRuns, RefusalsStartNoSshAndPolicyDenialsAreAudited) {
    const std::int64_t now = now_ms();
    const std::vector<std::string> one = {"nowhere"};
    std::vector<std::string> eleven;
    for (int i = 0; i < 11; ++i)
        eleven.push_back("s" + std::to_string(i));
    const struct {
        std::string from, to;
        std::vector<std::string> servers;
        std::string answer;
    } table[] = {
        {"yesterday", stamp_ms(now), one, "from: the start is not a valid time"},
        {stamp_ms(now - 1000), "2026-13-01T00:00:00Z", one, "to: the end is not a valid time"},
        {stamp_ms(now + 60000), stamp_ms(now + 120000), one,
         "to: the end must be after the start, and the start in the past"},
        {stamp_ms(now - 1000), stamp_ms(now - 1000), one,
         "to: the end must be after the start, and the start in the past"},
        {stamp_ms(now - 604800001), stamp_ms(now), one, "from: the window can be at most 7 days"},
        {stamp_ms(now - 604800000), stamp_ms(now), one, "ok"},
        {"2026-01-01T12:00:00+02:00", "2026-01-01T10:30:00Z", one, "ok"},
        {stamp_ms(now - 1000), stamp_ms(now), {}, "serverIds: pick 1 to 10 servers"},
        {stamp_ms(now - 1000), stamp_ms(now), eleven, "serverIds: pick 1 to 10 servers"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.answer + " " + c.from);
        const auto a =
            call("cross_host_collect",
                 {{"runId", "r"}, {"serverIds", c.servers}, {"from", c.from}, {"to", c.to}});
        if (c.answer == "ok") {
            ASSERT_TRUE(a.ok) << a.text;
            EXPECT_EQ(a.value["hosts"][0]["sources"], json::array());
        } else {
            EXPECT_EQ(fmt::format("{}: {}", a.field(), a.message()), c.answer) << a.text;
        }
    }
    const auto bad = call("cross_host_collect",
                          {{"runId", "bad id"}, {"serverIds", one}, {"from", "x"}, {"to", "x"}});
    EXPECT_EQ(bad.field(), "runId");

    // The organisation forbids ssh: the server's report says so, and the refusal is audited.
    start_server("web", std::string("PATH=") + kSystemPath);
    apply_policy({{"protocols.ssh", false}});
    const auto a = call("cross_host_collect", args("r", {"web"}, now - 60000, now));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_FALSE(host(a.value, "web")["error"].is_null());
    EXPECT_EQ(audit_column("detail", "remote.run"),
              std::vector<std::string>{"cross-host timeline \xC2\xB7 policy protocols.ssh"});
    EXPECT_EQ(audit_column("server_id", "remote.run"), std::vector<std::string>{"web"});

    set_locked(*state, true);
    EXPECT_EQ(call("cross_host_collect", args("r", {"web"}, now - 60000, now)).code(),
              "app.locked");
    set_locked(*state, false);
}

}  // namespace
}  // namespace klv::test
