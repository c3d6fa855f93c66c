#include "app/dispatch/page_events.hpp"

#include <mutex>
#include <utility>

namespace klv::dispatch::page_events {
namespace {

std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

Sink& installed() {
    static Sink sink;
    return sink;
}

// One JSON value and nothing after it, checked by the record layer's reader without building it.
bool is_json_text(std::string_view text) {
    try {
        records::TextCursor cursor(text);
        cursor.skip();
        cursor.finish();
        return true;
    } catch (const records::ReadFailure&) {
        return false;
    }
}

Status send(std::string_view name, Payload payload, std::optional<std::string_view> window) {
    Sink sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = installed();
    }
    // Sent outside the lock: the shell may take a while, and a sink may emit again.
    if (!sink) return fail("no page is open");
    return sink(name, std::move(payload).release(), window);
}

}  // namespace

Payload::Payload(const nlohmann::ordered_json& value)
    : text_(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {}

Result<Payload> Payload::written(std::string json_text) {
    if (!is_json_text(json_text)) return fail("an event payload must be JSON text");
    Payload payload;
    payload.text_ = std::move(json_text);
    return payload;
}

Sink set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    std::swap(installed(), sink);
    return sink;
}

Status emit(std::string_view name, Payload payload) {
    return send(name, std::move(payload), std::nullopt);
}

Status emit_to(std::string_view window, std::string_view name, Payload payload) {
    return send(name, std::move(payload), window);
}

}  // namespace klv::dispatch::page_events
