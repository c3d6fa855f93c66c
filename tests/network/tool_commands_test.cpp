// The network tool commands through the real dispatcher and lock gate: Debian's ping,
// traceroute and tracepath against 127.0.0.1 here and from a loopback sshd, a host of a network
// namespace that never answers, listeners of the test (stalled ones for silent ports), and nmap
// as the oracle of a scan's open set. The test runs in a network namespace of its own, so that
// no other listener of the machine shares its loopback ports.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/utf8.hpp"
#include "network/listeners.hpp"
#include "network/tools.hpp"
#include "operations/hosts/remote_world.hpp"
#include "ssh/remote_stream.hpp"
#include "support/netns.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class NetworkToolCommands : public RemoteWorld {
  protected:
    Answer ping(const std::string& run_id, const std::string& host, int count, int wait,
                std::optional<std::string> server = std::nullopt) {
        json args = {{"runId", run_id}, {"host", host}, {"count", count}, {"waitSecs", wait}};
        if (server) args["serverId"] = *server;
        return call("network_ping", args);
    }
    Answer traceroute(const std::string& run_id, const std::string& host,
                      std::optional<std::string> server = std::nullopt) {
        json args = {{"runId", run_id}, {"host", host}};
        if (server) args["serverId"] = *server;
        return call("network_traceroute", args);
    }
    Answer scan(const std::string& run_id, const std::string& host, const std::vector<int>& ports,
                std::optional<std::string> server = std::nullopt) {
        json args = {{"runId", run_id}, {"host", host}, {"ports", ports}};
        if (server) args["serverId"] = *server;
        return call("network_port_scan", args);
    }
};

// The ports nmap finds open on 127.0.0.1 among `ports`.
std::vector<int> nmap_open(const std::vector<int>& ports) {
    std::string list;
    for (int p : ports)
        list += (list.empty() ? "" : ",") + std::to_string(p);
    const auto r =
        run_process({"/usr/bin/nmap", "-sT", "-n", "-Pn", "-oG", "-", "-p", list, "127.0.0.1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> open;
    std::size_t at = 0;
    while ((at = r.out.find("/open/tcp", at)) != std::string::npos) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(r.out[start - 1])))
            --start;
        open.push_back(std::stoi(r.out.substr(start, at - start)));
        at += 9;
    }
    std::sort(open.begin(), open.end());
    return open;
}

// The pid of the running program whose command line is exactly `argv`, or 0.
pid_t find_process(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const auto& a : argv)
        wanted += a + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str() == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

