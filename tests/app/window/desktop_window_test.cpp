// The clipboard and window commands under a private Xvfb: the clipboard checked with xclip,
// detached windows opened for real against the real monitor list, the main window hidden to
// the tray or closed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/dispatch/page_events.hpp"
#include "app/shell/clipboard.hpp"
#include "app/window/background.hpp"
#include "app/window/workspace_windows.hpp"
#include "desktop_fixture.hpp"
#include "store/settings/settings_store.hpp"
#include "support/process.hpp"
#include "window_fixture.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using shell::App;

void manage_app(WindowCommands& w, App& app) {
    w.registry.manage(std::shared_ptr<App>(&app, [](App*) {}));
    w.page_sink.emplace(shell_sink(app));
}

std::string xclip_out() {
    auto out = run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-display",
                            PrivateDisplay::get().name()});
    return out.out;
}

// Offers `text` on the clipboard from xclip (the owner until it has served one request, or until
// someone else takes the clipboard) and polls the command until `done` says its reply is the one.
void with_outside_clipboard(const std::string& text, const std::function<bool()>& done) {
    std::promise<ProcessResult> finished;
    auto future = finished.get_future();
    std::thread owner([&] {
        finished.set_value(run_process({"/usr/bin/xclip", "-i", "-selection", "clipboard", "-loops",
                                        "1", "-display", PrivateDisplay::get().name()},
                                       {.stdin_data = text, .timeout_seconds = 30}));
    });
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = done();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(seen);
    owner.join();
}

TEST(ClipboardCommands, CopyAndPasteWithTheOneMebibyteLimits) {
    run_shell(
        {}, [](App&) {},
        [&](App& app) {
            WindowCommands w;
            manage_app(w, app);

            EXPECT_EQ(w.ok("clipboard_write_text", {{"text", "uptime # ünï ✓"}}), json(nullptr));
            EXPECT_EQ(xclip_out(), "uptime # ünï ✓");

            const std::string limit(1048576, 'a');
            EXPECT_EQ(w.ok("clipboard_write_text", {{"text", limit}}), json(nullptr));
            EXPECT_EQ(xclip_out().size(), limit.size());
            ASSERT_TRUE(shell::clipboard::write_text(app, "before"));
            auto over = w.error("clipboard_write_text", {{"text", limit + "a"}});
            EXPECT_EQ(over["code"], "validation.invalid_value");
            EXPECT_EQ(over["context"]["field"], "text");
            EXPECT_EQ(over["message"], "clipboard text is limited to 1 MiB");
            EXPECT_EQ(xclip_out(), "before");  // untouched

            with_outside_clipboard("from outside", [&] {
                return w.ok("clipboard_read_text") == json("from outside");
            });
            with_outside_clipboard(limit + "b", [&] {
                auto out = w.call("clipboard_read_text");
                if (out.ok) return false;
                auto e = json::parse(out.json);
                EXPECT_EQ(e["code"], "validation.invalid_value");
                EXPECT_EQ(e["context"]["field"], "clipboard");
                EXPECT_EQ(e["message"],
                          "clipboard text is larger than 1 MiB; paste a smaller selection");
                return true;
            });
            EXPECT_TRUE(w.audits().empty());
        });
}

