#include "ai/assistant/text.hpp"

#include "base/utf8.hpp"

namespace klv::ai_text {

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (is_control(utf8::next_scalar(text, i))) return true;
    }
    return false;
}

std::string no_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next_scalar(text, i);
        if (is_control(c))
            out.push_back(' ');
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view first(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace klv::ai_text
