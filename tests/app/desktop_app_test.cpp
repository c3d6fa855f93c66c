// The desktop application as it runs: the real executable under a private Xvfb and D-Bus session
// with the real tray library, its main window closed the way a window manager closes it, and the
// window-event handler's part for detached windows over a real window shell.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatch/page_events.hpp"
#include "app/startup/run.hpp"
#include "app/window/workspace_windows.hpp"
#include "desktop_fixture.hpp"
#include "store/database.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// One run of the executable with its own home, runtime folder, display and session bus.
class AppProcess {
  public:
    AppProcess()
        : display_(test::PrivateDisplay::get().name()), bus_(test::PrivateBus::get().address()) {
        fs::create_directory(home_.path() / "run");
        ::chmod((home_.path() / "run").c_str(), 0700);
    }
    ~AppProcess() { stop(); }

    fs::path data_dir() const { return home_.path() / ".local/share/app.kelvantrim.desktop"; }
    fs::path autostart_entry() const {
        return home_.path() / ".config/autostart/Kelvantrim.desktop";
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"HOME", home_.path().string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_STATE_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_RUNTIME_DIR",
                 runtime_dir_ ? std::optional<std::string>((home_.path() / "run").string())
                              : std::nullopt},
                {"DISPLAY", display_},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", bus_},
                {"LSAN_OPTIONS", "suppressions=" KLV_LSAN_SUPPRESSIONS}};
    }

    // The stored settings the next start reads.
    void store_settings(bool keep_running, bool start_at_login) {
        fs::create_directories(data_dir());
        auto db = database::open(data_dir());
        ASSERT_TRUE(db) << db.error().display();
        auto settings = database::load_settings(*db);
        ASSERT_TRUE(settings) << settings.error().display();
        settings->keep_running_in_background = keep_running;
        settings->start_at_login = start_at_login;
        ASSERT_TRUE(database::save_settings(*db, *settings));
    }
    std::optional<AppSettings> stored_settings() const {
        auto db = database::open(data_dir());
        if (!db) return std::nullopt;
        auto settings = database::load_settings(*db);
        if (!settings) return std::nullopt;
        return *settings;
    }

    void launch(std::vector<std::string> args) {
        args.insert(args.begin(), KLV_EXE);
        // Its own process group, so that its web processes can be ended with it.
        pid_ = test::spawn_in_group(args, env());
        ASSERT_GT(pid_, 0);
    }

    // A second launch of the executable, which hands over to the running one and ends.
    test::ProcessResult launch_again(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), KLV_EXE);
        test::ProcessOptions o;
        o.env = env();
        o.timeout_seconds = 60;
        return test::run_process(args, o);
    }

    std::string log() const { return test::read_file(data_dir() / "logs/startup.log"); }
    bool wait_for(const std::string& needle, std::size_t count = 1) const {
        for (int i = 0; i < 2400; ++i) {
            if (count_of(log(), needle) >= count) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    // "viewable", "hidden" or "none": the main window as the X server sees it.
    std::string window_state() const {
        test::ProcessOptions o;
        o.env = env();
        auto r = test::run_process({KLV_X_WINDOW, std::to_string(pid_), "state"}, o);
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    bool wait_for_window(const std::string& state) const {
        for (int i = 0; i < 600; ++i) {
            if (window_state() == state) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The window manager's close button: WM_DELETE_WINDOW to the main window.
    bool close_window() const {
        test::ProcessOptions o;
        o.env = env();
        return test::run_process({KLV_X_WINDOW, std::to_string(pid_), "close"}, o).exit_code == 0;
    }

    // The exit status once the process ended within `limit`, or nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                ::kill(-pid_, SIGKILL);  // anything its web processes left
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Later launches and this one run without XDG_RUNTIME_DIR.
    void without_runtime_dir() { runtime_dir_ = false; }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // SIGTERM ends the app like closing its window does; the status it ended with.
    std::optional<int> stop() {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        auto status = wait_exit(20s);
        if (!status) {
            ::kill(-pid_, SIGKILL);
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
            pid_ = -1;
        }
        return status;
    }

  private:
    test::TempDir home_;
    std::string display_;
    std::string bus_;
    bool runtime_dir_ = true;
    pid_t pid_ = -1;
};

struct CloseCase {
    const char* name;
    bool keep_running;
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class CloseTheRunningApp : public ::testing::TestWithParam<CloseCase> {};

// Started at sign-in with the real tray library: the tray is built, so the window stays hidden;
// a second launch shows it; the window manager's close then hides it to the tray while
// keep-running is on, and ends the application otherwise. The start-at-login setting follows an
// entry the user removed outside the application.
TEST_P(CloseTheRunningApp, FromTheWindowManagerHidesToTheTrayOrExits) {
    const CloseCase& c = GetParam();
    AppProcess app;
    app.store_settings(c.keep_running, /*start_at_login=*/true);
    ASSERT_FALSE(fs::exists(app.autostart_entry()));

    app.launch({"--background"});
    ASSERT_TRUE(app.wait_for("INFO  event loop ready")) << app.log();
    EXPECT_TRUE(app.wait_for("INFO  started at sign-in: Kelvantrim runs in the tray")) << app.log();
    EXPECT_EQ(count_of(app.log(), "no AppIndicator library"), 0u) << app.log();
    EXPECT_EQ(count_of(app.log(), "could not create the tray icon"), 0u) << app.log();
    EXPECT_TRUE(app.wait_for(
        "INFO  start at sign-in was turned off outside Kelvantrim; the setting follows"))
        << app.log();
    EXPECT_NE(app.window_state(), "viewable");

    auto second = app.launch_again();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(app.wait_for("Kelvantrim was launched again: focusing the running window"));
    ASSERT_TRUE(app.wait_for_window("viewable")) << app.window_state();

    ASSERT_TRUE(app.close_window());
    if (c.keep_running) {
        EXPECT_TRUE(app.wait_for("INFO  main window closed: Kelvantrim keeps running in the tray"))
            << app.log();
        EXPECT_TRUE(app.wait_for_window("hidden")) << app.window_state();
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(app.running());
        EXPECT_EQ(count_of(app.log(), "application exit"), 0u);
        auto status = app.stop();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    } else {
        auto status = app.wait_exit(30s);
        ASSERT_TRUE(status) << "the application kept running after its window closed";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(count_of(app.log(), "main window closed"), 0u);
    }
    EXPECT_NE(app.log().find("INFO  application exit"), std::string::npos) << app.log();
    auto settings = app.stored_settings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->start_at_login);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseTheRunningApp,
                         ::testing::Values(CloseCase{"KeepRunningWithTheTray", true},
                                           CloseCase{"WithoutKeepRunning", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second launch never starts a second instance on the same database, audit chain and tray:
// without a runtime folder it still finds the running one (its lock is in the data folder), and
// when the running one does not answer (stopped here) it says so and ends with code 1.
TEST(SecondLaunch, NeverStartsASecondInstance) {
    {
        SCOPED_TRACE("without XDG_RUNTIME_DIR");
        AppProcess app;
        app.without_runtime_dir();
        app.launch({"--background"});
        ASSERT_TRUE(app.wait_for("INFO  event loop ready")) << app.log();
        auto second = app.launch_again({"--background"});
        EXPECT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(count_of(app.log(), "single-instance guard unavailable"), 0u) << app.log();
        EXPECT_EQ(count_of(app.log(), "event loop ready"), 1u) << app.log();
    }
    {
        SCOPED_TRACE("running instance stopped");
        AppProcess app;
        app.launch({"--background"});
        ASSERT_TRUE(app.wait_for("INFO  event loop ready")) << app.log();
        app.signal(SIGSTOP);
        auto second = app.launch_again();
        app.signal(SIGCONT);
        EXPECT_EQ(second.exit_code, 1) << second.err;
        const std::string line =
            "Kelvantrim is already running but did not answer this launch; not starting a second "
            "instance (";
        EXPECT_TRUE(second.err.starts_with(line)) << second.err;
        EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
        EXPECT_NE(app.log().find("ERROR " + line), std::string::npos) << app.log();
        EXPECT_EQ(count_of(app.log(), "building the window shell"), 1u) << app.log();
        EXPECT_TRUE(app.running());
    }
}

// Whether a running process names `text` in its command line (an ssh master of the folder).
bool process_mentions(const std::string& text) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            cmdline = test::read_file(entry.path() / "cmdline");
        } catch (...) {
            continue;
        }
        if (cmdline.find(text) != std::string::npos) return true;
    }
    return false;
}

// The private folder of the SSH master sockets is made at start with mode 0700 and is gone, with
// every master of it, once the application has quit.
TEST(ControlFolder, IsPrivateWhileRunningAndGoneAfterQuit) {
    AppProcess app;
    app.launch({"--background"});
    ASSERT_TRUE(app.wait_for("INFO  event loop ready")) << app.log();
    const std::string marker = "INFO  SSH master folder: ";
    const std::string log = app.log();
    const auto at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    const auto start = at + marker.size();
    const fs::path folder = log.substr(start, log.find('\n', start) - start);
    EXPECT_EQ(folder.parent_path(), "/tmp");
    EXPECT_TRUE(folder.filename().string().starts_with("klv-")) << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    auto status = app.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(app.log().find("INFO  application exit"), std::string::npos) << app.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
    EXPECT_FALSE(process_mentions(folder.string()));
}

// The window-event handler hands a detached window's destruction to the workspace windows: its
// waiting tabs are dropped and only "main" hears which window closed.
// The WebKit web processes this process started.
int web_processes() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        const std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && comm.starts_with("WebKitWebProces")) ++count;
    }
    return count;
}

TEST(DetachedWindows, DestructionReachesTheWorkspaceWindows) {
    shell::App* app_ptr = nullptr;
    shell::AppOptions options;
    std::mutex mutex;
    std::map<std::string, std::string> callers;  // asked for -> label the bridge reported
    options.on_command = [&](std::string name, nlohmann::json args, std::string label,
                             shell::Reply reply) {
        if (name == "whoami") {
            std::lock_guard lock(mutex);
            callers[args.value("me", "")] = label;
        }
        reply.send(nlohmann::json(nullptr));
    };
    options.on_window_event = [&](shell::WindowEvent& event) {
        if (app_ptr != nullptr) startup::on_window_event(*app_ptr, event);
    };
    nlohmann::json heard_main, heard_other;
    bool main_left = false;
    int web_process_count = -1;
    test::run_shell(
        std::move(options),
        [&](shell::App& app) {
            app_ptr = &app;
            for (const char* label : {"main", "detached-one", "detached-two"}) {
                shell::WindowOptions w;
                w.label = label;
                w.width = 700;
                w.height = 500;
                ASSERT_TRUE(app.create_window(w));
            }
        },
        [&](shell::App& app) {
            for (const char* label : {"main", "detached-two"}) {
                ASSERT_TRUE(test::wait_for_page(app, label, "window.__klv !== undefined"));
                test::eval(app, label,
                           "window.gone = []; window.__klv.listen('workspace-window-closed', "
                           "p => window.gone.push(p)); return true;");
            }
            // The windows share one web process, and the bridge still tells them apart.
            for (const char* label : {"main", "detached-one", "detached-two"}) {
                ASSERT_TRUE(test::wait_for_page(app, label, "window.__klv !== undefined"));
                test::eval(app, label,
                           std::string("await window.__klv.invoke('whoami', {me: '") + label +
                               "'}); return true;");
            }
            web_process_count = web_processes();
            dispatch::page_events::ScopedSink sink(test::page_sink(app));
            workspace_windows::INBOX().append("detached-one", "[\"tab\"]");
            workspace_windows::INBOX().append("detached-two", "[\"kept\"]");
            ASSERT_TRUE(app.destroy("detached-one"));
            ASSERT_TRUE(test::wait_for_page(app, "main", "window.gone.length > 0"));
            heard_main = test::eval(app, "main", "return window.gone;");
            heard_other = test::eval(app, "detached-two", "return window.gone;");
            main_left = app.is_visible("main");
        });
    app_ptr = nullptr;
    EXPECT_EQ(heard_main, nlohmann::json::array({"detached-one"}));
    EXPECT_EQ(heard_other, nlohmann::json::array());
    EXPECT_EQ(workspace_windows::INBOX().waiting("detached-one"), 0u);
    EXPECT_EQ(workspace_windows::INBOX().waiting("detached-two"), 1u);
    EXPECT_TRUE(main_left) << "a detached window's end must not end the application";
    EXPECT_EQ(web_process_count, 1);
    EXPECT_EQ(callers, (std::map<std::string, std::string>{{"main", "main"},
                                                           {"detached-one", "detached-one"},
                                                           {"detached-two", "detached-two"}}));
}

}  // namespace
}  // namespace klv
