// This computer's WireGuard tunnels and the Tailscale status, with fake wg-quick, sudo and
// tailscale programs. The executable runs in a network namespace of its own, so the interfaces
// the fakes add (tun devices: this kernel has no dummy links) are private to it.

#include "network/vpn.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "models/vpn_profile.hpp"
#include "network/commands/commands.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A PATH of the fakes and of links to only the tools the fakes need, so that no real sudo,
// wg-quick or tailscale is found.
class VpnWorld : public DispatchTest {
  protected:
    void SetUp() override {
        for (const char* tool :
             {"sh", "date", "mkdir", "env", "cat", "mv", "sleep", "head", "tr", "printf", "ip"}) {
            const auto found = which(tool);
            ASSERT_TRUE(found) << tool;
            fs::create_symlink(*found, tools_ / tool);
        }
        set_path(false);
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        commands::network::register_commands(table, clock_);
        serve(std::move(table));
    }
    void TearDown() override {
        (void)audit_rows(*state);
        for (const auto& name : made_)
            (void)run_process({ip(), "link", "del", name});
    }

    static std::optional<fs::path> which(const std::string& tool) {
        for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
            if (fs::exists(fs::path(dir) / tool)) return fs::path(dir) / tool;
        return std::nullopt;
    }
    static std::string ip() { return which("ip")->string(); }

    void set_path(bool with_sudo) {
        if (with_sudo) fakes_.add("sudo", {.action = "[ \"$1\" = -n ] && shift; exec \"$@\""});
        env_.set("PATH", fakes_.dir().string() + ":" + tools_.path().string());
    }
    // A fake wg-quick that does `action` (after recording its call).
    void wg_quick(FakePrograms::Script script) { fakes_.add("wg-quick", script); }
    // The action of a wg-quick that really brings the interface up.
    std::string adds_interface(const std::string& name) {
        made_.push_back(name);
        return "ip tuntap add dev \"$2\" mode tun";
    }

    FakePrograms fakes_;
    TempDir tools_;
    ScopedEnv env_;
    clock::testing::SteppingClock clock_;
    std::vector<std::string> made_;
};

TEST(VpnNames, Table) {
    for (const char* ok : {"wg0", "office-vpn", "a=b+c.d_e"})
        EXPECT_EQ(vpn::validate_profile(ok), std::nullopt) << ok;
    for (const std::string& bad : {std::string(), std::string("-wg0"), std::string(33, 'a'),
                                   std::string("wg 0"), std::string("wg/0")})
        EXPECT_EQ(vpn::validate_profile(bad),
                  "a WireGuard tunnel name is 1 to 32 letters, digits or _ = + . - and does not "
                  "start with -")
            << bad;
    EXPECT_EQ(vpn::validate_profile(std::string(32, 'a')), std::nullopt);
}

TEST(VpnText, FirstLinesAndShown) {
    EXPECT_EQ(vpn::first_lines(" one \n\n two\n three\nfour\nfive\n"), "one two three");
    EXPECT_EQ(vpn::first_lines(" \n"), "no error output");
    EXPECT_EQ(vpn::first_lines(std::string(401, 'x')), std::string(400, 'x') + "…");
    EXPECT_EQ(vpn::first_lines(std::string(400, 'x')), std::string(400, 'x'));
    EXPECT_EQ(vpn::shown({"/usr/bin/sudo", "-n", "/usr/bin/wg-quick", "up", "wg0"}),
              "/usr/bin/sudo -n /usr/bin/wg-quick up wg0");
    EXPECT_EQ(vpn::shown({"/opt/my tools/wg-quick", "up", "wg0"}),
              "\"/opt/my tools/wg-quick\" up wg0");
}

TEST_F(VpnWorld, StatusUpAndDownWithAndWithoutSudo) {
    wg_quick({});
    const std::string wg = (fakes_.dir() / "wg-quick").string();
    auto down = call("vpn_profile_status", {{"profile", "klvt0"}});
    ASSERT_TRUE(down.ok) << down.text;
    EXPECT_EQ(down.text, R"({"profile":"klvt0","state":"down","client":")" + wg +
                             R"(","up_command":")" + wg + R"( up klvt0"})");

    set_path(true);
    const std::string sudo = (fakes_.dir() / "sudo").string();
    EXPECT_EQ(vpn::status("klvt0").up_command, sudo + " -n " + wg + " up klvt0");

    made_.push_back("klvt0");
    ASSERT_EQ(run_process({ip(), "tuntap", "add", "dev", "klvt0", "mode", "tun"}).exit_code, 0);
    EXPECT_EQ(vpn::status("klvt0"), (vpn::VpnStatus{"klvt0", "up", wg, std::nullopt}));

    // A tunnel name that is a prefix of an interface is not that interface.
    EXPECT_EQ(vpn::status("klvt").state, "down");
}

TEST_F(VpnWorld, AClientPathWithASpaceIsShownQuoted) {
    TempDir spaced;
    const fs::path dir = spaced / "my tools";
    fs::create_directories(dir);
    write_file(dir / "wg-quick", "#!/bin/sh\nexit 0\n", 0755);
    env_.set("PATH", dir.string() + ":" + tools_.path().string());
    EXPECT_EQ(vpn::status("wg0").up_command, "\"" + (dir / "wg-quick").string() + "\" up wg0");
}

