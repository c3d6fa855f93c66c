// network_inspect against a loopback sshd in a network namespace of this executable's own (only
// lo, the server's listener and the test's sockets), with the real ss, netstat and ip, and
// session PATHs without some of them or with a fake ip that knows no JSON.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/commands/network_inspector.hpp"
#include "operations/hosts/remote_world.hpp"
#include "operations/text_scan.hpp"
#include "support/loopback_listener.hpp"
#include "support/netns.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class InspectCommands : public RemoteWorld {
  protected:
    void TearDown() override {
        sockets_.clear();
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
        RemoteWorld::TearDown();
    }
    void listen_on_free_ports(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            sockets_.push_back(std::make_unique<LoopbackListener>(ListenerOptions{.backlog = 1}));
    }
    // A process of the server that holds a listening socket and has renamed itself to `name`
    // (any 15 bytes, as any user may); the socket's port.
    std::uint16_t listener_named(const std::string& name) {
        LoopbackListener listener({.backlog = 1});
        const pid_t pid = ::fork();
        if (pid == 0) {
            (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            for (;;)
                ::pause();
        }
        EXPECT_GT(pid, 0);
        children_.push_back(pid);
        const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        while (read_file(comm) != name + "\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return listener.port();
    }
    Answer inspect(const std::string& id = "s1") {
        return call("network_inspect", {{"serverId", id}});
    }
    static const json* socket_on(const json& result, std::uint16_t port) {
        for (const auto& s : result["listening"])
            if (s["port"] == port) return &s;
        return nullptr;
    }
    // What this namespace's own tables say, read the way the server's are.
    static std::vector<network_inspector::RouteInfo> local_routes() {
        auto v4 = run_process({"/usr/sbin/ip", "-j", "route", "show"});
        auto v6 = run_process({"/usr/sbin/ip", "-j", "-6", "route", "show"});
        auto routes = network_inspector::parse_route_json(v4.out);
        auto more = network_inspector::parse_route_json(v6.out);
        routes.insert(routes.end(), more.begin(), more.end());
        return routes;
    }
    static std::vector<std::string> local_nameservers() {
        std::vector<std::string> out;
        std::ifstream in("/etc/resolv.conf");
        for (std::string line; std::getline(in, line);) {
            auto words = script_text::words(line);
            if (words.size() > 1 && words[0] == "nameserver") out.emplace_back(words[1]);
        }
        return out;
    }
    std::vector<std::unique_ptr<LoopbackListener>> sockets_;
    std::vector<pid_t> children_;
};

TEST_F(InspectCommands, TheLoopbackServer) {
    Sshd& sshd = start_server("s1");
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(31)));
    auto result = inspect();
    ASSERT_TRUE(result.ok) << result.text.substr(0, 400);
    const json& r = result.value;
    EXPECT_EQ(r["socket_tool"], "ss");
    const json* own = socket_on(r, sshd.port());
    ASSERT_NE(own, nullptr) << r["listening"].dump();
    EXPECT_EQ((*own)["proto"], "tcp");
    EXPECT_EQ((*own)["address"], "127.0.0.1");
    EXPECT_EQ((*own)["process"], "sshd");
    ASSERT_TRUE((*own)["pid"].is_number());
    EXPECT_EQ(read_file("/proc/" + std::to_string((*own)["pid"].get<int>()) + "/comm"), "sshd\n");
    EXPECT_FALSE(r["listening_truncated"].get<bool>());

    bool estab = false;
    for (const auto& c : r["connections"])
        if (c["state"] == "ESTAB" && c["count"] >= 1) estab = true;
    EXPECT_TRUE(estab) << r["connections"].dump();

    ASSERT_TRUE(r["interfaces"].is_array());
    ASSERT_EQ(r["interfaces"].size(), 1u) << r["interfaces"].dump();
    const json& lo = r["interfaces"][0];
    EXPECT_EQ(lo["name"], "lo");
    EXPECT_EQ(lo["mtu"], 65536);
    EXPECT_EQ(lo["state"], "UNKNOWN");
    EXPECT_EQ(lo["addresses"][0], "127.0.0.1/8");

    EXPECT_EQ(r["routes"], records::to_value(local_routes()));
    EXPECT_EQ(r["nameservers"], json(local_nameservers()));
    EXPECT_TRUE(r["resolved"].is_null());
    EXPECT_EQ(r["collected_at_ms"], 31);
}

