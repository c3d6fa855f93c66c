#include "app/shell/notify.hpp"

#include <gio/gio.h>

#include <string_view>

#include <fmt/format.h>

#include "app/autostart/autostart.hpp"
#include "base/markup.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::shell::notify {

namespace {
constexpr int kTimeoutMs = 5000;

Error from_gerror(std::string context, GError* error) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return Error(std::move(message)).context(std::move(context));
}

}  // namespace

Result<std::uint32_t> send(const Notification& n) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr)
        return std::unexpected(from_gerror("no session bus for notifications", error));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    std::string title = redaction::redact(n.title);
    // Notification services read a subset of markup in the body; names and texts from servers
    // must show as typed, never as bold, a link or an image.
    std::string body = markup::escape(redaction::redact(n.body));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", std::string(autostart::kPackageName).c_str(), 0u,
                      n.icon.c_str(), title.c_str(), body.c_str(), &actions, &hints, n.timeout_ms),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected(from_gerror("showing a notification", error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

}  // namespace klv::shell::notify
