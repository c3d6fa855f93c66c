#pragma once
// Events from the backend to the page (`app-lock-engaged`, `settings://changed`, ...). The
// desktop's window shell installs the sink while its windows exist; a subsystem emits through
// here without knowing the shell, and an event with no page to reach goes nowhere.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace klv::dispatch::page_events {

// Sends one event to every window of the page.
using Sink = std::function<Status(std::string_view name, const nlohmann::json& payload)>;

// Replaces the sink (none removes it); returns the previous one.
Sink set_sink(Sink sink);

// Sends the event through the sink; fails when there is none or it fails.
Status emit(std::string_view name, const nlohmann::json& payload);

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

}  // namespace klv::dispatch::page_events