TEST(ClipboardCommands, PolicyRefusalIsAuditedAndComesBeforeTheLimitAndLockComesFirst) {
    run_shell(
        {}, [](App&) {},
        [&](App& app) {
            WindowCommands w({.policies = nlohmann::json{{"clipboard.terminal_copy", false},
                                                         {"clipboard.terminal_paste", false}}});
            manage_app(w, app);
            ASSERT_TRUE(shell::clipboard::write_text(app, "kept"));

            auto read = w.error("clipboard_read_text");
            EXPECT_EQ(read["code"], "policy.denied");
            EXPECT_EQ(read["context"]["policy"], "clipboard.terminal_paste");
            auto write = w.error("clipboard_write_text", {{"text", std::string(1048577, 'z')}});
            EXPECT_EQ(write["code"], "policy.denied");
            EXPECT_EQ(write["context"]["policy"], "clipboard.terminal_copy");
            EXPECT_EQ(xclip_out(), "kept");
            // Both refusals are audited, each in its own entry: a refusal of access never folds
            // into the one before it.
            const std::vector<AuditRow> refusals = {
                {"policy.denied", "denied", "clipboard_read_text", 1},
                {"policy.denied", "denied", "clipboard_write_text", 1}};
            EXPECT_EQ(w.audits(), refusals);

            set_locked(*w.state, true);
            for (const auto& [name, args] :
                 {std::pair{"clipboard_read_text", json::object()},
                  std::pair{"clipboard_write_text", json{{"text", "x"}}}}) {
                EXPECT_EQ(w.error(name, args)["code"], "app.locked") << name;
            }
            EXPECT_EQ(w.audits(), refusals);
            EXPECT_EQ(xclip_out(), "kept");
        });
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 150; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST(WorkspaceWindows, DetachedWindowsOpenPlacedAndTradeTabs) {
    run_shell(
        {}, [](App& app) { ASSERT_TRUE(app.create_window({.label = "main", .title = "main"})); },
        [&](App& app) {
            WindowCommands w;
            manage_app(w, app);
            auto monitors = app.monitors();
            ASSERT_FALSE(monitors.empty());
            const auto screen = monitors.front().geometry;

            // Clamped size at the asked position.
            w.ok("workspace_window_open",
                 {{"label", "detached-one"},
                  {"tabs", R"([{"tab":1}])"},
                  {"bounds", {{"x", 100}, {"y", 50}, {"width", 100}, {"height", 450.4}}}});
            shell::Bounds b{};
            EXPECT_TRUE(eventually([&] {
                b = app.bounds("detached-one").value_or(shell::Bounds{});
                return b == shell::Bounds{100, 50, 640, 450};
            })) << b.x
                << "," << b.y << " " << b.width << "x" << b.height;
            ASSERT_TRUE(wait_for_page(app, "detached-one", "window.__klv"));

            // Off every monitor: centred, at the given size; the array form.
            w.ok("workspace_window_open", {{"label", "detached-two"},
                                           {"tabs", "[]"},
                                           {"bounds", json::array({99999, 10, 800, 500})}});
            EXPECT_TRUE(eventually([&] {
                b = app.bounds("detached-two").value_or(shell::Bounds{});
                return b == shell::Bounds{screen.x + (screen.width - 800) / 2,
                                          screen.y + (screen.height - 500) / 2, 800, 500};
            })) << b.x
                << "," << b.y << " " << b.width << "x" << b.height;

            // The new window collects what waited for it, once.
            EXPECT_EQ(w.ok("workspace_tabs_take", json::object(), "detached-one"),
                      json::array({R"([{"tab":1}])"}));
            EXPECT_EQ(w.ok("workspace_tabs_take", json::object(), "detached-one"), json::array());

            // Refusals, each leaving the inbox as it was.
            struct Refusal {
                const char* command;
                json args;
                std::string field, message;
            };
            const std::string big(262145, ' ');
            const std::vector<Refusal> refusals = {
                {"workspace_window_open",
                 {{"label", "main"}, {"tabs", "[]"}},
                 "label",
                 "not a window label Kelvantrim creates"},
                {"workspace_window_open",
                 {{"label", "detached-B"}, {"tabs", "{"}},
                 "label",
                 "not a window label Kelvantrim creates"},
                {"workspace_window_open",
                 {{"label", "detached-one"}, {"tabs", "[]"}},
                 "label",
                 "that window is already open"},
                {"workspace_window_open",
                 {{"label", "detached-x"}, {"tabs", "{"}},
                 "tabs",
                 "the moved tabs are not valid JSON"},
                {"workspace_tabs_send",
                 {{"label", "detached-one"}, {"tabs", big}},
                 "tabs",
                 "too many tabs to move at once"},
                {"workspace_tabs_send",
                 {{"label", "detached-gone"}, {"tabs", "[]"}},
                 "label",
                 "that window is closed"},
                {"workspace_tabs_send",
                 {{"label", "other"}, {"tabs", "[]"}},
                 "label",
                 "not a window label Kelvantrim creates"},
            };
            for (const auto& r : refusals) {
                auto e = w.error(r.command, r.args);
                EXPECT_EQ(e["code"], "validation.invalid_value") << r.args.dump().substr(0, 80);
                EXPECT_EQ(e["context"]["field"], r.field) << r.message;
                EXPECT_EQ(e["message"], r.message);
            }
            EXPECT_EQ(workspace_windows::INBOX().waiting("detached-one"), 0u);
            EXPECT_EQ(workspace_windows::INBOX().waiting("detached-x"), 0u);
            EXPECT_EQ(app.window_labels().size(), 3u);

            auto missing =
                w.call("workspace_window_open", {{"label", "detached-three"},
                                                 {"tabs", "[]"},
                                                 {"bounds", {{"x", 1}, {"y", 1}, {"width", 800}}}});
            EXPECT_FALSE(missing.ok);
            EXPECT_NE(missing.json.find("missing field `height`"), std::string::npos)
                << missing.json;

            // Sending: a payload of exactly the limit passes; the window is told; order is kept.
            const std::string limit = "\"" + std::string(262142, 'a') + "\"";
            ASSERT_EQ(limit.size(), 262144u);
            eval(app, "main",
                 "window.arrived = 0; window.__klv.listen('workspace-tabs-arrived', () => "
                 "window.arrived++); return true;");
            w.ok("workspace_tabs_send", {{"label", "main"}, {"tabs", "[1]"}});
            w.ok("workspace_tabs_send", {{"label", "main"}, {"tabs", limit}});
            EXPECT_TRUE(wait_for_page(app, "main", "window.arrived === 2"));
            EXPECT_EQ(w.ok("workspace_tabs_take"), json::array({"[1]", limit}));
            EXPECT_EQ(w.ok("workspace_tabs_take"), json::array());

            // A window that goes away forgets what waited for it.
            w.ok("workspace_tabs_send", {{"label", "detached-two"}, {"tabs", "[2]"}});
            eval(app, "main",
                 "window.gone = []; window.__klv.listen('workspace-window-closed', p => "
                 "window.gone.push(p)); return true;");
            ASSERT_TRUE(app.destroy("detached-two"));
            workspace_windows::on_window_destroyed("detached-two");
            EXPECT_TRUE(wait_for_page(app, "main", "window.gone[0] === 'detached-two'", 3))
                << eval(app, "main", "return window.gone;");
            EXPECT_EQ(w.ok("workspace_tabs_take", json::object(), "detached-two"), json::array());
        });
}

// The built-in page in both windows, its calls going through the real dispatcher: a tab moves to
// a window of its own and comes back.
TEST(WorkspaceWindows, ThePageMovesATabToItsOwnWindowAndBack) {
    std::atomic<WindowCommands*> commands{nullptr};
    shell::AppOptions options;
    options.on_command = [&](std::string name, json args, std::string label, shell::Reply reply) {
        WindowCommands* w = commands.load();
        auto shared = std::make_shared<shell::Reply>(std::move(reply));
        if (w == nullptr) {
            shared->send_error("the test's backend is gone");
            return;
        }
        dispatch::Call call{name, std::move(args), std::move(label),
                            [shared](dispatch::Outcome o) { shared->send_text(o.ok, o.json); }};
        if (!w->gate(std::move(call))) shared->send_error(dispatch::not_found_message(name));
    };
    run_shell(
        std::move(options), [](App&) {},
        [&](App& app) {
            WindowCommands w;
            manage_app(w, app);
            commands = &w;
            ASSERT_TRUE(app.create_window({.label = "main", .title = "main"}));
            ASSERT_TRUE(wait_for_page(app, "main",
                                      "document.body.dataset.ready && document.querySelector("
                                      "'#tab-servers[aria-selected=true]')"));
            eval(app, "main",
                 "document.querySelector('[aria-label=\"Move Servers to a new "
                 "window\"]').click();");
            std::string detached;
            ASSERT_TRUE(eventually([&] {
                for (const auto& label : app.window_labels())
                    if (label.starts_with("detached-")) detached = label;
                return !detached.empty();
            }));
            // The new window shows the tab it was handed, and knows it is a detached one.
            ASSERT_TRUE(
                wait_for_page(app, detached,
                              "document.body.dataset.ready && "
                              "document.querySelector('#tab-servers[aria-selected=true]')"));
            EXPECT_EQ(eval(app, detached,
                           "return document.querySelector('.status-line .version').textContent;"),
                      "Kelvantrim 0.8.0 · detached window");
            ASSERT_TRUE(wait_for_page(app, "main", "!document.querySelector('#tab-servers')"));

            eval(app, detached,
                 "document.querySelector('[aria-label=\"Move Servers back to the main "
                 "window\"]').click();");
            EXPECT_TRUE(wait_for_page(app, "main", "document.querySelector('#tab-servers')"));
            // With nothing left to show, the detached window closes itself.
            EXPECT_TRUE(eventually([&] {
                for (const auto& label : app.window_labels())
                    if (label == detached) return false;
                return true;
            }));
            EXPECT_EQ(workspace_windows::INBOX().waiting("main"), 0u);
            commands = nullptr;
        });
}

TEST(MainWindow, CloseHidesToTheTrayOnlyWhenKeptRunningWithATray) {
    std::shared_ptr<WindowCommands> w;
    std::mutex mutex;
    shell::AppOptions options;
    std::vector<std::string> destroyed;
    options.on_window_event = [&](shell::WindowEvent& event) {
        std::lock_guard lock(mutex);
        if (w) background::desktop::on_main_close_requested(*w->app, w->registry, event);
        if (event.kind == shell::WindowEventKind::Destroyed) destroyed.push_back(event.label);
    };
    run_shell(
        std::move(options),
        [](App& app) { ASSERT_TRUE(app.create_window({.label = "main", .title = "main"})); },
        [&](App& app) {
            {
                std::lock_guard lock(mutex);
                w = std::make_shared<WindowCommands>();
                w->app = &app;
            }
            EXPECT_TRUE(app.is_visible("main"));
            background::KEEP_RUNNING = true;
            background::TRAY_AVAILABLE = true;
            ASSERT_TRUE(app.close("main"));
            EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
            EXPECT_FALSE(app.is_visible("main"));
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(w->recorded->mutex);
                return w->recorded->notices.size() == 1;
            }));

            background::desktop::show_main_window(app);
            EXPECT_TRUE(app.is_visible("main"));
            ASSERT_TRUE(app.close("main"));  // hidden again, no second notice
            EXPECT_FALSE(app.is_visible("main"));
            background::desktop::show_main_window(app);

            background::TRAY_AVAILABLE = false;  // no tray: closing ends the window
            ASSERT_TRUE(app.close("main"));
            EXPECT_TRUE(eventually([&] { return app.window_labels().empty(); }));
            background::desktop::show_main_window(app);  // no window: nothing happens
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard lock(w->recorded->mutex);
            EXPECT_EQ(w->recorded->notices.size(), 1u);
        });
    std::lock_guard lock(mutex);
    EXPECT_EQ(destroyed, std::vector<std::string>{"main"});
    w.reset();
}

}  // namespace
}  // namespace klv::test

