// The panic hook, exercised in a separate process that really panics.

#include <csignal>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;

struct ProbeRun {
    test::ProcessResult result;
    std::string log;
    std::optional<std::string> dialog;  // the fake zenity's recorded arguments
};

ProbeRun run_probe(const std::string& mode, const std::string& asan_options = "") {
    test::TempDir home, bin;
    const fs::path record = bin / "zenity.args";
    test::write_recording_program(bin.path(), "zenity", record);
    test::ProcessOptions opts;
    opts.env = {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"PATH", bin.path().string() + ":/usr/bin:/bin"},
                // Let the sanitizers' own reports stay out of the way of the hook's.
                {"ASAN_OPTIONS", "detect_leaks=0:handle_abort=0" + asan_options}};
    ProbeRun run;
    run.result = test::run_process({KLV_PANIC_PROBE, mode}, opts);
    run.log = test::read_file(home / ".local/share/app.kelvantrim.desktop/logs/startup.log");
    if (fs::exists(record)) run.dialog = test::read_file(record);
    return run;
}

bool died(const test::ProcessResult& r) {
    return r.term_signal != 0 || r.exit_code != 0;
}

TEST(PanicHook, WorkerThreadPanicIsLoggedWithItsFullNameAndNoDialog) {
    ProbeRun run = run_probe("worker");
    EXPECT_EQ(run.result.term_signal, SIGABRT);
    EXPECT_TRUE(std::regex_search(
        run.log,
        std::regex(
            R"(Z PANIC thread 'recording-retention' panicked at [^\n]*panic_probe\.cpp:\d+: boom ••••••\nbacktrace:\n)")))
        << run.log;
    EXPECT_EQ(run.log.find("probe-secret-value"), std::string::npos);
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), 'P') > 0, true);
    EXPECT_EQ(run.log.find("PANIC", run.log.find("PANIC") + 1), std::string::npos)
        << "reported once";
    EXPECT_FALSE(run.dialog.has_value());
    EXPECT_EQ(run.log.find("FATAL"), std::string::npos);
}

TEST(PanicHook, MainThreadPanicIsAlsoAFatalStartFailure) {
    ProbeRun run = run_probe("main");
    EXPECT_EQ(run.result.term_signal, SIGABRT);
    EXPECT_NE(run.log.find("PANIC thread 'main' panicked at "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(" FATAL Startup failed: database is locked\n"), std::string::npos)
        << run.log;
    ASSERT_TRUE(run.dialog.has_value());
    EXPECT_NE(
        run.dialog->find(
            "Kelvantrim could not start.\n\nStartup failed: database is locked\n\nDetails were "
            "written to:\n"),
        std::string::npos)
        << *run.dialog;
    EXPECT_NE(run.result.err.find("Kelvantrim could not start."), std::string::npos);
}

TEST(PanicHook, UncaughtExceptionOnMainHasAnUnknownLocation) {
    ProbeRun run = run_probe("main-plain");
    EXPECT_EQ(run.result.term_signal, SIGABRT);
    EXPECT_NE(run.log.find("PANIC thread 'main' panicked at unknown location: plain failure\n"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find(" FATAL Unexpected internal error: plain failure\n"), std::string::npos);
    EXPECT_TRUE(run.dialog.has_value());
}

TEST(PanicHook, FatalSignalOnAWorkerIsAPanic) {
    ProbeRun run = run_probe("worker-segv");
    EXPECT_TRUE(died(run.result));
    EXPECT_NE(
        run.log.find(
            "PANIC thread 'health-monitor' panicked at unknown location: fatal signal SIGSEGV"),
        std::string::npos)
        << run.log;
    EXPECT_FALSE(run.dialog.has_value());
}

// A stack overflow is reported too: the main thread and every thread that threads::spawn starts
// have an alternate signal stack for the handler. (AddressSanitizer gives threads one of its own;
// it is told not to here, as a build without it has none.)
TEST(PanicHook, StackOverflowIsAPanicOnEveryThread) {
    struct Case {
        const char* mode;
        const char* thread;
        bool dialog;
    } cases[] = {{"worker-overflow", "app-lock-idle", false}, {"main-overflow", "main", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProbeRun run = run_probe(c.mode, ":use_sigaltstack=0");
        EXPECT_TRUE(died(run.result));
        EXPECT_NE(run.log.find(fmt::format("PANIC thread '{}' panicked at unknown location: fatal "
                                           "signal SIGSEGV",
                                           c.thread)),
                  std::string::npos)
            << run.log << run.result.err;
        EXPECT_EQ(run.dialog.has_value(), c.dialog);
    }
}

}  // namespace
}  // namespace klv
