#include "terminal/shell_syntax/shell_context.hpp"

#include <algorithm>
#include <array>

namespace klv::shell_context {
namespace {

constexpr std::array<std::string_view, 11> kCommandKeywords{
    "if", "then", "elif", "else", "while", "until", "do", "time", "!", "command", "builtin"};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_word_gap(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

void Scan::take_placeholder(std::uint8_t kind) {
    kinds[next] = kind;
    pos = std::min(std::max(pos, spans[next].second), text.size());
    ++next;
    word_flags = 0;
}

std::optional<std::size_t> Scan::continuation() const {
    const auto rest = text.substr(pos);
    if (rest.starts_with("\\\n")) return 2;
    if (rest.starts_with("\\\r\n")) return 3;
    return std::nullopt;
}

bool Scan::word_at(std::string_view word) const {
    const auto rest = text.substr(pos);
    if (!rest.starts_with(word)) return false;
    return rest.size() == word.size() || ends_word(rest[word.size()]);
}

void Scan::push(Frame frame, std::size_t advance) {
    stack.push_back(frame);
    pos = std::min(pos + advance, text.size());
}

bool Scan::in_command_position() const {
    if (pos == 0) return true;
    std::size_t i = pos;
    while (i > 0 && is_blank(text[i - 1]))
        --i;
    if (i == 0) return true;
    const char before = text[i - 1];
    if (std::string_view("\n&();{|}").find(before) != std::string_view::npos) return true;
    std::size_t start = i;
    while (start > 0 && !is_word_gap(text[start - 1]))
        --start;
    const auto word = text.substr(start, i - start);
    if (std::find(kCommandKeywords.begin(), kCommandKeywords.end(), word) != kCommandKeywords.end())
        return true;
    return word.find_first_of("<=>") != std::string_view::npos;
}

std::size_t Scan::line_end(std::size_t from) const {
    const auto lf = text.find('\n', std::min(from, text.size()));
    return lf == std::string_view::npos ? text.size() : lf;
}

bool ends_word(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
        case '&':
        case '(':
        case ')':
        case ';':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

std::string without_continuations(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            const auto rest = text.substr(i + 1);
            if (rest.starts_with('\n')) {
                i += 1;
                continue;
            }
            if (rest.starts_with("\r\n")) {
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_name(std::string_view text) {
    if (text.empty()) return false;
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!letter(text[0])) return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace klv::shell_context
