#include "app/shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>

namespace klv::shell::clipboard {

namespace {
constexpr auto kWait = std::chrono::seconds(10);
}

void write_text(const std::string& text) {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    // Lets a clipboard manager keep the text after the application ends.
    gtk_clipboard_set_can_store(board, nullptr, 0);
}

void read_text(std::function<void(std::optional<std::string>)> done) {
    auto* heap = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> fn(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            (*fn)(text == nullptr ? std::nullopt : std::optional<std::string>(text));
        },
        heap);
}

Status write_text(App& app, std::string text) {
    if (app.on_loop_thread()) {
        write_text(text);
        return {};
    }
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    app.post([promise, text = std::move(text)] {
        write_text(text);
        promise->set_value();
    });
    if (future.wait_for(kWait) != std::future_status::ready) {
        return fail("the clipboard did not answer in time");
    }
    return {};
}

Result<std::optional<std::string>> read_text(App& app) {
    if (app.on_loop_thread())
        return fail("reading the clipboard waits for the event loop: call it elsewhere");
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    app.post([promise] {
        read_text(
            [promise](std::optional<std::string> text) { promise->set_value(std::move(text)); });
    });
    if (future.wait_for(kWait) != std::future_status::ready) {
        return fail("the clipboard did not answer in time");
    }
    return future.get();
}

}  // namespace klv::shell::clipboard
