// The launch commands through the dispatcher: the profile's refusals, the program chosen and its
// arguments, the audit row of every call, and the clipboard decision.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_log/outcome.hpp"
#include "launcher_world.hpp"
#include "remote_desktop/anydesk_adapter.hpp"
#include "remote_desktop/rdp_adapter.hpp"

namespace klv::test {
namespace {

using Strings = std::vector<std::string>;
using json = nlohmann::json;

class LaunchCommands : public LauncherWorld {};

TEST_F(LaunchCommands, AnyDeskRefusesProfilesWithoutItAndAuditsEachCall) {
    add_server({.id = "plain", .anydesk_id = "123456789"});
    add_server({.id = "noid", .protocols = R"(["ssh","anydesk"])"});
    add_server({.id = "desk", .protocols = R"(["anydesk"])", .anydesk_id = "name@ad"});
    add_server({.id = "denied", .protocols = R"(["anydesk"])", .anydesk_id = "name@ad"});
    const json options = {{"file_transfer", false}, {"fullscreen", true}, {"extra", 1}};
    struct Case {
        std::string server, code, field, message;
    };
    const Case refusals[] = {
        {"plain", "validation.invalid_value", "server",
         "AnyDesk is not enabled for this server profile"},
        {"noid", "validation.invalid_value", "anydesk_id",
         "this server has no AnyDesk ID or alias"},
        {"desk", "remote.operation_failed", "",
         "AnyDesk is not installed (or not in a standard location)"},
        {"denied", "policy.denied", "", "Blocked by policy."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.server);
        auto answer = call("anydesk_launch", {{"serverId", c.server}, {"options", options}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.code(), c.code);
        if (!c.field.empty()) {
            EXPECT_EQ(answer.field(), c.field);
        }
        EXPECT_EQ(answer.message(), c.message);
        auto row = last_open();
        ASSERT_TRUE(row);
        EXPECT_NE(row->outcome, "ok");
        EXPECT_TRUE(row->detail && row->detail->starts_with("anydesk \u00b7 ")) << *row;
    }

    fakes.add("anydesk");
    auto status = call("anydesk_status");
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.value["installed"], true);
    EXPECT_EQ(status.value["path"], (fakes.dir() / "anydesk").string());
    auto launched = call("anydesk_launch", {{"serverId", "desk"}, {"options", options}});
    ASSERT_TRUE(launched.ok) << launched.text;
    EXPECT_EQ(launched.text, R"({"state":"handed_off","path":")" +
                                 (fakes.dir() / "anydesk").string() + R"(","ignored_options":[]})");
    EXPECT_EQ(fakes.calls("anydesk").at(0).argv, (Strings{"name@ad", "--fullscreen"}));
    auto row = last_open();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->outcome, "ok");
    EXPECT_EQ(row->detail, "anydesk");

    // A custom path that is not there is reported by its code, and the launch says why.
    ASSERT_NO_FATAL_FAILURE(
        change_settings([](AppSettings& s) { s.anydesk_path = "/opt/none/anydesk"; }));
    status = call("anydesk_status");
    EXPECT_EQ(status.value["problem_code"], "custom_path_missing");
    EXPECT_EQ(status.value["custom_path"], true);
    launched = call("anydesk_launch", {{"serverId", "desk"}, {"options", json::object()}});
    EXPECT_EQ(launched.message(), "the AnyDesk path set in Settings does not exist");
}

TEST_F(LaunchCommands, VncChoosesTheFirstViewerAndRefusesAHostReadAsAnOption) {
    add_server({.id = "v6", .host = "::1"});
    add_server({.id = "via", .host = "-via"});
    add_server({.id = "g22", .vnc_port = 22});
    add_server({.id = "denied"});
    auto none = call("vnc_launch", {{"serverId", "v6"}, {"options", json::object()}});
    EXPECT_EQ(none.code(), "remote.operation_failed");
    EXPECT_EQ(none.message(), vnc_adapter::kNoViewerMessage);
    EXPECT_EQ(last_open()->detail, std::string("vnc \u00b7 ") + "remote.operation_failed")
        << *last_open();

    FakePrograms::Script quiet;
    quiet.read_stdin = false;  // a viewer keeps the application's own input
    fakes.add("remmina", quiet);
    fakes.add("gvncviewer", quiet);
    auto remmina = call("vnc_launch", {{"serverId", "v6"}, {"options", {{"fullscreen", true}}}});
    ASSERT_TRUE(remmina.ok) << remmina.text;
    EXPECT_EQ(remmina.text, "null");
    EXPECT_EQ(wait_launches("remmina").at(0).argv, (Strings{"vnc://[::1]:5900"}));
    EXPECT_EQ(last_open()->outcome, "ok");

    // The host "-via" would make TigerVNC run a gateway command: refused before any probe.
    fakes.add("vncviewer", quiet);
    auto via = call("vnc_launch", {{"serverId", "via"}, {"options", json::object()}});
    EXPECT_EQ(via.code(), "validation.invalid_value");
    // The stored profile is already refused as unsafe when it is loaded; the launcher checks the
    // target again itself, and either way nothing is probed or started.
    EXPECT_NE(via.message().find("host must not start with '-'"), std::string::npos) << via.text;
    EXPECT_TRUE(fakes.calls("vncviewer").empty());
    EXPECT_EQ(last_open()->outcome, "failed");

    auto tiger = call("vnc_launch", {{"serverId", "v6"}, {"options", {{"fullscreen", true}}}});
    ASSERT_TRUE(tiger.ok) << tiger.text;
    EXPECT_EQ(wait_launches("vncviewer").at(0).argv, (Strings{"-FullScreen", "[::1]::5900"}));

    ::unlink((fakes.dir() / "vncviewer").c_str());
    ::unlink((fakes.dir() / "remmina").c_str());
    auto g = call("vnc_launch", {{"serverId", "g22"}, {"options", json::object()}});
    EXPECT_EQ(g.message(),
              "gvncviewer cannot represent VNC TCP port 22; install TigerVNC, Remmina, or Vinagre");
    auto denied = call("vnc_launch", {{"serverId", "denied"}, {"options", json::object()}});
    EXPECT_EQ(denied.code(), "policy.denied");
    EXPECT_EQ(last_open()->outcome, "denied");
}

