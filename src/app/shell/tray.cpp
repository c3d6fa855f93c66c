#include "app/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <map>
#include <utility>

#include <fmt/format.h>

namespace klv::shell::tray {

const MenuItem* find_item(const std::vector<MenuItem>& items, const std::string& id) {
    for (const auto& item : items) {
        if (item.kind != MenuItem::Kind::Separator && item.id == id) return &item;
        if (const MenuItem* inner = find_item(item.children, id)) return inner;
    }
    return nullptr;
}

Status FakeTrayBackend::create(const std::string& i, const std::string& ic, const std::string& t) {
    if (!next_failure) return std::exchange(next_failure, Status{});
    created = true;
    id = i;
    icon = ic;
    title = t;
    return {};
}

Status FakeTrayBackend::set_menu(const std::vector<MenuItem>& items, OnActivate on_activate) {
    if (!next_failure) return std::exchange(next_failure, Status{});
    if (!created) return fail("the tray icon was not created");
    menu = items;
    ++menu_updates;
    on_activate_ = std::move(on_activate);
    return {};
}

Status FakeTrayBackend::set_title(const std::string& t) {
    if (!next_failure) return std::exchange(next_failure, Status{});
    title = t;
    return {};
}

bool FakeTrayBackend::activate(const std::string& item_id) {
    const MenuItem* item = find_item(menu, item_id);
    if (item == nullptr || !item->enabled || item->kind == MenuItem::Kind::Submenu) return false;
    if (on_activate_) on_activate_(item_id);
    return true;
}

Status FakeTrayBackend::set_icon_handler(OnIconEvent on_icon) {
    if (!next_failure) return std::exchange(next_failure, Status{});
    if (!created) return fail("the tray icon was not created");
    on_icon_ = std::move(on_icon);
    return {};
}

Status FakeTrayBackend::set_activate_item(const std::string& item_id) {
    if (!next_failure) return std::exchange(next_failure, Status{});
    if (!created) return fail("the tray icon was not created");
    activate_item = item_id;
    return {};
}

bool FakeTrayBackend::icon_event(IconEvent event) {
    if (!on_icon_) return false;
    on_icon_(event);
    return true;
}

bool FakeTrayBackend::secondary_activate() {
    return !activate_item.empty() && activate(activate_item);
}

namespace {

// The few entry points of libayatana-appindicator3 that the tray uses.
struct Library {
    void* handle = nullptr;
    GObject* (*indicator_new)(const gchar*, const gchar*, int) = nullptr;
    void (*set_status)(GObject*, int) = nullptr;
    void (*set_menu)(GObject*, GtkMenu*) = nullptr;
    void (*set_title)(GObject*, const gchar*) = nullptr;
    void (*set_secondary_activate_target)(GObject*, GtkWidget*) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long a new indicator may take to register with the indicator host before it is built again,
// and how often that is tried.
constexpr guint kRegisterWaitMs = 3000;
constexpr int kMaxRebuilds = 3;

Result<Library> load_library() {
    Library lib;
    for (const char* name : {"libayatana-appindicator3.so.1", "libayatana-appindicator3.so"}) {
        lib.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (lib.handle != nullptr) break;
    }
    if (lib.handle == nullptr) {
        const char* why = dlerror();
        return fail(fmt::format("the tray library libayatana-appindicator3 is not available: {}",
                                why != nullptr ? why : "not found"));
    }
    auto bind = [&](auto& slot, const char* symbol) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib.handle, symbol));
        return slot != nullptr;
    };
    if (!bind(lib.indicator_new, "app_indicator_new") ||
        !bind(lib.set_status, "app_indicator_set_status") ||
        !bind(lib.set_menu, "app_indicator_set_menu") ||
        !bind(lib.set_title, "app_indicator_set_title") ||
        !bind(lib.set_secondary_activate_target, "app_indicator_set_secondary_activate_target")) {
        dlclose(lib.handle);
        return fail("the tray library libayatana-appindicator3 lacks the functions it needs");
    }
    return lib;
}

