// process_list and process_signal against a loopback sshd: the server is this machine, so a
// process the test starts here is a process of the server.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "operations/hosts/remote_world.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ProcessCommands : public RemoteWorld {
  protected:
    void TearDown() override {
        for (pid_t pid : started_) {
            ::kill(-pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
        RemoteWorld::TearDown();
    }
    // A process of the server with a recognisable command line; its start time on the wall clock.
    pid_t start_sleep(const std::string& seconds) {
        const pid_t pid = spawn_in_group({"/bin/sleep", seconds}, {});
        EXPECT_GT(pid, 0);
        started_.push_back(pid);
        return pid;
    }
    json row_of(const json& list, pid_t pid) {
        for (const auto& row : list["processes"])
            if (row["pid"] == pid) return row;
        return nullptr;
    }
    std::vector<pid_t> started_;
};

TEST_F(ProcessCommands, ListsProcessesWithoutTheListingItself) {
    start_server("s1");
    const auto before = std::chrono::system_clock::now();
    const pid_t sleeper = start_sleep("300.25");
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(123456)));
    auto list = call("process_list", {{"serverId", "s1"}});
    ASSERT_TRUE(list.ok) << list.text.substr(0, 400);
    EXPECT_EQ(list.value["login_uid"], ::getuid());
    EXPECT_EQ(list.value["collected_at_ms"], 123456);
    const json row = row_of(list.value, sleeper);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["args"], "/bin/sleep 300.25");
    EXPECT_EQ(row["comm"], "sleep");
    const auto started = std::chrono::sys_seconds(std::chrono::seconds(row["started_at"]));
    EXPECT_LE(std::chrono::abs(started - std::chrono::floor<std::chrono::seconds>(before)), 1s);
    EXPECT_FALSE(row["session"].get<bool>());

    bool sshd_in_chain = false;
    bool us_in_chain = false;
    for (const auto& p : list.value["processes"]) {
        // The listing script's own ps and shell never show.
        const std::string args = p["args"];
        EXPECT_EQ(args.find("ps -eo pid,ppid"), std::string::npos) << args;
        EXPECT_EQ(args.find("ps -ww -eo"), std::string::npos) << args;
        if (p["session"].get<bool>()) {
            if (p["comm"] == "sshd") sshd_in_chain = true;
            if (p["pid"] == ::getpid()) us_in_chain = true;
        }
    }
    EXPECT_TRUE(sshd_in_chain);
    EXPECT_TRUE(us_in_chain);
    EXPECT_TRUE(audit_rows(*state).empty());
}

TEST_F(ProcessCommands, SignalOutcomesAndTheirAudit) {
    start_server("s1");
    const pid_t sleeper = start_sleep("300.5");
    auto list = call("process_list", {{"serverId", "s1"}});
    ASSERT_TRUE(list.ok);
    const json row = row_of(list.value, sleeper);
    ASSERT_FALSE(row.is_null());
    const std::int64_t started_at = row["started_at"];
    // The fixture's sshd listener carries every session of the server.
    std::int64_t listener = 0;
    for (const auto& p : list.value["processes"])
        if (p["session"].get<bool>() && p["comm"] == "sshd" && p["ppid"] == ::getpid())
            listener = p["pid"];
    ASSERT_NE(listener, 0);

    auto signal = [&](std::int64_t pid, std::int64_t started, const std::string& sig) {
        return call("process_signal", {{"serverId", "s1"},
                                       {"pid", pid},
                                       {"startedAt", started},
                                       {"signal", sig},
                                       {"productionConfirmed", false}});
    };
    auto changed = signal(sleeper, started_at - 10, "TERM");
    ASSERT_TRUE(changed.ok) << changed.text;
    EXPECT_EQ(changed.text, R"({"outcome":"changed","name":"sleep","message":""})");

    auto session = signal(listener, started_at, "TERM");
    ASSERT_TRUE(session.ok);
    EXPECT_EQ(session.value["outcome"], "session");

    auto sent = signal(sleeper, started_at, "TERM");
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.text, R"({"outcome":"sent","name":"sleep","message":""})");
    int status = 0;
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    started_.clear();

    auto gone = signal(sleeper, started_at, "TERM");
    ASSERT_TRUE(gone.ok);
    EXPECT_EQ(gone.text, R"({"outcome":"gone","name":"","message":""})");

    apply_policy({{"execution.remote_commands", false}});
    auto denied = signal(sleeper, started_at, "KILL");
    EXPECT_EQ(denied.code(), "policy.denied");

    EXPECT_EQ(audit_rows(*state),
              (std::vector<AuditRow>{
                  {"process.signal", "failed", "TERM · changed", 1},
                  {"process.signal", "failed", "TERM · session", 1},
                  {"process.signal", "ok", "TERM", 1},
                  {"process.signal", "failed", "TERM · gone", 1},
                  {"process.signal", "denied", "KILL · policy execution.remote_commands", 1}}));
    const auto targets = audit_column("target", "process.signal");
    ASSERT_EQ(targets.size(), 5u);
    EXPECT_EQ(targets[2], "PID " + std::to_string(sleeper) + " (sleep)");
    EXPECT_EQ(targets[3], "PID " + std::to_string(sleeper));
}

