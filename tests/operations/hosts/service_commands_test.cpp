// services_inventory and service_action against loopback sshd servers: the real machine (which
// runs no systemd), fake systemctl, journalctl, rc-service, sv and sudo first on the session PATH,
// a private /run/systemd that says systemd runs, and a private /etc without service folders.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/hosts/remote_world.hpp"
#include "operations/hosts/services.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

constexpr const char* kSystemdRuns =
    "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system";

class ServiceCommands : public RemoteWorld {
  protected:
    // A fake systemctl that answers list-units and list-unit-files from files, with an exit
    // status for each.
    void fake_systemctl(const std::string& units, int units_rc, const std::string& files,
                        int files_rc) {
        write_file(fakes.dir() / "units.txt", units);
        write_file(fakes.dir() / "files.txt", files);
        fakes.add(
            "systemctl",
            {.read_stdin = false,
             .action = "case \"$1\" in list-units) cat '" + (fakes.dir() / "units.txt").string() +
                       "'; exit " + std::to_string(units_rc) + ";; list-unit-files) cat '" +
                       (fakes.dir() / "files.txt").string() + "'; echo oops >&2; exit " +
                       std::to_string(files_rc) + ";; esac"});
    }
    std::string fakes_path() { return fakes.dir().string() + ":/usr/bin:/bin"; }
};

TEST_F(ServiceCommands, TheRealMachineRunsNoSystemd) {
    start_server("s1");
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(99)));
    auto inv = call("services_inventory", {{"serverId", "s1"}});
    ASSERT_TRUE(inv.ok) << inv.text;
    EXPECT_EQ(inv.text, R"({"manager":"systemd-not-running","supported":false,"units":[],)"
                        R"("units_error":null,"files_error":null,"collected_at_ms":99})");
}

TEST_F(ServiceCommands, UnitsThroughAFakeSystemctl) {
    fake_systemctl(
        "\xE2\x97\x8F bad.service loaded failed failed Broken   unit\n"
        "web.service loaded active running Web    server\n"
        "getty@tty1.service loaded active running Getty on tty1\n"
        "dev-sda.device loaded active plugged Disk\n",
        0, "web.service enabled enabled\ngetty@.service static -\nonly.service disabled\n", 0);
    start_server("s1", fakes_path(), {.namespace_setup = kSystemdRuns});
    auto inv = call("services_inventory", {{"serverId", "s1"}});
    ASSERT_TRUE(inv.ok) << inv.text;
    EXPECT_EQ(inv.value["manager"], "systemd");
    EXPECT_TRUE(inv.value["supported"].get<bool>());
    std::vector<std::string> names;
    for (const auto& u : inv.value["units"])
        names.push_back(u["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"bad.service", "getty@.service", "getty@tty1.service",
                                        "only.service", "web.service"}));
    const auto& units = inv.value["units"];
    EXPECT_EQ(units[0]["description"], "Broken unit");
    EXPECT_EQ(units[0]["active_state"], "failed");
    EXPECT_EQ(units[1], json::parse(R"({"name":"getty@.service","description":"",
        "load_state":null,"active_state":null,"sub_state":null,"unit_file_state":"static",
        "preset":null,"template":true})"));
    EXPECT_FALSE(units[2]["template"].get<bool>());
    EXPECT_TRUE(units[3]["preset"].is_null());
    EXPECT_EQ(units[4]["description"], "Web server");
    EXPECT_EQ(units[4]["preset"], "enabled");
    EXPECT_TRUE(inv.value["units_error"].is_null());

    const auto calls = fakes.calls("systemctl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"list-units", "--type=service", "--all", "--no-pager",
                                        "--plain", "--no-legend", "--full"}));
}

TEST_F(ServiceCommands, AFailedUnitListingStillGivesTheUnitFiles) {
    fake_systemctl("", 1, "web.service enabled enabled\n", 0);
    start_server("s1", fakes_path(), {.namespace_setup = kSystemdRuns});
    auto inv = call("services_inventory", {{"serverId", "s1"}});
    ASSERT_TRUE(inv.ok) << inv.text;
    EXPECT_EQ(inv.value["units_error"], "systemctl list-units exited with status 1: oops");
    ASSERT_EQ(inv.value["units"].size(), 1u);
    EXPECT_EQ(inv.value["units"][0]["unit_file_state"], "enabled");
}

TEST_F(ServiceCommands, ManagerMatrix) {
    struct Case {
        std::string manager;
        std::vector<std::string> fakes;
        std::string setup;
    };
    // The host has both /etc/sv and /etc/init.d; a private /etc over it takes them away.
    const std::string no_service_folders =
        "mount -t tmpfs tmpfs '" + remote_home.path().string() + "' && mkdir '" +
        (remote_home / "u").string() + "' '" + (remote_home / "w").string() +
        "' && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (remote_home / "u").string() +
        ",workdir=" + (remote_home / "w").string() + " /etc && rm -rf /etc/sv /etc/init.d";
    const Case cases[] = {
        {"openrc", {"rc-service", "sv"}, ""},
        {"runit", {"sv"}, ""},
        {"sysv", {}, ""},
        {"unknown", {"sv"}, no_service_folders},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manager);
        TempDir bin;
        for (const auto& f : c.fakes)
            write_file(bin / f, "#!/bin/sh\nexit 0\n", 0755);
        const std::string id = "s" + std::to_string(++n);
        start_server(id, bin.path().string(), {.namespace_setup = c.setup});
        auto inv = call("services_inventory", {{"serverId", id}});
        ASSERT_TRUE(inv.ok) << inv.text;
        EXPECT_EQ(inv.value["manager"], c.manager);
        EXPECT_FALSE(inv.value["supported"].get<bool>());
        EXPECT_TRUE(inv.value["units"].empty());
    }
}

