// The desktop start with a real window under a private Xvfb: the real executable from launch to
// "setup complete", a second launch forwarded to the first, and "--background" with a tray.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "app/desktop/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/startup/run.hpp"
#include "app/startup/startup.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/window/background.hpp"
#include "base/threads.hpp"
#include "desktop_fixture.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "ssh/prompt_broker.hpp"
#include "store/database.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/engine/pty_manager.hpp"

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

class DesktopStart : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = test::PrivateDisplay::get().name();
        bus_ = test::PrivateBus::get().address();
        fs::create_directory(home_.path() / "run");
        ::chmod((home_.path() / "run").c_str(), 0700);
    }
    void TearDown() override {
        if (pid_ > 0) {
            // A signal ends the app like closing its window; its web processes share its
            // process group, which is killed in case anything was left.
            ::kill(pid_, SIGTERM);
            int status = 0;
            pid_t done = 0;
            // Up to 30 s: the sanitizer build's leak check at exit stops every thread and reads
            // the whole heap, which takes seconds on a loaded machine; the loop ends at the exit.
            for (int i = 0; i < 1500 && done == 0; ++i) {
                done = ::waitpid(pid_, &status, WNOHANG);
                if (done == 0) std::this_thread::sleep_for(20ms);
            }
            ::kill(-pid_, SIGKILL);
            if (done == 0) ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n"
                << log();
            EXPECT_NE(log().find("INFO  application exit"), std::string::npos) << log();
        }
    }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"HOME", home_.path().string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_STATE_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_RUNTIME_DIR",
                 no_runtime_ ? std::nullopt
                             : std::optional<std::string>((home_.path() / "run").string())},
                {"DISPLAY", display_},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", bus_},
                {"LSAN_OPTIONS", "suppressions=" KLV_LSAN_SUPPRESSIONS}};
    }
    void launch(std::vector<std::string> args) {
        args.insert(args.begin(), KLV_EXE);
        // Its own process group, so that its web processes can be ended with it.
        pid_ = test::spawn_in_group(args, env());
        ASSERT_GT(pid_, 0);
    }
    std::string log() const {
        return test::read_file(home_.path() /
                               ".local/share/app.kelvantrim.desktop/logs/startup.log");
    }
    bool wait_for(const std::string& needle, std::size_t count = 1) const {
        for (int i = 0; i < 1200; ++i) {
            if (count_of(log(), needle) >= count) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    test::TempDir home_;
    std::string display_;
    std::string bus_;
    pid_t pid_ = -1;
    bool no_runtime_ = false;
};

// Without a runtime folder the synced key files live in the data folder, which nothing empties:
// the start removes them before the event loop, and the exit again after the children stopped.
TEST_F(DesktopStart, WithoutARuntimeFolderTheSyncedKeyFilesGoAtStartAndExit) {
    no_runtime_ = true;
    const fs::path keys = home_.path() / ".local/share/Kelvantrim/runtime-keys";
    const fs::path planted = keys / "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    test::write_file(planted / "id_ed25519", "PRIVATE", 0600);
    test::write_file(keys / "not-an-item", "stays");
    launch({});
    ASSERT_TRUE(wait_for("INFO  entering the event loop")) << log();
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_TRUE(fs::exists(keys / "not-an-item"));
    ASSERT_TRUE(wait_for("INFO  event loop ready")) << log();
    // A key written while it runs is gone once it has ended.
    test::write_file(planted / "id_ed25519", "PRIVATE", 0600);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(fs::exists(planted)) << log();
    EXPECT_EQ(log().find("could not remove synced key files"), std::string::npos) << log();
}

TEST_F(DesktopStart, TheExecutableStartsForwardsASecondLaunchAndEndsWithItsWindow) {
    launch({});
    ASSERT_TRUE(wait_for("INFO  event loop ready")) << log();
    const std::string text = log();
    // The sequence's markers, in order.
    std::size_t at = 0;
    for (const char* line :
         {"INFO  building the window shell", "INFO  entering the event loop",
          "INFO  step start: resolving the app data directory",
          "INFO  step ok: initializing the SSH host identity store",
          "INFO  step ok: opening the database", "INFO  step ok: preparing the transfer manager",
          "INFO  setup complete (+", "INFO  event loop ready"}) {
        auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex(R"(setup complete \(\+(\d+) ms since launch\))")));
    std::printf("launch to setup complete, empty profile: %s ms\n", m[1].str().c_str());
    EXPECT_TRUE(wait_for("INFO  webview 'main' page load Finished (+")) << log();

    // A second launch hands over and ends; "--background" forwards without showing.
    test::ProcessOptions o;
    o.env = env();
    o.timeout_seconds = 30;
    auto second = test::run_process({KLV_EXE, "--background"}, o);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    second = test::run_process({KLV_EXE}, o);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(wait_for("Kelvantrim was launched again: focusing the running window"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_of(log(), "Kelvantrim was launched again"), 1u) << log();
    EXPECT_EQ(count_of(log(), "setup complete"), 1u) << "the second launches ran no start-up";
}

// A second launch from another folder with a servers file: the running instance notes the
// absolute path, also when the launch asks to stay in the background (without showing itself).
TEST_F(DesktopStart, ASecondLaunchHandsOverTheServersFileItNames) {
    launch({});
    ASSERT_TRUE(wait_for("INFO  event loop ready")) << log();
    test::TempDir elsewhere;
    fs::create_directory(elsewhere.path() / "sub");
    test::ProcessOptions o;
    o.env = env();
    o.timeout_seconds = 30;
    const auto from_elsewhere = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                         elsewhere.path().string(), KLV_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv, o);
    };
    auto second = from_elsewhere({"sub/x.klvservers"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(wait_for("INFO  servers file opened: " +
                         (elsewhere.path() / "sub" / "x.klvservers").string()))
        << log();
    ASSERT_TRUE(wait_for("Kelvantrim was launched again: focusing the running window"));
    second = from_elsewhere({"--background", "sub/y.KLVSERVERS"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(wait_for("INFO  servers file opened: " +
                         (elsewhere.path() / "sub" / "y.KLVSERVERS").string()))
        << log();
    // Both are handled in one step of the event loop: the line would already be there.
    EXPECT_EQ(count_of(log(), "focusing the running window"), 1u) << log();
}

// A database the start must not open stops it with a refusal, never a crash: the program ends
// with status 1 (no signal, no core), the log has the FATAL line and the dialog (a stand-in zenity
// that records what it was asked to show) says what is wrong and what to do. The file is left
// byte for byte as it was.
TEST_F(DesktopStart, ADatabaseItMustNotOpenEndsTheStartWithTheReasonAndAStatus) {
    const fs::path data = home_.path() / ".local/share/app.kelvantrim.desktop";
    const fs::path db = data / "kelvantrim.db";
    const auto sqlite3 = [&](const std::string& sql) {
        auto made = test::run_process({"/usr/bin/sqlite3", db.string(), sql});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    };
    const std::string many_rows =
        "CREATE TABLE filler (t TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 4000) INSERT INTO filler SELECT 'row ' || i FROM n;";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string said;
    } cases[] = {
        {"not a database", [&] { test::write_file(db, std::string(8192, 'z'), 0600); },
         "To recover, quit and move kelvantrim.db"},
        {"empty", [&] { test::write_file(db, "", 0600); },
         "is empty (0 bytes): it holds no workspace"},
        {"newer",
         [&] {
             sqlite3(fmt::format("CREATE TABLE t (a); PRAGMA user_version = {};",
                                 database::kSchemaVersion + 1));
         },
         fmt::format("has schema version {}, newer than the version {}",
                     database::kSchemaVersion + 1, database::kSchemaVersion)},
        {"damaged pages",
         [&] {
             sqlite3(many_rows +
                     fmt::format("PRAGMA user_version = {};", database::kSchemaVersion));
             const auto size = fs::file_size(db);
             std::fstream out(db, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
             const std::string junk(4096, '\xff');
             out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         "is damaged, so Kelvantrim did not open it and wrote nothing into it"},
    };
    test::TempDir bin;
    const fs::path shown = bin.path() / "zenity.args";
    test::write_file(bin.path() / "zenity",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + shown.string() + "'\nexit 0\n", 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.path() / ".local");
        fs::remove(shown);
        fs::create_directories(data);
        c.make();
        const std::string before = test::read_file(db);
        test::ProcessOptions o;
        o.env = env();
        o.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
        o.timeout_seconds = 60;
        auto r = test::run_process({KLV_EXE}, o);
        EXPECT_EQ(r.term_signal, 0) << "no crash";
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::string text = log();
        EXPECT_EQ(count_of(text, "ERROR step FAILED: opening the database: "), 1u) << text;
        EXPECT_NE(text.find("FATAL Startup failed: opening the database: "), std::string::npos)
            << text;
        EXPECT_EQ(text.find("PANIC"), std::string::npos) << text;
        EXPECT_EQ(text.find("setup complete"), std::string::npos);
        const std::string dialog = fs::exists(shown) ? test::read_file(shown) : "";
        EXPECT_NE(dialog.find("Kelvantrim could not start."), std::string::npos) << dialog;
        EXPECT_NE(dialog.find(c.said), std::string::npos) << dialog;
        EXPECT_EQ(test::read_file(db), before) << "the file is left as it was";
    }
}

// The names of the process's threads.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = test::read_file(task.path() / "comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(std::move(name));
    }
    return names;
}

// The workers the sequence keeps run in the real program (the runbook scheduler under the 15
// bytes of its name the kernel keeps), and the exit stops them: the program still ends with 0
// after its exit steps (checked when the test ends).
TEST_F(DesktopStart, TheAuditWriterAndTheIdleWatcherRunUntilTheExit) {
    launch({});
    ASSERT_TRUE(wait_for("INFO  setup complete (+")) << log();
    const auto names = thread_names(pid_);
    for (const char* worker : {"audit-log", "app-lock-idle", "runbook-schedul"})
        EXPECT_NE(std::find(names.begin(), names.end(), worker), names.end()) << worker;
}

bool log_has(const test::TempDir& home, const std::string& needle) {
    const fs::path log = home.path() / ".local/share/app.kelvantrim.desktop/logs/startup.log";
    std::error_code ec;
    if (!fs::exists(log, ec)) return false;
    return test::read_file(log).find(needle) != std::string::npos;
}

// A start in this process with a private home, no session bus and no settle wait.
struct InProcessStart {
    test::TempDir home;
    test::ScopedEnv vars;
    dispatch::StateRegistry states;
    startup::Environment env;

    InProcessStart() {
        vars.set("HOME", home.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
        host_identity::testing::forget_path();
        startup_report::init();
        env.states = &states;
        env.control_dir_base = home.path();
        env.settle_wait = 0ms;
        env.installs = desktop::installs();
    }

    // Starts up with a hidden main window in the shell the test runs.
    void set_up_hidden(shell::App& app) {
        shell::WindowOptions w;
        w.label = "main";
        w.hidden = true;
        ASSERT_TRUE(app.create_window(w));
        env.app = &app;
        ASSERT_TRUE(startup::setup(env));
    }
};

struct BackgroundCase {
    const char* name;
    std::vector<std::string> args;
    bool tray;
    bool visible;
    friend void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }
};

class BackgroundStart : public ::testing::TestWithParam<BackgroundCase> {};

// In-process, with a real window (one App per process, so one case per test): "--background"
// keeps the window hidden only when a tray icon exists.
TEST_P(BackgroundStart, ShowsTheWindowUnlessTheTrayHoldsTheApp) {
    const BackgroundCase& c = GetParam();
    InProcessStart start;
    auto& [home, vars, states, env] = start;
    env.args = c.args;
    env.tray_libraries = {"libc.so.6"};  // always loads: the probe finds "a tray library"
    int tray_builds = 0;
    env.hooks.build_tray = [&](shell::App&, dispatch::StateRegistry&) {
        ++tray_builds;
        return c.tray;
    };
    bool visible = !c.visible;
    test::run_shell(
        {}, [&](shell::App& app) { start.set_up_hidden(app); },
        [&](shell::App& app) {
            for (int i = 0; i < 400; ++i) {
                if (log_has(home, "app-lock keyring check finished") &&
                    log_has(home, "runtime preflight finished"))
                    break;
                std::this_thread::sleep_for(25ms);
            }
            visible = app.is_visible("main");
        });
    // As run() does once the loop ended: the watchers stop before the states go.
    startup::stop_workers();
    EXPECT_EQ(tray_builds, 1);
    EXPECT_EQ(visible, c.visible);
    EXPECT_EQ(background::TRAY_AVAILABLE.load(), c.tray);
    EXPECT_EQ(log_has(home, "started at sign-in: Kelvantrim runs in the tray"),
              !c.visible && c.tray);
    startup_report::testing::close_log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackgroundStart,
    ::testing::Values(
        BackgroundCase{"BackgroundWithTray", {"kelvantrim", "--background"}, true, false},
        BackgroundCase{"BackgroundWithoutTray", {"kelvantrim", "--background"}, false, true},
        BackgroundCase{"PlainWithTray", {"kelvantrim"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// From the start-up on, a background run's sign-in prompt reaches the page as an event, its
// members in the record's order, and the main window asks for the user's attention.
TEST(SignInPrompts, ReachThePageAndAskForAttentionOnceSetUp) {
    InProcessStart start;
    auto& [home, vars, states, env] = start;
    // Started in the background with a tray, the window stays hidden, so it never has the focus
    // (a focused window needs no hint).
    env.args = {"kelvantrim", "--background"};
    env.tray_libraries = {"libc.so.6"};  // always loads: the probe finds "a tray library"
    env.hooks.build_tray = [](shell::App&, dispatch::StateRegistry&) { return true; };
    nlohmann::json keys;
    bool urgent_before = true;
    bool urgent_after = false;
    auth_prompt::Outcome outcome;
    test::run_shell(
        {}, [&](shell::App& app) { start.set_up_hidden(app); },
        [&](shell::App& app) {
            ASSERT_TRUE(auth_prompt::hooks_installed());
            ASSERT_TRUE(test::wait_for_page(app, "main", "window.__klv"));
            test::eval(app, "main", R"JS(
                window.prompts = [];
                window.__klv.listen('ssh-auth://prompt', (p) => window.prompts.push(p));
                return true;)JS");
            ASSERT_FALSE(app.is_visible("main"));
            urgent_before = app.wants_attention("main");
            std::jthread asker([&] {
                auth_prompt::RunToken run;
                outcome = auth_prompt::ask({.server_id = "srv-1",
                                            .server_name = "web01",
                                            .kind = askpass::RequestKind::Secret,
                                            .prompt = "Verification code: "},
                                           run);
            });
            // The workspace has no passphrase, so the lock opens once settled.
            ASSERT_TRUE(test::wait_for_page(app, "main", "window.prompts.length === 1", 30));
            keys = test::eval(app, "main", "return Object.keys(window.prompts[0]);");
            urgent_after = test::eventually([&] { return app.wants_attention("main"); }, 10000ms);
            const auto id = test::eval(app, "main", "return window.prompts[0].id;");
            ASSERT_TRUE(auth_prompt::dismiss(id.get<std::string>()));
        });
    startup::stop_workers();
    EXPECT_EQ(keys, nlohmann::json::parse(
                        R"(["id","server_id","server_name","kind","prompt","created_at"])"));
    EXPECT_FALSE(urgent_before);
    EXPECT_TRUE(urgent_after);
    EXPECT_EQ(outcome.resolution, auth_prompt::Resolution::Declined);
    auth_prompt::testing::reset();
    startup_report::testing::close_log();
}

// A call answered by itself notifies the desktop only when the main window lacks the focus, so the
// Connect manager must be able to ask: a hidden main window is not focused, and without one the
// answer is unknown.
TEST(ConnectAttention, TheManagerAsksTheShellWhetherTheMainWindowHasTheFocus) {
    InProcessStart start;
    auto& [home, vars, states, env] = start;
    env.args = {"kelvantrim", "--background"};
    env.tray_libraries = {"libc.so.6"};
    env.hooks.build_tray = [](shell::App&, dispatch::StateRegistry&) { return true; };
    std::optional<bool> hidden = true, gone = true;
    bool asked = false;
    test::run_shell(
        {}, [&](shell::App& app) { start.set_up_hidden(app); },
        [&](shell::App& app) {
            auto connect = states.get<remote_connect::ConnectManager>();
            ASSERT_TRUE(connect);
            const auto& focused = connect->inner()->attention().main_window_focused;
            ASSERT_TRUE(focused);
            asked = true;
            hidden = focused();
            ASSERT_TRUE(app.destroy("main"));
            ASSERT_TRUE(test::eventually([&] { return app.window_labels().empty(); }, 10000ms));
            gone = focused();
        });
    startup::stop_workers();
    EXPECT_TRUE(asked);
    EXPECT_EQ(hidden, std::optional<bool>(false));
    EXPECT_EQ(gone, std::nullopt);
    startup_report::testing::close_log();
}

// The hand-over of a streaming command through the real bridge, dispatcher and shell: the page
// chooses the id and pulls first, the dispatcher opens the channel to the calling window, the
// frames arrive whole, and a body that fails leaves the page with the channel's end.
TEST(StreamingHandOver, ThePagesChannelCarriesTheCommandsFramesAndEndsWhenItFails) {
    test::TempDir dir;
    dispatch::StateRegistry states;
    auto state = test::open_app_state(dir);
    ASSERT_TRUE(state);
    test::set_locked(*state, false);
    states.manage(state);
    dispatch::CommandTable table;
    table.add("stream_probe",
              [](dispatch::Arg<"mode", std::string> mode,
                 dispatch::ChannelArg<"on_event"> events) -> std::expected<int, DomainError> {
                  (void)events->send_json({{"event", "output"}, {"n", 1}});
                  (void)events->send_frame(dispatch::FrameKind::binary, std::string("\0\xff", 2));
                  if (*mode == "fail") return std::unexpected(DomainError::remote("it broke"));
                  (void)events->send_json({{"event", "finished"}});
                  events->close();
                  return 3;
              });
    auto dispatcher = std::make_shared<const dispatch::Dispatcher>(std::move(table), states);
    shell::AppOptions options;
    options.on_command = startup::command_handler(dispatcher);
    test::run_shell(
        std::move(options),
        [&](shell::App& app) {
            states.manage(startup::channel_opener(app));
            shell::WindowOptions w;
            w.label = "main";
            ASSERT_TRUE(app.create_window(w));
        },
        [&](shell::App& app) {
            ASSERT_TRUE(test::wait_for_page(app, "main", "window.__klv"));
            auto got = test::eval(app, "main", R"JS(
                const read = (id) => new Promise((resolve) => {
                  let buffer = new Uint8Array(0); const frames = [];
                  window.__klv.channel(id, (bytes) => {
                    const joined = new Uint8Array(buffer.length + bytes.length);
                    joined.set(buffer); joined.set(bytes, buffer.length); buffer = joined;
                    while (buffer.length >= 5) {
                      const n = ((buffer[1] << 24) >>> 0) + (buffer[2] << 16) + (buffer[3] << 8) + buffer[4];
                      if (buffer.length < 5 + n) break;
                      const body = buffer.slice(5, 5 + n);
                      frames.push(buffer[0] === 1 ? JSON.parse(new TextDecoder().decode(body))
                                                  : Array.from(body));
                      buffer = buffer.slice(5 + n);
                    }
                  }, (error) => resolve({ frames, error: error ? String(error) : null }));
                });
                const call = (args) => window.__klv.invoke('stream_probe', args)
                  .then((value) => ({ value }), (error) => ({ error }));
                const ok = crypto.randomUUID(), failing = crypto.randomUUID();
                const okFrames = read(ok), failFrames = read(failing);
                const okReply = await call({ mode: 'ok', onEvent: ok });
                const failReply = await call({ mode: 'fail', onEvent: failing });
                const badReply = await call({ mode: 'ok', onEvent: 'not an id' });
                return { okReply, failReply, badReply, ok: await okFrames, fail: await failFrames };)JS");
            EXPECT_EQ(got["okReply"]["value"], 3);
            EXPECT_EQ(got["ok"]["error"], nullptr);
            EXPECT_EQ(got["ok"]["frames"], nlohmann::json::parse(R"([{"event":"output","n":1},
                [0,255], {"event":"finished"}])"));
            EXPECT_EQ(got["failReply"]["error"]["code"], "remote.operation_failed");
            EXPECT_EQ(got["fail"]["error"], nullptr) << "the page sees the channel's end";
            EXPECT_EQ(got["fail"]["frames"].size(), 2u);
            EXPECT_EQ(got["badReply"]["error"]["message"],
                      "the output channel id must be 1 to 64 letters, digits or '-'");
        });
}

struct CloseCase {
    const char* name;
    bool keep_running;
    bool tray;
    bool stays;  // the close only hides the window and the app keeps running
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class CloseMainWindow : public ::testing::TestWithParam<CloseCase> {};

// Closing the main window hides it only while keep-running is on and a tray exists; otherwise
// the window goes and the application exits with 0.
TEST_P(CloseMainWindow, HidesOnlyWithKeepRunningAndATray) {
    const CloseCase& c = GetParam();
    background::KEEP_RUNNING.store(c.keep_running);
    background::TRAY_AVAILABLE.store(c.tray);
    shell::App* app_ptr = nullptr;
    shell::AppOptions options;
    options.on_window_event = [&](shell::WindowEvent& event) {
        startup::on_window_event(*app_ptr, event);
    };
    std::vector<std::string> labels;
    bool visible = true;
    int code = -1;
    test::PrivateDisplay::get();
    auto app = shell::App::create(std::move(options));
    ASSERT_TRUE(app) << app.error().display();
    app_ptr = app->get();
    shell::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app_ptr->create_window(w));
    auto driver = threads::spawn("test-driver", [&] {
        ASSERT_TRUE(app_ptr->close("main"));
        std::this_thread::sleep_for(300ms);
        if (c.stays) {
            labels = app_ptr->window_labels();
            visible = app_ptr->is_visible("main");
        }
        // Ends the loop in any case, so a window that wrongly stays cannot hang the test.
        app_ptr->exit(7);
    });
    ASSERT_TRUE(driver);
    code = app_ptr->run();
    driver->join();
    if (c.stays) {
        EXPECT_EQ(labels, std::vector<std::string>{"main"});
        EXPECT_FALSE(visible);
        EXPECT_EQ(code, 7) << "only the test ended the loop";
    } else {
        EXPECT_EQ(code, 0) << "the destroyed main window ends the application";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseMainWindow,
                         ::testing::Values(CloseCase{"KeepRunningWithTray", true, true, true},
                                           CloseCase{"KeepRunningWithoutTray", true, false, false},
                                           CloseCase{"TrayWithoutKeepRunning", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a terminal running, a close that would quit asks first (the toolkit's question over the
// window, Cancel its default): Cancel keeps the window and the terminal, Quit ends the
// application. A close that only hides the window to the tray asks nothing.
struct TerminalCloseCase {
    const char* name;
    bool keep_running;
    std::optional<bool> quit;  // the answer; none: no question is expected
    friend void PrintTo(const TerminalCloseCase& c, std::ostream* os) { *os << c.name; }
};

class CloseWithATerminal : public ::testing::TestWithParam<TerminalCloseCase> {};

TEST_P(CloseWithATerminal, AsksBeforeTheQuitEndsIt) {
    const TerminalCloseCase& c = GetParam();
    background::KEEP_RUNNING.store(c.keep_running);
    background::TRAY_AVAILABLE.store(true);
    dispatch::StateRegistry states;
    auto pty = std::make_shared<PtyManager>();
    states.manage(pty);
    SpawnSpec held;
    held.program = "/bin/sleep";
    held.args = {"60"};
    ASSERT_TRUE(pty->spawn_command("term-1", held, PtyOutput{[](PtyEvent) {}, nullptr}));

    shell::App* app_ptr = nullptr;
    shell::AppOptions options;
    options.on_window_event = [&](shell::WindowEvent& event) {
        startup::on_window_event(*app_ptr, states, event);
    };
    test::PrivateDisplay::get();
    auto app = shell::App::create(std::move(options));
    ASSERT_TRUE(app) << app.error().display();
    app_ptr = app->get();
    ASSERT_TRUE(app_ptr->create_window({.label = "main", .title = "Kelvantrim"}));
    // The titles of the shown dialogs, and the answer given to the first.
    auto on_loop = [&](std::optional<bool> answer) {
        auto done = std::make_shared<std::promise<std::vector<std::string>>>();
        app_ptr->post([done, answer] {
            std::vector<std::string> titles;
            GList* all = gtk_window_list_toplevels();
            for (GList* it = all; it != nullptr; it = it->next) {
                auto* window = GTK_WINDOW(it->data);
                if (!GTK_IS_DIALOG(window) || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
                const char* title = gtk_window_get_title(window);
                titles.push_back(title != nullptr ? title : "");
                if (answer && titles.size() == 1)
                    gtk_dialog_response(GTK_DIALOG(window),
                                        *answer ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            }
            g_list_free(all);
            done->set_value(std::move(titles));
        });
        return done->get_future().get();
    };
    std::vector<std::string> asked, after;
    bool visible = false;
    auto driver = threads::spawn("test-driver", [&] {
        ASSERT_TRUE(app_ptr->close("main"));
        asked = on_loop(std::nullopt);
        ASSERT_TRUE(app_ptr->close("main"));  // again: still the one question
        after = on_loop(c.quit);
        if (c.quit != true) {
            visible = app_ptr->is_visible("main");
            app_ptr->exit(7);
        }
    });
    ASSERT_TRUE(driver);
    const int code = app_ptr->run();
    driver->join();
    if (!c.quit) {
        EXPECT_TRUE(asked.empty()) << asked.front();
        EXPECT_FALSE(visible) << "hidden to the tray";
    } else {
        EXPECT_EQ(asked, std::vector<std::string>{"Close 1 open terminal and quit?"});
        EXPECT_EQ(after, asked);
    }
    if (c.quit == false) {
        EXPECT_TRUE(visible) << "the window stays after Cancel";
    }
    EXPECT_EQ(code, c.quit == true ? 0 : 7);
    EXPECT_TRUE(pty->is_running("term-1")) << "the exit routine, not the close, ends it";
    pty->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseWithATerminal,
                         ::testing::Values(TerminalCloseCase{"KeptInTheTray", true, std::nullopt},
                                           TerminalCloseCase{"Cancelled", false, false},
                                           TerminalCloseCase{"Quit", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv
