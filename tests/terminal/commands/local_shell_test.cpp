// Which local shells are offered and which one is the default, over SHELL, PATH and real files,
// and `local_shell_list` through the dispatcher as the page reads it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "support/temp_dir.hpp"
#include "terminal/commands/local_shell.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using commands::pty::default_local_shell;
using commands::pty::installed_local_shells;
using commands::pty::list_local_shells;
using commands::pty::normalize_local_shell;
using commands::pty::path_directories;
using commands::pty::ShellEnvironment;

void write_file(const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
}

// Two PATH folders: "exec" holds an executable bash and zsh, a directory named "sh" and a fish
// without any execute bit; "links" holds a link named fish to an executable elsewhere and a
// dangling one named zsh.
class ShellFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "exec");
        fs::create_directories(dir / "links");
        fs::create_directories(dir / "elsewhere");
        write_file(dir / "exec" / "bash", fs::perms::owner_all);
        write_file(dir / "exec" / "zsh", fs::perms::owner_read | fs::perms::others_exec);
        write_file(dir / "exec" / "fish", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
        fs::create_directories(dir / "exec" / "sh");
        fs::permissions(dir / "exec" / "sh", fs::perms::all);
        write_file(dir / "elsewhere" / "real-fish", fs::perms::group_exec | fs::perms::owner_read);
        fs::create_symlink(dir / "elsewhere" / "real-fish", dir / "links" / "fish");
        fs::create_symlink(dir / "elsewhere" / "missing", dir / "links" / "zsh");
    }
    std::string folder(const std::string& name) const { return (dir / name).string(); }

    TempDir dir;
};

