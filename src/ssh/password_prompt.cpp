#include "ssh/password_prompt.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "base/ascii.hpp"

namespace klv::password_prompt {
namespace {

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// No whitespace, control character, apostrophe or parenthesis; text that is not UTF-8 is
// refused too, since it cannot be what ssh printed for a profile.
bool plain_part(std::string_view part) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(part.data());
    const auto length = static_cast<std::int32_t>(part.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        if (c == '\'' || c == '(' || c == ')') return false;
        if (u_isUWhiteSpace(c)) return false;
    }
    return true;
}

constexpr std::string_view kPasswordWord = "password:";
constexpr std::string_view kPossessiveEnd = "'s password:";

}  // namespace

bool is_user_at_host(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    const auto user = text.substr(0, at);
    const auto host = text.substr(at + 1);
    return !user.empty() && !host.empty() && plain_part(user) && plain_part(host);
}

std::optional<std::string_view> asker_of(std::string_view prompt) {
    const auto p = trimmed(prompt);
    if (p.starts_with('(')) {
        const auto rest = p.substr(1);
        const auto close = rest.find(") ");
        if (close == std::string_view::npos) return std::nullopt;
        const auto name = rest.substr(0, close);
        if (!is_user_at_host(name)) return std::nullopt;
        if (!ascii::iequals(rest.substr(close + 2), kPasswordWord)) return std::nullopt;
        return name;
    }
    if (!p.ends_with(kPossessiveEnd)) return std::nullopt;
    const auto name = p.substr(0, p.size() - kPossessiveEnd.size());
    if (!is_user_at_host(name)) return std::nullopt;
    return name;
}

StoredPasswordRouting::StoredPasswordRouting(std::vector<StoredPassword> stored,
                                             RunIdentity identity, bool unattended)
    : stored_(std::move(stored)), identity_(std::move(identity)), unattended_(unattended) {}

auth_prompt::Answer StoredPasswordRouting::answer(const auth_prompt::Request& request) {
    if (request.kind == askpass::RequestKind::Secret) {
        if (const auto asker = asker_of(request.prompt)) {
            for (auto& entry : stored_) {
                if (entry.used || entry.asker != *asker) continue;
                // Given once, so that the same account's next prompt reaches the user instead.
                entry.used = true;
                auto given = auth_prompt::Answer{std::move(entry.password)};
                entry.password.clear();
                return given;
            }
        }
    }
    if (unattended_ || !auth_prompt::hooks_installed()) {
        // Nobody can answer: ssh gets its decline at once instead of waiting for the expiry.
        if (request.kind == askpass::RequestKind::Notice) return auth_prompt::Answer::with("");
        return auth_prompt::Answer::decline();
    }
    auto outcome = auth_prompt::ask({.server_id = identity_.server_id,
                                     .server_name = identity_.server_name,
                                     .kind = request.kind,
                                     .prompt = request.prompt},
                                    run_);
    if (outcome.resolution != auth_prompt::Resolution::Answered)
        return auth_prompt::Answer::decline();
    return auth_prompt::Answer{std::move(outcome.answer)};
}

}  // namespace klv::password_prompt