TEST_F(InspectCommands, ProcessNamesCannotEndTheOutputOrForgeListeners) {
    Sshd& sshd = start_server("s1");
    // One name would end the output of a reader that took any "@@END@@" line for the end; the
    // other makes a second line that reads as a listener on port 9 of a "u" protocol.
    const std::uint16_t ending = listener_named("x\n@@END@@");
    const std::uint16_t forging = listener_named("x\nu L 0 0 9:9 *");
    auto result = inspect();
    ASSERT_TRUE(result.ok) << result.text.substr(0, 400);
    const json& r = result.value;
    ASSERT_NE(socket_on(r, sshd.port()), nullptr) << r["listening"].dump();
    const json* a = socket_on(r, ending);
    ASSERT_NE(a, nullptr) << r["listening"].dump();
    EXPECT_EQ((*a)["process"], "x?@@END@@");
    const json* b = socket_on(r, forging);
    ASSERT_NE(b, nullptr) << r["listening"].dump();
    EXPECT_EQ((*b)["process"], "x?u L 0 0 9:9 *");
    EXPECT_EQ(r["listening"].size(), 3u) << r["listening"].dump();
    EXPECT_EQ(socket_on(r, 9), nullptr);
    // Everything after the listeners is still read.
    ASSERT_TRUE(r["interfaces"].is_array());
    ASSERT_EQ(r["interfaces"].size(), 1u) << r["interfaces"].dump();
    EXPECT_EQ(r["interfaces"][0]["name"], "lo");
    EXPECT_EQ(r["routes"], records::to_value(local_routes()));
    EXPECT_EQ(r["nameservers"], json(local_nameservers()));
}

TEST_F(InspectCommands, SocketRowsAreCutAtFiveHundred) {
    // The sshd's listener is one row already.
    start_server("s1");
    listen_on_free_ports(499);
    auto exact = inspect();
    ASSERT_TRUE(exact.ok) << exact.text.substr(0, 300);
    EXPECT_EQ(exact.value["listening"].size(), 500u);
    EXPECT_FALSE(exact.value["listening_truncated"].get<bool>());

    listen_on_free_ports(1);
    auto over = inspect();
    ASSERT_TRUE(over.ok);
    EXPECT_EQ(over.value["listening"].size(), 500u);
    EXPECT_TRUE(over.value["listening_truncated"].get<bool>());
}

