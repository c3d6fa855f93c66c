#pragma once
// The small text readers that the server-side script parsers share: Unicode trimming and word
// splitting (with an ASCII fast path), line splitting with CR-LF line ends, and the strict
// decimal forms the scripts' numbers are read in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace klv::script_text {

// Unicode trimming, shared with every other text reader.
using utf8::trim;
using utf8::trim_end;
using utf8::trim_start;
using utf8::white_space_at;

// The words of `s` split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s);

// Calls `fn(line)` for every line of `text`: split at LF, one CR before an LF dropped, a last
// line without LF kept (an empty text has no lines).
template <class F>
void for_each_line(std::string_view text, F&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            fn(text.substr(pos));
            return;
        }
        std::size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        fn(text.substr(pos, end - pos));
        pos = nl + 1;
    }
}

std::vector<std::string_view> lines(std::string_view text);

// Unsigned decimal: an optional "+", then one or more ASCII digits, nothing else; nothing when
// it does not fit.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint16_t> parse_u16(std::string_view s);
// Signed decimal: an optional "+" or "-", then one or more ASCII digits.
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::int32_t> parse_i32(std::string_view s);
// A finite decimal number: an optional sign, digits with at most one point, at least one digit.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace klv::script_text
