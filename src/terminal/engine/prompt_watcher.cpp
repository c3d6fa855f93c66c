#include "terminal/engine/prompt_watcher.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "ssh/password_prompt.hpp"

namespace klv {
namespace {

constexpr std::size_t kBufferChars = 512;
constexpr std::string_view kBarePrompt = "password:";
constexpr std::string_view kNamedPromptEnd = "'s password:";

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text)
        utf8::append(out, c);
    return out;
}

std::u32string_view trim_start(std::u32string_view s) {
    while (!s.empty() && utf8::is_white_space(s.front()))
        s.remove_prefix(1);
    return s;
}
std::u32string_view trim_end(std::u32string_view s) {
    while (!s.empty() && utf8::is_white_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool starts_with(std::u32string_view s, std::string_view ascii) {
    if (s.size() < ascii.size()) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i)
        if (s[i] != static_cast<unsigned char>(ascii[i])) return false;
    return true;
}

bool is_bare_prompt(std::string_view text) {
    return text.size() == kBarePrompt.size() && ascii::iequals(text, kBarePrompt);
}

// The asker a prompt names ("user@host"), or nothing when `p` is no named password prompt.
std::optional<std::string_view> named_asker(std::string_view p) {
    if (p.starts_with('(')) {
        const auto rest = p.substr(1);
        const auto close = rest.find(") ");
        if (close == std::string_view::npos) return std::nullopt;
        const auto name = rest.substr(0, close);
        if (!password_prompt::is_user_at_host(name)) return std::nullopt;
        if (!is_bare_prompt(rest.substr(close + 2))) return std::nullopt;
        return name;
    }
    if (p.size() < kNamedPromptEnd.size() || !p.ends_with(kNamedPromptEnd)) return std::nullopt;
    const auto name = p.substr(0, p.size() - kNamedPromptEnd.size());
    if (!password_prompt::is_user_at_host(name)) return std::nullopt;
    return name;
}

}  // namespace

std::u32string clean_output(std::string_view chunk) {
    std::u32string chars;
    chars.reserve(chunk.size());
    for (std::size_t i = 0; i < chunk.size();) {
        std::size_t length = 0;
        chars.push_back(utf8::decode_at(chunk, i, length));
        i += length ? length : 1;
    }
    std::u32string out;
    out.reserve(chars.size());
    const std::size_t n = chars.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = chars[i];
        if (c == 0x1B) {
            if (i + 1 >= n) break;  // an ESC at the end of the chunk
            const char32_t kind = chars[i + 1];
            if (kind == U']') {
                std::size_t j = i + 2;
                while (j < n && chars[j] != 0x07 &&
                       !(chars[j] == 0x1B && j + 1 < n && chars[j + 1] == U'\\'))
                    ++j;
                if (j < n && chars[j] == 0x1B) ++j;  // the ST's second character
                i = j;
            } else if (kind == U'[') {
                std::size_t j = i + 2;
                while (j < n && !(chars[j] >= 0x40 && chars[j] <= 0x7E))
                    ++j;
                i = j;
            } else {
                i += 1;
            }
            continue;
        }
        if (c == U'\n' || c == U'\r') {
            out.push_back(c);
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        out.push_back(c);
    }
    return out;
}

PromptWatcher::PromptWatcher(std::string_view password,
                             std::optional<std::vector<std::string>> targets,
                             Clock::time_point deadline)
    : password_(std::in_place, password), targets_(std::move(targets)), deadline_(deadline) {}

void PromptWatcher::step(std::string_view chunk, const std::function<void(InputBuffer)>& type,
                         Clock::time_point now) {
    if (!password_) return;
    if (now > deadline_) {
        disarm();
        return;
    }
    buffer_ += clean_output(chunk);
    if (buffer_.size() > kBufferChars) buffer_.erase(0, buffer_.size() - kBufferChars);

    // The lines, split at every LF and every CR; the last one may be unfinished.
    std::u32string_view all = buffer_;
    std::u32string_view last = all;
    while (true) {
        const auto at = last.find_first_of(U"\r\n");
        if (at == std::u32string_view::npos) break;
        const auto line = trim_start(last.substr(0, at));
        if (starts_with(line, "Last login") || starts_with(line, "Last failed login")) {
            disarm();
            return;
        }
        last.remove_prefix(at + 1);
    }

    // A shell prompt: the login is over.
    if (!last.empty() && utf8::is_white_space(last.back())) {
        const auto body = trim_end(last);
        if (!body.empty()) {
            const char32_t end = body.back();
            if (end == U'$' || end == U'#' || end == U'%' || end == U'>') {
                disarm();
                return;
            }
        }
    }

    const std::string p = to_utf8(trim_end(trim_start(last)));
    bool may_answer = false;
    if (is_bare_prompt(p)) {
        may_answer = !targets_;
    } else if (const auto asker = named_asker(p)) {
        may_answer = !targets_;
        if (targets_)
            for (const auto& t : *targets_)
                if (t == *asker) may_answer = true;
    }
    if (!may_answer) return;

    InputBuffer typed = std::move(*password_);
    password_.reset();
    typed.text().push_back('\r');
    buffer_.clear();
    type(std::move(typed));
}

}  // namespace klv
