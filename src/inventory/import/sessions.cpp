#include "inventory/import/sessions.hpp"

#include <cstdint>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

// The byte of the two characters after a '%': two hexadecimal digits, or '+' and one.
std::optional<unsigned char> escaped_byte(char a, char b) {
    const int lo = text::digit_value(b, 16);
    if (lo < 0) return std::nullopt;
    if (a == '+') return static_cast<unsigned char>(lo);
    const int hi = text::digit_value(a, 16);
    if (hi < 0) return std::nullopt;
    return static_cast<unsigned char>(hi * 16 + lo);
}

// A registry "dword:" number: hexadecimal, trimmed, optional '+', at most 32 bits.
std::optional<std::string> dword(std::string_view digits) {
    const auto v = text::unsigned_number(text::trim(digits), 16, 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return std::to_string(*v);
}

// A quoted registry string: backslashes take the next character literally.
std::optional<std::string> quoted(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\') {
            if (i + 1 == inner.size()) return std::nullopt;
            ++i;
        }
        out.push_back(inner[i]);
    }
    return out;
}

// The session name of a section header's inner text, or none when the section is no session.
std::optional<std::string> session_name(std::string_view inner) {
    const std::string lowered = ascii::to_lower(inner);
    std::size_t start;
    if (lowered.starts_with("sessions\\")) {
        start = 9;
    } else {
        const std::size_t at = lowered.find("\\sessions\\");
        if (at == std::string::npos) return std::nullopt;
        start = at + 10;
    }
    const std::string_view rest = inner.substr(start);
    if (rest.empty() || rest.find('\\') != std::string_view::npos) return std::nullopt;
    return percent_decode(rest);
}

}  // namespace

const std::string* Session::find(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

std::vector<Session> sessions(std::string_view input) {
    std::vector<Session> out;
    bool in_session = false;
    for (std::string_view raw : text::lines(input)) {
        const std::string_view line = text::trim(raw);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            auto name = session_name(line.substr(1, line.size() - 2));
            in_session = name.has_value();
            if (in_session) out.push_back(Session{.name = std::move(*name), .values = {}});
            continue;
        }
        if (!in_session) continue;
        if (line.starts_with('"')) {
            const std::size_t end = line.find("\"=", 1);
            if (end == std::string_view::npos) continue;
            const std::string_view key = line.substr(1, end - 1);
            const std::string_view value = line.substr(end + 2);
            std::optional<std::string> v;
            if (value.starts_with("dword:"))
                v = dword(value.substr(6));
            else if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                v = quoted(value.substr(1, value.size() - 2));
            if (v) out.back().values.insert_or_assign(std::string(key), std::move(*v));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out.back().values.insert_or_assign(std::string(text::trim(line.substr(0, eq))),
                                           std::string(text::trim(line.substr(eq + 1))));
    }
    return out;
}

std::string percent_decode(std::string_view t) {
    std::string bytes;
    bytes.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] == '%' && t.size() - i >= 3) {
            if (auto b = escaped_byte(t[i + 1], t[i + 2])) {
                bytes.push_back(static_cast<char>(*b));
                i += 3;
                continue;
            }
        }
        bytes.push_back(t[i]);
        ++i;
    }
    std::string_view view = bytes;
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    return utf8::to_lossy(view);
}

}  // namespace klv::commands::servers::inventory_import
