#include "operations/text_scan.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "base/utf8.hpp"

namespace klv::script_text {

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size()) {
            const std::size_t n = white_space_at(s, i);
            if (n == 0) break;
            i += n;
        }
        if (i >= s.size()) break;
        const std::size_t start = i;
        while (i < s.size() && white_space_at(s, i) == 0)
            ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for_each_line(text, [&](std::string_view line) { out.push_back(line); });
    return out;
}

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

template <class T>
std::optional<T> parse_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    std::string text = negative ? "-" : "";
    text.append(s);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    return parse_unsigned<std::uint64_t>(s);
}
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    return parse_unsigned<std::uint32_t>(s);
}
std::optional<std::uint16_t> parse_u16(std::string_view s) {
    return parse_unsigned<std::uint16_t>(s);
}
std::optional<std::int64_t> parse_i64(std::string_view s) {
    return parse_signed<std::int64_t>(s);
}
std::optional<std::int32_t> parse_i32(std::string_view s) {
    return parse_signed<std::int32_t>(s);
}

std::optional<double> parse_decimal(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    bool point = false;
    bool digit = false;
    for (char c : body) {
        if (c == '.') {
            if (point) return std::nullopt;
            point = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    // from_chars refuses a leading "+"; the body is plain decimal, so it reads it whole.
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
    return (!s.empty() && s.front() == '-') ? -value : value;
}

}  // namespace klv::script_text
