// The launchers' pure parts (host form, viewer targets, FreeRDP arguments) and the parts that
// start programs (AnyDesk detection and its watch, the probes) against recording fakes.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "launcher_world.hpp"
#include "remote_desktop/anydesk_adapter.hpp"
#include "remote_desktop/rdp_adapter.hpp"
#include "remote_desktop/vnc_adapter.hpp"

namespace klv::test {
namespace {

using Strings = std::vector<std::string>;

TEST(VncTargets, HostFormAndEachViewersSyntax) {
    EXPECT_EQ(vnc_adapter::url_host("::1"), "[::1]");
    EXPECT_EQ(vnc_adapter::url_host("fe80::1%eth0"), "[fe80::1%eth0]");
    EXPECT_EQ(vnc_adapter::url_host("[::1]"), "[::1]");
    EXPECT_EQ(vnc_adapter::url_host("desk.example"), "desk.example");
    EXPECT_EQ(vnc_adapter::url_host(""), "");

    struct Case {
        std::string viewer;
        std::string host;
        std::uint16_t port;
        std::string target;  // or the refusal
        bool ok = true;
    };
    const Case cases[] = {
        {"vncviewer", "desk", 5900, "desk::5900"},
        {"xtigervncviewer", "[::1]", 5901, "[::1]::5901"},
        {"vinagre", "desk", 5900, "vnc://desk:5900"},
        {"remmina", "desk", 5901, "vnc://desk:5901"},
        {"gvncviewer", "desk", 5905, "desk:5"},
        {"gvncviewer", "desk", 5900, "desk:0"},
        {"gvncviewer", "desk", 22,
         "gvncviewer cannot represent VNC TCP port 22; install TigerVNC, Remmina, or Vinagre",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer + " " + std::to_string(c.port));
        auto target = vnc_adapter::target(c.viewer, c.host, c.port);
        ASSERT_EQ(target.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *target : target.error(), c.target);
    }
    // Full screen is TigerVNC's option only, and stands before the target.
    const vnc_adapter::VncOptions full{.fullscreen = true};
    EXPECT_EQ(vnc_adapter::arguments("vncviewer", "h::5900", full),
              (Strings{"-FullScreen", "h::5900"}));
    EXPECT_EQ(vnc_adapter::arguments("xtigervncviewer", "h::5900", full),
              (Strings{"-FullScreen", "h::5900"}));
    EXPECT_EQ(vnc_adapter::arguments("vinagre", "vnc://h:5900", full), (Strings{"vnc://h:5900"}));
    EXPECT_EQ(vnc_adapter::arguments("vncviewer", "h::5900", {}), (Strings{"h::5900"}));
}

TEST(RdpArguments, UserDomainDimensionsAndOrder) {
    struct UserCase {
        std::string username, user, domain;
    };
    const UserCase users[] = {
        {"CORP\\alice", "alice", "CORP"},
        {"a\\b\\c", "b\\c", "a"},
        {"alice@corp@lab", "alice@corp", "lab"},
        {"alice", "alice", ""},
        {"CORP\\a@b", "a@b", "CORP"},
    };
    for (const auto& c : users)
        EXPECT_EQ(rdp_adapter::user_and_domain(c.username),
                  (rdp_adapter::UserDomain{c.user, c.domain}))
            << c.username;

    for (auto [text, ok] :
         std::vector<std::pair<std::string, bool>>{{"320", true},
                                                   {"16384", true},
                                                   {"+1280", true},
                                                   {"319", false},
                                                   {"16385", false},
                                                   {"", false},
                                                   {"+", false},
                                                   {"12a", false},
                                                   {"-400", false},
                                                   {"4294967296", false},
                                                   {"99999999999999999999", false},
                                                   {" 800", false}})
        EXPECT_EQ(rdp_adapter::valid_dimension(text), ok) << text;

    const rdp_adapter::Target target{"::1", 3389, "alice"};
    EXPECT_EQ(
        rdp_adapter::arguments(target, {}, true, false),
        (Strings{"/v:[::1]:3389", "/u:alice", "/d:", "/cert:tofu", "+clipboard", "/audio-mode:0"}));
    rdp_adapter::RdpOptions all;
    all.fullscreen = all.dynamic_resolution = all.multi_monitor = true;
    all.audio = false;
    all.resolution = "1280x720";
    EXPECT_EQ(
        rdp_adapter::arguments({"desk", 3390, "CORP\\bob"}, all, false, true),
        (Strings{"/v:desk:3390", "/u:bob", "/d:CORP", "/cert:tofu", "-clipboard", "/audio-mode:2",
                 "/from-stdin:force", "/f", "+dynamic-resolution", "/multimon"}));

    struct SizeCase {
        std::optional<std::string> resolution;
        Strings size;  // the arguments after the six fixed ones
    };
    const SizeCase sizes[] = {
        {"1280 x 720", {"/w:1280", "/h:720"}},
        {"+1280x720", {"/w:+1280", "/h:720"}},
        {"1280X720", {}},
        {"200x720", {}},
        {"1280x99999", {}},
        {"1280", {}},
        {std::nullopt, {}},
    };
    for (const auto& c : sizes) {
        rdp_adapter::RdpOptions options;
        options.resolution = c.resolution;
        auto args = rdp_adapter::arguments({"h", 3389, "u"}, options, true, false);
        EXPECT_EQ(Strings(args.begin() + 6, args.end()), c.size) << c.resolution.value_or("none");
    }
    rdp_adapter::RdpOptions windowless;
    windowless.resolution = "1280x720";
    windowless.fullscreen = true;
    EXPECT_EQ(rdp_adapter::arguments({"h", 3389, "u"}, windowless, true, false).back(), "/f");
}

// A clock that never moves: the watch then waits for the child itself, however slow the
// machine, so a fake's exit is always seen within the watch.
class StillClock final : public clock::Clock {
  public:
    clock::Mono::time_point now() const override { return {}; }
    clock::Wall::time_point wall_now() const override { return {}; }
    void sleep_until(clock::Mono::time_point) override { std::this_thread::sleep_for(5ms); }
    bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&,
                    clock::Mono::time_point, const std::function<bool()>& done) override {
        return done();
    }
};

class AnyDeskClient : public LauncherWorld {};

TEST_F(AnyDeskClient, DetectionOrderAndCustomPaths) {
    // Nothing on PATH (the standard locations are empty on the test machine).
    if (fs::exists("/usr/bin/anydesk") || fs::exists("/usr/local/bin/anydesk") ||
        fs::exists("/opt/anydesk/anydesk"))
        GTEST_SKIP() << "an AnyDesk client is installed on this machine";
    auto none = anydesk_adapter::detect(std::nullopt);
    EXPECT_FALSE(none.installed);
    EXPECT_EQ(none.path, std::nullopt);
    EXPECT_EQ(none.problem_code, "not_installed");
    EXPECT_EQ(none.problem, "AnyDesk is not installed (or not in a standard location)");
    EXPECT_EQ(records::write(none),
              R"x({"supported_platform":true,"installed":false,"path":null,"custom_path":false,)x"
              R"x("method":"cli","supports_options":true,"problem":"AnyDesk is not installed )x"
              R"x((or not in a standard location)","problem_code":"not_installed"})x");

    fakes.add("anydesk");
    const std::string on_path = (fakes.dir() / "anydesk").string();
    for (std::optional<std::string> blank :
         {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        auto found = anydesk_adapter::detect(blank);
        EXPECT_TRUE(found.installed);
        EXPECT_EQ(found.path, on_path);
        EXPECT_FALSE(found.custom_path);
        EXPECT_EQ(found.problem_code, std::nullopt);
    }
    struct Case {
        std::string custom;
        std::optional<std::string> path;
        bool installed;
        std::optional<std::string> code;
    };
    const std::string own = (tools.path() / "AnyDesk-7").string();
    write_file(own, "#!/bin/sh\n", 0755);
    const Case cases[] = {
        {"  " + own + " ", own, true, std::nullopt},
        // A missing custom path does not fall back to the one on PATH.
        {"/opt/nowhere/anydesk", "/opt/nowhere/anydesk", false, "custom_path_missing"},
        {"anydesk", "anydesk", false, "custom_path_not_absolute"},
        {"//share/anydesk", "//share/anydesk", false, "custom_path_network_share"},
        {"/opt/anydesk\t1", "/opt/anydesk\t1", false, "custom_path_invalid"},
        {"/usr/bin/bash", "/usr/bin/bash", false, "custom_path_not_anydesk"},
        {tools.path().string() + "/", tools.path().string() + "/", false,
         "custom_path_not_anydesk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.custom);
        auto status = anydesk_adapter::detect(c.custom);
        EXPECT_TRUE(status.custom_path);
        EXPECT_EQ(status.path, c.path);
        EXPECT_EQ(status.installed, c.installed);
        EXPECT_EQ(status.problem_code, c.code);
        EXPECT_EQ(status.problem.has_value(), c.code.has_value());
    }
}

TEST_F(AnyDeskClient, WatchTellsHandedOffFailedAndRunningAndReapsARunningClient) {
    StillClock still;
    clock::testing::SteppingClock stepping;
    struct Case {
        FakePrograms::Script script;
        clock::Clock* clock;
        std::optional<std::string> state;  // or the failure below
        std::string failure;
    };
    FakePrograms::Script killed;
    killed.action = "kill -9 $$";
    FakePrograms::Script running;
    running.hang = true;
    FakePrograms::Script failing;
    failing.exit_code = 1;
    const Case cases[] = {
        {{}, &still, "handed_off", ""},
        {failing, &still, std::nullopt,
         "AnyDesk exited immediately (status 1); check the ID or alias and the AnyDesk "
         "installation"},
        {killed, &still, std::nullopt,
         "AnyDesk exited immediately (terminated by a signal); check the ID or alias and the "
         "AnyDesk installation"},
        {running, &stepping, "client_running", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.value_or(c.failure));
        fakes.add("anydesk", c.script);
        auto outcome = anydesk_adapter::launch("123456789", true, true, std::nullopt, *c.clock);
        ASSERT_EQ(outcome.has_value(), c.state.has_value())
            << (outcome ? outcome->state : outcome.error());
        if (!outcome) {
            EXPECT_EQ(outcome.error(), c.failure);
            continue;
        }
        EXPECT_EQ(outcome->state, *c.state);
        EXPECT_EQ(outcome->path, (fakes.dir() / "anydesk").string());
        EXPECT_TRUE(outcome->ignored_options.empty());
    }
    auto calls = fakes.calls("anydesk");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].argv, (Strings{"123456789", "--file-transfer", "--fullscreen"}));

    // The running client is collected once it ends: no zombie is left behind.
    auto left = processes_running(fakes.dir() / "anydesk");
    ASSERT_EQ(left.size(), 1u);
    ::kill(left[0], SIGTERM);
    EXPECT_TRUE(eventually([&] { return !process_exists(left[0]); }))
        << "state " << process_state(left[0]);
}

