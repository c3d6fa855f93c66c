#include "app/tray/labels.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace klv::tray {

std::string TrayLabels::sanitized(std::string_view text, std::string_view fallback) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < text.size() && chars.size() < kLabelMaxChars;) {
        std::size_t length = 0;
        char32_t c = utf8::decode_at(text, i, length);
        i += length == 0 ? 1 : length;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
        chars.push_back(c);
    }
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && utf8::is_white_space(chars[begin]))
        ++begin;
    while (end > begin && utf8::is_white_space(chars[end - 1]))
        --end;
    if (begin == end) return std::string(fallback);
    std::string out;
    for (std::size_t i = begin; i < end; ++i)
        utf8::append(out, chars[i]);
    return out;
}

TrayLabels TrayLabels::sanitized_all() const {
    const TrayLabels fallback;
    TrayLabels out;
    for (auto member : members)
        out.*member = sanitized(this->*member, fallback.*member);
    return out;
}

}  // namespace klv::tray
