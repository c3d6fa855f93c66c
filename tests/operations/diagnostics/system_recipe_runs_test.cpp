// The port, HTTP 502, CPU, memory, clock and DNS recipes through diagnostic_recipe_run against
// loopback sshd servers with this machine's real tools: listeners the test opens, a real nginx
// whose upstreams refuse, close, stay silent or are a missing socket (its folders bind-mounted
// over /etc/nginx and /var/log/nginx in the server's own mount namespace), the real /proc files
// (and fixtures bind-mounted over them), a clock moved by libfaketime, and a resolver
// configuration naming an address where nothing answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "operations/diagnostics/diagnostics_world.hpp"
#include "support/fake_programs.hpp"
#include "support/loopback_listener.hpp"
#include "support/silent_server.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

const std::string kDot = " \xC2\xB7 ";
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// A TCP socket listening on `address` (IPv4 or IPv6) at `port` (0: a free one) while it lives.
LoopbackListener listening(const std::string& address, std::uint16_t port) {
    return LoopbackListener(
        {.address = address, .port = port, .backlog = 8, .reuse_address = true});
}

// Accepts each connection and closes it at once: an upstream that closes before it answers.
class Closer {
  public:
    Closer() {
        listener_.serve([](int) {});
    }
    std::uint16_t port() const { return listener_.port(); }

  private:
    LoopbackListener listener_;
};

// The seconds of an offset detail such as "+45.0 s"; NaN for anything else.
double seconds_of(const json& detail) {
    const std::string text = detail.is_string() ? detail.get<std::string>() : "";
    if (text.size() < 4 || text.front() != '+' || !text.ends_with(" s")) return std::nan("");
    return std::strtod(text.c_str() + 1, nullptr);
}

class SystemRecipeRuns : public DiagnosticsWorld {
  protected:
    Answer run(const std::string& server, const std::string& recipe,
               std::optional<std::string> target = std::nullopt) {
        const std::string n = std::to_string(++runs_);
        json a = {
            {"runId", "r-" + n}, {"serverId", server}, {"recipe", recipe}, {"events", "ch-" + n}};
        if (target) a["target"] = *target;
        auto answer = start("diagnostic_recipe_run", a).get();
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer;
    }

    static const json& evidence(const Answer& a, const std::string& probe) {
        for (const auto& e : a.value["evidence"])
            if (e["probe"] == probe) return e;
        static const json none;
        ADD_FAILURE() << "no evidence of " << probe;
        return none;
    }

    static std::vector<std::string> causes(const Answer& a) {
        std::vector<std::string> out;
        for (const auto& c : a.value["causes"])
            out.push_back(c["id"]);
        return out;
    }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = files / name;
        std::ofstream(path) << text;
        return path.string();
    }

    TempDir files;

  private:
    int runs_ = 0;
};

