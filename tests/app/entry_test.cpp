// The real executable: help and version texts, exit codes, and the desktop role's first steps.

#include <regex>
#include <set>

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
                            std::map<std::string, std::optional<std::string>> env = {},
                            std::vector<std::string> launcher = {KLV_EXE}) {
        args.insert(args.begin(), launcher.begin(), launcher.end());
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
    // tested in tests/app/startup.)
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

TEST_F(Executable, OnlyTheWindowModuleLinksTheWindowLibraries) {
    const std::regex window_libs("gtk|webkit|javascriptcore|gstreamer", std::regex::icase);
    auto exe = test::run_process({"/usr/bin/ldd", KLV_EXE});
    ASSERT_EQ(exe.exit_code, 0) << exe.err;
    EXPECT_FALSE(std::regex_search(exe.out, window_libs)) << exe.out;
    const fs::path module = fs::path(KLV_EXE).parent_path() / "kelvantrim-desktop.so";
    auto mod = test::run_process({"/usr/bin/ldd", module.string()});
    ASSERT_EQ(mod.exit_code, 0) << mod.err;
    EXPECT_TRUE(std::regex_search(mod.out, std::regex("libwebkit2gtk-4\\.1"))) << mod.out;
    // Screen sharing's codecs and X client load with the window module alone.
    EXPECT_FALSE(std::regex_search(exe.out, std::regex("xcb|openh264|turbojpeg"))) << exe.out;
    for (const char* lib :
         {"libxcb-randr", "libxcb-shm", "libxcb-xtest", "libopenh264", "libturbojpeg"})
        EXPECT_NE(mod.out.find(lib), std::string::npos) << lib << " in " << mod.out;
}

// Every library the executable names is loaded at every start of every role, the askpass helper
// and the proxy relay included, before main runs; what only some commands use is opened on first
// use instead (base/system_library.hpp). Adding a library here is a decision about their start.
TEST_F(Executable, LinksOnlyTheLibrariesEveryRoleNeeds) {
    // By the name before ".so"; libasan and libubsan are the test build's sanitizer runtimes.
    // libdate-tz: the time zones of weekly maintenance windows (C++ classes, no function table).
    // libssl: the handshake of certificate checks, beside the libcrypto every role loads already.
    const std::set<std::string> allowed = {"libc",       "libm",        "libgcc_s",    "libstdc++",
                                           "libfmt",     "libicuuc",    "libicudata",  "libcrypto",
                                           "libsqlite3", "libsodium",   "libargon2",   "libre2",
                                           "libpcre2-8", "libyaml-cpp", "libkeyutils", "libasan",
                                           "libubsan",   "libdate-tz",  "libssl"};
    auto dump = test::run_process({"/usr/bin/objdump", "-p", KLV_EXE});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const std::regex needed(R"(\n\s+NEEDED\s+(\S+))");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(dump.out.begin(), dump.out.end(), needed);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        names.push_back(name);
        EXPECT_TRUE(allowed.contains(name.substr(0, name.find(".so")))) << name;
    }
    EXPECT_GE(names.size(), 4u) << dump.out;
    // Nor through those: the network stack, the Secret Service client and GLib load on first use.
    auto ldd = test::run_process({"/usr/bin/ldd", KLV_EXE});
    ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
    EXPECT_FALSE(std::regex_search(
        ldd.out, std::regex("libcurl|gnutls|krb5|ldap|libssh2|rtmp|libidn2|libsecret|"
                            "libglib|libgio|libgobject")))
        << ldd.out;
}

TEST_F(Executable, TheWindowModuleIsFoundBesideTheExecutableOnly) {
    // A second name of the executable in a folder without the module: neither the current folder
    // nor the library path may supply one.
    const fs::path real_dir = fs::path(KLV_EXE).parent_path();
    test::TempDir alone;
    const fs::path copy = alone / "kelvantrim";
    std::error_code ec;
    fs::create_hard_link(KLV_EXE, copy, ec);
    if (ec) fs::copy_file(KLV_EXE, copy);
    test::TempDir runtime;
    const std::map<std::string, std::optional<std::string>> display = {
        {"DISPLAY", ":65001"}, {"XDG_RUNTIME_DIR", runtime.path().string()}};

    struct Case {
        const char* what;
        std::vector<std::string> launcher;
        std::map<std::string, std::optional<std::string>> env;
        std::optional<std::string> planted;  // text of a kelvantrim-desktop.so beside the copy
    };
    auto with = [&](std::map<std::string, std::optional<std::string>> extra) {
        auto env = display;
        env.insert(extra.begin(), extra.end());
        return env;
    };
    const Case missing[] = {
        {"no module", {copy.string()}, display, std::nullopt},
        {"library path and current folder hold one",
         {"/usr/bin/env", "-C", real_dir.string(), copy.string()},
         with({{"LD_LIBRARY_PATH", real_dir.string()}}),
         std::nullopt},
        {"not a library", {copy.string()}, display, "not an ELF file"},
    };
    for (const Case& c : missing) {
        SCOPED_TRACE(c.what);
        fs::remove(alone / "kelvantrim-desktop.so");
        if (c.planted) test::write_file(alone / "kelvantrim-desktop.so", *c.planted);
        fs::remove(log_file());
        auto r = run({}, c.env, c.launcher);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_TRUE(std::regex_match(
            r.err, std::regex("Kelvantrim's window module could not be loaded: [^\\n]*"
                              "kelvantrim-desktop\\.so[^\\n]*\\n")))
            << r.err;
        const std::string log = test::read_file(log_file());
        EXPECT_NE(log.find("ERROR Kelvantrim's window module could not be loaded: "),
                  std::string::npos)
            << log;
    }

    // A symbolic link, as --install-cli makes, leads to the module beside the real executable:
    // the start gets as far as the window shell.
    fs::create_symlink(KLV_EXE, alone / "linked");
    fs::remove(log_file());
    auto r = run({}, display, {(alone / "linked").string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("building the GTK/WebKitGTK application: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace klv
