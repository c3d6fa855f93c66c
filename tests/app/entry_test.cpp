// The real executable: help and version texts, exit codes, and the desktop role's first steps.

#include <regex>

#include <gtest/gtest.h>

#include "app/entry.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;

const char* const kUsage =
    "Kelvantrim command line\n"
    "\n"
    "Usage:\n"
    "  kelvantrim <server>          Open an SSH session to a saved server\n"
    "  kelvantrim ssh <server>      Same\n"
    "  kelvantrim list [--json]     List saved servers (--list works too)\n"
    "  kelvantrim add --name N --host H [--port P] [--user U] [--group G]\n"
    "                 [--tag T]... [--key PATH] [--jump NAME]\n"
    "                               Save a new SSH server\n"
    "  kelvantrim --install-cli     Make `kelvantrim` available in new terminals\n"
    "  kelvantrim --help | --version\n"
    "\n"
    "<server> is a saved server's name, host or id (name matching ignores case).\n"
    "add: the server signs in with --key or the SSH agent. Passwords are never\n"
    "taken on the command line; add one to the server in the app. --user and\n"
    "--port default to the group's defaults, --tag can repeat, and --jump names\n"
    "the saved server to reach it through.\n"
    "A server named like a command (add, list, help) opens with kelvantrim ssh <server>.\n"
    "Run `kelvantrim` with no arguments to open the app.\n";

class Executable : public ::testing::Test {
  protected:
    test::ProcessResult run(std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), KLV_EXE);
        test::ProcessOptions o;
        o.env = {{"HOME", home_.path().string()},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_STATE_HOME", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
        for (auto& [k, v] : env)
            o.env[k] = v;
        return test::run_process(args, o);
    }
    fs::path log_file() const {
        return home_ / ".local/share/app.kelvantrim.desktop/logs/startup.log";
    }
    test::TempDir home_;
};

TEST_F(Executable, HelpAndVersionWords) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, kUsage},           {{"-h"}, kUsage},
        {{"help", "extra"}, kUsage},    {{"--version"}, "kelvantrim 0.8.0\n"},
        {{"-V"}, "kelvantrim 0.8.0\n"}, {{"-V", "whatever", "else"}, "kelvantrim 0.8.0\n"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(log_file())) << "the command-line roles never open the log";
    }
    EXPECT_EQ(app::usage_text() + "\n", kUsage);
}

TEST_F(Executable, DesktopWithoutAGraphicalSessionExitsTwo) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"--background"}, {"sftp://host/x"}}) {
        fs::remove(log_file());
        auto r = run(args, {{"DISPLAY", ""}});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err,
                  "Kelvantrim requires a graphical Linux session (DISPLAY or WAYLAND_DISPLAY).\n");
        const std::string log = test::read_file(log_file());
        EXPECT_TRUE(std::regex_search(
            log,
            std::regex(
                R"(^\S+Z INFO  === Kelvantrim 0\.8\.0 starting \(pid \d+, linux x86_64\) ===\n\S+Z ERROR Kelvantrim requires a graphical Linux session \(DISPLAY or WAYLAND_DISPLAY\)\.\n$)")))
            << log;
    }
}

TEST_F(Executable, DesktopWithAnUnreachableDisplayReportsTheShellBuildFailure) {
    // The desktop role gets as far as building the window shell; a display nobody serves makes
    // that fail with exit code 1 and the fatal report. (The full start under a real display is
    // tested in tests/startup.)
    test::TempDir runtime;
    for (auto [var, value] :
         {std::pair{"DISPLAY", ":65001"}, std::pair{"WAYLAND_DISPLAY", "klv-none"}}) {
        SCOPED_TRACE(var);
        fs::remove(log_file());
        auto r = run({}, {{var, value}, {"XDG_RUNTIME_DIR", runtime.path().string()}});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("building the GTK/WebKitGTK application: "), std::string::npos)
            << r.err;
        const std::string log = test::read_file(log_file());
        EXPECT_NE(log.find("INFO  building the window shell"), std::string::npos) << log;
        EXPECT_EQ(log.find("entering the event loop"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace klv
