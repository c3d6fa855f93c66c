// The pure parts of the command line: server lookup tiers, the target text, `add` option parsing
// and tags, servers-file detection and the install link target.

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "inventory/import/klvservers.hpp"

namespace klv {
namespace {

models::Server server(std::string id, std::string name, std::string host, std::uint16_t port = 22,
                      std::string user = "") {
    models::Server s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.host = std::move(host);
    s.port = port;
    s.username = std::move(user);
    return s;
}

TEST(FindServer, TiersInOrder) {
    const std::vector<models::Server> servers = {
        server("id-1", "web", "web.example.com"),  server("id-2", "web-backup", "10.0.0.2"),
        server("id-3", "db-primary", "id-4"),      server("id-4", "db-replica", "10.0.0.4"),
        server("id-5", "ÄRGER", "straße.example"), server("id-6", "cache", "CACHE.internal"),
    };
    struct Case {
        std::string query;
        std::string found;  // id, or the whole error message
    } cases[] = {
        // Tier 1 wins over a prefix of another name.
        {"WEB", "id-1"},
        {"web-backup", "id-2"},
        // Full Unicode lower-case forms.
        {"ärger", "id-5"},
        {"STRASSE.EXAMPLE", "no saved server matches \"STRASSE.EXAMPLE\" (try kelvantrim --list)"},
        {"STRAßE.example", "id-5"},
        // Tier 2: host, ignoring case.
        {"cache.INTERNAL", "id-6"},
        {"10.0.0.2", "id-2"},
        // A host match comes before an id match.
        {"id-4", "id-3"},
        // Tier 3: exact id only.
        {"id-6", "id-6"},
        {"ID-6", "no saved server matches \"ID-6\" (try kelvantrim --list)"},
        // Tier 4: the beginning of one name, or several.
        {"db-r", "id-4"},
        {"ÄR", "id-5"},
        {"db", "\"db\" matches several servers: db-primary, db-replica"},
        {"", "\"\" matches several servers: web, web-backup, db-primary, db-replica, ÄRGER, cache"},
        {"nothing", "no saved server matches \"nothing\" (try kelvantrim --list)"},
    };
    for (const Case& c : cases) {
        auto r = cli::find_server(servers, c.query);
        EXPECT_EQ(r ? r->id : r.error(), c.found) << c.query;
    }
}

TEST(FindServer, SeveralEqualNamesAreAmbiguousAtTheFirstTier) {
    const std::vector<models::Server> servers = {server("a", "Web", "h1"),
                                                 server("b", "wEB", "h2")};
    auto r = cli::find_server(servers, "web");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "\"web\" matches several servers: Web, wEB");
    // An empty query with exactly one server finds it.
    auto one = cli::find_server({server("x", "only", "h")}, "");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->id, "x");
    EXPECT_FALSE(cli::find_server({}, ""));
}

TEST(TargetText, LeavesOutPort22AndAnEmptyUser) {
    struct Case {
        models::Server s;
        std::string text;
    } cases[] = {
        {server("1", "n", "host", 2222, "user"), "user@host:2222"},
        {server("1", "n", "host", 22, ""), "host"},
        {server("1", "n", "host", 22, "root"), "root@host"},
        {server("1", "n", "fd00::1", 2200, ""), "fd00::1:2200"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::target_text(c.s), c.text);
}

TEST(ParseAdd, OptionsAndRefusals) {
    const std::string usage(cli::kAddUsage);
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: parses
    } cases[] = {
        {{"--name", "n", "--host", "h"}, ""},
        {{"--host", "h", "--name", "--tag"}, ""},  // a value may begin with "--"
        {{"--name", "n", "--host", "h", "--port", "+2222"}, ""},
        {{"--name", "n", "--host", "h", "--port", "65535"}, ""},
        {{"--name", "n", "--host", "h", "--port", "65536"},
         "--port must be a number from 1 to 65535"},
        {{"--name", "n", "--host", "h", "--port", "0"}, "--port must be a number from 1 to 65535"},
        {{"--name", "n", "--host", "h", "--port", "-1"}, "--port must be a number from 1 to 65535"},
        {{"--name", "n", "--host", "h", "--port", "22x"},
         "--port must be a number from 1 to 65535"},
        {{"--name", "n", "--host", "h", "--port", ""}, "--port must be a number from 1 to 65535"},
        // The port is checked before the required options.
        {{"--port", "x"}, "--port must be a number from 1 to 65535"},
        {{}, "--name is required; " + usage},
        {{"--name", "n"}, "--host is required; " + usage},
        {{"--host", "h"}, "--name is required; " + usage},
        {{"--name", "n", "--name", "m", "--host", "h"}, "--name is given twice"},
        {{"--name", "n", "--key"}, "--key needs a value"},
        {{"--name", "n", "-x", "1"}, "unknown option -x; " + usage},
        {{"--name", "n", "--passphrase", "1"},
         "passwords are not taken on the command line; add the password to the server in the app"},
        {{"--secret"},
         "passwords are not taken on the command line; add the password to the server in the app"},
        {{"--PASS", "x"}, "unknown option --PASS; " + usage},
        // The scan stops at the first bad option, in argument order.
        {{"--bad", "1", "--password", "x"}, "unknown option --bad; " + usage},
    };
    for (const Case& c : cases) {
        auto r = cli::parse_add(c.args);
        EXPECT_EQ(r ? "" : r.error(), c.error) << ::testing::PrintToString(c.args);
    }
}

