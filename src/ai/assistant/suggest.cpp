#include "ai/assistant/suggest.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/assistant/text.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"

namespace klv::ai_suggest {

const std::string_view kCompletionPrompt =
    "You complete shell commands in a terminal. The user message is JSON: `line` is what has "
    "been typed so far; `cwd`, `shell` and `os_family` describe the terminal when known; "
    "`recent` lists its last commands, oldest first. Reply with up to 3 likely complete command "
    "lines, one per line, each starting exactly with `line`. Plain text only: no explanations, "
    "numbering, quotes or code fences.";

namespace {

constexpr std::size_t kLineLimit = 1024;
constexpr std::size_t kMaxHistory = 20;
constexpr std::size_t kMaxSuggestions = 3;

bool holds_secret(std::string_view text) {
    return redaction::contains_known_secret(text) ||
           terminal_history::looks_like_inline_secret(text);
}

}  // namespace

bool known_shell(std::string_view shell) {
    return shell == "posix" || shell == "zsh" || shell == "powershell" || shell == "cmd";
}

bool known_family(std::string_view family) {
    return family == "linux" || family == "macos" || family == "windows" || family == "bsd";
}

std::optional<std::string> shareable(std::string_view text) {
    if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) return std::nullopt;
    if (ai_text::length(text) > kLineLimit) return std::nullopt;
    if (ai_text::has_control(text)) return std::nullopt;
    if (holds_secret(text)) return std::nullopt;
    redaction::wait_for_preload();
    return redaction::redact_now(text);
}

std::optional<Context> sanitize(const Context& context, std::uint8_t history) {
    auto line = shareable(context.line);
    if (!line || utf8::trim(*line).empty()) return std::nullopt;
    Context out;
    out.line = std::move(*line);
    for (const auto& entry : context.recent)
        if (auto shared = shareable(entry)) out.recent.push_back(std::move(*shared));
    const std::size_t keep = std::min<std::size_t>(history, kMaxHistory);
    if (out.recent.size() > keep)
        out.recent.erase(out.recent.begin(), out.recent.begin() + static_cast<std::ptrdiff_t>(
                                                                      out.recent.size() - keep));
    if (context.cwd) out.cwd = shareable(*context.cwd);
    if (context.shell && known_shell(*context.shell)) out.shell = context.shell;
    if (context.os_family && known_family(*context.os_family)) out.os_family = context.os_family;
    return out;
}

std::string user_message(const Context& c) {
    // Written by hand: the members go in this order, not in the sorted order of a JSON object.
    auto text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v).dump() : std::string("null");
    };
    std::string out = "{\"line\":" + nlohmann::json(c.line).dump();
    out += ",\"cwd\":" + text(c.cwd);
    out += ",\"shell\":" + text(c.shell);
    out += ",\"os_family\":" + text(c.os_family);
    out += ",\"recent\":" + nlohmann::json(c.recent).dump() + "}";
    return out;
}

Outcome<ProviderRequest> request(AiSuggestionsProvider provider, std::string_view model,
                                 std::string_view endpoint, const Context& sanitized) {
    const std::uint32_t limit = provider == AiSuggestionsProvider::anthropic ? 1024 : 256;
    return build(provider, model, endpoint, kCompletionPrompt, user_message(sanitized), limit,
                 "low");
}

std::vector<std::string> extract(std::string_view answer, std::string_view typed_line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= answer.size() && out.size() < kMaxSuggestions) {
        std::size_t end = answer.find('\n', start);
        std::string_view line = answer.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? answer.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        while (!line.empty() && line.front() == '`')
            line.remove_prefix(1);
        while (!line.empty() && line.back() == '`')
            line.remove_suffix(1);
        if (line.size() <= typed_line.size() || !line.starts_with(typed_line)) continue;
        if (ai_text::length(line) > kLineLimit) continue;
        if (ai_text::has_control(line)) continue;
        if (holds_secret(line)) continue;
        if (std::find(out.begin(), out.end(), line) != out.end()) continue;
        out.emplace_back(line);
    }
    return out;
}

}  // namespace klv::ai_suggest
