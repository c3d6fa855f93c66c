// The host aliases of the user's SSH configuration: the entry reader and wildcard rules as
// tables, listings over real configuration trees in a private home (includes, config.d and the
// limits), and resolution through the real `ssh -G`, bounded in time.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "inventory/commands/folder_fixture.hpp"
#include "inventory/commands/ssh_config.hpp"

namespace klv::test {
namespace {

namespace sa = commands::servers::ssh_aliases;
namespace fs = std::filesystem;
using nlohmann::json;
using K = sa::Entry::Keyword;

TEST(SshConfigEntries, HostAndIncludeWords) {
    const struct {
        const char* text;
        std::vector<sa::Entry> want;
    } cases[] = {
        {"Host web db", {{K::host, "web"}, {K::host, "db"}}},
        {"host=web", {{K::host, "web"}}},
        {"HOST = web", {{K::host, "web"}}},
        {"  \tHost\tweb\r", {{K::host, "web"}}},
        {"Hostname web", {}},
        {"Host2 web", {}},
        {"Host *", {{K::host, "*"}}},
        {"Host !bastion *.internal", {{K::host, "!bastion"}, {K::host, "*.internal"}}},
        {"Host web # the web tier", {{K::host, "web"}}},
        {"Host web#1", {{K::host, "web#1"}}},
        {"Host =#x", {}},
        {"Host \"my host\"", {{K::host, "my"}, {K::host, "host"}}},
        {"# Host commented", {}},
        {"Match host x\n  Host inner", {{K::host, "inner"}}},
        {"Include config.d/* ~/extra", {{K::include, "config.d/*"}, {K::include, "~/extra"}}},
        {"IdentityFile ~/.ssh/id\nInclude=a\nHost", {{K::include, "a"}}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(sa::entries(k.text), k.want) << k.text;
}

TEST(SshConfigEntries, WildcardComponents) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", "web.conf", true},    {"*", ".hidden", false},      {".*", ".hidden", true},
        {"*.conf", "a.conf", true}, {"*.conf", "a.confx", false}, {"?.conf", "ab.conf", false},
        {"?b", "éb", true},         {"[ab]x", "bx", true},        {"[!ab]x", "bx", false},
        {"[^ab]x", "cx", true},     {"[a-c]", "b", true},         {"[a-c]", "d", false},
        {"[]x]", "]", true},        {"[!]]", "]", false},         {"a[b", "a[b", true},
        {"A*", "abc", false},       {"**z", "abz", true},         {"", "", true},
    };
    for (const auto& [pattern, name, want] : cases)
        EXPECT_EQ(sa::matches(pattern, name), want) << pattern << " " << name;
}

class SshConfigList : public InventoryCommands {
  protected:
    fs::path ssh() const { return home_.path() / ".ssh"; }
    void write(const fs::path& rel, const std::string& text) {
        const fs::path p = ssh() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string listed() {
        auto answer = call("ssh_config_list");
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value["code"], 0);
        EXPECT_EQ(answer.value["stderr"], "");
        return answer.value.value("stdout", "<none>");
    }
};

TEST_F(SshConfigList, NoConfigurationListsNothing) {
    auto answer = call("ssh_config_list");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, R"({"code":0,"stdout":"","stderr":""})");
}

TEST_F(SshConfigList, IncludesAreFollowedInPlaceAndEachFileIsReadOnce) {
    write("config",
          "Host first\nInclude config.d/*\nInclude ~/other/loop.conf /nonexistent/*.conf\n"
          "Host last web\n");
    write("config.d/20-b", "Host b\n");
    write("config.d/10-a", "Host a\n");
    write("config.d/.hidden", "Host hidden\n");
    write("config.d/dir/x", "Host inside-a-folder\n");
    fs::create_directories(home_.path() / "other");
    std::ofstream(home_.path() / "other" / "loop.conf") << "Host loop\nInclude config\n";
    // A link to a file already read is the same file.
    fs::create_symlink(ssh() / "config.d" / "10-a", ssh() / "config.d" / "30-link");
    EXPECT_EQ(listed(), "first\na\nb\nloop\nlast\nweb");
}

TEST_F(SshConfigList, DepthAndSizeLimits) {
    // config includes c1, c1 includes c2, ... : 18 files in one chain.
    write("config", "Host h0\nInclude c1\n");
    for (int i = 1; i < 18; ++i)
        write(fmt::format("c{}", i), fmt::format("Host h{}\nInclude c{}\n", i, i + 1));
    std::string want = "h0";
    for (int i = 1; i <= sa::kMaxDepth; ++i)
        want += fmt::format("\nh{}", i);
    EXPECT_EQ(listed(), want);

    write("config", "Host small\nInclude big exact\n");
    std::string big = "Host big\n";
    big.resize(sa::kMaxFileSize + 1, '#');
    write("big", big);
    std::string exact = "Host exact\n";
    exact.resize(sa::kMaxFileSize, ' ');
    write("exact", exact);
    EXPECT_EQ(listed(), "small\nexact");
}

TEST_F(SshConfigList, AtMostSoManyFilesAreRead) {
    for (std::size_t i = 0; i < sa::kMaxFiles + 5; ++i) {
        write(fmt::format("many/f{:05}", i), fmt::format("Host m{}\n", i));
    }
    write("config", "Include many/*\n");
    auto patterns = listed();
    // The top-level file counts as one of them.
    EXPECT_EQ(std::count(patterns.begin(), patterns.end(), '\n') + 1,
              static_cast<long>(sa::kMaxFiles - 1));
    EXPECT_TRUE(patterns.starts_with("m0\nm1\n"));
}

using SshConfigResolve = InventoryCommands;

TEST_F(SshConfigResolve, RealClientPrintsItsSettings) {
    auto plain = call("ssh_config_resolve", {{"alias", "never-configured.example"}});
    ASSERT_TRUE(plain.ok) << plain.value.dump();
    EXPECT_EQ(plain.value["code"], 0);
    EXPECT_NE(plain.value.value("stdout", "").find("hostname never-configured.example\n"),
              std::string::npos)
        << plain.value.dump();
    EXPECT_NE(plain.value.value("stdout", "").find("\nport 22\n"), std::string::npos);

    auto user = call("ssh_config_resolve", {{"alias", "ops_1@db-2.example"}});
    ASSERT_TRUE(user.ok) << user.value.dump();
    EXPECT_NE(user.value.value("stdout", "").find("\nuser ops_1\n"), std::string::npos);

    // The client's own refusal is a reply, not an error.
    auto odd = call("ssh_config_resolve", {{"alias", "%"}});
    ASSERT_TRUE(odd.ok) << odd.value.dump();
    EXPECT_TRUE(odd.value["code"].is_number());
}

std::string passwd_home() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST_F(SshConfigResolve, TheListedFileOfHomeIsReadNotThePasswordDatabasesHome) {
    // The client alone would read the password database's home; the listing reads $HOME.
    ASSERT_NE(fs::path(passwd_home()), home_.path());
    fs::create_directories(home_.path() / ".ssh");
    std::ofstream(home_.path() / ".ssh" / "config")
        << "Host web\n  HostName web.example.test\n  User deploy\n  Port 2201\n"
           "Host db\n  HostName db.example.test\n  ProxyJump web\n";
    EXPECT_EQ(call("ssh_config_list").value.value("stdout", ""), "web\ndb");
    const struct {
        const char* alias;
        std::vector<std::string> lines;
    } cases[] = {
        {"web", {"hostname web.example.test", "user deploy", "port 2201"}},
        {"db", {"hostname db.example.test", "port 22", "proxyjump web"}},
    };
    for (const auto& k : cases) {
        auto answer = call("ssh_config_resolve", {{"alias", k.alias}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value["code"], 0) << answer.value.dump();
        const std::string out = "\n" + answer.value.value("stdout", "");
        for (const auto& line : k.lines)
            EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos)
                << k.alias << ": no '" << line << "' in " << out;
    }

    // The client's refusal of that file names it.
    std::ofstream(home_.path() / ".ssh" / "config") << "Host web\n  NoSuchOption yes\n";
    auto bad = call("ssh_config_resolve", {{"alias", "web"}});
    ASSERT_TRUE(bad.ok) << bad.value.dump();
    EXPECT_EQ(bad.value["code"], 255);
    EXPECT_NE(bad.value.value("stderr", "").find((home_.path() / ".ssh" / "config").string()),
              std::string::npos)
        << bad.value.dump();
}

TEST_F(SshConfigResolve, RefusesWhatIsNotAnAlias) {
    for (const std::string& alias :
         std::vector<std::string>{"", "-oProxyCommand=sh", "two words", "a/b", "a=b", "semi;colon",
                                  "new\nline", std::string(256, 'a')}) {
        auto answer = call("ssh_config_resolve", {{"alias", alias}});
        EXPECT_FALSE(answer.ok) << alias;
        EXPECT_EQ(answer.value["context"].value("field", ""), "alias") << alias;
        EXPECT_EQ(answer.value.value("message", ""),
                  "SSH aliases may only contain letters, digits and . _ @ % + : -");
    }
    EXPECT_TRUE(call("ssh_config_resolve", {{"alias", std::string(255, 'a')}}).ok);
}

TEST_F(SshConfigResolve, MissingClientIsARemoteError) {
    TempDir empty;
    env_.set("PATH", empty.path().string());
    auto answer = call("ssh_config_resolve", {{"alias", "web"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.value("code", ""), "remote.operation_failed");
    EXPECT_EQ(answer.value.value("message", ""), "could not run ssh: No such file or directory");
}

bool gone(pid_t pid) {
    // Dead, or a zombie waiting for whichever process adopted it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(SshConfigResolve, AClientThatHangsIsStoppedWithEverythingItStarted) {
    // Like a `Match exec` command that never ends: the client waits on a child of its own.
    TempDir bin;
    const fs::path pid_file = bin.path() / "child.pid";
    {
        std::ofstream script(bin.path() / "ssh");
        script << "#!/bin/sh\nsleep 300 &\necho $! > '" << pid_file.string() << "'\nwait\n";
    }
    fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
    env_.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    sa::testing::set_resolve_limit(std::chrono::seconds(1));
    auto answer = call("ssh_config_resolve", {{"alias", "web"}});
    sa::testing::set_resolve_limit(std::nullopt);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.value("code", ""), "remote.operation_failed");
    EXPECT_EQ(answer.value.value("message", ""), "ssh did not finish within 1 seconds");

    const pid_t child = std::stoi(read_file(pid_file));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone(child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(child)) << "the client's child " << child << " still runs";
    if (!gone(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace klv::test
