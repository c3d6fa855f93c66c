// The port recipe's firewall probe against real rule sets: nft and iptables (its nft back end)
// inside the network namespace each case runs in, which holds only lo and the test's sshd, read
// as the fixture's own account through diagnostic_recipe_run. Each rule set lets in the test's
// own ssh and what it started.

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

class FirewallRuns : public DiagnosticsWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DiagnosticsWorld::SetUp());
        sshd_ = &start_server("own", kSystemPath);
    }
    void TearDown() override {
        run_process({"/usr/sbin/nft", "flush", "ruleset"});
        DiagnosticsWorld::TearDown();
    }

    std::string ssh_port() const { return std::to_string(sshd_->port()); }

    // Loads an nft rule set in place of the one before.
    void nft(const std::string& rules) {
        const auto file = dir_ / "rules.nft";
        std::ofstream(file) << "flush ruleset\n" << rules;
        const auto r = run_process({"/usr/sbin/nft", "-f", file.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << rules;
    }
    void iptables(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/iptables");
        const auto r = run_process(args);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // The firewall evidence of a port recipe run for `port`.
    json firewall(const std::string& port) {
        const std::string n = std::to_string(++runs_);
        auto answer = start("diagnostic_recipe_run", {{"runId", "r-" + n},
                                                      {"serverId", "own"},
                                                      {"recipe", "port_unreachable"},
                                                      {"target", port},
                                                      {"events", "ch-" + n}})
                          .get();
        EXPECT_TRUE(answer.ok) << answer.text;
        for (const auto& e : answer.value["evidence"])
            if (e["probe"] == "firewall") return e;
        ADD_FAILURE() << "no firewall evidence: " << answer.text;
        return json();
    }

  private:
    Sshd* sshd_ = nullptr;
    TempDir dir_;
    int runs_ = 0;
};

TEST_F(FirewallRuns, NftDropsByDefaultOrByARule) {
    if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "no nft on this machine";
    const std::string closed =
        "table inet klv {\n  chain input {\n    type filter hook input priority filter; policy "
        "drop;\n    ct state established,related accept\n    tcp dport " +
        ssh_port() + " accept\n";
    nft(closed + "  }\n}\n");
    auto e = firewall("8080");
    EXPECT_EQ(e["verdict"], "warn") << e;
    EXPECT_EQ(e["detail"], "nft: 8080");
    nft(closed + "    tcp dport 8080 accept\n  }\n}\n");
    e = firewall("8080");
    EXPECT_EQ(e["verdict"], "ok") << e;
    // A permissive rule set whose own rule drops the port.
    nft("table inet klv {\n  chain input {\n    type filter hook input priority filter; policy "
        "accept;\n    tcp dport 8080 drop\n  }\n}\n");
    e = firewall("8080");
    EXPECT_EQ(e["verdict"], "warn") << e;
    EXPECT_EQ(e["detail"], "nft: 8080");
}

// iptables' own rules (kept by its nft back end, so nft lists them too).
TEST_F(FirewallRuns, IptablesChains) {
    if (!std::filesystem::exists("/usr/sbin/iptables")) GTEST_SKIP() << "no iptables";
    const auto has = [](const json& e, const std::string& part) {
        return e["detail"].get<std::string>().find(part) != std::string::npos;
    };
    iptables({"-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
    iptables({"-A", "INPUT", "-p", "tcp", "--dport", ssh_port(), "-j", "ACCEPT"});
    iptables({"-P", "INPUT", "DROP"});
    auto e = firewall("8080");
    EXPECT_EQ(e["verdict"], "warn") << e;
    EXPECT_TRUE(has(e, "iptables: 8080")) << e;
    iptables({"-A", "INPUT", "-p", "tcp", "--dport", "8080", "-j", "ACCEPT"});
    e = firewall("8080");
    EXPECT_FALSE(has(e, "iptables: 8080")) << e;
    // A permissive chain with a drop for the port.
    iptables({"-F", "INPUT"});
    iptables({"-P", "INPUT", "ACCEPT"});
    iptables({"-A", "INPUT", "-p", "tcp", "--dport", "8080", "-j", "DROP"});
    e = firewall("8080");
    EXPECT_EQ(e["verdict"], "warn") << e;
    EXPECT_TRUE(has(e, "iptables: 8080")) << e;
    e = firewall("9090");
    EXPECT_FALSE(has(e, "iptables: 9090")) << e;
}

// A test account may not read the rule sets: refused, which is not an open firewall.
TEST_F(FirewallRuns, RefusedToATestAccount) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "no nft on this machine";
    start_server("account", kSystemPath, {.test_account_password = "x-Pw-1"});
    const std::string n = "refused";
    auto answer = start("diagnostic_recipe_run", {{"runId", "r-" + n},
                                                  {"serverId", "account"},
                                                  {"recipe", "port_unreachable"},
                                                  {"target", "8080"},
                                                  {"events", "ch-" + n}})
                      .get();
    ASSERT_TRUE(answer.ok) << answer.text;
    for (const auto& e : answer.value["evidence"]) {
        if (e["probe"] != "firewall") continue;
        EXPECT_EQ(e["reason"], "permission") << e;
        EXPECT_NE(e["output"].get<std::string>().find("Operation not permitted"), std::string::npos)
            << e;
    }
}

}  // namespace
}  // namespace klv::test