TEST_F(ProcessCommands, ValidationComesBeforeAnyConnection) {
    start_server("s1");
    struct Case {
        std::int64_t pid;
        std::int64_t started_at;
        std::string signal;
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {0, 5, "TERM", "pid", "PID 0 and PID 1 (init) are never signalled"},
        {1, 5, "TERM", "pid", "PID 0 and PID 1 (init) are never signalled"},
        {2, 0, "TERM", "startedAt", "the process start time is required"},
        {2, -4, "TERM", "startedAt", "the process start time is required"},
        {2, 5, "term", "signal", "signal must be TERM or KILL"},
        {2, 5, "HUP", "signal", "signal must be TERM or KILL"},
        {2, 5, " TERM", "signal", "signal must be TERM or KILL"},
    };
    // An unknown server shows that nothing was opened: validation answers first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " " + c.signal);
        auto refused = call("process_signal", {{"serverId", "no-such-server"},
                                               {"pid", c.pid},
                                               {"startedAt", c.started_at},
                                               {"signal", c.signal},
                                               {"productionConfirmed", true}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.code(), "validation.invalid_value");
        EXPECT_EQ(refused.field(), c.field);
        EXPECT_EQ(refused.message(), c.message);
    }
    // pid 2 passes the checks and reaches the server lookup.
    auto passes = call("process_signal", {{"serverId", "no-such-server"},
                                          {"pid", 2},
                                          {"startedAt", 5},
                                          {"signal", "KILL"},
                                          {"productionConfirmed", true}});
    ASSERT_FALSE(passes.ok);
    EXPECT_NE(passes.code(), "validation.invalid_value") << passes.text;
}

TEST_F(ProcessCommands, AProductionServerNeedsConfirmation) {
    start_server("s1");
    set_environment("s1", " Production ");
    const pid_t sleeper = start_sleep("300.75");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    auto refused = call("process_signal", {{"serverId", "s1"},
                                           {"pid", sleeper},
                                           {"startedAt", now},
                                           {"signal", "KILL"},
                                           {"productionConfirmed", false}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.field(), "productionConfirmed");
    EXPECT_EQ(refused.message(), commands::hosts::kProductionMessage);
    EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0);  // still running

    auto confirmed = call("process_signal", {{"serverId", "s1"},
                                             {"pid", sleeper},
                                             {"startedAt", now},
                                             {"signal", "KILL"},
                                             {"productionConfirmed", true}});
    ASSERT_TRUE(confirmed.ok) << confirmed.text;
    EXPECT_EQ(confirmed.value["outcome"], "sent");
}

TEST_F(ProcessCommands, BusyBoxPsIsRefusedWithItsError) {
    const std::string busybox = tools_only({"busybox"});
    // The applets first: ps, and the tools the script pipes through.
    for (const char* applet : {"ps"})
        std::filesystem::create_symlink(busybox + "/busybox",
                                        std::filesystem::path(busybox) / applet);
    start_server("s1", busybox + ":/usr/bin:/bin");
    auto list = call("process_list", {{"serverId", "s1"}});
    ASSERT_FALSE(list.ok);
    EXPECT_EQ(list.code(), "remote.operation_failed");
    const std::string prefix =
        "ps on this server does not support the options the Process Explorer needs (procps ps "
        "on Linux is required; BusyBox and BSD ps are not supported): ";
    EXPECT_TRUE(list.message().starts_with(prefix)) << list.message();
    EXPECT_GT(list.message().size(), prefix.size());
}

