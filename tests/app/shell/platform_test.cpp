// The desktop pieces that need no window: addresses, the asset table and the single-instance
// guard. (The start-at-login entry: tests/app/autostart/.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/shell/assets.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::shell {
namespace {

namespace fs = std::filesystem;

TEST(ShellOrigin, OnlyTheAppsOwnSchemeAndHostCount) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"klv://app/index.html", true},
        {"klv://app/", true},
        {"klv://app/__channel/x/0?y#z", true},
        {"KLV://app/index.html", true},
        {"klv://application/index.html", false},
        {"klv://app.evil/index.html", false},
        {"klv://app@evil/index.html", false},
        {"klv://user@app/index.html", false},
        {"klv://app:8080/index.html", false},
        {"https://app/index.html", false},
        {"http://127.0.0.1/", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"klv:app/index.html", false},
    };
    for (const auto& [uri, own] : cases)
        EXPECT_EQ(is_own_uri(uri), own) << uri;
}

TEST(ShellOrigin, PolicyAllowsOnlyTheOwnOriginForScriptsAndConnections) {
    std::string csp = content_security_policy();
    for (const char* part :
         {"default-src 'self' klv:", "connect-src 'self'", "font-src 'self' data:",
          "img-src 'self' blob: data:", "script-src 'self'", "style-src 'self' 'unsafe-inline'"}) {
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

// The table holds the page as the build bundled it, file for file.
TEST(ShellAssets, TableHoldsEveryUiFileWhole) {
    const fs::path page = fs::path(KLV_BINARY_DIR) / "page" / "dist";
    std::vector<std::string> expected;
    for (auto& entry : fs::recursive_directory_iterator(page)) {
        if (entry.is_regular_file()) expected.push_back(fs::relative(entry.path(), page).string());
    }
    auto paths = assets::paths();
    std::sort(expected.begin(), expected.end());
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths, expected);
    for (const auto& path : paths) {
        std::ifstream in(page / path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        auto found = assets::find("/" + path);
        ASSERT_TRUE(found && *found) << path;
        EXPECT_EQ(*(*found)->body, content.str()) << path;
    }
    EXPECT_EQ(assets::find("index.html").value()->mime, "text/html; charset=utf-8");
    for (const char* missing : {"nope.html", "../CMakeLists.txt", "", "index.html/"}) {
        auto found = assets::find(missing);
        ASSERT_TRUE(found);
        EXPECT_FALSE(*found) << missing;
    }
}

TEST(ShellSingleInstance, SecondLaunchForwardsArgumentsAndFolderAndEnds) {
    test::TempDir temp;
    test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", temp.path().string())
        .set("HOME", temp.path().string())
        .set("XDG_DATA_HOME", std::nullopt);
    std::promise<single_instance::Launch> got;
    auto first = single_instance::acquire(
        {{"kelvantrim"}, "/"}, [&](single_instance::Launch l) { got.set_value(std::move(l)); });
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<single_instance::Guard>>(*first));
    fs::path dir = temp / "app.kelvantrim.desktop";
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::path cwd = temp / "work folder $x";
    fs::create_directories(cwd);
    // A real second process, started in its own working folder.
    auto second =
        test::run_process({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd.string(),
                           KLV_SECOND_LAUNCH, "servers file.json", "--background", "ünï"},
                          {.env = {{"XDG_RUNTIME_DIR", temp.path().string()}}});
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(second.out, "forwarded\n");
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto launch = future.get();
    EXPECT_EQ(launch.working_dir, cwd);
    ASSERT_EQ(launch.args.size(), 4u);
    EXPECT_EQ(launch.args[0], KLV_SECOND_LAUNCH);
    EXPECT_EQ(std::vector<std::string>(launch.args.begin() + 1, launch.args.end()),
              (std::vector<std::string>{"servers file.json", "--background", "ünï"}));
}

TEST(ShellSingleInstance, ALeftoverSocketDoesNotBlockTheNextStart) {
    test::TempDir temp;
    fs::path dir = temp / "rt";
    {
        auto first = single_instance::acquire({{"k"}, "/"}, nullptr, dir);
        ASSERT_TRUE(first);
    }
    // As after a crash: the socket file is there, nobody listens.
    test::write_file(dir / "instance.sock", "");
    ::chmod(dir.c_str(), 0755);
    auto again = test::run_process({KLV_SECOND_LAUNCH, "--dir", dir.string()});
    EXPECT_EQ(again.out, "running\n") << again.err;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is made private again";
}

TEST(ShellSingleInstance, RefusesAFolderThatIsNotPrivateToTheUser) {
    test::TempDir temp;
    fs::path file = temp / "not-a-folder";
    test::write_file(file, "x");
    EXPECT_FALSE(single_instance::acquire({{"k"}, "/"}, nullptr, file));
}

// Without a usable runtime folder the lock and the socket live in the private data folder, and a
// later launch still hands over to the running one.
TEST(ShellSingleInstance, WithoutARuntimeFolderTheLockIsInTheDataFolder) {
    test::TempDir temp;
    test::ScopedEnv env;
    env.set("HOME", temp.path().string()).set("XDG_DATA_HOME", std::nullopt);
    const fs::path dir = temp / ".local/share/app.kelvantrim.desktop/instance";
    for (std::optional<std::string> bad :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative")}) {
        SCOPED_TRACE(bad.value_or("(unset)"));
        env.set("XDG_RUNTIME_DIR", bad);
        EXPECT_EQ(single_instance::folder().value_or(""), dir);
        auto first = single_instance::acquire({{"k"}, "/"}, nullptr);
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<single_instance::Guard>>(*first));
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        auto second =
            test::run_process({KLV_SECOND_LAUNCH}, {.env = {{"HOME", temp.path().string()},
                                                            {"XDG_DATA_HOME", std::nullopt},
                                                            {"XDG_RUNTIME_DIR", bad}}});
        EXPECT_EQ(second.out, "forwarded\n") << second.err;
    }
}