std::uint64_t bytes_written(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

TEST_F(NetworkToolCommands, PingAndTracerouteOfLoopbackHereAndFromTheServer) {
    start_server("srv");
    for (const std::optional<std::string>& server :
         {std::optional<std::string>(), std::optional<std::string>("srv")}) {
        SCOPED_TRACE(server.value_or("this computer"));
        const auto pinged = ping("ping-1", " 127.0.0.1 ", 2, 1, server);
        ASSERT_TRUE(pinged.ok) << pinged.text;
        EXPECT_EQ(pinged.value["host"], "127.0.0.1");
        EXPECT_EQ(pinged.value["transmitted"], 2);
        EXPECT_EQ(pinged.value["received"], 2);
        EXPECT_EQ(pinged.value["lossPercent"], 0);
        EXPECT_TRUE(pinged.value["minMs"].is_number());
        EXPECT_TRUE(pinged.value["stopped"].is_null());
        EXPECT_NE(pinged.value["output"].get<std::string>().find("icmp_seq=2"), std::string::npos);

        const auto traced = traceroute("trace-1", "127.0.0.1", server);
        ASSERT_TRUE(traced.ok) << traced.text;
        ASSERT_FALSE(traced.value["hops"].empty()) << traced.text;
        EXPECT_EQ(traced.value["hops"][0]["hop"], 1);
        EXPECT_EQ(traced.value["hops"][0]["address"], "127.0.0.1");
        EXPECT_TRUE(traced.value["stopped"].is_null());
    }
    EXPECT_FALSE(remote_stream::RUNS().contains("ping-1"));
    EXPECT_TRUE(audit_rows(*state).empty()) << "only denials are audited";
}

// With an output channel each reply reaches the page while the ping still runs; the reply to
// the call is the same reading as without one, and the channel ends with the run.
TEST_F(NetworkToolCommands, PingRepliesStreamWhileItRunsHereAndFromTheServer) {
    start_server("srv");
    for (const std::optional<std::string>& server :
         {std::optional<std::string>(), std::optional<std::string>("srv")}) {
        SCOPED_TRACE(server.value_or("this computer"));
        const std::string channel_id = server ? "ping-out-srv" : "ping-out-here";
        json args = {{"runId", "ping-s"},
                     {"host", "127.0.0.1"},
                     {"count", 3},
                     {"waitSecs", 1},
                     {"onOutput", channel_id}};
        if (server) args["serverId"] = *server;
        auto running = std::async(std::launch::async, [&] { return call("network_ping", args); });
        std::shared_ptr<MemoryChannel> channel;
        ASSERT_TRUE(eventually([&] { return (channel = channels.get(channel_id)) != nullptr; },
                               std::chrono::seconds(10)));
        const auto text_of = [](const std::vector<json>& messages) {
            std::string text;
            for (const auto& m : messages)
                if (m["event"] == "output") text += m["data"]["text"].get<std::string>();
            return text;
        };
        // The first reply arrives while the run goes on: the later replies are a second away.
        ASSERT_TRUE(channel->wait_for(
            [&](const auto& messages) {
                return text_of(messages).find("icmp_seq=1 ") != std::string::npos;
            },
            std::chrono::seconds(10)));
        EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(text_of(channel->messages()).find("icmp_seq=3 "), std::string::npos);

        const auto pinged = running.get();
        ASSERT_TRUE(pinged.ok) << pinged.text;
        EXPECT_EQ(pinged.value["transmitted"], 3);
        EXPECT_EQ(pinged.value["received"], 3);
        EXPECT_EQ(pinged.value["lossPercent"], 0);
        EXPECT_TRUE(pinged.value["avgMs"].is_number());
        EXPECT_TRUE(pinged.value["stopped"].is_null());
        EXPECT_TRUE(channel->closed());
        const auto streamed = text_of(channel->messages());
        EXPECT_NE(streamed.find("icmp_seq=3 "), std::string::npos) << streamed;
        EXPECT_NE(streamed.find("packets transmitted"), std::string::npos) << streamed;
        EXPECT_EQ(std::string(utf8::trim_end(streamed)), pinged.value["output"]) << streamed;
    }
    EXPECT_FALSE(remote_stream::RUNS().contains("ping-s"));

    // A page that has gone (its channel closed) stops the ping at its next reply.
    auto long_run = std::async(std::launch::async, [&] {
        return call("network_ping", {{"runId", "ping-gone"},
                                     {"host", "127.0.0.1"},
                                     {"count", 10},
                                     {"waitSecs", 1},
                                     {"onOutput", "ping-out-gone"}});
    });
    std::shared_ptr<MemoryChannel> gone;
    ASSERT_TRUE(eventually([&] { return (gone = channels.get("ping-out-gone")) != nullptr; },
                           std::chrono::seconds(10)));
    ASSERT_TRUE(gone->wait_for([](const auto& messages) { return !messages.empty(); },
                               std::chrono::seconds(10)));
    gone->close();
    const auto stopped = long_run.get();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.value["stopped"], "cancelled") << stopped.text;

    // A run refused before it starts still ends the page's channel.
    const auto refused = call("network_ping", {{"runId", "ping-r"},
                                               {"host", "127.0.0.1"},
                                               {"count", 11},
                                               {"waitSecs", 1},
                                               {"onOutput", "ping-out-refused"}});
    EXPECT_EQ(refused.field(), "count");
    ASSERT_NE(channels.get("ping-out-refused"), nullptr);
    EXPECT_TRUE(channels.get("ping-out-refused")->closed());
}