class AppIndicatorBackend : public TrayBackend {
  public:
    explicit AppIndicatorBackend(Library lib) : lib_(lib) {}
    ~AppIndicatorBackend() override {
        if (recheck_ != 0) g_source_remove(recheck_);
        drop_indicator();
        if (menu_ != nullptr) g_object_unref(menu_);
        if (parked_ != nullptr) g_object_unref(parked_);
        if (bus_ != nullptr) g_object_unref(bus_);
        // The library stays loaded: GLib types it registered cannot be unloaded.
    }

    Status create(const std::string& id, const std::string& icon,
                  const std::string& title) override {
        if (indicator_ != nullptr) return fail("the tray icon already exists");
        // The indicator reaches the desktop's indicator host over the session bus, which it
        // connects to in the background; the shared connection made here first shortens that,
        // but does not decide whether it is ready before the host is seen (see
        // recheck_registration), and it also asks whether a host is there.
        if (bus_ == nullptr) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        id_ = id;
        icon_ = icon;
        title_ = title;
        return make_indicator();
    }

    Status set_menu(const std::vector<MenuItem>& items, OnActivate on_activate) override {
        if (indicator_ == nullptr) return fail("the tray icon was not created");
        on_activate_ = std::move(on_activate);
        widgets_.clear();
        GtkWidget* menu = build(items);
        g_object_ref_sink(menu);
        // On a menu replacement the library checks whether the target lies in the new menu by
        // walking up from it; from an item of the old, unattached menu that walk reaches a null
        // widget. A target without a parent ends the walk at once.
        if (target_set_) lib_.set_secondary_activate_target(indicator_, parked_target());
        lib_.set_menu(indicator_, GTK_MENU(menu));
        if (menu_ != nullptr) g_object_unref(menu_);
        menu_ = menu;
        apply_activate_item();
        return {};
    }

    Status set_icon_handler(OnIconEvent on_icon) override {
        if (indicator_ == nullptr) return fail("the tray icon was not created");
        on_icon_ = std::move(on_icon);
        return {};
    }

    Status set_activate_item(const std::string& id) override {
        if (indicator_ == nullptr) return fail("the tray icon was not created");
        activate_item_ = id;
        apply_activate_item();
        return {};
    }

    Status set_title(const std::string& title) override {
        if (indicator_ == nullptr) return fail("the tray icon was not created");
        title_ = title;
        lib_.set_title(indicator_, title.c_str());
        return {};
    }

    bool activate(const std::string& id) override {
        auto it = widgets_.find(id);
        if (it == widgets_.end() || !gtk_widget_get_sensitive(it->second)) return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
        return true;
    }

  private:
    Status make_indicator() {
        indicator_ = lib_.indicator_new(id_.c_str(), icon_.c_str(), kCategoryApplicationStatus);
        if (indicator_ == nullptr) return fail("the tray library could not create the icon");
        lib_.set_title(indicator_, title_.c_str());
        lib_.set_status(indicator_, kStatusActive);
        // "scroll-event" (delta, direction) is the one pointer event the indicator passes on.
        g_signal_connect(indicator_, "scroll-event",
                         reinterpret_cast<GCallback>(+[](GObject*, gint, guint, gpointer self) {
                             auto* backend = static_cast<AppIndicatorBackend*>(self);
                             if (backend->on_icon_) backend->on_icon_(IconEvent::Move);
                         }),
                         this);
        if (menu_ != nullptr) {
            lib_.set_menu(indicator_, GTK_MENU(menu_));
            apply_activate_item();
        }
        recheck_ = g_timeout_add(
            kRegisterWaitMs,
            +[](gpointer self) -> gboolean {
                auto* backend = static_cast<AppIndicatorBackend*>(self);
                backend->recheck_ = 0;
                backend->recheck_registration();
                return G_SOURCE_REMOVE;
            },
            this);
        return {};
    }

