// The tray on the real libayatana-appindicator3 backend inside a real window shell, on a private
// X display and session bus.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gio/gio.h>
#include <optional>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/dispatch/dispatch_fixture.hpp"
#include "app/tray/tray.hpp"
#include "desktop_fixture.hpp"
#include "support/temp_dir.hpp"

// Fault injection for the indicator's start: the answer to its own request for the session bus
// is held back until it has seen the indicator host and tried to link to it, the order a busy
// machine may give. Both functions are exported from this executable (see CMakeLists.txt), so the
// indicator library's calls reach them; every other caller goes straight through.
namespace {
std::atomic<bool> g_hold_indicator_bus{false};
std::atomic<int> g_held_answers{0};
struct HeldAnswer {
    GAsyncReadyCallback callback = nullptr;
    gpointer data = nullptr;
    GAsyncResult* result = nullptr;
};
HeldAnswer* g_held = nullptr;  // event-loop thread only

bool from_indicator_library(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           std::string_view(info.dli_fname).find("appindicator") != std::string_view::npos;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
    using Fn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const Fn next = real<Fn>("g_bus_get");
    if (!from_indicator_library(reinterpret_cast<const void*>(callback)) ||
        !g_hold_indicator_bus.exchange(false))
        return next(type, cancellable, callback, data);
    next(
        type, cancellable,
        [](GObject*, GAsyncResult* result, gpointer held) {
            static_cast<HeldAnswer*>(held)->result = G_ASYNC_RESULT(g_object_ref(result));
            g_held = static_cast<HeldAnswer*>(held);
            ++g_held_answers;
        },
        new HeldAnswer{callback, data, nullptr});
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags,
                                 GDBusInterfaceInfo* info, const gchar* name,
                                 const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer data) {
    using Fn = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                        const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
    static const Fn next = real<Fn>("g_dbus_proxy_new");
    if (connection != nullptr || g_held == nullptr)
        return next(connection, flags, info, name, object_path, interface_name, cancellable,
                    callback, data);
    // Refused without its bus, as GLib refuses it (with a critical); then the bus arrives.
    HeldAnswer* held = std::exchange(g_held, nullptr);
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto* h = static_cast<HeldAnswer*>(p);
            h->callback(nullptr, h->result, h->data);
            g_object_unref(h->result);
            delete h;
            return G_SOURCE_REMOVE;
        },
        held);
}