TEST_F(NetworkToolCommands, MissingProgramsHereAndOnTheServer) {
    {
        ScopedEnv env;
        env.set("PATH", tools_only({"tracepath"}));
        const auto traced = traceroute("t", "127.0.0.1");
        ASSERT_TRUE(traced.ok) << traced.text;
        EXPECT_EQ(traced.value["hops"][0]["address"], "127.0.0.1") << traced.text;
        EXPECT_NE(traced.value["output"].get<std::string>().find("reached"), std::string::npos);
        env.set("PATH", tools_only({"ping"}));
        const auto none = traceroute("t", "127.0.0.1");
        EXPECT_EQ(none.code(), "remote.operation_failed");
        EXPECT_EQ(none.message(), "traceroute or tracepath is not installed on this computer");
        env.set("PATH", tools_only({"tracepath"}));
        EXPECT_EQ(ping("p", "127.0.0.1", 1, 1).message(), "ping is not installed on this computer");
    }
    start_server("bare", tools_only({"uname"}));
    const auto pinged = ping("p", "127.0.0.1", 1, 1, "bare");
    ASSERT_TRUE(pinged.ok) << pinged.text;
    EXPECT_EQ(pinged.value["output"], "ping is not installed on this server");
    for (const char* key : {"transmitted", "received", "lossPercent", "minMs", "avgMs", "maxMs"})
        EXPECT_TRUE(pinged.value[key].is_null()) << key;
    const auto traced = traceroute("t", "127.0.0.1", "bare");
    ASSERT_TRUE(traced.ok) << traced.text;
    EXPECT_EQ(traced.value["output"],
              "neither traceroute nor tracepath is installed on this server");
    EXPECT_TRUE(traced.value["hops"].empty());
}

TEST_F(NetworkToolCommands, AHostThatNeverAnswers) {
    NetNs ns;
    ASSERT_EQ(run_process({"/usr/sbin/ip", "netns", "exec", ns.name(), "ip", "link", "set",
                           ns.inside_interface(), "down"})
                  .exit_code,
              0);
    const auto pinged = ping("down", ns.inside_address(), 2, 1);
    ASSERT_TRUE(pinged.ok) << pinged.text;
    EXPECT_EQ(pinged.value["transmitted"], 2) << pinged.text;
    EXPECT_EQ(pinged.value["received"], 0);
    EXPECT_EQ(pinged.value["lossPercent"], 100);
    EXPECT_TRUE(pinged.value["minMs"].is_null());
}

TEST_F(NetworkToolCommands, ACancelledPingKeepsWhatItPrintedAndLeavesNoProcess) {
    auto running =
        std::async(std::launch::async, [&] { return ping("long-ping", "127.0.0.1", 10, 1); });
    const std::vector<std::string> argv = {"ping", "-c", "10", "-W", "1", "127.0.0.1"};
    pid_t pid = 0;
    ASSERT_TRUE(
        eventually([&] { return (pid = find_process(argv)) != 0; }, std::chrono::seconds(10)));
    // The header line, then the first reply.
    ASSERT_TRUE(eventually([&] { return bytes_written(pid) >= 90; }, std::chrono::seconds(10)));

    const auto again = ping("long-ping", "127.0.0.1", 1, 1);
    EXPECT_EQ(again.code(), "validation.invalid_value");
    EXPECT_EQ(again.message(), "a run with this id is already in progress");
    EXPECT_EQ(again.field(), "runId");

    EXPECT_EQ(call("network_tool_cancel", {{"runId", "long-ping"}}).value, true);
    EXPECT_EQ(call("network_tool_cancel", {{"runId", "long-ping"}}).value, true);
    const auto cancelled = running.get();
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_EQ(cancelled.value["stopped"], "cancelled");
    EXPECT_NE(cancelled.value["output"].get<std::string>().find("icmp_seq=1 "), std::string::npos)
        << cancelled.text;
    EXPECT_EQ(cancelled.value["output"].get<std::string>().find("Remote command"),
              std::string::npos);
    EXPECT_NE(::kill(pid, 0), 0) << "the ping is gone";
    EXPECT_EQ(call("network_tool_cancel", {{"runId", "long-ping"}}).value, false);
    EXPECT_EQ(call("network_tool_cancel", {{"runId", "never-ran"}}).value, false);
    EXPECT_EQ(call("network_tool_cancel", {{"runId", "bad id"}}).field(), "runId");
}