TEST_F(ServiceCommands, ActionsRunTheirExactCommand) {
    fakes.add("systemctl", {.read_stdin = false});
    fakes.add("journalctl", {.read_stdin = false});
    start_server("s1", fakes_path());
    struct Case {
        std::string action;
        std::string unit;
        std::string program;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"restart", "web.service", "systemctl", {"restart", "--", "web.service"}},
        {"enable", "a b", "systemctl", {}},  // refused: never runs
        {"status",
         "web.service",
         "systemctl",
         {"status", "--no-pager", "--full", "--", "web.service"}},
        {"logs",
         "web.service",
         "journalctl",
         {"--unit=web.service", "-n", "200", "--no-pager", "--output=short-iso"}},
        {"list-failed", "", "systemctl", {"--failed", "--no-pager", "--plain", "--no-legend"}},
        {"list-failed", "-x y", "systemctl", {"--failed", "--no-pager", "--plain", "--no-legend"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.unit);
        const auto before = fakes.calls(c.program).size();
        auto out =
            call("service_action", {{"serverId", "s1"}, {"unit", c.unit}, {"action", c.action}});
        if (c.argv.empty()) {
            EXPECT_EQ(out.field(), "unit");
            EXPECT_EQ(fakes.calls(c.program).size(), before);
            continue;
        }
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.text, R"({"stdout":"","stderr":"","exit_code":0,"success":true})");
        const auto calls = fakes.calls(c.program);
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().argv, c.argv);
    }
    // As root the change ran systemctl directly; the changes are audited, the reads are not.
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{
                  {"service.action", "ok", "restart", 1},
                  {"service.action", "failed", "enable · validation.invalid_value (unit)", 1}}));
}

TEST_F(ServiceCommands, ValidationTable) {
    start_server("s1");
    struct Case {
        std::string action;
        std::string unit;
        std::string field;
        std::string message;
    };
    const std::string unit_message(service_inventory::kUnitNameMessage);
    const Case cases[] = {
        {"Start", "web.service", "action", "unknown service action: Start"},
        {"start", "-x", "unit", unit_message},
        {"start", "", "unit", unit_message},
        {"start", std::string(257, 'a'), "unit", unit_message},
        {"start", "a b", "unit", unit_message},
        {"start", "a/b", "unit", unit_message},
        {"status", "caf\xc3\xa9", "unit", unit_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.unit);
        auto out =
            call("service_action", {{"serverId", "s1"}, {"unit", c.unit}, {"action", c.action}});
        ASSERT_FALSE(out.ok);
        EXPECT_EQ(out.code(), "validation.invalid_value");
        EXPECT_EQ(out.field(), c.field);
        EXPECT_EQ(out.message(), c.message);
    }
    // 256 valid bytes pass the check (the real systemctl then finds no such unit).
    auto longest =
        call("service_action",
             {{"serverId", "s1"}, {"unit", std::string(256, 'a')}, {"action", "status"}});
    ASSERT_TRUE(longest.ok) << longest.text;
    EXPECT_NE(longest.value["exit_code"], 0);
}

TEST_F(ServiceCommands, AChangeTheServerRefusesIsAuditedAsFailed) {
    fakes.add("systemctl",
              {.exit_code = 5, .err = "Unit nope.service not found.\n", .read_stdin = false});
    start_server("s1", fakes_path());
    auto out =
        call("service_action", {{"serverId", "s1"}, {"unit", "nope.service"}, {"action", "stop"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, R"({"stdout":"","stderr":"Unit nope.service not found.\n","exit_code":5,)"
                        R"("success":false})");
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"service.action", "failed", "stop · exit status 5", 1}}));
    EXPECT_EQ(audit_column("target", "service.action"), std::vector<std::string>{"nope.service"});
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

TEST_F(ServiceCommands, AChangeByANonRootAccountGoesThroughSudoWhichRefuses) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/sudo")) << "sudo is a test peer here";
    start_server("s1", std::nullopt, {.test_account_password = "pw-sudo"});
    auto out = call("service_action",
                    {{"serverId", "s1"}, {"unit", "web.service"}, {"action", "restart"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_NE(out.value["exit_code"], 0);
    EXPECT_FALSE(out.value["success"].get<bool>());
    EXPECT_NE(out.value["stderr"].get<std::string>().find("sudo:"), std::string::npos) << out.text;
    const std::string code = std::to_string(out.value["exit_code"].get<int>());
    EXPECT_EQ(
        audit_rows(*state),
        (std::vector<AuditRow>{{"service.action", "failed", "restart · exit status " + code, 1}}));
}

}  // namespace
}  // namespace klv::test