TEST_F(SystemRecipeRuns, PortListenersAndConnections) {
    start_server("own", kSystemPath);
    const auto loopback = listening("127.0.0.1", 0);
    auto a = run("own", "port_unreachable", std::to_string(loopback.port()));
    const auto port = std::to_string(loopback.port());
    EXPECT_EQ(evidence(a, "port_listen")["verdict"], "warn");
    EXPECT_TRUE(
        evidence(a, "port_listen")["detail"].get<std::string>().starts_with("127.0.0.1:" + port))
        << evidence(a, "port_listen");
    EXPECT_EQ(evidence(a, "port_connect")["verdict"], "ok");
    ASSERT_FALSE(causes(a).empty());
    EXPECT_EQ(causes(a).front(), "port_loopback_only");

    // Both families on one port: reachable from everywhere the listeners say.
    const auto any4 = listening("0.0.0.0", 0);
    const auto any6 = listening("::", any4.port());
    a = run("own", "port_unreachable", std::to_string(any4.port()));
    EXPECT_EQ(evidence(a, "port_listen")["verdict"], "ok");
    const auto detail = evidence(a, "port_listen")["detail"].get<std::string>();
    EXPECT_TRUE(detail.starts_with("0.0.0.0:" + std::to_string(any4.port()))) << detail;
    EXPECT_NE(detail.find(kDot + "[::]:" + std::to_string(any4.port())), std::string::npos)
        << detail;

    // Nothing listens on a port that was free a moment ago.
    const auto closed = std::to_string(free_port());
    a = run("own", "port_unreachable", closed);
    EXPECT_EQ(evidence(a, "port_listen")["detail"], ":" + closed);
    EXPECT_EQ(evidence(a, "port_connect")["verdict"], "warn");
    ASSERT_FALSE(causes(a).empty());
    EXPECT_EQ(causes(a).front(), "port_not_listening");
    EXPECT_EQ(a.value["causes"][0]["supporting"], json({"port_listen", "port_connect"}));

    // The refusal comes back as the target's message and starts no ssh.
    auto refused = start("diagnostic_recipe_run", {{"runId", "r-x"},
                                                   {"serverId", "own"},
                                                   {"recipe", "port_unreachable"},
                                                   {"target", "70000"},
                                                   {"events", "ch-x"}})
                       .get();
    EXPECT_EQ(refused.field(), "target");
    EXPECT_EQ(refused.message(), "port must be a number from 1 to 65535");
}

