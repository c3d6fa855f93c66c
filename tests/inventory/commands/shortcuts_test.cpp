// Desktop shortcuts: names and file names made from server names, the launcher's exact text,
// checked by desktop-file-validate and read back through GLib's key-file and shell parsing, and
// the command writing one into the XDG desktop folder.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "inventory/commands/folder_fixture.hpp"
#include "inventory/commands/shortcuts.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

namespace sc = commands::shortcuts;
namespace fs = std::filesystem;

TEST(ShortcutNames, FileStemAndDisplayName) {
    const std::string long_name(200, 'w');
    const struct {
        std::string name;
        std::string stem;
        std::string display;
    } cases[] = {
        {"Web 1", "Web 1", "Web 1"},
        {"db/eu: primary?", "db_eu_ primary_", "db/eu: primary?"},
        {"a<b>c\"d|e*f\\g", "a_b_c_d_e_f_g", "a<b>c\"d|e*f\\\\g"},
        {"...", "Kelvantrim server", "..."},
        {"   ", "Kelvantrim server", "Kelvantrim server"},
        {" .web. ", "web", ".web."},
        {"tab\there\x7f", "tab_here_", "tabhere"},
        {"c\xc2\x85one", "c_one", "cone"},  // U+0085, a C1 control
        {"con.prod", "_con.prod", "con.prod"},
        {"COM1", "_COM1", "COM1"},
        {"lpt9 .x", "_lpt9 .x", "lpt9 .x"},
        {"COM0", "COM0", "COM0"},
        {"CONSOLE", "CONSOLE", "CONSOLE"},
        {long_name, std::string(80, 'w'), long_name},
        {"élan/été", "élan_été", "élan/été"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(sc::file_stem(k.name), k.stem) << k.name;
        EXPECT_EQ(sc::display_name(k.name), k.display) << k.name;
    }
}

TEST(ShortcutNames, UsableIds) {
    EXPECT_TRUE(sc::usable_id("0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11"));
    EXPECT_TRUE(sc::usable_id("web_01"));
    EXPECT_TRUE(sc::usable_id(std::string(128, 'a')));
    for (const std::string& bad :
         std::vector<std::string>{"", "a b", "a;b", "a%b", "$x", std::string(129, 'a')})
        EXPECT_FALSE(sc::usable_id(bad)) << bad;
}

// The Exec line as a desktop reads it: the key file's string escapes undone, "%%" as "%", then
// split the way GLib splits a command line.
std::vector<std::string> exec_argv(const fs::path& file) {
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    std::vector<std::string> argv;
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_key_file_free(keys);
        return argv;
    }
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    std::string line = exec ? exec : "";
    g_free(exec);
    g_key_file_free(keys);
    std::string unescaped;
    for (std::size_t i = 0; i < line.size(); ++i) {
        unescaped += line[i];
        if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    }
    gint argc = 0;
    gchar** parsed = nullptr;
    if (!g_shell_parse_argv(unescaped.c_str(), &argc, &parsed, &error)) {
        ADD_FAILURE() << error->message << " in " << unescaped;
        g_error_free(error);
        return argv;
    }
    for (gint i = 0; i < argc; ++i)
        argv.emplace_back(parsed[i]);
    g_strfreev(parsed);
    return argv;
}

// What desktop-file-validate finds wrong. A validator older than version 1.5 of the format
// (desktop-file-utils 0.26 knows up to 1.4) also names the version, on which nothing else in the
// launcher depends: that one complaint is left out.
std::string validation_problems(const fs::path& file) {
    auto run = run_process({"/usr/bin/desktop-file-validate", file.string()});
    const std::string all = run.out + run.err;
    std::string problems;
    bool version_only = false;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        if (line.find("value \"1.5\" for key \"Version\" in group \"Desktop Entry\" is not a "
                      "known version") != std::string::npos)
            version_only = true;
        else if (!line.empty())
            problems += line + "\n";
    }
    if (run.exit_code != 0 && problems.empty() && !version_only)
        problems = "exit code " + std::to_string(run.exit_code);
    return problems;
}