TEST_F(NetworkToolCommands, ArgumentRefusalsComeBeforeAnythingRuns) {
    struct Case {
        json args;
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {{{"runId", "r"}, {"host", "-x"}, {"count", 0}, {"waitSecs", 0}},
         "host",
         "host must not start with '-'"},
        {{{"runId", "r"}, {"host", "h"}, {"count", 0}, {"waitSecs", 0}},
         "count",
         "the count must be 1 to 10"},
        {{{"runId", "r"}, {"host", "h"}, {"count", 10}, {"waitSecs", 11}},
         "waitSecs",
         "the wait per reply must be 1 to 10 seconds"},
        {{{"runId", "bad id"}, {"host", "h"}, {"count", 1}, {"waitSecs", 1}},
         "runId",
         "run id must be 1-64 letters, digits, '-' or '_'"},
        {{{"runId", "r"}, {"host", "h"}, {"count", 1}, {"waitSecs", 1}, {"serverId", "nope"}},
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto refused = call("network_ping", c.args);
        EXPECT_FALSE(refused.ok);
        if (c.field.empty()) continue;  // an unknown server: connect_server's own error
        EXPECT_EQ(refused.field(), c.field);
        EXPECT_EQ(refused.message(), c.message);
    }
    EXPECT_EQ(remote_stream::RUNS().size(), 0u);
}

TEST_F(NetworkToolCommands, ADeniedServerWritesOneDenial) {
    start_server("srv");
    apply_policy({{"execution.remote_commands", false}});
    EXPECT_EQ(ping("p", "127.0.0.1", 1, 1, "srv").code(), "policy.denied");
    const auto details = audit_column("detail", "policy.denied");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0], "network_ping \u00b7 policy execution.remote_commands");
    EXPECT_EQ(audit_column("server_id", "policy.denied"), std::vector<std::string>{"srv"});
}

TEST_F(NetworkToolCommands, DnsLookupAndTcpProbe) {
    const auto local = call("network_dns_lookup", {{"host", " localhost "}});
    ASSERT_TRUE(local.ok) << local.text;
    EXPECT_EQ(local.value["host"], "localhost");
    EXPECT_EQ(local.value["addresses"][0], "127.0.0.1");
    const auto v6 = call("network_dns_lookup", {{"host", "[::1]"}});
    ASSERT_TRUE(v6.ok) << v6.text;
    EXPECT_EQ(v6.value, json({{"host", "[::1]"}, {"addresses", {"::1"}}}));
    EXPECT_EQ(call("network_dns_lookup", {{"host", "a b"}}).field(), "host");

    Listener open;
    const auto reached = call("network_tcp_probe", {{"host", "127.0.0.1"}, {"port", open.port()}});
    ASSERT_TRUE(reached.ok) << reached.text;
    EXPECT_EQ(reached.value["reachable"], true);
    EXPECT_EQ(reached.value["address"], "127.0.0.1:" + std::to_string(open.port()));
    EXPECT_TRUE(reached.value["latencyMs"].is_number_unsigned());
    EXPECT_TRUE(reached.value["error"].is_null());

    const std::uint16_t closed = free_port();
    const auto refused = call("network_tcp_probe", {{"host", "127.0.0.1"}, {"port", closed}});
    ASSERT_TRUE(refused.ok) << refused.text;
    EXPECT_EQ(refused.value["reachable"], false);
    EXPECT_EQ(refused.value["error"], "Connection refused");
    EXPECT_TRUE(refused.value["address"].is_null());
    EXPECT_EQ(call("network_tcp_probe", {{"host", "127.0.0.1"}, {"port", 0}}).message(),
              "port must be between 1 and 65535");
    // Only the character check applies here: a leading "-" reaches the resolver.
    EXPECT_EQ(call("network_tcp_probe", {{"host", "-x"}, {"port", 1}}).code(),
              "remote.operation_failed");
}