// nginx (started as root, its workers as nobody) proxying to five upstreams that fail in five
// ways (refused, closed, silent, a missing socket, one in a root-only folder), each asked once
// with curl; then stopped.
TEST_F(SystemRecipeRuns, Http502WithARealNginx) {
    const std::string nginx = "/usr/sbin/nginx";
    if (!std::filesystem::exists(nginx)) GTEST_SKIP() << "no nginx on this machine";
    const auto dir = files.path();
    for (const char* sub : {"conf", "log", "tmp"})
        std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "tmp", std::filesystem::perms::all);
    // The workers may pass through the test's folder but not into "private".
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::create_directories(dir / "private");
    std::filesystem::permissions(dir / "private", std::filesystem::perms(0700));
    const std::uint16_t port = free_port();
    const std::string closed = std::to_string(free_port());
    SilentServer silent;
    Closer closer;
    const std::string conf = (dir / "conf" / "nginx.conf").string();
    std::ofstream(conf)
        << "user nobody nogroup;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "log" / "error.log").string()
        << ";\nevents {}\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location /refused { proxy_pass http://127.0.0.1:" << closed << "/; }\n"
        << "    location /closed { proxy_pass http://127.0.0.1:" << closer.port() << "/; }\n"
        << "    location /slow { proxy_read_timeout 1s; proxy_pass http://127.0.0.1:"
        << silent.port() << "/; }\n"
        << "    location /missing { fastcgi_pass unix:" << (dir / "missing.sock").string()
        << "; }\n"
        << "    location /private { fastcgi_pass unix:" << (dir / "private" / "app.sock").string()
        << "; }\n  }\n}\n";
    // nginx starts inside the server's own process namespace, so that the recipe counts this
    // nginx alone, whatever other nginx runs on the machine, and goes when the server goes.
    const std::string nginx_cmd = nginx + " -p " + dir.string() + " -c " + conf;
    Sshd& web =
        start_server("web", kSystemPath,
                     {.namespace_setup = "mount --bind " + (dir / "conf").string() +
                                         " /etc/nginx && mount --bind " + (dir / "log").string() +
                                         " /var/log/nginx && " + nginx_cmd,
                      .run_in = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"}});
    ASSERT_TRUE(wait_for_port(port, 10000));
    for (const char* path : {"/refused", "/closed", "/slow", "/missing", "/private"})
        run_process({"/usr/bin/curl", "-s", "-o", "/dev/null",
                     "http://127.0.0.1:" + std::to_string(port) + path});

    auto a = run("web", "http_502");
    EXPECT_EQ(evidence(a, "nginx_state")["verdict"], "ok") << evidence(a, "nginx_state");
    const auto errors = evidence(a, "nginx_errors")["detail"].get<std::string>();
    for (const char* part : {"connection refused \xC3\x97"
                             "1",
                             "timed out \xC3\x97"
                             "1",
                             "prematurely closed \xC3\x97"
                             "1",
                             "permission denied \xC3\x97"
                             "1",
                             "no such file \xC3\x97"
                             "1"})
        EXPECT_NE(errors.find(part), std::string::npos) << errors;
    EXPECT_EQ(evidence(a, "upstream_sockets")["verdict"], "fail");
    ASSERT_EQ(causes(a), (std::vector<std::string>{"upstream_down", "upstream_timeout",
                                                   "upstream_closed", "upstream_permission"}));
    const auto& down = a.value["causes"][0];
    EXPECT_EQ(down["detail"], "127.0.0.1:" + closed);
    EXPECT_EQ(down["supporting"],
              json({"nginx_errors", "nginx_upstreams", "listeners", "upstream_sockets"}));
    EXPECT_EQ(a.value["causes"][1]["detail"],
              "timed out \xC3\x97"
              "1");

    // Stopped from a session on the server (the pid file holds the namespace's own number), and
    // gone from the server's process table, not a zombie that ps still counts (waited for up to
    // 10 s).
    auto stop = web.ssh_args();
    stop.insert(stop.end(), {"-o", "BatchMode=yes", web.destination(),
                             nginx_cmd + " -s stop && for i in $(seq 100); do "
                                         "pgrep -x nginx >/dev/null || exit 0; sleep 0.1; "
                                         "done; exit 1"});
    auto stopped = run_process(stop);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    a = run("web", "http_502");
    ASSERT_FALSE(causes(a).empty());
    EXPECT_EQ(causes(a).front(), "nginx_down");
    EXPECT_EQ(
        a.value["causes"][0]["next"][0],
        json({{"action", "service_restart"}, {"target", "nginx.service"}, {"filter", nullptr}}));
}

TEST_F(SystemRecipeRuns, CpuAndMemoryOfThisMachine) {
    start_server("own", kSystemPath);
    auto a = run("own", "high_cpu");
    for (const char* probe : {"cpu_load", "cpu_split", "top_cpu"})
        EXPECT_NE(evidence(a, probe)["verdict"], "unknown") << evidence(a, probe);
    EXPECT_TRUE(evidence(a, "cpu_split")["detail"].get<std::string>().starts_with("busy "));
    EXPECT_NE(a.value["outcome"], "inconclusive") << a.text;

    a = run("own", "high_memory");
    EXPECT_TRUE(evidence(a, "mem_usage")["detail"].get<std::string>().starts_with("MemAvailable "));
    EXPECT_NE(evidence(a, "top_mem")["verdict"], "unknown") << evidence(a, "top_mem");
    EXPECT_NE(evidence(a, "mem_pressure")["verdict"], "unknown") << evidence(a, "mem_pressure");
}

// A server in a PID namespace of its own, whose sessions see only its processes: stress-ng
// spinning one processor and a Python process holding 300 MiB, started with it.
TEST_F(SystemRecipeRuns, BusiestAndLargestProcessInAPidNamespace) {
    if (!std::filesystem::exists("/usr/bin/stress-ng")) GTEST_SKIP() << "no stress-ng";
    start_server("box", kSystemPath,
                 {.run_in = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                             "/usr/bin/stress-ng --cpu 1 --timeout 300 >/dev/null 2>&1 & "
                             "/usr/bin/python3 -c 'import time; b = bytearray(300 << 20); "
                             "time.sleep(300)' & exec \"$@\"",
                             "sh"}});
    // Both have started once ps shows the Python process at its full size.
    auto a = run("box", "high_memory");
    ASSERT_TRUE(eventually(
        [&] {
            a = run("box", "high_memory");
            return evidence(a, "top_mem")["detail"].get<std::string>().starts_with("python3 ") &&
                   evidence(a, "top_mem")["detail"].get<std::string>().ends_with("M");
        },
        std::chrono::seconds(30)))
        << evidence(a, "top_mem");
    const auto top = evidence(a, "top_mem")["detail"].get<std::string>();
    EXPECT_NE(top.find(" \xC2\xB7 30"), std::string::npos) << top;  // 300.xM
    a = run("box", "high_cpu");
    const auto busiest = evidence(a, "top_cpu")["detail"].get<std::string>();
    EXPECT_TRUE(busiest.starts_with("stress-ng")) << busiest;
}

// The busiest and largest processes leave out the probe's own session, with a ps first on PATH
// that puts this diagnosis's shell, ps and awk in session 4242 and a busy java elsewhere.
TEST_F(SystemRecipeRuns, TheBusiestAndLargestProcessesAreNeverTheProbesOwn) {
    FakePrograms fakes;
    fakes.add("ps", {.read_stdin = false, .action = R"(case "$*" in
  "-o sid= -p "*) echo ' 4242' ;;
  *sid,pid,user,pcpu*) printf 'SID PID USER %%CPU %%MEM ELAPSED COMMAND\n4242 100 me 200.0 0.1 00:01 ps\n4242 101 me 80.0 0.1 00:01 awk\n7 300 web 91.0 2.0 10:00 java\n' ;;
  *pid,user,pcpu*) printf 'PID USER %%CPU %%MEM ELAPSED COMMAND\n100 me 200.0 0.1 00:01 ps\n101 me 80.0 0.1 00:01 awk\n300 web 91.0 2.0 10:00 java\n' ;;
  *sid,pid,user,rss*) printf 'SID PID USER RSS %%MEM COMMAND\n4242 100 me 900000 60.0 ps\n7 300 web 500000 30.0 java\n' ;;
  *pid,user,rss*) printf 'PID USER RSS %%MEM COMMAND\n100 me 900000 60.0 ps\n300 web 500000 30.0 java\n' ;;
esac)"});
    start_server("own", fakes.dir().string() + ":" + kSystemPath);
    auto cpu = run("own", "high_cpu");
    EXPECT_EQ(evidence(cpu, "top_cpu")["detail"], "java (pid 300) 91%") << evidence(cpu, "top_cpu");
    auto mem = run("own", "high_memory");
    EXPECT_TRUE(
        evidence(mem, "top_mem")["detail"].get<std::string>().starts_with("java (pid 300) 30%"))
        << evidence(mem, "top_mem");
}

// On a quiet server the busiest and largest processes are never the probe's own: its shell, ps,
// awk and head run in the diagnosis's own session, which the lists leave out.
TEST_F(SystemRecipeRuns, TheProbesOwnProcessesAreNeverTheBusiest) {
    start_server("quiet", kSystemPath,
                 {.run_in = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                             "/bin/sleep 300 & exec \"$@\"", "sh"}});
    for (const auto& [recipe, probe] :
         {std::pair{"high_cpu", "top_cpu"}, std::pair{"high_memory", "top_mem"}}) {
        const auto a = run("quiet", recipe);
        const auto top = evidence(a, probe);
        ASSERT_NE(top["verdict"], "unknown") << top;
        const auto detail = top["detail"].get<std::string>();
        for (const char* own : {"ps ", "sh ", "bash ", "dash ", "awk ", "mawk ", "gawk ", "head "})
            EXPECT_FALSE(detail.starts_with(own)) << probe << ": " << detail;
    }
}

