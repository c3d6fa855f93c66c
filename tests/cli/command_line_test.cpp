// The real executable in its command-line role: the grammar with its exact bytes and exit codes,
// `list` against a real database in a fixture home folder, the refusals, and --install-cli.

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "cli/cli_fixture.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "store/settings/app_lock_flag.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;

TEST_F(CommandLine, UsageErrorsPrintOneLineAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"list", "--json", "x"}, "kelvantrim: usage: kelvantrim list [--json]\n"},
        {{"list", "-j"}, "kelvantrim: usage: kelvantrim list [--json]\n"},
        {{"--list", "extra"}, "kelvantrim: usage: kelvantrim list [--json]\n"},
        {{"ssh"}, "kelvantrim: usage: kelvantrim ssh <server>\n"},
        {{"ssh", "a", "b"}, "kelvantrim: usage: kelvantrim ssh <server>\n"},
        {{"connect"}, "kelvantrim: usage: kelvantrim ssh <server>\n"},
        {{"web01", "extra"}, "kelvantrim: unexpected arguments; see kelvantrim --help\n"},
        {{"", "extra"}, "kelvantrim: unexpected arguments; see kelvantrim --help\n"},
        {{"add"}, "kelvantrim: --name is required; " + std::string(cli::kAddUsage) + "\n"},
        {{"add", "--name", "a", "--password", "x"},
         "kelvantrim: passwords are not taken on the command line; add the password to the "
         "server in the app\n"},
        {{"add", "--name", "a", "--host"}, "kelvantrim: --host needs a value\n"},
        {{"add", "--bogus", "1"},
         "kelvantrim: unknown option --bogus; " + std::string(cli::kAddUsage) + "\n"},
        {{"add", "--name", "a", "--host", "h", "--port", "0"},
         "kelvantrim: --port must be a number from 1 to 65535\n"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(db_file())) << "usage errors never touch the database";
}