TEST(ParseAdd, KeepsValuesAsTyped) {
    auto r = cli::parse_add({"--name", " n ", "--host", "h", "--user", "u", "--group", " g ",
                             "--key", "~/k", "--jump", "bastion", "--port", "2200", "--tag", "a, b",
                             "--tag", "A,c"});
    ASSERT_TRUE(r) << r.error();
    cli::AddArgs expected{.name = " n ",
                          .host = "h",
                          .tags = {"a", "b", "c"},
                          .user = "u",
                          .group = " g ",
                          .key = "~/k",
                          .jump = "bastion",
                          .port = 2200};
    EXPECT_EQ(*r, expected);
}

TEST(TagList, SplitsTrimsAndDropsRepeats) {
    struct Case {
        std::vector<std::string> values;
        std::vector<std::string> tags;
    } cases[] = {
        {{}, {}},
        {{"a,b", "c"}, {"a", "b", "c"}},
        {{" a , ,b,, "}, {"a", "b"}},
        {{"Prod", "prod,PROD", "dev"}, {"Prod", "dev"}},
        {{"Ärger", "ärger"}, {"Ärger"}},
        {{"\u00a0x\u3000"}, {"x"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::tag_list(c.values), c.tags) << ::testing::PrintToString(c.values);
}

TEST(ServersFile, ExtensionInAnyCaseAndNoLeadingDash) {
    struct Case {
        const char* arg;
        bool file;
    } cases[] = {
        {"export.klvservers", true},      {"/x/y/Export.KLVSERVERS", true},
        {"a.KlvServers", true},           {"-x.klvservers", false},
        {"export.klvservers.bak", false}, {"klvservers", false},
        {"export.klvserver", false},      {"", false},
        {".klvservers", false},           {"/x/..klvservers", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commands::servers::is_servers_file(c.arg), c.file) << c.arg;
}

TEST(LinkTarget, AppImageAndMountFolders) {
    struct Case {
        std::string exe;
        std::optional<std::string> appimage;
        std::string result;  // the target, or the error
    } cases[] = {
        {"/usr/bin/kelvantrim", std::nullopt, "/usr/bin/kelvantrim"},
        {"/tmp/.mount_KelvaX/usr/bin/kelvantrim", "/home/u/Kelvantrim.AppImage",
         "/home/u/Kelvantrim.AppImage"},
        {"/tmp/.mount_KelvaX/usr/bin/kelvantrim", "Kelvantrim.AppImage",
         "/tmp/.mount_KelvaX/usr/bin/kelvantrim is inside a temporary AppImage mount; run "
         "--install-cli from the AppImage file"},
        {"/tmp/.mount_KelvaX/usr/bin/kelvantrim", "",
         "/tmp/.mount_KelvaX/usr/bin/kelvantrim is inside a temporary AppImage mount; run "
         "--install-cli from the AppImage file"},
        {"/opt/x.mount_y/kelvantrim", std::nullopt, "/opt/x.mount_y/kelvantrim"},
    };
    for (const Case& c : cases) {
        auto r = cli::link_target(c.exe, c.appimage);
        EXPECT_EQ(r ? r->string() : r.error(), c.result) << c.exe;
    }
}

}  // namespace
}  // namespace klv