// Fixed figures bind-mounted over the server's /proc/meminfo and /proc/pressure/memory.
TEST_F(SystemRecipeRuns, MemoryFixtures) {
    const auto meminfo = write("meminfo",
                               "MemTotal:       16384000 kB\nMemFree:          300000 kB\n"
                               "MemAvailable:     655360 kB\nSwapTotal:             0 kB\n");
    const auto psi = write("pressure",
                           "some avg10=20.00 avg60=12.50 avg300=3.00 total=1\n"
                           "full avg10=0.00 avg60=0.40 avg300=0.20 total=1\n");
    start_server("small", kSystemPath,
                 {.namespace_setup = "mount --bind " + meminfo + " /proc/meminfo && mount --bind " +
                                     psi + " /proc/pressure/memory"});
    auto a = run("small", "high_memory");
    EXPECT_EQ(evidence(a, "mem_usage")["detail"], "MemAvailable 4% / 15.6G");
    EXPECT_EQ(evidence(a, "mem_usage")["verdict"], "fail");
    EXPECT_EQ(evidence(a, "mem_pressure")["detail"], "some 12.5%" + kDot + "full 0.4%");
    const auto ids = causes(a);
    ASSERT_GE(ids.size(), 2u) << a.text;
    EXPECT_TRUE(ids[ids.size() - 2] == "memory_exhausted" ||
                ids[ids.size() - 2] == "memory_one_process")
        << a.text;
    EXPECT_EQ(ids.back(), "memory_pressure");
}

TEST_F(SystemRecipeRuns, ClockAheadAndInStep) {
    start_server("ahead", kSystemPath,
                 {.extra_config = {std::string("SetEnv PATH=") + kSystemPath +
                                   " LD_PRELOAD=" + kFakeTime + " FAKETIME=+45"}});
    start_server("own", kSystemPath);
    auto a = run("ahead", "clock_drift");
    const auto& offset = evidence(a, "clock_offset");
    EXPECT_EQ(offset["verdict"], "fail") << offset;
    // The offset is taken when the evidence arrives, a moment after the server read its clock.
    EXPECT_NEAR(seconds_of(offset["detail"]), 45.0, 1.0) << offset;
    EXPECT_EQ(evidence(a, "time_sync")["verdict"], "unknown");
    ASSERT_FALSE(causes(a).empty());
    EXPECT_EQ(causes(a).front(), "clock_off");
    // chronyc with no chronyd to ask: the daemon's own refusal, and the clock unsynchronised.
    if (evidence(a, "ntp_status")["detail"] == "506 Cannot talk to daemon") {
        EXPECT_EQ(causes(a), (std::vector<std::string>{"clock_off", "ntp_unsynced"}));
        EXPECT_EQ(a.value["causes"][0]["supporting"], json({"clock_offset", "ntp_status"}));
    }

    // A few seconds off: worth attention, not yet a fault.
    start_server("near", kSystemPath,
                 {.extra_config = {std::string("SetEnv PATH=") + kSystemPath +
                                   " LD_PRELOAD=" + kFakeTime + " FAKETIME=+3"}});
    a = run("near", "clock_drift");
    EXPECT_EQ(evidence(a, "clock_offset")["verdict"], "warn") << evidence(a, "clock_offset");
    EXPECT_NEAR(seconds_of(evidence(a, "clock_offset")["detail"]), 3.0, 0.9)
        << evidence(a, "clock_offset");
    ASSERT_FALSE(causes(a).empty());
    EXPECT_EQ(causes(a).front(), "clock_off");

    a = run("own", "clock_drift");
    EXPECT_EQ(evidence(a, "clock_offset")["verdict"], "ok") << evidence(a, "clock_offset");
    EXPECT_TRUE(causes(a).empty() || causes(a).front() != "clock_off") << a.text;
}

// chronyd -x (it never sets this machine's clock) started in each server's own mount namespace,
// its command socket at the /run/chrony of that namespace: first with no source, then with a
// second chronyd serving "local stratum 8" on a high port as its source.
TEST_F(SystemRecipeRuns, ChronyUnsynchronisedThenNormal) {
    if (!std::filesystem::exists("/usr/sbin/chronyd")) GTEST_SKIP() << "no chronyd";
    const auto dir = files.path();
    std::vector<std::filesystem::path> pids;
    struct Kill {
        std::vector<std::filesystem::path>& pids;
        ~Kill() {
            for (const auto& p : pids) {
                std::string pid;
                std::ifstream(p) >> pid;
                if (!pid.empty()) run_process({"/bin/kill", pid});
            }
        }
    } kill{pids};
    const auto chronyd = [&](const std::string& name, const std::string& conf) {
        pids.push_back(dir / (name + ".pid"));
        std::ofstream(dir / (name + ".conf")) << conf << "pidfile " << pids.back().string() << "\n";
        return "/usr/sbin/chronyd -x -u root -f " + (dir / (name + ".conf")).string();
    };
    const auto in_namespace = [](const std::string& command) {
        return "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && mkdir -m 700 /run/chrony && " +
               command;
    };
    start_server("alone", kSystemPath,
                 {.namespace_setup = in_namespace(chronyd("alone", "port 0\ncmdport 0\n"))});
    auto a = run("alone", "clock_drift");
    const auto& alone = evidence(a, "ntp_status");
    EXPECT_EQ(alone["verdict"], "warn") << alone;
    EXPECT_TRUE(alone["detail"].get<std::string>().starts_with("Not synchronised")) << alone;

    const std::uint16_t ntp = free_port();
    const auto source = run_process(
        {"/bin/sh", "-c",
         chronyd("source", "port " + std::to_string(ntp) +
                               "\nbindaddress 127.0.0.1\ncmdport 0\nlocal stratum 8\nallow "
                               "127.0.0.1\n")});
    ASSERT_EQ(source.exit_code, 0) << source.out << source.err;
    start_server("synced", kSystemPath,
                 {.namespace_setup = in_namespace(chronyd(
                      "synced", "port 0\ncmdport 0\nserver 127.0.0.1 port " + std::to_string(ntp) +
                                    " iburst minpoll -2 maxpoll -2\n"))});
    ASSERT_TRUE(eventually(
        [&] {
            a = run("synced", "clock_drift");
            return evidence(a, "ntp_status")["verdict"] == "ok";
        },
        std::chrono::seconds(30)))
        << evidence(a, "ntp_status");
    EXPECT_TRUE(evidence(a, "ntp_status")["detail"].get<std::string>().starts_with("Normal"));
}

TEST_F(SystemRecipeRuns, NameOverriddenAndServerSilent) {
    const auto resolv = write("resolv.conf", "# test\nnameserver 127.0.0.254\noptions timeout:1\n");
    const auto hosts = write("hosts", "127.0.0.1 localhost\n10.9.8.7 api.klv.test\n");
    start_server("dns", kSystemPath,
                 {.namespace_setup = "mount --bind " + resolv +
                                     " /etc/resolv.conf && mount --bind " + hosts + " /etc/hosts"});
    auto a = run("dns", "dns_failure", "api.klv.test");
    EXPECT_EQ(evidence(a, "resolv_conf")["detail"], "127.0.0.254");
    EXPECT_EQ(evidence(a, "name_lookup")["detail"], "10.9.8.7");
    EXPECT_EQ(evidence(a, "hosts_file")["detail"], "10.9.8.7 api.klv.test");
    const auto ids = causes(a);
    if (evidence(a, "dns_query")["reason"] == "dependency") {
        EXPECT_EQ(ids, std::vector<std::string>{"dns_hosts_override"});
        GTEST_SKIP() << "no dig on this machine";
    }
    EXPECT_EQ(evidence(a, "dns_query")["detail"], "127.0.0.254 timeout");
    EXPECT_EQ(ids, (std::vector<std::string>{"dns_hosts_override", "dns_unreachable"}));
    EXPECT_EQ(a.value["causes"][1]["detail"], "127.0.0.254 timeout");
}

}  // namespace
}  // namespace klv::test
