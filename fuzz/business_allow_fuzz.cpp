// The organisation API proxy's allow-list on arbitrary method, path and body. The input is
// "<method>\n<path>" with an optional "\n<body>": a body that does not parse as JSON is sent as a
// JSON string. What is allowed stays allowed when sent again (the rebuilt query is a fixed point),
// is one of the five methods and a path of plain visible ASCII below /v1/, and has a label.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "policy/business/business_api.hpp"

using namespace klv::business_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\n');
    const std::string_view method = input.substr(0, first);
    std::string_view path;
    std::optional<nlohmann::json> body;
    if (first != std::string_view::npos) {
        const std::string_view rest = input.substr(first + 1);
        const auto second = rest.find('\n');
        path = rest.substr(0, second);
        if (second != std::string_view::npos) {
            const std::string_view text = rest.substr(second + 1);
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            body = parsed.is_discarded() ? nlohmann::json(std::string(text)) : std::move(parsed);
        }
    }
    auto allowed = allow(method, path, body);
    const auto label = request_label(method, path);
    if (label.empty()) __builtin_trap();
    if (!allowed) {
        if (allowed.error().message().empty()) __builtin_trap();
        return 0;
    }
    if (method_name(allowed->method) != method) __builtin_trap();
    if (!allowed->path.starts_with("/v1/")) __builtin_trap();
    for (char c : allowed->path)
        if (c < '!' || c > '~' || c == '#') __builtin_trap();
    auto again = allow(method, allowed->path, body);
    if (!again || again->path != allowed->path) __builtin_trap();
    return 0;
}