TEST_F(ProcessCommands, ABusyServerStaysUnderTheCaptureOrSaysItIsTooLarge) {
    const pid_t sleeper = start_sleep("303.5");
    // A ps that lists 2,600 more processes with command lines of 1.7 KB (4.4 MB in all) beside
    // the real ones, the sleeper's the longest; and one whose process table alone passes 4 MiB.
    const std::string tail(1700, 'x');
    std::string args = "    PID COMMAND\n" + std::to_string(sleeper) + " /bin/sleep " +
                       std::string(3000, 'a') + "\n";
    for (int i = 0; i < 2600; ++i)
        args += std::to_string(400000 + i) + " /usr/bin/worker " + tail + "\n";
    std::string table;
    for (int i = 0; i < 50000; ++i)
        table += std::to_string(400000 + i) +
                 "       1     0 root                              0.0  0.0  1000      10 S    "
                 "worker\n";
    TempDir busy, huge;
    write_file(busy / "args", args);
    write_file(busy / "ps",
               "#!/bin/sh\nif [ \"$1\" = -ww ]; then cat '" + (busy / "args").string() +
                   "'; else exec /bin/ps \"$@\"; fi\n",
               0755);
    write_file(huge / "table", table);
    write_file(huge / "ps",
               "#!/bin/sh\nif [ \"$1\" = -eo ]; then /bin/ps \"$@\"; cat '" +
                   (huge / "table").string() + "'; else exec /bin/ps \"$@\"; fi\n",
               0755);
    start_server("busy", busy.path().string() + ":/usr/bin:/bin");
    start_server("huge", huge.path().string() + ":/usr/bin:/bin");

    auto list = call("process_list", {{"serverId", "busy"}});
    ASSERT_TRUE(list.ok) << list.text.substr(0, 400);
    const json row = row_of(list.value, sleeper);
    ASSERT_FALSE(row.is_null());
    const std::string cut = row["args"];
    // Every command line was cut to one width on the server, with "…" behind.
    EXPECT_TRUE(cut.starts_with("/bin/sleep aaaa")) << cut.substr(0, 40);
    EXPECT_TRUE(cut.ends_with("a…")) << cut.substr(cut.size() - 10);
    EXPECT_LT(cut.size(), 1700u);
    EXPECT_GT(cut.size(), 1000u);

    auto too_large = call("process_list", {{"serverId", "huge"}});
    ASSERT_FALSE(too_large.ok);
    EXPECT_EQ(too_large.code(), "remote.operation_failed");
    EXPECT_EQ(too_large.message(), "the process list is larger than 4 MiB");
}
}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

TEST_F(ProcessCommands, OwnershipDecidesWhoMaySignal) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    start_server("root");
    start_server("user", std::nullopt, {.test_account_password = "pw-signal"});
    const pid_t mine = start_sleep("301.5");  // a root process
    // A process of another user, for the root login.
    const pid_t theirs = spawn_in_group({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "/bin/sleep", "302.5"},
                                        {});
    ASSERT_GT(theirs, 0);
    started_.push_back(theirs);

    auto started_of = [&](const std::string& server, pid_t pid) -> std::int64_t {
        auto list = call("process_list", {{"serverId", server}});
        EXPECT_TRUE(list.ok) << list.text.substr(0, 300);
        const json row = row_of(list.value, pid);
        return row.is_null() ? 0 : row["started_at"].get<std::int64_t>();
    };
    auto signal = [&](const std::string& server, pid_t pid, std::int64_t started) {
        return call("process_signal", {{"serverId", server},
                                       {"pid", pid},
                                       {"startedAt", started},
                                       {"signal", "TERM"},
                                       {"productionConfirmed", false}});
    };
    auto refused = signal("user", mine, started_of("user", mine));
    ASSERT_TRUE(refused.ok) << refused.text;
    EXPECT_EQ(refused.value["outcome"], "not_owner");
    EXPECT_EQ(::waitpid(mine, nullptr, WNOHANG), 0);

    auto sent = signal("root", theirs, started_of("root", theirs));
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.value["outcome"], "sent");
    int status = 0;
    ASSERT_EQ(::waitpid(theirs, &status, 0), theirs);
    started_.pop_back();
}

}  // namespace
}  // namespace klv::test
