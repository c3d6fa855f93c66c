#include "ssh/askpass.hpp"

#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"

namespace klv::askpass {

std::string_view kind_word(RequestKind kind) {
    switch (kind) {
        case RequestKind::Confirm:
            return "confirm";
        case RequestKind::Notice:
            return "notice";
        case RequestKind::Secret:
            break;
    }
    return "secret";
}

std::string encode_request(std::string_view token, RequestKind kind, std::string_view prompt) {
    static constexpr char kHex[] = "0123456789abcdef";
    prompt = prompt.substr(0, klv::utf8::boundary_at_or_before(prompt, kMaxPromptBytes));
    const std::string_view word = kind_word(kind);
    std::string line;
    line.reserve(token.size() + word.size() + 2 * prompt.size() + 3);
    line.append(token);
    line += ' ';
    line.append(word);
    line += ' ';
    for (const char c : prompt) {
        const auto b = static_cast<unsigned char>(c);
        line += kHex[b >> 4];
        line += kHex[b & 0x0F];
    }
    line += '\n';
    return line;
}

std::optional<std::string> decode_reply(std::string_view reply) {
    if (reply.empty() || reply.front() != '+') return std::nullopt;
    reply.remove_prefix(1);
    if (!reply.empty() && reply.back() == '\n') reply.remove_suffix(1);
    return std::string(reply);
}

bool token_matches(std::string_view expected, std::string_view presented) {
    if (expected.empty() || expected.size() != presented.size()) return false;
    // volatile keeps the compiler from turning the loop into one that stops early.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference = difference | static_cast<unsigned char>(expected[i] ^ presented[i]);
    return difference == 0;
}

namespace unix_impl {

std::vector<std::filesystem::path> socket_bases() {
    std::vector<std::filesystem::path> bases;
    std::error_code ec;
    if (std::filesystem::is_directory("/tmp", ec)) bases.emplace_back("/tmp");
    const char* tmpdir = std::getenv("TMPDIR");
    bases.emplace_back(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
    return bases;
}

}  // namespace unix_impl
}  // namespace klv::askpass