TEST_F(InspectCommands, ToolVariants) {
    // What the script pipes through, and what the fakes need to record their calls.
    const std::vector<std::string> base = {"timeout", "head",  "awk", "grep", "tr",   "cat",
                                           "date",    "mkdir", "env", "mv",   "sleep"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), base.begin(), base.end());
        return tools_only(extra);
    };
    Sshd& netstat = start_server("netstat", with({"netstat", "ip"}));
    start_server("noip", with({"ss"}));
    // An ip that refuses -j and answers the text forms.
    write_file(fakes.dir() / "addr.txt",
               "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
               "1: lo    inet6 ::1/128 scope host \\       valid_lft forever\n");
    write_file(fakes.dir() / "route.txt", "default via 10.9.0.1 dev eth9 proto static metric 7\n");
    fakes.add("ip", {.read_stdin = false,
                     .action = "case \"$1\" in -j) echo 'unknown option -j' >&2; exit 255;; "
                               "-o) cat '" +
                               (fakes.dir() / "addr.txt").string() + "';; route) cat '" +
                               (fakes.dir() / "route.txt").string() + "';; esac"});
    start_server("textip", fakes.dir().string() + ":" + with({"ss"}));
    // A systemd resolver that knows two links.
    TempDir resolver;
    write_file(resolver / "resolvectl",
               "#!/bin/sh\n[ \"$1\" = dns ] || exit 1\necho 'Global: 1.1.1.1 9.9.9.9'\n"
               "echo 'Link 2 (eth0): 10.0.0.1'\necho 'Link 3 (wlan0):'\n",
               0755);
    start_server("resolved", resolver.path().string() + ":" + with({"ss", "ip"}));

    auto a = inspect("netstat");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["socket_tool"], "netstat");
    const json* own = socket_on(a.value, netstat.port());
    ASSERT_NE(own, nullptr) << a.value["listening"].dump();
    EXPECT_TRUE((*own)["process"].get<std::string>().starts_with("sshd")) << own->dump();
    EXPECT_TRUE((*own)["pid"].is_number());

    auto b = inspect("noip");
    ASSERT_TRUE(b.ok) << b.text;
    EXPECT_TRUE(b.value["interfaces"].is_null());
    EXPECT_TRUE(b.value["routes"].is_null());

    auto d = inspect("resolved");
    ASSERT_TRUE(d.ok) << d.text;
    EXPECT_EQ(d.value["resolved"],
              json::parse(R"J([{"link":"Global","servers":["1.1.1.1","9.9.9.9"]},)J"
                          R"J({"link":"Link 2 (eth0)","servers":["10.0.0.1"]}])J"));

    auto c = inspect("textip");
    ASSERT_TRUE(c.ok) << c.text;
    EXPECT_EQ(c.value["interfaces"],
              json::parse(R"([{"name":"lo","state":null,"mac":null,"mtu":null,)"
                          R"("addresses":["127.0.0.1/8","::1/128"]}])"));
    EXPECT_EQ(c.value["routes"],
              json::parse(R"([{"destination":"default","gateway":"10.9.0.1","device":"eth9",)"
                          R"("source":null,"protocol":"static","metric":7}])"));
}

TEST_F(InspectCommands, OutputCutBeforeTheEnd) {
    // A grep that ends the script's shell: the output stops before the end marker.
    fakes.add("grep", {.read_stdin = false, .action = "kill -9 $PPID"});
    start_server("s1", fakes.dir().string() + ":/usr/bin:/bin");
    auto cut = inspect();
    ASSERT_FALSE(cut.ok);
    EXPECT_EQ(cut.code(), "remote.operation_failed");
    EXPECT_TRUE(cut.message().starts_with("the network inspection did not complete: "))
        << cut.message();
    // The detail is the run's standard error (here the remote side's report of the killed shell).
    EXPECT_GT(cut.message().size(),
              std::string("the network inspection did not complete: ").size());
}

TEST_F(InspectCommands, AServerInsideANamespaceOverAVethPair) {
    NetNs ns;
    Sshd& sshd = start_server("inside", std::nullopt,
                              {.listen_address = ns.inside_address(), .run_in = ns.exec_prefix()});
    auto result = inspect("inside");
    ASSERT_TRUE(result.ok) << result.text.substr(0, 400);
    const json* own = socket_on(result.value, sshd.port());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ((*own)["address"], ns.inside_address());
    json veth;
    for (const auto& i : result.value["interfaces"])
        if (i["name"] == ns.inside_interface()) veth = i;
    ASSERT_FALSE(veth.is_null()) << result.value["interfaces"].dump();
    EXPECT_EQ(veth["addresses"][0], ns.inside_address() + "/30");
    EXPECT_EQ(veth["state"], "UP");
    bool connected = false;
    for (const auto& r : result.value["routes"])
        if (r["destination"] == ns.network() && r["device"] == ns.inside_interface() &&
            r["protocol"] == "kernel" && r["source"] == ns.inside_address())
            connected = true;
    EXPECT_TRUE(connected) << result.value["routes"].dump();
}

}  // namespace
}  // namespace klv::test