// Two launches on one data folder whose runtime folders differ (another session, a shell without
// XDG_RUNTIME_DIR) cannot reach each other's socket: the later one must still not become a second
// running instance, and says why. On the same runtime folder it still hands over.
TEST(ShellSingleInstance, TheDataFolderItselfIsLockedWhateverTheRuntimeFolder) {
    struct Case {
        const char* name;
        bool first_has_runtime;
        bool second_has_runtime;
        const char* second_sees;
    } cases[] = {
        {"two runtime folders", true, true, "elsewhere"},
        {"the later one without", true, false, "elsewhere"},
        {"the first one without", false, true, "elsewhere"},
        {"neither has one", false, false, "forwarded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        fs::create_directory(temp / "rt1");
        fs::create_directory(temp / "rt2");
        const auto runtime = [&](bool has, const char* which) {
            return has ? std::optional<std::string>((temp / which).string()) : std::nullopt;
        };
        test::ScopedEnv env;
        env.set("HOME", temp.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("XDG_RUNTIME_DIR", runtime(c.first_has_runtime, "rt1"));
        auto first = single_instance::acquire({{"k"}, "/"}, [](single_instance::Launch) {});
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<single_instance::Guard>>(*first));
        auto second =
            test::run_process({KLV_SECOND_LAUNCH},
                              {.env = {{"HOME", temp.path().string()},
                                       {"XDG_DATA_HOME", std::nullopt},
                                       {"XDG_RUNTIME_DIR", runtime(c.second_has_runtime, "rt2")}}});
        EXPECT_EQ(second.out, std::string(c.second_sees) + "\n") << second.err;
    }
    // Once the first instance is gone the data folder is free again.
    test::TempDir temp;
    test::ScopedEnv env;
    env.set("HOME", temp.path().string()).set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_RUNTIME_DIR", temp.path().string());
    { auto first = single_instance::acquire({{"k"}, "/"}, nullptr); }
    auto later =
        test::run_process({KLV_SECOND_LAUNCH}, {.env = {{"HOME", temp.path().string()},
                                                        {"XDG_DATA_HOME", std::nullopt},
                                                        {"XDG_RUNTIME_DIR", std::nullopt}}});
    EXPECT_EQ(later.out, "running\n") << later.err;
}

// A live instance holds the lock: whether it cannot be reached, never takes the connection (as
// when it is stopped) or refuses, a later launch waits for it and then gives up without
// becoming a second running instance.
TEST(ShellSingleInstance, ALiveInstanceThatDoesNotAnswerIsNeverReplaced) {
    using namespace std::chrono_literals;
    enum class Peer { none, silent, refusing };
    struct Case {
        const char* name;
        Peer peer;
        const char* reason;
    } cases[] = {
        {"no socket", Peer::none, "connecting to "},
        {"never accepts", Peer::silent, "forwarding the launch: the peer went silent"},
        {"refuses", Peer::refusing, "the running instance refused the launch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path dir = temp / "rt";
        fs::create_directory(dir, temp.path());
        ::chmod(dir.c_str(), 0700);
        // The lock as the running instance holds it.
        const int lock =
            ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        int listener = -1;
        std::thread answering;
        if (c.peer != Peer::none) {
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = (dir / "instance.sock").string();
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ASSERT_EQ(::listen(listener, 4), 0);
        }
        if (c.peer == Peer::refusing)
            answering = std::thread([listener] {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0 &&
                       std::memchr(buffer, '\n', static_cast<std::size_t>(n)) == nullptr) {
                }
                [[maybe_unused]] auto sent = ::send(client, "no\n", 3, MSG_NOSIGNAL);
                ::close(client);
            });
        const auto started = std::chrono::steady_clock::now();
        auto second = single_instance::acquire({{"k"}, "/"}, nullptr, dir, 400ms);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (answering.joinable()) answering.join();
        ASSERT_TRUE(second) << second.error().display();
        auto* unanswered = std::get_if<single_instance::Unanswered>(&*second);
        ASSERT_NE(unanswered, nullptr);
        EXPECT_NE(unanswered->reason.display().find(c.reason), std::string::npos)
            << unanswered->reason.display();
        if (c.peer != Peer::refusing) {
            EXPECT_GE(waited, 350ms) << "it waited for an answer";
        }
        if (listener >= 0) ::close(listener);
        ::close(lock);
    }
}

TEST(ShellTray, FakeBackendRecordsTheMenuAndActivatesEnabledItems) {
    using tray::MenuItem;
    tray::FakeTrayBackend fake;
    std::vector<std::string> chosen;
    EXPECT_FALSE(fake.set_menu({}, nullptr)) << "no menu before the icon";
    ASSERT_TRUE(fake.create("kelvantrim", "kelvantrim", "Kelvantrim"));
    std::vector<MenuItem> menu = {
        {MenuItem::Kind::Action, "open", "Open Kelvantrim"},
        {MenuItem::Kind::Check, "login", "Start at login", true, true},
        {MenuItem::Kind::Separator},
        {MenuItem::Kind::Submenu,
         "recent",
         "Recent",
         true,
         false,
         {{MenuItem::Kind::Action, "server:1", "web-1"},
          {MenuItem::Kind::Action, "server:2", "db-1", false}}},
    };
    ASSERT_TRUE(fake.set_menu(menu, [&](const std::string& id) { chosen.push_back(id); }));
    for (const char* id : {"open", "login", "server:1", "server:2", "recent", "missing"})
        fake.activate(id);
    EXPECT_EQ(chosen, (std::vector<std::string>{"open", "login", "server:1"}));
    ASSERT_NE(tray::find_item(fake.menu, "server:2"), nullptr);
    EXPECT_EQ(tray::find_item(fake.menu, "server:2")->label, "db-1");
    fake.next_failure = fail("boom");
    EXPECT_FALSE(fake.set_title("x"));
    EXPECT_TRUE(fake.set_title("x"));
}

}  // namespace
}  // namespace klv::shell
