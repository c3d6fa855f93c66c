// The start-at-login entry in a private home folder: the desktop entry escapes, an entry that
// desktop-file-validate accepts and gio launches with the real path, a full disk that keeps the
// entry already there, and the paths an entry cannot hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/autostart/autostart.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;

// Paths a desktop entry must carry through unchanged.
const std::vector<std::string> kAwkwardNames = {
    "kelvantrim",      "My Apps/kelvantrim", "it's \"quoted\"/kelvantrim",
    "cost $HOME/kelv", "100% sure/%u kelv",  "back\\slash/`tick`",
};

// Reads an Exec value back the way the desktop entry rules define it: string escapes first, then
// the quoting rules of the command line, then the doubled percent signs.
std::vector<std::string> unquote_exec(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < unescaped.size()) {
                word += unescaped[++i];
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any || !word.empty()) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty()) words.push_back(word);
    for (auto& w : words) {
        std::string out;
        for (std::size_t i = 0; i < w.size(); ++i) {
            out += w[i];
            if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == '%') ++i;
        }
        w = out;
    }
    return words;
}

TEST(ShellAutostart, QuotingIsTheDesktopEntryEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/kelvantrim", R"("/opt/kelvantrim")"},
        {"/opt/My Apps/k", R"("/opt/My Apps/k")"},
        {"/a$b", R"("/a\\$b")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/a%b", R"("/a%%b")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(autostart::quote_exec_arg(in), out) << in;
}

TEST(ShellAutostart, EntryIsValidAndLaunchesTheRealPath) {
    test::TempDir temp;
    test::ScopedEnv env;
    env.set("HOME", (temp / "home").string());
    fs::create_directories(temp / "home");
    for (const auto& name : kAwkwardNames) {
        SCOPED_TRACE(name);
        fs::path program = temp / "bin" / name;
        fs::create_directories(program.parent_path());
        fs::path record = temp / "record.txt";
        fs::remove(record);
        // The program records how it was called, so the test sees what the desktop ran.
        test::write_file(
            program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n", 0755);
        ASSERT_TRUE(autostart::enable(program, {"--background"}));
        ASSERT_TRUE(autostart::is_enabled().value_or(false));
        fs::path entry = *autostart::entry_path();
        EXPECT_EQ(entry, temp / "home" / ".config" / "autostart" / "Kelvantrim.desktop");
        std::string text = test::read_file(entry);
        EXPECT_TRUE(
            text.starts_with("[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kelvantrim\n"
                             "Comment=Kelvantrimstartup script\nExec="));
        EXPECT_TRUE(text.ends_with(" --background\nStartupNotify=false\nTerminal=false\n"));

        auto valid = test::run_process({"/usr/bin/desktop-file-validate", entry.string()});
        EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
        EXPECT_EQ(valid.out.find("error"), std::string::npos) << valid.out;

        auto exec_at = text.find("\nExec=") + 6;
        EXPECT_EQ(unquote_exec(text.substr(exec_at, text.find('\n', exec_at) - exec_at)),
                  (std::vector<std::string>{program.string(), "--background"}));
        // GLib looks the program up before it expands field codes, so it cannot start a program
        // whose path holds '%'; every other path is started for real.
        if (name.find('%') != std::string::npos) continue;
        auto launched = test::run_process({"/usr/bin/gio", "launch", entry.string()});
        EXPECT_EQ(launched.exit_code, 0) << launched.err;
        for (int i = 0; i < 100 && !fs::exists(record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(test::read_file(record), program.string() + "\n--background\n");
    }
    ASSERT_TRUE(autostart::disable());
    EXPECT_FALSE(autostart::is_enabled().value_or(true));
    EXPECT_TRUE(autostart::disable()) << "removing a missing entry is done, not an error";
}

// The entry is written in one step: on a full disk the one already there stays whole, with its
// mode, and nothing else is left in the folder.
TEST(ShellAutostart, AFullDiskKeepsTheEntryThatIsThere) {
    test::TempDir temp;
    test::ScopedEnv env;
    env.set("HOME", temp.path().string());
    test::SmallTmpfs disk(temp / ".config" / "autostart", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(autostart::enable("/opt/kelvantrim/kelvantrim", {"--background"}));
    const fs::path entry = *autostart::entry_path();
    const std::string before = test::read_file(entry);
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    disk.fill();
    auto again = autostart::enable("/opt/" + std::string(70000, 'k'), {"--background"});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().display().find("No space left on device"), std::string::npos)
        << again.error().display();
    EXPECT_EQ(test::read_file(entry), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(disk.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Kelvantrim.desktop", "filler"}));
}

TEST(ShellAutostart, RefusesPathsAnEntryCannotHoldAndLeavesNothing) {
    test::TempDir temp;
    test::ScopedEnv env;
    env.set("HOME", temp.path().string());
    for (const std::string& bad :
         {std::string("relative/kelvantrim"), std::string("/a\nExec=/bin/evil"),
          std::string("/bad\xff"
                      "utf8"),
          std::string(""), std::string("/tab\there")}) {
        EXPECT_FALSE(autostart::enable(bad, {"--background"})) << bad;
    }
    EXPECT_FALSE(autostart::is_enabled().value_or(true));
    env.set("HOME", std::nullopt);
}

}  // namespace
}  // namespace klv::test