// Runs `body` on a thread of its own whose mount namespace (private, so nothing propagates back)
// has `hosts` over /etc/hosts; the namespace goes with the thread. False when it cannot be made.
bool with_hosts_file(const std::filesystem::path& hosts, const std::function<void()>& body) {
    bool made = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return;
        made = true;
        body();
    });
    t.join();
    return made;
}

TEST_F(NetworkToolCommands, AProbeSplitsItsBudgetOverTheAddresses) {
    // "localhost" as 127.0.0.1, silent, and ::1, listening on the same port.
    TempDir dir;
    write_file(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n");
    Listener stalled(true);
    Listener v6(false, true, stalled.port());
    std::expected<network_tools::TcpProbeResult, DomainError> probed =
        std::unexpected(DomainError::internal("not run"));
    std::vector<std::string> ips;
    std::chrono::steady_clock::duration took{};
    const bool made = with_hosts_file(dir / "hosts", [&] {
        if (auto addresses = commands::network::resolve("localhost", 1))
            for (const auto& a : *addresses)
                ips.push_back(a.ip_text());
        const auto t0 = std::chrono::steady_clock::now();
        probed = commands::network::tcp_probe("localhost", stalled.port());
        took = std::chrono::steady_clock::now() - t0;
    });
    if (!made) GTEST_SKIP() << "no private mount namespace for a hosts file of the test's";
    ASSERT_EQ(ips, (std::vector<std::string>{"127.0.0.1", "::1"}));
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_TRUE(probed->reachable);
    EXPECT_EQ(probed->address, "[::1]:" + std::to_string(stalled.port()));
    EXPECT_EQ(probed->host, "localhost");
    // The silent IPv4 address had its half of the 4 s budget, no more.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3900));
}

TEST_F(NetworkToolCommands, PortScanChecksItsListAndAuditsEveryCall) {
    Listener a, b;
    struct Case {
        std::vector<int> ports;
        std::string error;  // empty: a scan
        std::string detail;
    };
    std::vector<int> many, repeated;
    for (int p = 1; p <= 1025; ++p)
        many.push_back(p);
    for (int i = 0; i < 2000; ++i)
        repeated.push_back(40000 + i % 10);
    std::vector<int> exactly(many.begin(), many.end() - 1);
    const Case cases[] = {
        {{a.port(), b.port(), b.port(), 1}, "", "4 ports from this computer"},
        {{0, 22}, "ports must be between 1 and 65535", "2 ports from this computer"},
        {{}, "choose at least one port", "0 ports from this computer"},
        {many, "a scan may probe at most 1024 ports", "1025 ports from this computer"},
        {exactly, "", "1024 ports from this computer"},
        {repeated, "", "2000 ports from this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto r = scan("scan", "127.0.0.1", c.ports);
        if (!c.error.empty()) {
            EXPECT_EQ(r.field(), "ports");
            EXPECT_EQ(r.message(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.text;
        std::set<int> distinct(c.ports.begin(), c.ports.end());
        EXPECT_EQ(r.value["requested"], distinct.size());
        EXPECT_EQ(r.value["address"], "127.0.0.1");
        EXPECT_TRUE(r.value["stopped"].is_null());
    }
    const auto first = scan("scan", "127.0.0.1", {443, 22, 22, 80});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.value["requested"], 3);
    const auto bad = scan("scan", "-x", {0});
    EXPECT_EQ(bad.message(), "host must not start with '-'");

    // Every call is audited; repeats of one outcome, target and detail are merged into the
    // first one's entry, which counts them.
    std::vector<std::tuple<std::string, std::string, std::int64_t>> audited;
    for (const auto& row : audit_rows(*state))
        if (row.action == "network.port_scan")
            audited.emplace_back(row.outcome, row.detail.value_or(""), row.count);
    EXPECT_EQ(
        audited,
        (std::vector<std::tuple<std::string, std::string, std::int64_t>>{
            {"ok", "4 ports from this computer", 2},
            {"failed", "2 ports from this computer \u00b7 validation.invalid_value (ports)", 1},
            {"failed", "0 ports from this computer \u00b7 validation.invalid_value (ports)", 1},
            {"failed", "1025 ports from this computer \u00b7 validation.invalid_value (ports)", 1},
            {"ok", "1024 ports from this computer", 1},
            {"ok", "2000 ports from this computer", 1},
            {"failed", "1 ports from this computer \u00b7 validation.invalid_value (host)", 1}}));
    EXPECT_EQ(audit_column("target", "network.port_scan"),
              (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                        "127.0.0.1", "127.0.0.1", "<null>"}));
}

TEST_F(NetworkToolCommands, ScansFromHereAndFromTheServerFindNmapsOpenSet) {
    Listener a, b, c;
    Listener stalled(true);
    std::vector<int> ports = {a.port(), b.port(), c.port(), stalled.port()};
    // Twenty other closed ports, each once: a port handed out twice would be scanned once.
    while (ports.size() < 24)
        if (const int p = free_port(); std::find(ports.begin(), ports.end(), p) == ports.end())
            ports.push_back(p);
    const auto oracle = nmap_open(ports);
    std::vector<int> expected = {a.port(), b.port(), c.port()};
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(oracle, expected);

    start_server("bash", tools_only({"bash", "timeout", "true"}));
    start_server("nc", tools_only({"nc"}));
    start_server("neither", tools_only({"uname"}));
    for (const std::optional<std::string>& server :
         {std::optional<std::string>(), std::optional<std::string>("bash"),
          std::optional<std::string>("nc")}) {
        SCOPED_TRACE(server.value_or("this computer"));
        const auto r = scan("scan", "127.0.0.1", ports, server);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value["open"].get<std::vector<int>>(), oracle);
        EXPECT_EQ(r.value["requested"], ports.size());
        EXPECT_EQ(r.value["address"].is_null(), server.has_value());
    }
    const auto neither = scan("scan", "127.0.0.1", ports, "neither");
    EXPECT_EQ(neither.code(), "remote.operation_failed");
    EXPECT_EQ(neither.message(),
              "the server has neither bash with timeout nor nc, which a scan from a server needs");
    EXPECT_EQ(audit_column("detail", "network.port_scan").back(),
              "24 ports from the server \u00b7 remote.operation_failed");
}

TEST_F(NetworkToolCommands, ACancelledScanStopsAfterItsFirstRound) {
    std::vector<std::unique_ptr<Listener>> silent;
    std::vector<int> ports;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<Listener>(true));
        ports.push_back(silent.back()->port());
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto running =
        std::async(std::launch::async, [&] { return scan("silent", "127.0.0.1", ports); });
    ASSERT_TRUE(eventually([] { return remote_stream::RUNS().contains("silent"); },
                           std::chrono::seconds(5), std::chrono::milliseconds(5)));
    EXPECT_EQ(call("network_tool_cancel", {{"runId", "silent"}}).value, true);
    const auto r = running.get();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["stopped"], "cancelled");
    EXPECT_TRUE(r.value["open"].empty());
    EXPECT_EQ(r.value["requested"], 100);
    // Two rounds of 1.5 s would take 3 s; the second never starts.
    EXPECT_LT(took, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace klv::test