TEST_F(AnyDeskClient, TargetAndDetectionRefusalsStartNothing) {
    StillClock still;
    auto bad = anydesk_adapter::launch("12345678", false, false, std::nullopt, still);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), anydesk_adapter::kInvalidTargetMessage);
    auto missing = anydesk_adapter::launch("name@ad", false, false, "/opt/no/anydesk", still);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the AnyDesk path set in Settings does not exist");
    fakes.add("anydesk");
    auto plain = anydesk_adapter::launch("name@ad", false, false, std::nullopt, still);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(fakes.calls("anydesk").at(0).argv, (Strings{"name@ad"}));
    EXPECT_EQ(fakes.calls("anydesk").size(), 1u);
}

class Probes : public LauncherWorld {};

TEST_F(Probes, FirstProgramThatStartsWinsWhateverItsStatusOrItsHang) {
    EXPECT_EQ(vnc_adapter::first_runnable(vnc_adapter::kViewers, "--help"), std::nullopt);
    FakePrograms::Script failing;
    failing.exit_code = 3;
    fakes.add("gvncviewer");
    fakes.add("remmina", failing);
    EXPECT_EQ(vnc_adapter::first_runnable(vnc_adapter::kViewers, "--help"), "remmina");
    // A probe that never ends is killed at the limit, its group with it, and still chosen.
    FakePrograms::Script hanging;
    hanging.hang = true;
    fakes.add("vinagre", hanging);
    EXPECT_EQ(vnc_adapter::first_runnable(vnc_adapter::kViewers, "--help"), "vinagre");
    EXPECT_TRUE(eventually([&] { return processes_running(fakes.dir() / "vinagre").empty(); }));
    EXPECT_EQ(fakes.calls("vinagre").at(0).argv, (Strings{"--help"}));
}

TEST(RealClients, TheInstalledViewerAndClientAreFound) {
    ScopedEnv env;
    env.set("PATH", "/usr/bin:/bin");
    if (!fs::exists("/usr/bin/vncviewer") || !fs::exists("/usr/bin/xfreerdp"))
        GTEST_SKIP() << "tigervnc-viewer and freerdp2-x11 are not installed";
    EXPECT_EQ(vnc_adapter::first_runnable(vnc_adapter::kViewers, "--help"), "vncviewer");
    if (!fs::exists("/usr/bin/xfreerdp3")) {
        EXPECT_EQ(vnc_adapter::first_runnable(rdp_adapter::kClients, "--version"), "xfreerdp");
    }
}

}  // namespace
}  // namespace klv::test
