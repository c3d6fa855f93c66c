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

}  // namespace

Sink set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    std::swap(installed(), sink);
    return sink;
}

Status emit(std::string_view name, const nlohmann::json& payload) {
    Sink sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = installed();
    }
    // Sent outside the lock: the shell may take a while, and a sink may emit again.
    if (!sink) return fail("no page is open");
    return sink(name, payload);
}

}  // namespace klv::dispatch::page_events
