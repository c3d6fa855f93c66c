// Desktop services with real peers: the X clipboard read by xclip, the tray's GTK menu, and
// notifications on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app/shell/clipboard.hpp"
#include "app/shell/notify.hpp"
#include "app/shell/tray.hpp"
#include "desktop_fixture.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::shell {
namespace {

using nlohmann::json;

TEST(ShellClipboard, WriteAndReadRoundTripThroughXclip) {
    const std::string text = "ssh -p 2222 ops@web-1 # héllo\nline two\ttab";
    const std::string from_outside = "copied elsewhere: ünïcode ✓";
    test::run_shell(
        {}, [](App&) {},
        [&](App& app) {
            const std::string display = test::PrivateDisplay::get().name();
            ASSERT_TRUE(clipboard::write_text(app, text));
            auto out = test::run_process(
                {"/usr/bin/xclip", "-o", "-selection", "clipboard", "-display", display});
            EXPECT_EQ(out.exit_code, 0) << out.err;
            EXPECT_EQ(out.out, text);
            auto ours = clipboard::read_text(app);
            ASSERT_TRUE(ours);
            EXPECT_EQ(ours->value_or(""), text);

            // xclip owns the clipboard until it served one request, then ends.
            std::promise<test::ProcessResult> done;
            auto future = done.get_future();
            std::thread owner([&] {
                done.set_value(
                    test::run_process({"/usr/bin/xclip", "-i", "-selection", "clipboard", "-loops",
                                       "1", "-display", display},
                                      {.stdin_data = from_outside, .timeout_seconds = 20}));
            });
            std::optional<std::string> seen;
            for (int i = 0; i < 200; ++i) {
                auto read = clipboard::read_text(app);
                ASSERT_TRUE(read);
                seen = *read;
                if (seen == from_outside) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            EXPECT_EQ(seen.value_or(""), from_outside);
            EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            owner.join();
        });
}

TEST(ShellTray, AppIndicatorMenuActivatesItemsByIdOrRunsWithout) {
    test::PrivateBus::get();
    test::run_shell(
        {}, [](App&) {},
        [&](App& app) {
            std::promise<std::vector<std::string>> result;
            std::vector<std::string> chosen;
            app.post([&] {
                auto backend = tray::appindicator_backend();
                if (!backend) {
                    // The library is optional: its absence is an error value, never a crash.
                    EXPECT_NE(backend.error().display().find("libayatana-appindicator3"),
                              std::string::npos);
                    result.set_value({"unavailable"});
                    return;
                }
                auto& tray = **backend;
                using tray::MenuItem;
                EXPECT_TRUE(tray.create("kelvantrim-test", "kelvantrim", "Kelvantrim"));
                EXPECT_TRUE(
                    tray.set_menu({{MenuItem::Kind::Action, "open", "Open"},
                                   {MenuItem::Kind::Check, "login", "Start at login", true, true},
                                   {MenuItem::Kind::Separator},
                                   {MenuItem::Kind::Submenu,
                                    "recent",
                                    "Recent",
                                    true,
                                    false,
                                    {{MenuItem::Kind::Action, "server:7", "web-7"},
                                     {MenuItem::Kind::Action, "off", "Disabled", false}}}},
                                  [&](const std::string& id) { chosen.push_back(id); }));
                for (const char* id : {"server:7", "login", "off", "recent", "nothing", "open"}) {
                    tray.activate(id);
                }
                EXPECT_TRUE(tray.set_title("Kelvantrim (locked)"));
                result.set_value(chosen);
            });
            auto got = result.get_future().get();
            if (got == std::vector<std::string>{"unavailable"}) GTEST_SKIP() << "no tray library";
            EXPECT_EQ(got, (std::vector<std::string>{"server:7", "login", "open"}));
        });
}

// A minimal notification server on the private bus: records what Notify received.
struct NotificationServer {
    GDBusConnection* bus = nullptr;
    guint owner = 0;
    guint object = 0;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> received;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    void start() {
        std::promise<void> ready;
        thread = std::thread([&] {
            context = g_main_context_new();
            g_main_context_push_thread_default(context);
            loop = g_main_loop_new(context, FALSE);
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            static const char* kXml =
                "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' "
                "direction='in'/>"
                "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' "
                "direction='in'/>"
                "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                "<arg type='u' direction='out'/></method></interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
                    auto* self = static_cast<NotificationServer*>(data);
                    const gchar *app, *icon, *summary, *body;
                    guint32 replaces;
                    gint32 timeout;
                    GVariantIter *actions, *hints;
                    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary,
                                  &body, &actions, &hints, &timeout);
                    {
                        std::lock_guard lock(self->mutex);
                        self->received.emplace_back(summary, body);
                    }
                    g_variant_iter_free(actions);
                    g_variant_iter_free(hints);
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 77u));
                },
                nullptr,
                nullptr,
                {}};
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                       info->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            ready.set_value();
            g_main_loop_run(loop);
            g_dbus_connection_unregister_object(bus, object);
            g_object_unref(bus);
            g_main_loop_unref(loop);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        ready.get_future().wait();
    }
    void stop() {
        GMainLoop* l = loop;
        g_main_context_invoke(
            context,
            [](gpointer p) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(p));
                return G_SOURCE_REMOVE;
            },
            l);
        thread.join();
    }
};

