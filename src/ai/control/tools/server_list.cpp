#include "ai/control/tools/server_list.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "ai/mcp/server/json_text.hpp"
#include "base/utf8.hpp"

namespace klv::ai_control::tools {
namespace {

void put_strings(std::string& out, std::span<const std::string_view> items) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "      ";
        mcp_server::append_json_string(out, items[i]);
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "    ]";
}

bool valid(const database::ServerSummary& s) {
    const auto all = [](std::span<const std::string_view> items) {
        for (auto t : items)
            if (!utf8::is_valid(t)) return false;
        return true;
    };
    return utf8::is_valid(s.environment) && (!s.group_name || utf8::is_valid(*s.group_name)) &&
           utf8::is_valid(s.host) && utf8::is_valid(s.id) && utf8::is_valid(s.name) &&
           utf8::is_valid(s.username) && all(s.protocols) && all(s.tags);
}

}  // namespace

std::optional<std::string> server_list_text(std::span<const database::ServerSummary> summaries) {
    if (summaries.empty()) return std::string("[]");
    std::size_t size = 4;
    for (const auto& s : summaries) {
        if (!valid(s)) return std::nullopt;
        // The texts, the keys and the indentation; escapes are rare and grow the string once.
        size += 200 + s.environment.size() + s.host.size() + s.id.size() + s.name.size() +
                s.username.size() + (s.group_name ? s.group_name->size() : 0);
        for (auto t : s.protocols)
            size += t.size() + 12;
        for (auto t : s.tags)
            size += t.size() + 12;
    }
    std::string out;
    out.reserve(size);
    out += "[\n";
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        const auto& s = summaries[i];
        out += "  {\n    \"environment\": ";
        mcp_server::append_json_string(out, s.environment);
        out += ",\n    \"group\": ";
        if (s.group_name)
            mcp_server::append_json_string(out, *s.group_name);
        else
            out += "null";
        out += ",\n    \"host\": ";
        mcp_server::append_json_string(out, s.host);
        out += ",\n    \"id\": ";
        mcp_server::append_json_string(out, s.id);
        out += ",\n    \"name\": ";
        mcp_server::append_json_string(out, s.name);
        out += ",\n    \"port\": ";
        std::array<char, 8> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), s.port).ptr;
        out.append(digits.data(), end);
        out += ",\n    \"protocols\": ";
        put_strings(out, s.protocols);
        out += ",\n    \"tags\": ";
        put_strings(out, s.tags);
        out += ",\n    \"username\": ";
        mcp_server::append_json_string(out, s.username);
        out += i + 1 < summaries.size() ? "\n  },\n" : "\n  }\n";
    }
    out += "]";
    return out;
}

}  // namespace klv::ai_control::tools
