#include "app/dispatch/desktop_notices.hpp"

#include <mutex>
#include <utility>

namespace klv::dispatch::desktop_notices {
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

Status send(std::string_view title, std::string_view body) {
    Sink sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = installed();
    }
    // Shown outside the lock: a bus round trip takes a while, and other notices need not wait.
    if (!sink) return fail("no desktop notification service");
    return sink(title, body);
}

}  // namespace klv::dispatch::desktop_notices