namespace klv::test {
namespace {

TEST(StartupSync, SettingThatFollowsARemovedEntryReachesEveryPage) {
    shell::AppOptions options;
    run_shell(
        std::move(options),
        [](shell::App& app) {
            ASSERT_TRUE(app.create_window({.label = "main", .title = "main"}));
            ASSERT_TRUE(app.create_window({.label = "detached-a", .title = "detached"}));
        },
        [&](shell::App& app) {
            WindowCommands w;
            AppSettings s;
            s.start_at_login = true;
            {
                auto db = w.state->db.lock();
                ASSERT_TRUE(database::save_settings(*db, s));
            }
            for (const char* label : {"main", "detached-a"}) {
                ASSERT_TRUE(wait_for_page(app, label, "window.__klv"));
                eval(app, label,
                     "window.changed = []; window.__klv.listen('settings://changed', p => "
                     "window.changed.push(p)); return true;");
            }
            dispatch::page_events::ScopedSink sink(shell_sink(app));
            std::atomic<bool> after{false};
            background::desktop::sync_at_startup(w.registry, true, [&] { after = true; });
            for (const char* label : {"main", "detached-a"}) {
                ASSERT_TRUE(wait_for_page(app, label, "window.changed.length === 1")) << label;
                EXPECT_EQ(eval(app, label, "return window.changed[0].start_at_login;"),
                          nlohmann::json(false));
            }
            // The sync's last step, the tray rebuild, ends before the registry goes.
            background::desktop::wait_for_startup_sync();
            EXPECT_TRUE(after.load());
            auto db = w.state->db.lock();
            EXPECT_FALSE(database::load_settings(*db).value_or(AppSettings{}).start_at_login);
        });
}

}  // namespace
}  // namespace klv::test