    void drop_indicator() {
        if (indicator_ == nullptr) return;
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }

    // A new indicator asks for the session bus and starts watching for the indicator host at the
    // same time, and links to the host through the bus it was given. When it sees the host before
    // it has its bus (the order of the two answers is left to chance, and a busy machine makes the
    // late bus likely), it never registers and no icon shows until the host restarts. So an
    // indicator that has not registered while a host is on the bus is built again.
    void recheck_registration() {
        gboolean connected = FALSE;
        g_object_get(indicator_, "connected", &connected, nullptr);
        if (connected || rebuilds_ >= kMaxRebuilds || !host_on_bus()) return;
        ++rebuilds_;
        drop_stuck_indicator();
        (void)make_indicator();
    }

    // The library keeps a stuck indicator alive (its failed link holds a reference that nothing
    // releases), with its object on the bus under the path that its id gives. Disposing it takes
    // that object off the bus, so the new indicator can use the same id and path.
    void drop_stuck_indicator() {
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_run_dispose(indicator_);
        drop_indicator();
    }

    bool host_on_bus() {
        if (bus_ == nullptr) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply == nullptr) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // The indicator activates the target on a secondary activation only while it is a visible
    // item of the current menu, so the target follows every menu replacement.
    void apply_activate_item() {
        if (activate_item_.empty()) return;
        // The library takes no empty target before a menu exists; without the item the target
        // stays the widget of the replaced menu, which is no longer shown and so never activated.
        if (auto it = widgets_.find(activate_item_); it != widgets_.end()) {
            lib_.set_secondary_activate_target(indicator_, it->second);
            target_set_ = true;
        }
    }

    GtkWidget* parked_target() {
        if (parked_ == nullptr) parked_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new()));
        return parked_;
    }

    GtkWidget* build(const std::vector<MenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    widget = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Check:
                    widget = gtk_check_menu_item_new_with_label(item.label.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                    break;
                case MenuItem::Kind::Submenu:
                    widget = gtk_menu_item_new_with_label(item.label.c_str());
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(item.children));
                    break;
                case MenuItem::Kind::Action:
                    widget = gtk_menu_item_new_with_label(item.label.c_str());
                    break;
            }
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.kind == MenuItem::Kind::Action || item.kind == MenuItem::Kind::Check) {
                auto* id = new std::string(item.id);
                g_object_set_data_full(G_OBJECT(widget), "klv-id", id,
                                       [](gpointer p) { delete static_cast<std::string*>(p); });
                g_signal_connect(widget, "activate",
                                 reinterpret_cast<GCallback>(+[](GtkMenuItem* w, gpointer self) {
                                     auto* backend = static_cast<AppIndicatorBackend*>(self);
                                     auto* item_id = static_cast<std::string*>(
                                         g_object_get_data(G_OBJECT(w), "klv-id"));
                                     if (backend->on_activate_ && item_id != nullptr) {
                                         backend->on_activate_(*item_id);
                                     }
                                 }),
                                 this);
                widgets_[item.id] = widget;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
            gtk_widget_show(widget);
        }
        return menu;
    }

    Library lib_;
    GObject* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    OnActivate on_activate_;
    OnIconEvent on_icon_;
    std::string activate_item_;
    bool target_set_ = false;
    GtkWidget* parked_ = nullptr;  // the target while a menu is replaced
    GDBusConnection* bus_ = nullptr;
    std::map<std::string, GtkWidget*> widgets_;
    std::string id_, icon_, title_;  // to build the indicator again
    guint recheck_ = 0;              // the registration check of the newest indicator
    int rebuilds_ = 0;
};

}  // namespace

Result<std::unique_ptr<TrayBackend>> appindicator_backend() {
    static Result<Library> loaded = load_library();
    if (!loaded) return std::unexpected(loaded.error());
    return std::make_unique<AppIndicatorBackend>(*loaded);
}

}  // namespace klv::shell::tray