TEST_F(CommandLine, ArgumentsForTheWindowFallThroughToTheDesktopRole) {
    // Without a display the desktop role refuses with its own message: proof that the tool did
    // not take the arguments.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--background"},
        {"-x"},
        {"sftp://host/x"},
        {"list://x"},
        {"export.KLVSERVERS"},
        {"dir/a.klvservers", "more"},
        {"-x.klvservers"},
        {"--proxy-connect", "a"},
    };
    for (const auto& args : cases) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.err, kGraphicalRefusal) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CommandLine, AskpassEndpointAloneDoesNotSelectTheAskpassRole) {
    auto r = run({"--version"}, {{"KELVANTRIM_ASKPASS_ENDPOINT", "/tmp/x/s"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kelvantrim 0.8.0\n");
}

// A server reached only over FTP is listed at its FTP port (21 unless set), never at the SSH port
// its record also holds; one that offers SSH too keeps its SSH port.
TEST_F(CommandLine, ListShowsAnFtpOnlyServerAtItsFtpPort) {
    {
        auto c = make_database();
        save(c, "files", "ftp.example", 22, "up");
        save(c, "plainftp", "ftp2.example", 22, "up");
        save(c, "both", "h5", 2200, "ops");
        for (const char* sql :
             {"UPDATE servers SET protocols_json = '[\"ftp\"]', ftp_port = 2121 WHERE name = "
              "'files'",
              "UPDATE servers SET protocols_json = '[\"ftp\"]', ftp_port = NULL WHERE name = "
              "'plainftp'",
              "UPDATE servers SET protocols_json = '[\"ssh\",\"ftp\"]', ftp_port = 2121 WHERE "
              "name = 'both'"})
            ASSERT_TRUE(c.exec(sql)) << sql;
    }
    auto table = run({"list"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out, "both" + std::string(20, ' ') + " ops@h5:2200\n" + "files" +
                             std::string(19, ' ') + " up@ftp.example:2121\n" + "plainftp" +
                             std::string(16, ' ') + " up@ftp2.example:21\n");
}

TEST_F(CommandLine, ListPrintsATableAndJson) {
    {
        auto c = make_database();
        save(c, "web", "10.0.0.1", 22, "");
        save(c, "a-very-long-server-name-of-30c", "db.example", 2222, "ops", "prod", {"b", "a"});
        save(c, "Ünï", "h3", 2200, "root");
        save(c, "zz", "h4", 22, "deploy", "alpha");
    }
    auto table = run({"list"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.err, "");
    // Grouped servers first by group, then the ungrouped ones; names padded by characters.
    EXPECT_EQ(table.out, "zz" + std::string(22, ' ') + " deploy@h4:22\n" +
                             "a-very-long-server-name-of-30c ops@db.example:2222\n" + "web" +
                             std::string(21, ' ') + " @10.0.0.1:22\n" + "Ünï" +
                             std::string(21, ' ') + " root@h3:2200\n");
    EXPECT_EQ(run({"--list"}).out, table.out);

    auto json = run({"list", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    ASSERT_TRUE(json.out.ends_with("]\n"));
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    EXPECT_EQ(json.out.find(' '), std::string::npos) << "compact JSON";
    auto parsed = nlohmann::json::parse(json.out);
    ASSERT_EQ(parsed.size(), 4u);
    const std::vector<std::string> names = {"zz", "a-very-long-server-name-of-30c", "web", "Ünï"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(parsed[i]["name"], names[i]);
    // The exact bytes of one entry: nine keys in sorted order and nothing else.
    const std::string id = parsed[1]["id"];
    EXPECT_NE(json.out.find("{\"environment\":\"dev\",\"group\":\"prod\",\"host\":\"db.example\","
                            "\"id\":\"" +
                            id +
                            "\",\"name\":\"a-very-long-server-name-of-30c\",\"port\":2222,"
                            "\"protocols\":[\"ssh\"],\"tags\":[\"b\",\"a\"],\"username\":\"ops\"}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"group\":null,\"host\":\"10.0.0.1\""), std::string::npos);
}

// Stored text may come from imports, sync and teams: in the table its control characters (C0,
// DEL, C1) and bytes that are not UTF-8 show as U+FFFD instead of acting on the terminal.
TEST_F(CommandLine, ListShowsControlCharactersOfStoredText) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    {
        auto c = make_database();
        save(c, "plain", "h1", 22, "ops");
        save(c, "evil", "h2", 22, "ops");
        auto stmt = c.prepare(
            "UPDATE servers SET name = ?1, host = ?2, username = ?3 WHERE name "
            "= 'evil'");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, std::string("t\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                                              "1m\x7f\xff")));
        ASSERT_TRUE(stmt->bind(2, std::string("h\r\n\t2")));
        ASSERT_TRUE(stmt->bind(3, std::string("\xc2\x85u\xc2\xa0")));
        ASSERT_TRUE(stmt->run());
    }
    auto table = run({"list"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    // Each shown character counts once in the padding.
    const std::string name = "t" + r + "]0;owned" + r + r + "[2J" + r + "1m" + r + r;
    EXPECT_EQ(table.out, "plain" + std::string(19, ' ') + " ops@h1:22\n" + name +
                             std::string(24 - 20, ' ') + " " + r + "u\xc2\xa0@h" + r + r + r +
                             "2:22\n");
    // The JSON form escapes them itself.
    auto json = run({"list", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
    EXPECT_NE(json.out.find("\"host\":\"h\\r\\n\\t2\""), std::string::npos) << json.out;
    // A message that echoes text shows its controls too.
    auto echoed = run({"add", "--bogus\x1b[2J"});
    EXPECT_EQ(echoed.exit_code, 2);
    EXPECT_EQ(echoed.err, "kelvantrim: unknown option --bogus" + r + "[2J; " +
                              std::string(cli::kAddUsage) + "\n");
}

// With standard output on a full device, nothing a command prints counts as done.
TEST_F(CommandLine, FailedWritesToStandardOutputFailTheCommand) {
    {
        auto c = make_database();
        save(c, "web", "h", 22, "u");
    }
    const std::string full = ": No space left on device\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--help"}, "kelvantrim: cannot write the usage text" + full},
        {{"help"}, "kelvantrim: cannot write the usage text" + full},
        {{"--version"}, "kelvantrim: cannot write the version" + full},
        {{"-V"}, "kelvantrim: cannot write the version" + full},
        {{"list"}, "kelvantrim: cannot write the list\n"},
        {{"list", "--json"}, "kelvantrim: cannot write the list\n"},
        {{"--install-cli"},
         "kelvantrim: linked " + (home_ / ".local/bin/kelvantrim").string() +
             ", but cannot write to standard output" + full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run(c.args, {}, true);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CommandLine, EmptyInventoryListsNothingOrAnEmptyArray) {
    make_database();
    auto table = run({"list"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.out, "");
    auto json = run({"list", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.out, "[]\n");
}

TEST_F(CommandLine, RefusesDatabasesItMustNotUse) {
    struct Case {
        const char* name;
        void (*prepare)(database::Connection&);
        std::string err;
    } cases[] = {
        {"older schema",
         [](database::Connection& c) { ASSERT_TRUE(c.exec("PRAGMA user_version = 36")); },
         "kelvantrim: open Kelvantrim once to finish upgrading, then try again\n"},
        {"app lock",
         [](database::Connection& c) { ASSERT_TRUE(app_lock::store_configured_flag(c, true)); },
         "kelvantrim: the workspace is protected by an app lock; open Kelvantrim and unlock it "
         "there\n"},
        {"unreadable lock flag",
         [](database::Connection& c) {
             ASSERT_TRUE(
                 c.exec("DROP TABLE app_lock_meta; "
                        "CREATE TABLE app_lock_meta (key TEXT PRIMARY KEY)"));
         },
         "kelvantrim: the workspace is protected by an app lock; open Kelvantrim and unlock it "
         "there\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(data_dir());
        {
            auto db = make_database();
            save(db, "web", "h", 22, "u");
            c.prepare(db);
        }
        for (auto args : {std::vector<std::string>{"list"}, {"list", "--json"}}) {
            auto r = run(args);
            EXPECT_EQ(r.exit_code, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, c.err) << c.name;
        }
    }
}

TEST_F(CommandLine, AcceptsNewerSchemaVersions) {
    {
        auto db = make_database();
        save(db, "web", "h", 22, "u");
        ASSERT_TRUE(db.exec("PRAGMA user_version = 38"));
    }
    auto r = run({"list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "web                      u@h:22\n");
}

// A file a newer build wrote, and an empty one, are refused by every command with what is wrong
// and what to do, and left byte for byte as they were: `add` writes nothing into them.
TEST_F(CommandLine, NewerAndEmptyFilesAreRefusedAndLeftAlone) {
    const std::uint32_t newer = database::kSchemaVersion + 1;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string err;
    } cases[] = {
        {"newer",
         [&] {
             auto db = make_database();
             save(db, "web", "h", 22, "u");
             ASSERT_TRUE(db.exec(fmt::format("PRAGMA user_version = {}", newer)));
         },
         fmt::format("kelvantrim: the workspace database has schema version {}, newer than the "
                     "version {} this build of Kelvantrim 0.8.0 knows: a newer Kelvantrim wrote "
                     "it. Nothing was opened or changed. Start the newer Kelvantrim again to use "
                     "this workspace\n",
                     newer, database::kSchemaVersion)},
        {"empty",
         [&] {
             fs::create_directories(data_dir());
             test::write_file(db_file(), "", 0600);
         },
         "kelvantrim: cannot open the Kelvantrim database: the workspace database " +
             db_file().string() +
             " is empty (0 bytes): it holds no workspace. Kelvantrim kept it as it is and did not "
             "start a new workspace over it. Put kelvantrim.db back from a backup of " +
             data_dir().string() +
             ", or, to start an empty workspace, move the empty file out of that folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        c.make();
        const std::string before = test::read_file(db_file());
        for (auto args :
             {std::vector<std::string>{"add", "--name", "db01", "--host", "db01.lan"}, {"list"}}) {
            auto r = run(args);
            EXPECT_EQ(r.exit_code, 1) << args[0];
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(r.err, c.err) << args[0];
        }
        EXPECT_EQ(test::read_file(db_file()), before);
        EXPECT_FALSE(fs::exists(data_dir() / "kelvantrim.db-wal"));
    }
}

TEST_F(CommandLine, WithoutADatabaseNothingIsCreated) {
    for (auto args : {std::vector<std::string>{"list"}, {"--list", "--json"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kelvantrim: no saved servers yet: open Kelvantrim and add one first\n");
    }
    EXPECT_FALSE(fs::exists(data_dir()));

    // XDG_DATA_HOME, when absolute, is where the database is looked for.
    test::TempDir data;
    {
        auto db = database::open(data.path() / "app.kelvantrim.desktop");
        ASSERT_TRUE(db);
        save(*db, "elsewhere", "h", 22, "u");
    }
    auto r = run({"list"}, {{"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "elsewhere                u@h:22\n");
    r = run({"list"}, {{"XDG_DATA_HOME", "relative/dir"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kelvantrim: no saved servers yet: open Kelvantrim and add one first\n");
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(CommandLine, DamagedFileIsReportedNotReplaced) {
    test::write_file(db_file(), std::string(4096, 'x'));
    auto r = run({"list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("kelvantrim: cannot read the Kelvantrim database: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(test::read_file(db_file()), std::string(4096, 'x'));

    fs::remove(db_file());
    fs::create_directories(db_file());
    r = run({"list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("kelvantrim: cannot open the Kelvantrim database: ")) << r.err;
}

class Install : public CommandLine {
  protected:
    fs::path bin() const { return home_ / ".local/bin"; }
    fs::path link() const { return bin() / "kelvantrim"; }
    static std::string exe() { return fs::canonical(KLV_EXE).string(); }
};

TEST_F(Install, LinksTheExecutableAndAdvisesOnPath) {
    const std::string folder = bin().string();
    const std::string linked = "Linked " + link().string() + " -> " + exe() + "\n";
    const std::string advice = "Add " + folder + " to your PATH, then run: kelvantrim <server>\n";
    struct Case {
        std::optional<std::string> path;
        bool advice;
    } cases[] = {
        {std::nullopt, true},
        {"/usr/bin:/bin", true},
        {"/usr/bin:" + folder, false},
        {folder + "/", false},
        {"/usr/bin:" + home_.path().string() + "//.local//bin/:/bin", false},
        {folder + "x:/bin", true},
        {"", true},
    };
    for (const Case& c : cases) {
        auto r = run({"--install-cli", "ignored"}, {{"PATH", c.path}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.advice ? linked + advice : linked) << c.path.value_or("(unset)");
        EXPECT_EQ(fs::read_symlink(link()).string(), exe());
    }
}

TEST_F(Install, ReplacesWhatIsThereButNotAFolder) {
    fs::create_directories(bin());
    test::write_file(link(), "old");
    auto r = run({"--install-cli"}, {{"PATH", bin().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(link()).string(), exe());

    fs::remove(link());
    fs::create_symlink("/nonexistent/target", link());
    r = run({"--install-cli"}, {{"PATH", bin().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(link()).string(), exe());

    fs::remove(link());
    fs::create_directories(link());
    r = run({"--install-cli"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kelvantrim: ")) << r.err;
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(link()));
}

TEST_F(Install, PointsAtTheAppImageFile) {
    auto r = run({"--install-cli"}, {{"APPIMAGE", "/opt/apps/Kelvantrim.AppImage"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("Linked " + link().string() + " -> /opt/apps/Kelvantrim.AppImage\n"));
    EXPECT_EQ(fs::read_symlink(link()).string(), "/opt/apps/Kelvantrim.AppImage");

    for (const char* ignored : {"relative.AppImage", ""}) {
        r = run({"--install-cli"}, {{"APPIMAGE", ignored}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(fs::read_symlink(link()).string(), exe());
    }
}

TEST_F(Install, NeedsAUsableHome) {
    // A home folder that is a file cannot hold .local/bin.
    test::write_file(home_ / "file", "x");
    auto r = run({"--install-cli"}, {{"HOME", (home_ / "file").string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("kelvantrim: cannot create ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace klv
