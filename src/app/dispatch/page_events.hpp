#pragma once
// Events from the backend to the page (`app-lock-engaged`, `settings://changed`, ...). The
// desktop's window shell installs the sink while its windows exist; a subsystem emits through
// here without knowing the shell, and an event with no page to reach goes nowhere.
//
// A payload reaches the page as the JSON text it was written as, its members in their written
// order, as replies do: a value of the record layer (a declared record, a text, a list, ...),
// ordered JSON, or a text already written. The shell passes that text on as it stands and
// redacts it only where a known secret or an escape could hide. nlohmann::json, which sorts its
// members, is not a payload.
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/record.hpp"

namespace klv::dispatch::page_events {

// The JSON text of one event's payload.
class Payload {
  public:
    Payload() = default;  // null
    Payload(std::nullptr_t) {}
    // Written by the record layer: a declared record with its members in field order, a text as
    // a JSON string, a list, a number, ...
    template <class T>
    requires(!std::same_as<T, Payload> && !std::same_as<T, nlohmann::json> &&
             !std::same_as<T, nlohmann::ordered_json> && !std::is_array_v<T> &&
             !std::is_pointer_v<T>) Payload(const T& value)
        : text_(records::write(value)) {}
    Payload(const char* text) : text_(records::write(std::string_view(text))) {}  // a string
    // Members in their insertion order.
    Payload(const nlohmann::ordered_json& value);
    // nlohmann::json sorts its members: write the record, or use ordered JSON.
    Payload(const nlohmann::json&) = delete;

    // A text already written; refused unless it is one JSON value (at most 128 levels deep).
    static Result<Payload> written(std::string json_text);

    const std::string& text() const { return text_; }
    std::string release() && { return std::move(text_); }

  private:
    std::string text_ = "null";
};

// Sends one event to the page: `window` names one window, none means every window. The payload
// is JSON text.
using Sink = std::function<Status(std::string_view name, std::string payload,
                                  std::optional<std::string_view> window)>;

// Replaces the sink (none removes it); returns the previous one.
Sink set_sink(Sink sink);

// Sends the event through the sink to every window; fails when there is no sink or it fails.
Status emit(std::string_view name, Payload payload = {});
// The same to one window; fails also when there is no such window.
Status emit_to(std::string_view window, std::string_view name, Payload payload = {});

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
