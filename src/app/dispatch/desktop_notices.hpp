#pragma once
// Desktop notifications, as a subsystem asks for them (a terminal command that finished, ...):
// a title and a body handed to whatever shows them. The desktop installs the sink while it has a
// window (the notification server on the session bus); a notice with no sink, or one the sink
// refuses, fails, so that the caller can tell the page it was not shown.
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace klv::dispatch::desktop_notices {

// Shows one notice; fails when it could not.
using Sink = std::function<Status(std::string_view title, std::string_view body)>;

// Replaces the sink (none removes it); returns the previous one.
Sink set_sink(Sink sink);

// Shows the notice through the sink; fails when there is no sink or it fails.
Status send(std::string_view title, std::string_view body);

// Installs a sink for one scope (tests) and restores the previous one after.
class ScopedSink {
  public:
    explicit ScopedSink(Sink sink) : previous_(set_sink(std::move(sink))) {}
    ~ScopedSink() { set_sink(std::move(previous_)); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

  private:
    Sink previous_;
};

}  // namespace klv::dispatch::desktop_notices