TEST(ShellNotify, SendsTheNotificationOverTheSessionBus) {
    test::PrivateBus::get();
    redaction::register_secret("s3cr3t-notify-value");
    NotificationServer server;
    server.start();
    auto id = notify::send(
        {"Kelvantrim keeps running", "in the tray; key s3cr3t-notify-value", "", 3000});
    server.stop();
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*id, 77u);
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].first, "Kelvantrim keeps running");
    EXPECT_EQ(server.received[0].second.find("s3cr3t-notify-value"), std::string::npos);
    EXPECT_NE(server.received[0].second.find("in the tray; key "), std::string::npos);
}

// Notification services read <b>, <i>, <a href> and <img> in a body: a name from a server or a
// bell text from the remote end must arrive as entities, escaped once whoever the caller is.
// dbus-monitor, a reader of the bus independent of the test's server, sees the call as sent.
TEST(ShellNotify, BodiesArriveEscapedSoNamesShowAsText) {
    test::PrivateBus::get();
    struct Case {
        std::string body;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {R"(<a href="x">y</a> & <b>z</b>)",
         R"(&lt;a href="x"&gt;y&lt;/a&gt; &amp; &lt;b&gt;z&lt;/b&gt;)"},
        {"<b>n9</b><img src=x onerror=alert(1)>",
         "&lt;b&gt;n9&lt;/b&gt;&lt;img src=x onerror=alert(1)&gt;"},
        {"already &amp; once", "already &amp;amp; once"},
        {"plain: web-1 is back, 'quotes' \"stay\"", "plain: web-1 is back, 'quotes' \"stay\""},
    };
    test::TempDir dir;
    const std::string log = (dir / "monitor.txt").string();
    int monitor = test::spawn_in_group(
        {"/bin/sh", "-c", "exec dbus-monitor --session > \"$0\" 2>&1", log}, {});
    ASSERT_GT(monitor, 0);
    auto monitor_text = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // dbus-monitor has become a monitor once the bus took its name back.
    ASSERT_TRUE(
        test::eventually([&] { return monitor_text().find("NameLost") != std::string::npos; }));
    NotificationServer server;
    server.start();
    for (const auto& c : cases) {
        auto id = notify::send({"web-<1> & co", c.body, "", 3000});
        EXPECT_TRUE(id) << id.error().display();
    }
    server.stop();
    ASSERT_EQ(server.received.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(server.received[i].first, "web-<1> & co") << "the summary is plain text";
        EXPECT_EQ(server.received[i].second, cases[i].sent) << cases[i].body;
    }
    const bool seen = test::eventually([&] {
        std::string text = monitor_text();
        for (const auto& c : cases)
            if (text.find("string \"" + c.sent + "\"") == std::string::npos) return false;
        return true;
    });
    kill(-monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    EXPECT_TRUE(seen) << monitor_text();
    EXPECT_EQ(monitor_text().find("<b>"), std::string::npos) << "no body went out with markup";
}

TEST(ShellNotify, FailsClearlyWithoutANotificationServer) {
    test::PrivateBus::get();
    auto id = notify::send({"title", "body"});
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().display().find("showing a notification"), std::string::npos);
}

}  // namespace
}  // namespace klv::shell