TEST_F(LaunchCommands, RdpWithoutPasswordGetsTheNullDeviceAndTheClipboardDecision) {
    add_server({.id = "rdp", .host = "desk", .username = "CORP\\alice"});
    auto none = call("rdp_launch", {{"serverId", "rdp"}, {"options", json::object()}});
    EXPECT_EQ(none.message(), rdp_adapter::kNoClientMessage);
    EXPECT_EQ(last_open()->detail, "rdp, clipboard on \u00b7 remote.operation_failed");

    fakes.add("xfreerdp");  // reads its input to the end: the null device gives nothing
    auto plain = call("rdp_launch", {{"serverId", "rdp"}, {"options", json::object()}});
    ASSERT_TRUE(plain.ok) << plain.text;
    auto calls = wait_launches("xfreerdp");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (Strings{"/v:desk:3389", "/u:alice", "/d:CORP", "/cert:tofu",
                                      "+clipboard", "/audio-mode:0"}));
    EXPECT_EQ(calls[0].input, "");
    EXPECT_EQ(last_open()->detail, "rdp, clipboard on");

    // xfreerdp3 comes first once it is there; the option, then the setting, turn sharing off.
    fakes.add("xfreerdp3");
    struct Case {
        bool option;
        bool setting;
        std::string flag;
    };
    const Case cases[] = {
        {false, true, "-clipboard"}, {true, false, "-clipboard"}, {true, true, "+clipboard"}};
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // A server of its own per case, so that the audit log keeps each row apart.
        const std::string id = "rdp-" + std::to_string(n);
        add_server({.id = id, .host = "desk", .username = "CORP\\alice"});
        ASSERT_NO_FATAL_FAILURE(
            change_settings([&](AppSettings& s) { s.desktop_clipboard_enabled = c.setting; }));
        auto answer =
            call("rdp_launch", {{"serverId", id}, {"options", {{"clipboard", c.option}}}});
        ASSERT_TRUE(answer.ok) << answer.text;
        auto launched = wait_launches("xfreerdp3", ++n);
        ASSERT_EQ(launched.size(), n);
        EXPECT_EQ(launched.back().argv.at(4), c.flag);
        EXPECT_EQ(last_open()->detail,
                  std::string("rdp, clipboard ") + (c.flag == "+clipboard" ? "on" : "off"));
    }
    add_server({.id = "denied"});
    auto denied = call("rdp_launch", {{"serverId", "denied"}, {"options", json::object()}});
    EXPECT_EQ(denied.code(), "policy.denied");
    EXPECT_EQ(
        last_open()->detail,
        "rdp \u00b7 " + audit_log::classify(DomainError::policy("protocols.rdp", "x")).detail);
}

// A client that ends at once (nothing listens there, the computer refuses it) is a failed
// launch, said with how it ended; one that ends cleanly or goes on running was started.
TEST_F(LaunchCommands, AnRdpClientThatEndsAtOnceIsAFailedLaunch) {
    struct Case {
        const char* name;
        FakePrograms::Script script;
        std::string message;  // empty: started
    };
    const Case cases[] = {
        {"could not connect",
         {.exit_code = 131, .err = "ERRCONNECT_CONNECT_TRANSPORT_FAILED\n"},
         "xfreerdp3 ended at once (exit status: 131): the remote desktop session to desk:3390 did "
         "not open; check the address and port, and that the computer accepts remote desktop "
         "connections"},
        {"killed", {.action = "kill -9 $$"}, "xfreerdp3 ended at once (signal: 9 (SIGKILL))"},
        {"closed by its user", {}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.add("xfreerdp3", c.script);
        const std::string id = "end-" + std::to_string(++n);
        add_server({.id = id, .host = "desk", .username = "alice", .rdp_port = 3390});
        auto answer = call("rdp_launch", {{"serverId", id}, {"options", json::object()}});
        EXPECT_EQ(answer.ok, c.message.empty()) << answer.text;
        if (!c.message.empty()) {
            EXPECT_EQ(answer.code(), "remote.operation_failed");
            EXPECT_TRUE(answer.message().starts_with(c.message)) << answer.message();
            EXPECT_NE(last_open()->outcome, "ok");
        }
    }
}

TEST_F(LaunchCommands, EveryLauncherIsRefusedWhileLocked) {
    add_server({.id = "desk", .protocols = R"(["anydesk"])", .anydesk_id = "name@ad"});
    fakes.add("anydesk");
    fakes.add("xfreerdp");
    set_locked(*state, true);
    for (const char* name : {"anydesk_status", "anydesk_launch", "vnc_launch", "rdp_launch"}) {
        SCOPED_TRACE(name);
        // Past the gate too: the handler checks the lock itself.
        for (bool direct : {false, true}) {
            auto answer = call(name, {{"serverId", "desk"}, {"options", json::object()}}, direct);
            EXPECT_EQ(answer.code(), "app.locked");
        }
    }
    EXPECT_TRUE(fakes.calls("anydesk").empty());
    EXPECT_TRUE(fakes.calls("xfreerdp").empty());
    EXPECT_FALSE(last_open());
}

}  // namespace
}  // namespace klv::test
