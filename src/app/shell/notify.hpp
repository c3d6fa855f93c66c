#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus.
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace klv::shell::notify {

struct Notification {
    std::string title;
    std::string body;
    std::string icon;     // an icon name or file URI; may be empty
    int timeout_ms = -1;  // -1: the server's default
};

// Shows the notification and returns the server's id for it. Title and body are redacted; the
// body is escaped once here (callers pass plain text).
// Blocks for the bus round trip (at most a few seconds): call it off the event loop.
Result<std::uint32_t> send(const Notification& notification);

}  // namespace klv::shell::notify
