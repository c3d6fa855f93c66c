// The DNS recipe against real name servers: unbound inside the network namespace each case runs
// in, on 127.0.0.1:53 serving the static zone klv.test, a second on 127.0.0.2:53 that refuses
// every query, and nothing on 127.0.0.3; the real dig and getent of servers whose sessions see
// a resolver configuration and name-service switch of the test's (bind-mounted in their mount
// namespace).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "operations/diagnostics/diagnostics_world.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kDot = " \xC2\xB7 ";

class DnsRuns : public DiagnosticsWorld {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/sbin/unbound") ||
            !std::filesystem::exists("/usr/bin/dig"))
            GTEST_SKIP() << "no unbound or dig on this machine";
        ASSERT_NO_FATAL_FAILURE(DiagnosticsWorld::SetUp());
        start_unbound("127.0.0.1",
                      "  access-control: 127.0.0.0/8 allow\n"
                      "  local-zone: \"klv.test.\" static\n"
                      "  local-data: \"web.klv.test. 60 IN A 10.1.2.3\"\n"
                      "  local-data: \"v6.klv.test. 60 IN AAAA fd00::3\"\n");
        start_unbound("127.0.0.2", "  access-control: 127.0.0.0/8 refuse\n");
    }

    void start_unbound(const std::string& address, const std::string& rules) {
        const auto conf = dir_ / ("unbound-" + address + ".conf");
        std::ofstream(conf) << "server:\n  interface: " << address
                            << "\n  port: 53\n  do-daemonize: no\n  username: \"\"\n"
                               "  chroot: \"\"\n  directory: \""
                            << dir_.path().string() << "\"\n  pidfile: \"\"\n  use-syslog: no\n"
                            << "  logfile: \"\"\n  do-ip6: no\n"
                            << rules;
        unbound_.push_back(spawn_in_group({"/usr/sbin/unbound", "-d", "-c", conf.string()}, {}));
        ASSERT_TRUE(wait_for_port(address, 53, 10000)) << address;
    }
    void TearDown() override {
        for (int pid : unbound_) {
            ::kill(-pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        DiagnosticsWorld::TearDown();
    }

    // A server whose sessions resolve through `nameservers` with `hosts` as the switch's rule.
    void server(const std::string& id, const std::vector<std::string>& nameservers,
                const std::string& hosts = "files dns") {
        std::string resolv;
        for (const auto& ns : nameservers)
            resolv += "nameserver " + ns + "\n";
        resolv += "options timeout:1 attempts:1\n";
        const auto r = dir_ / (id + "-resolv.conf");
        const auto n = dir_ / (id + "-nsswitch.conf");
        const auto h = dir_ / (id + "-hosts");
        std::ofstream(r) << resolv;
        std::ofstream(n) << "passwd: files\ngroup: files\nshadow: files\nhosts: " << hosts << "\n";
        std::ofstream(h) << "127.0.0.1 localhost\n";
        start_server(id, kSystemPath,
                     {.namespace_setup = "mount --bind " + r.string() + " /etc/resolv.conf && " +
                                         "mount --bind " + n.string() + " /etc/nsswitch.conf && " +
                                         "mount --bind " + h.string() + " /etc/hosts"});
    }

    Answer run(const std::string& id, const std::string& name) {
        const std::string n = std::to_string(++runs_);
        auto answer = start("diagnostic_recipe_run", {{"runId", "r-" + n},
                                                      {"serverId", id},
                                                      {"recipe", "dns_failure"},
                                                      {"target", name},
                                                      {"events", "ch-" + n}})
                          .get();
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer;
    }
    static json evidence(const Answer& a, const std::string& probe) {
        for (const auto& e : a.value["evidence"])
            if (e["probe"] == probe) return e;
        return json();
    }
    static std::vector<std::string> causes(const Answer& a) {
        std::vector<std::string> out;
        for (const auto& c : a.value["causes"])
            out.push_back(c["id"]);
        return out;
    }

  private:
    TempDir dir_;
    std::vector<int> unbound_;
    int runs_ = 0;
};

TEST_F(DnsRuns, AnsweredMissingRefusedAndSilent) {
    server("one", {"127.0.0.1"});
    auto a = run("one", "web.klv.test");
    EXPECT_EQ(evidence(a, "name_lookup")["detail"], "10.1.2.3");
    EXPECT_EQ(evidence(a, "dns_query")["detail"], "127.0.0.1 ok");
    EXPECT_TRUE(causes(a).empty()) << a.text;
    EXPECT_EQ(a.value["outcome"], "healthy");

    a = run("one", "nosuch.klv.test");
    EXPECT_EQ(evidence(a, "name_lookup")["verdict"], "fail");
    EXPECT_EQ(causes(a), std::vector<std::string>{"dns_nxdomain"});
    EXPECT_EQ(a.value["causes"][0]["detail"], "nosuch.klv.test" + kDot + "127.0.0.1 nxdomain");
    EXPECT_EQ(a.value["causes"][0]["supporting"], json({"dns_query", "name_lookup"}));
    // A name with an IPv6 address only: the A query has no data.
    a = run("one", "v6.klv.test");
    EXPECT_EQ(evidence(a, "dns_query")["detail"], "127.0.0.1 nodata");

    server("refusing", {"127.0.0.2"});
    a = run("refusing", "web.klv.test");
    EXPECT_EQ(causes(a), std::vector<std::string>{"dns_server_error"});
    EXPECT_EQ(a.value["causes"][0]["detail"], "127.0.0.2 refused");

    server("mixed", {"127.0.0.1", "127.0.0.3"});
    a = run("mixed", "web.klv.test");
    EXPECT_EQ(evidence(a, "dns_query")["detail"], "127.0.0.1 ok" + kDot + "127.0.0.3 timeout");
    EXPECT_EQ(evidence(a, "dns_query")["verdict"], "warn");
    EXPECT_EQ(causes(a), std::vector<std::string>{"dns_unreachable"});
    EXPECT_EQ(a.value["causes"][0]["detail"], "127.0.0.3 timeout");
}

// The name servers answer, but the system's lookup asks only the hosts file.
TEST_F(DnsRuns, SystemLookupFailsWhereDnsAnswers) {
    server("files", {"127.0.0.1"}, "files");
    auto a = run("files", "web.klv.test");
    EXPECT_EQ(evidence(a, "name_lookup")["verdict"], "fail");
    EXPECT_EQ(evidence(a, "dns_query")["verdict"], "ok");
    EXPECT_EQ(causes(a), std::vector<std::string>{"dns_nss"});
    EXPECT_EQ(a.value["causes"][0]["against"], json({"dns_query"}));
}

}  // namespace
}  // namespace klv::test