TEST_F(VpnWorld, MissingClient) {
    auto status = call("vpn_profile_status", {{"profile", "wg0"}});
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.text, R"({"profile":"wg0","state":"down","client":null,"up_command":null})");
    auto up = call("vpn_profile_up", {{"profile", "wg0"}});
    ASSERT_FALSE(up.ok);
    EXPECT_EQ(up.code(), "remote.operation_failed");
    EXPECT_EQ(up.message(), vpn::kNoClientMessage);
    auto bad = call("vpn_profile_up", {{"profile", "-wg0"}});
    EXPECT_EQ(bad.code(), "validation.invalid_value");
    EXPECT_EQ(bad.field(), "profile");
    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{{"vpn.up", "failed", "remote.operation_failed", 1}}));
}

TEST_F(VpnWorld, UpRunsTheClientUnlessAlreadyUp) {
    set_path(true);
    wg_quick({.action = adds_interface("klvt1")});
    auto up = call("vpn_profile_up", {{"profile", "klvt1"}});
    ASSERT_TRUE(up.ok) << up.text;
    EXPECT_EQ(up.text, "null");
    const auto calls = fakes_.calls("sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-n", (fakes_.dir() / "wg-quick").string(),
                                                       "up", "klvt1"}));
    EXPECT_EQ(vpn::status("klvt1").state, "up");

    // Already up: nothing runs, and the call is still audited as done.
    auto again = call("vpn_profile_up", {{"profile", "klvt1"}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(fakes_.calls("wg-quick").size(), 1u);
    EXPECT_EQ(audit_rows(*state), (std::vector<AuditRow>{{"vpn.up", "ok", std::nullopt, 2}}));
}

TEST_F(VpnWorld, UpFailures) {
    struct Case {
        const char* what;
        bool sudo;
        FakePrograms::Script script;
        std::string message;
    };
    const std::string wg = (fakes_.dir() / "wg-quick").string();
    const std::string sudo = (fakes_.dir() / "sudo").string();
    const Case cases[] = {
        {"exits 0 and adds nothing",
         false,
         {},
         "the WireGuard client finished, but no network interface for klvt2 is up"},
        {"five error lines",
         true,
         {.exit_code = 1, .err = "sudo: a password is required\nl2\n\nl3\nl4\nl5\n"},
         "the WireGuard client could not bring klvt2 up: sudo: a password is required l2 l3. If "
         "it needs administrator rights, run `" +
             sudo + " " + wg + " up klvt2` in a terminal yourself or use the WireGuard app."},
        {"a hang", false, {.hang = true}, "wg-quick did not finish within 45 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_path(c.sudo);
        if (!c.sudo) fs::remove(fakes_.dir() / "sudo");
        auto script = c.script;
        script.action = "echo $$ > '" + (tools_ / "pid").string() + "'";
        wg_quick(script);
        const auto started = clock_.now();
        auto up = vpn::bring_up("klvt2", clock_);
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().message(), c.message);
        if (std::string(c.what) == "exits 0 and adds nothing") {
            EXPECT_GE(clock_.now() - started, 3s);
        }
        // The client's whole process group is gone.
        const pid_t pid = std::stoi(read_file(tools_ / "pid"));
        EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }, 10s));
    }
}

TEST_F(VpnWorld, TailscaleStatus) {
    EXPECT_EQ(vpn::tailscale_status_json(clock_).error().message(),
              "the tailscale command was not found: install Tailscale, sign in, and try again");

    fakes_.add("tailscale", {.out = R"({"Self":{"HostName":"me"}})"});
    auto json = vpn::tailscale_status_json(clock_);
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(*json, R"({"Self":{"HostName":"me"}})");
    EXPECT_EQ(fakes_.calls("tailscale").back().argv,
              (std::vector<std::string>{"status", "--json"}));

    struct Case {
        const char* what;
        FakePrograms::Script script;
        std::string message;
    };
    const Case cases[] = {
        {"fails",
         {.exit_code = 1, .err = "not logged in\nretry\n"},
         "tailscale status failed: not logged in retry"},
        // Reading on past the cap lets the program finish: the answer comes at once, not at the
        // 15 s limit.
        {"more than 4 MiB",
         {.action = "head -c 5242880 /dev/zero | tr '\\0' a"},
         "tailscale status printed more than 4 MiB"},
        {"exactly one byte too many",
         {.action = "head -c 4194305 /dev/zero | tr '\\0' a"},
         "tailscale status printed more than 4 MiB"},
        {"hangs", {.hang = true}, "tailscale did not finish within 15 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes_.add("tailscale", c.script);
        const auto started = clock_.now();
        auto failed = vpn::tailscale_status_json(clock_);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.message);
        if (!c.script.hang) {
            EXPECT_LT(clock_.now() - started, 15s);
        }
    }
    fakes_.add("tailscale", {.action = "head -c 4194304 /dev/zero | tr '\\0' a"});
    auto limit = vpn::tailscale_status_json(clock_);
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->size(), 4194304u);
}

TEST_F(VpnWorld, RunnerEdgeCases) {
    EXPECT_EQ(vpn::run({}, 5s, clock_).error().message(), "no command to run");
    auto missing = vpn::run({"/nonexistent/wg-quick", "up"}, 5s, clock_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not run wg-quick: No such file or directory");
    fakes_.add("both", {.exit_code = 0, .out = "o\xff", .err = "e"});
    auto both = vpn::run({(fakes_.dir() / "both").string()}, 5s, clock_);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->stdout_text, "o\xEF\xBF\xBD");
    EXPECT_EQ(both->stderr_text, "e");
    EXPECT_TRUE(both->success);
}

}  // namespace
}  // namespace klv::test
