// Host comparison through the real dispatcher: the request's checks, and the probe on a host with
// this Debian machine's tools, on a host that has only a few busybox applets, and on one that is
// down, with the facts compared with what the tools say here.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "operations/multi_host/hosts_world.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

std::string local(const std::vector<std::string>& argv) {
    auto ran = run_process(argv);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    while (!ran.out.empty() && (ran.out.back() == '\n' || ran.out.back() == ' '))
        ran.out.pop_back();
    return ran.out;
}

class HostCompare : public HostsWorld {
  protected:
    // A folder of links to busybox for only these applets.
    std::string busybox_path(const std::vector<std::string>& applets) {
        const std::filesystem::path dir = tools_.path() / ("bb" + std::to_string(++folders_));
        std::filesystem::create_directories(dir);
        for (const auto& applet : applets)
            std::filesystem::create_symlink("/bin/busybox", dir / applet);
        return dir.string();
    }
    json compare(const json& ids, const json& packages = json::array(),
                 const json& sysctls = json::array(), const json& files = json::array()) {
        return call("host_compare", {{"request",
                                      {{"serverIds", ids},
                                       {"packages", packages},
                                       {"sysctls", sysctls},
                                       {"files", files}}}})
            .value;
    }

    TempDir tools_;
    int folders_ = 0;
};

const std::vector<std::string> kApplets = {"sh",     "cat",  "uname",   "awk",       "head",
                                           "tr",     "grep", "netstat", "sha256sum", "timeout",
                                           "setsid", "ps",   "sleep"};