TEST(ShortcutFile, ValidatesAndItsExecLineReadsBackExactly) {
    TempDir desktop;
    const std::string id = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    const std::string programs[] = {
        "/opt/Kelvantrim/kelvantrim",
        "/home/o p/My Apps/kelvantrim",
        "/srv/100%/$HOME/`x`/a\"b\\c/kelvantrim",
        "/opt/ünï cødé/kelvantrim",
    };
    int n = 0;
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const std::string name = "web " + std::to_string(++n) + " \\ eu";
        auto file = sc::create(desktop.path(), program, id, name);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(*file, desktop.path() / ("web " + std::to_string(n) + " _ eu.desktop"));
        EXPECT_EQ(validation_problems(*file), "");
        EXPECT_EQ(exec_argv(*file), (std::vector<std::string>{program, "ssh", id}));
        struct stat st {};
        ASSERT_EQ(::stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0700, 0700);
    }
    // The exact text, with the escapes the format asks for.
    EXPECT_EQ(sc::launcher_text("/srv/100%/$x y", "s1", "Web 1"),
              "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Web 1\n"
              "Exec=\"/srv/100%%/\\\\$x y\" ssh s1\nIcon=utilities-terminal\nTerminal=true\n");
}

TEST(ShortcutFile, RefusesPathsItCannotHoldAndNeverOverwrites) {
    TempDir desktop;
    auto first = sc::create(desktop.path(), "/opt/k/kelvantrim", "s1", "web");
    ASSERT_TRUE(first);
    const std::string before = read_file(*first);
    auto again = sc::create(desktop.path(), "/opt/other/kelvantrim", "s1", "web");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first->string() + " already exists");
    EXPECT_EQ(read_file(*first), before);

    const struct {
        std::string program;
        std::string message;
    } refused[] = {
        {"/opt/a\nb/kelvantrim",
         "Kelvantrim runs from a folder whose name a shortcut cannot hold: /opt/a\nb/kelvantrim"},
        {"/tmp/.mount_Kelv12/usr/bin/kelvantrim",
         "/tmp/.mount_Kelv12/usr/bin/kelvantrim is inside a temporary AppImage mount; run "
         "--install-cli from the AppImage file"},
    };
    ScopedEnv env;
    env.set("APPIMAGE", std::nullopt);
    for (const auto& k : refused) {
        auto answer = sc::create(desktop.path(), k.program, "s2", "other");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), k.message);
        EXPECT_EQ(answer.error().context().at("field"), "shortcut");
    }
    // An AppImage file runs in place of its temporary mount.
    env.set("APPIMAGE", "/home/o/Kelvantrim.AppImage");
    auto appimage = sc::create(desktop.path(), "/tmp/.mount_Kelv12/usr/bin/kelvantrim", "s3", "ai");
    ASSERT_TRUE(appimage);
    EXPECT_EQ(exec_argv(*appimage)[0], "/home/o/Kelvantrim.AppImage");

    auto missing_folder = sc::create(desktop.path() / "gone", "/opt/k/kelvantrim", "s4", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(missing_folder.error().message().starts_with(
        "could not write " + (desktop.path() / "gone" / "x.desktop").string() + ": "));
    EXPECT_EQ(std::distance(fs::directory_iterator(desktop.path()), fs::directory_iterator()), 2);
}

using ShortcutCommand = InventoryCommands;

TEST_F(ShortcutCommand, WritesIntoTheXdgDesktopFolder) {
    add_server("s1", std::nullopt);
    exec("UPDATE servers SET name = 'Web 1'");
    const std::string message_no_folder = "cannot find your desktop folder";
    auto none = call("server_desktop_shortcut_create", {{"id", "s1"}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value.value("message", ""), message_no_folder);

    const fs::path desktop = home_.path() / "Schreibtisch";
    fs::create_directories(desktop);
    fs::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    auto made = call("server_desktop_shortcut_create", {{"id", "s1"}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    EXPECT_EQ(made.value, (desktop / "Web 1.desktop").string());
    EXPECT_TRUE(read_file(desktop / "Web 1.desktop").find("\nName=Web 1\n") != std::string::npos);
    EXPECT_EQ(exec_argv(desktop / "Web 1.desktop"),
              (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "ssh", "s1"}));

    auto twice = call("server_desktop_shortcut_create", {{"id", "s1"}});
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.value.value("message", ""),
              (desktop / "Web 1.desktop").string() + " already exists");

    auto unknown = call("server_desktop_shortcut_create", {{"id", "nope"}});
    EXPECT_FALSE(unknown.ok);
    // Nothing but the one file, and no audit row.
    EXPECT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator()), 1);
    EXPECT_TRUE(audit_rows(*state).empty());
}

}  // namespace
}  // namespace klv::test