namespace klv::tray {
namespace {

// A real AppState, unlocked, in the registry the tray reads, on the private session bus. The
// registry is kept beyond the shell's loop, so that the icon is released on the main thread.
struct TrayWorld {
    TrayWorld() {
        test::PrivateBus::get();
        state = test::open_app_state(dir);
        if (!state) return;
        test::set_locked(*state, false);
        registry.manage(state);
    }
    test::TempDir dir;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
};

shell::WindowOptions hidden_main_window() {
    shell::WindowOptions main;
    main.label = "main";
    main.title = "Kelvantrim";
    main.hidden = true;
    return main;
}

TEST(TrayDesktop, RealIndicatorMenuShowsTheWindowAndPassesActionsToThePage) {
    TrayWorld world;
    ASSERT_NE(world.state, nullptr);
    auto& registry = world.registry;
    bool skipped = false;
    const shell::WindowOptions main = hidden_main_window();
    test::run_shell(
        {}, [&](shell::App& app) { ASSERT_TRUE(app.create_window(main)); },
        [&](shell::App& app) {
            ASSERT_TRUE(test::wait_for_page(app, "main", "window.__klv"));
            test::eval(app, "main",
                       "window.__klv.listen('tray://action', (p) => { window.__tray = p; });"
                       "return true;");
            dispatch::page_events::ScopedSink sink(test::page_sink(app));
            auto handle = handle_for_app(app, registry);
            init(handle);  // from this thread: the icon is made on the event loop
            auto tray_state = registry.get<TrayState>();
            ASSERT_NE(tray_state, nullptr);
            if (!background::TRAY_AVAILABLE.load() || !tray_state->icon()) {
                skipped = true;
                testing::stop_refresher();
                return;
            }
            EXPECT_FALSE(app.is_visible("main"));

            // New labels rebuild the native menu; its items still reach the handler.
            {
                std::lock_guard lock(tray_state->labels_mutex);
                tray_state->labels.quick_connect = "Verbinden\u2026";
            }
            refresh_with(*handle, true);
            std::promise<bool> chosen;
            app.post([&] { chosen.set_value(tray_state->icon()->activate("tray.quick-connect")); });
            EXPECT_TRUE(chosen.get_future().get());
            EXPECT_TRUE(test::wait_for_page(app, "main", "window.__tray"));
            auto got = test::eval(app, "main", "return JSON.stringify(window.__tray);");
            EXPECT_NE(got.dump().find("quick-connect"), std::string::npos) << got;
            EXPECT_TRUE(app.is_visible("main"));
            testing::stop_refresher();
        });
    if (skipped) GTEST_SKIP() << "no tray icon on this desktop";
}

// A StatusNotifierWatcher of the desktop's indicator host, on the private session bus: indicators
// register with it and are then driven over D-Bus as a panel drives them.
class FakeWatcher {
  public:
    FakeWatcher() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (connection_ == nullptr) {
            ADD_FAILURE() << (error != nullptr ? error->message : "no session bus");
            g_clear_error(&error);
            return;
        }
        static const char* kXml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierHostRegistered'/>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer self) {
                auto* watcher = static_cast<FakeWatcher*>(self);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* item = nullptr;
                    g_variant_get(parameters, "(&s)", &item);
                    std::lock_guard lock(watcher->mutex_);
                    watcher->sender_ = sender;
                    watcher->item_ = item;
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer) -> GVariant* {
                std::string_view name(property);
                if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (name == "ProtocolVersion") return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        registration_ =
            g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                              info_->interfaces[0], &vtable, this, nullptr, &error);
        EXPECT_NE(registration_, 0u) << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        if (reply != nullptr) g_variant_unref(reply);
    }
    ~FakeWatcher() {
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        if (info_ != nullptr) g_dbus_node_info_unref(info_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    // The registered item's bus name and object path, once it registered.
    std::optional<std::pair<std::string, std::string>> item(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                if (!sender_.empty()) {
                    // The item names its object path (or, from other libraries, its bus name).
                    std::string path = item_.starts_with("/") ? item_ : "/StatusNotifierItem";
                    return std::pair{sender_, path};
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Calls a method of the item's org.kde.StatusNotifierItem interface, as the panel does.
    bool call(const std::pair<std::string, std::string>& item, const char* method,
              GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, item.first.c_str(), item.second.c_str(), "org.kde.StatusNotifierItem",
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        const bool ok = reply != nullptr;
        EXPECT_TRUE(ok) << method << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        if (reply != nullptr) g_variant_unref(reply);
        return ok;
    }

  private:
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    std::mutex mutex_;
    std::string sender_;  // guarded by mutex_
    std::string item_;    // guarded by mutex_
};

// The indicator host's own gestures on the icon: the scroll wheel only moves over it, the middle
// click (the secondary activation) brings the main window back.
TEST(TrayDesktop, TheHostsMiddleClickShowsTheWindowAndScrollingDoesNot) {
    TrayWorld world;
    ASSERT_NE(world.state, nullptr);
    auto& registry = world.registry;
    FakeWatcher watcher;
    bool skipped = false;
    const shell::WindowOptions main = hidden_main_window();
    test::run_shell(
        {}, [&](shell::App& app) { ASSERT_TRUE(app.create_window(main)); },
        [&](shell::App& app) {
            auto handle = handle_for_app(app, registry);
            init(handle);
            testing::stop_refresher();
            auto tray_state = registry.get<TrayState>();
            ASSERT_NE(tray_state, nullptr);
            if (!background::TRAY_AVAILABLE.load() || !tray_state->icon()) {
                skipped = true;
                return;
            }
            auto item = watcher.item(std::chrono::seconds(20));
            ASSERT_TRUE(item) << "the indicator never registered with the watcher";
            EXPECT_FALSE(app.is_visible("main"));

            EXPECT_TRUE(watcher.call(*item, "Scroll", g_variant_new("(is)", 120, "vertical")));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(app.is_visible("main"));

            // After a menu replacement the middle click still reaches the open entry.
            {
                std::lock_guard lock(tray_state->labels_mutex);
                tray_state->labels.open = "Fenster zeigen";
            }
            refresh_with(*handle, true);
            EXPECT_TRUE(watcher.call(*item, "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
            bool shown = false;
            for (int i = 0; i < 200 && !shown; ++i) {
                shown = app.is_visible("main");
                if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            EXPECT_TRUE(shown);
        });
    if (skipped) GTEST_SKIP() << "no tray icon on this desktop";
}

// An indicator that saw the host before it had its bus never registers by itself; the tray
// builds it again, and the new one has the menu and the middle click of the old.
TEST(TrayDesktop, AnIndicatorWhoseBusCameLateIsBuiltAgainAndRegisters) {
    TrayWorld world;
    ASSERT_NE(world.state, nullptr);
    auto& registry = world.registry;
    FakeWatcher watcher;
    bool skipped = false;
    const shell::WindowOptions main = hidden_main_window();
    test::run_shell(
        {}, [&](shell::App& app) { ASSERT_TRUE(app.create_window(main)); },
        [&](shell::App& app) {
            auto handle = handle_for_app(app, registry);
            g_hold_indicator_bus.store(true);
            init(handle);
            testing::stop_refresher();
            auto tray_state = registry.get<TrayState>();
            ASSERT_NE(tray_state, nullptr);
            if (!background::TRAY_AVAILABLE.load() || !tray_state->icon()) {
                skipped = true;
                return;
            }
            auto item = watcher.item(std::chrono::seconds(20));
            ASSERT_TRUE(item) << "the indicator never registered with the watcher";
            EXPECT_EQ(g_held_answers.load(), 1) << "the indicator's bus was not held back";
            EXPECT_FALSE(app.is_visible("main"));
            EXPECT_TRUE(watcher.call(*item, "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
            bool shown = false;
            for (int i = 0; i < 200 && !shown; ++i) {
                shown = app.is_visible("main");
                if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            EXPECT_TRUE(shown);
        });
    if (skipped) GTEST_SKIP() << "no tray icon on this desktop";
}

}  // namespace
}  // namespace klv::tray
