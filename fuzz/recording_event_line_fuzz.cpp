// The event-line reader of recordings on arbitrary text: a line it takes has a finite time that is
// not negative and reads back the same after writing it out again; and every line that a JSON
// parser reads as [number, string, string] with such a time, it takes with the same values.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "recording/format.hpp"
#include "recording/library.hpp"

using namespace klv::session_recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The library reads lines of text already made valid UTF-8.
    const std::string line =
        klv::utf8::to_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto event = parse_event_line(line);
    if (event) {
        if (!std::isfinite(event->time) || event->time < 0) __builtin_trap();
        if (!klv::utf8::is_valid(event->code) || !klv::utf8::is_valid(event->data))
            __builtin_trap();
        std::string again = "[" + format_time(event->time) + ",";
        append_json_string(again, event->code);
        again += ",";
        append_json_string(again, event->data);
        again += "]";
        const auto back = parse_event_line(again);
        if (!back || back->code != event->code || back->data != event->data ||
            back->time != event->time)
            __builtin_trap();
    }
    // nlohmann-json ends its input at a NUL byte, which JSON itself refuses outside strings.
    if (line.find('\0') != std::string::npos) return 0;
    const auto peer = nlohmann::json::parse(line, nullptr, false);
    if (peer.is_array() && peer.size() == 3 && peer[0].is_number() && peer[1].is_string() &&
        peer[2].is_string()) {
        const double t = peer[0].get<double>();
        if (std::isfinite(t) && t >= 0) {
            if (!event || event->time != t || event->code != peer[1].get<std::string>() ||
                event->data != peer[2].get<std::string>())
                __builtin_trap();
        }
    }
    return 0;
}