TEST(LocalShellChoice, NamesAreKnownShellsAfterTheirLastSeparator) {
    struct Case {
        std::string text;
        std::optional<std::string_view> name;
    };
    const Case cases[] = {
        {"bash", "bash"},
        {"/usr/bin/zsh", "zsh"},
        {" /bin/bash \t\n", "bash"},
        {"\xE2\x80\x83/usr/local/bin/fish\xE2\x80\x83", "fish"},  // em spaces around
        {"C:\\tools\\sh", "sh"},
        {"/opt\\odd/sh", "sh"},
        {"/bin/tcsh", std::nullopt},
        {"/bin/Bash", std::nullopt},
        {"bash ", "bash"},
        {"/bin/bash -l", std::nullopt},
        {"/bin/", std::nullopt},
        {"", std::nullopt},
        {"/usr/bin/bash5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_local_shell(c.text), c.name);
    }
}

TEST(LocalShellChoice, TheDefaultFollowsShellAndFallsBackToSh) {
    struct Case {
        std::optional<std::string> shell;
        std::string_view expected;
    };
    const Case cases[] = {
        {"/usr/bin/zsh", "zsh"},
        {" /bin/bash ", "bash"},
        {"/bin/tcsh", "sh"},
        {std::nullopt, "sh"},
        {"/bin/Bash", "sh"},
        {"", "sh"},
        {"/bin/fish", "fish"},
        {"/bin/b\xFF"
         "ash",
         "sh"},  // not UTF-8
        {"/usr/bin/\xFF/bash", "sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell.value_or("(unset)"));
        EXPECT_EQ(default_local_shell(c.shell), c.expected);
    }

    ScopedEnv env;
    env.set("SHELL", "/usr/bin/fish");
    EXPECT_EQ(default_local_shell(), "fish");
    env.set("SHELL", std::nullopt);
    EXPECT_EQ(default_local_shell(), "sh");
}

TEST(LocalShellChoice, PathSplitsAtColonsWithEmptyEntriesAsTheCurrentFolder) {
    using List = std::vector<std::string>;
    EXPECT_EQ(path_directories(std::nullopt), List{});
    EXPECT_EQ(path_directories("/usr/bin"), List{"/usr/bin"});
    EXPECT_EQ(path_directories("/a:/b c:/d"), (List{"/a", "/b c", "/d"}));
    EXPECT_EQ(path_directories(""), List{"."});
    EXPECT_EQ(path_directories(":/a:"), (List{".", "/a", "."}));
}

TEST_F(ShellFolders, InstalledShellsAreExecutableFilesOrTheDefaultInTheKnownOrder) {
    using List = std::vector<std::string>;
    struct Case {
        std::string name;
        std::string default_shell;
        List directories;
        List expected;
    };
    const Case cases[] = {
        // A directory named sh and a fish that nobody may execute are not shells.
        {"executables only", "bash", {folder("exec")}, {"bash", "zsh"}},
        // The default is offered whether or not it is found.
        {"default not on PATH", "sh", {folder("exec")}, {"bash", "zsh", "sh"}},
        {"no PATH", "fish", {}, {"fish"}},
        {"no PATH, sh", "sh", {}, {"sh"}},
        // A link to an executable counts; one that leads nowhere does not.
        {"links followed", "sh", {folder("links")}, {"fish", "sh"}},
        {"either folder", "sh", {folder("links"), folder("exec")}, {"bash", "zsh", "fish", "sh"}},
        {"trailing slash", "bash", {folder("exec") + "/"}, {"bash", "zsh"}},
        {"missing folder", "zsh", {folder("nowhere"), ""}, {"zsh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installed_local_shells(c.default_shell, c.directories), c.expected);
    }
}

TEST_F(ShellFolders, TheListJoinsTheDefaultWithTheShellsOnPath) {
    const auto listed =
        list_local_shells({.shell = "/bin/fish", .path = folder("nowhere") + ":" + folder("exec")});
    EXPECT_EQ(listed.shells, (std::vector<std::string>{"bash", "zsh", "fish"}));
    EXPECT_EQ(listed.default_shell, "fish");
    EXPECT_EQ(listed.conpty_build, std::nullopt);
    EXPECT_TRUE(listed.wsl_distros.empty());

    const auto unset = list_local_shells({.shell = std::nullopt, .path = std::nullopt});
    EXPECT_EQ(unset.shells, std::vector<std::string>{"sh"});
    EXPECT_EQ(unset.default_shell, "sh");
}

class LocalShellList : public DispatchTest {
  protected:
    void SetUp() override {
        fs::create_directories(bin / "bin");
        write_file(bin / "bin" / "zsh", fs::perms::owner_all);
        write_file(bin / "bin" / "bash", fs::perms::owner_all);
        open_state();
        dispatch::CommandTable table;
        commands::pty::register_local_shell(table);
        serve(std::move(table));
    }
    TempDir bin;
    ScopedEnv env;
};

TEST_F(LocalShellList, AnswersTheSameRecordWhateverWslSays) {
    struct Case {
        std::optional<std::string> shell, path;
        std::string reply;
    };
    const std::string path = (bin / "bin").string();
    const Case cases[] = {
        {"/usr/bin/zsh", path,
         R"({"shells":["bash","zsh"],"defaultShell":"zsh","conptyBuild":null,"wslDistros":[]})"},
        {"/bin/tcsh", path,
         R"({"shells":["bash","zsh","sh"],"defaultShell":"sh","conptyBuild":null,"wslDistros":[]})"},
        {"fish", std::nullopt,
         R"({"shells":["fish"],"defaultShell":"fish","conptyBuild":null,"wslDistros":[]})"},
    };
    for (const auto& c : cases) {
        env.set("SHELL", c.shell).set("PATH", c.path);
        for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"wsl", true}},
                                 nlohmann::json{{"wsl", false}}}) {
            SCOPED_TRACE(c.reply + " " + args.dump());
            auto answer = call("local_shell_list", args);
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.text, c.reply);
        }
    }
}

TEST_F(LocalShellList, IsRefusedWhileTheAppIsLocked) {
    set_locked(*state, true);
    auto answer = call("local_shell_list");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "app.locked");
}

}  // namespace
}  // namespace klv::test