TEST_F(HostCompare, RealFactsOnDebianBusyboxAndDownHosts) {
    start_host("debian", "ok");
    start_host("busybox", "ok", "staging", busybox_path(kApplets));
    add_down_host("down");

    const std::filesystem::path file = home_ / "it's a file";
    write_file(file, "compare me\n", 0644);
    const std::filesystem::path fifo = home_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const auto answer =
        call("host_compare",
             {{"request",
               {{"serverIds", {"debian", " busybox ", "", "down", "debian"}},
                {"packages", {"dpkg", "openssh-server", "no-such-package-xyz"}},
                {"sysctls", {"net.ipv4.ip_forward", "net/ipv4/ip_forward", "no.such.key"}},
                {"files", {file.string(), "/dev/zero", fifo.string(), "/etc", "/no/such/file"}}}}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const json& r = answer.value;
    ASSERT_EQ(r.size(), 3u) << answer.text;
    EXPECT_EQ(r[0]["serverId"], "debian");
    EXPECT_EQ(r[1]["serverId"], "busybox");
    EXPECT_EQ(r[2]["serverId"], "down");

    const std::string forward = local({"/usr/sbin/sysctl", "-n", "net.ipv4.ip_forward"});
    const std::string digest = local({"/bin/sh", "-c", "sha256sum \"$0\" | cut -d' ' -f1", file});
    const json files = {{file.string(), digest},
                        {"/dev/zero", "unreadable"},
                        {fifo.string(), "unreadable"},
                        {"/etc", "directory"},
                        {"/no/such/file", "missing"}};
    const json sysctls = {{"net.ipv4.ip_forward", forward},
                          {"net/ipv4/ip_forward", forward},
                          {"no.such.key", nullptr}};

    const json& debian = r[0]["facts"];
    ASSERT_TRUE(debian.is_object()) << r[0].dump();
    EXPECT_EQ(r[0]["error"], nullptr);
    EXPECT_EQ(debian["packages"]["dpkg"],
              local({"/usr/bin/dpkg-query", "-W", "-f=${Version}", "dpkg"}));
    EXPECT_EQ(debian["packages"]["no-such-package-xyz"], nullptr);
    EXPECT_EQ(debian["sysctls"], sysctls);
    EXPECT_EQ(debian["files"], files);
    EXPECT_EQ(debian["kernel"], local({"/bin/uname", "-sr"}));
    EXPECT_TRUE(debian["ports"].is_array());
    EXPECT_TRUE(debian["os"].is_string());

    const json& bb = r[1]["facts"];
    ASSERT_TRUE(bb.is_object()) << r[1].dump();
    EXPECT_EQ(bb["units"], nullptr);
    EXPECT_EQ(bb["packages"], json::object());
    ASSERT_TRUE(bb["ports"].is_array());
    EXPECT_EQ(bb["sysctls"], sysctls);
    EXPECT_EQ(bb["files"], files);

    EXPECT_EQ(r[2]["facts"], nullptr);
    EXPECT_TRUE(r[2]["error"].is_string());
    EXPECT_FALSE(r[2]["error"].get<std::string>().empty());
}

TEST_F(HostCompare, RequestChecksAndPolicy) {
    start_host("a", "ok");
    start_host("b", "ok");
    struct Case {
        json request;
        std::string field;
        std::string message;
    };
    const auto req = [](json ids, json packages = json::array(), json sysctls = json::array(),
                        json files = json::array()) {
        return json{
            {"serverIds", ids}, {"packages", packages}, {"sysctls", sysctls}, {"files", files}};
    };
    const std::vector<Case> cases = {
        {req({"a", "a"}), "serverIds", "choose 2 to 5 servers"},
        {req({"a", "b", "c", "d", "e", "f"}), "serverIds", "choose 2 to 5 servers"},
        {req({"a", "b"}, {"-x"}), "packages", "\"-x\" is not a valid entry"},
        {req({"a", "b"}, json::array(), {"a b"}), "sysctls", "\"a b\" is not a valid entry"},
        {req({"a", "b"}, json::array(), json::array(), {"/etc/a\nb"}), "files",
         "\"/etc/a\\nb\" is not a valid entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const auto answer = call("host_compare", {{"request", c.request}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.code(), "validation.invalid_value");
        EXPECT_EQ(answer.field(), c.field);
        EXPECT_EQ(answer.message(), c.message);
    }
    const auto missing = call("host_compare", {{"request", {{"serverIds", {"a", "b"}}}}});
    EXPECT_NE(missing.text.find("missing field `packages`"), std::string::npos) << missing.text;

    // An unknown server and one the policy refuses report in their columns; only the refusal is
    // audited.
    apply_policy({{"protocols.ssh", false}});
    const auto refused = call("host_compare", {{"request", req({"nope", "a"})}});
    ASSERT_TRUE(refused.ok) << refused.text;
    EXPECT_EQ(refused.value[0]["serverId"], "nope");
    EXPECT_EQ(refused.value[0]["error"], "An unexpected internal error occurred.");
    EXPECT_NE(refused.value[1]["error"].get<std::string>().find("Blocked"), std::string::npos)
        << refused.text;
    EXPECT_EQ(refused.value[1]["facts"], nullptr);
    const auto denied = audit_column("detail", "policy.denied");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].rfind("host_compare · policy", 0), 0u) << denied[0];
}

// A host whose probe never ends meets the limit; the other still reports.
class HostCompareLimit : public HostCompare {
  protected:
    void customise(commands::multi_host::Options& options) override {
        options.probe_limit = std::chrono::seconds(3);
    }
};

TEST_F(HostCompareLimit, ALimitedProbeReportsTheRunnersNote) {
    const std::string path = busybox_path(kApplets);
    write_file(std::filesystem::path(path) / "stall", "", 0755);
    std::filesystem::remove(std::filesystem::path(path) / "uname");
    write_file(std::filesystem::path(path) / "uname", "#!/bin/sh\nexec /bin/sleep 300\n", 0755);
    start_host("quick", "ok", "staging", busybox_path(kApplets));
    start_host("stuck", "ok", "staging", path);
    const auto answer = call("host_compare", {{"request",
                                               {{"serverIds", {"stuck", "quick"}},
                                                {"packages", json::array()},
                                                {"sysctls", json::array()},
                                                {"files", json::array()}}}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value[0]["serverId"], "stuck");
    EXPECT_EQ(answer.value[0]["error"], "Remote command exceeded its execution timeout.");
    EXPECT_TRUE(answer.value[1]["facts"].is_object()) << answer.text;
}

}  // namespace
}  // namespace klv::test
