#include "operations/bounded_output.hpp"

#include <fmt/format.h>

namespace klv::operations {

namespace {

// A UTF-8 continuation byte never starts a character.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string bounded_output(std::string_view text) {
    if (text.size() <= kMaxStoredOutput) return std::string(text);
    // A UTF-8 character has at most three continuation bytes; output that is not UTF-8 at all
    // is cut no further than that.
    std::size_t head = kKeptHead;
    for (int i = 0; i < 3 && is_continuation(text[head]); ++i)
        --head;
    std::size_t tail_start = text.size() - kKeptTail;
    for (int i = 0; i < 3 && is_continuation(text[tail_start]); ++i)
        ++tail_start;
    std::size_t omitted = tail_start - head;
    std::string out;
    out.reserve(head + (text.size() - tail_start) + 64);
    out.append(text.substr(0, head));
    out.append(fmt::format("\n[Kelvantrim: {} bytes of output omitted]\n", omitted));
    out.append(text.substr(tail_start));
    return out;
}

models::CommandOutput bounded_command_output(models::CommandOutput output) {
    if (output.stdout_text.size() > kMaxStoredOutput)
        output.stdout_text = bounded_output(output.stdout_text);
    if (output.stderr_text.size() > kMaxStoredOutput)
        output.stderr_text = bounded_output(output.stderr_text);
    return output;
}

}  // namespace klv::operations
