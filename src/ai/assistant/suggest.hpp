#pragma once
// AI suggestions for the command line being typed: what of the terminal's context may leave the
// computer, the request made of it, and the complete lines taken from the model's answer. The
// preview and the real request are sanitised the same way, so the preview shows what goes out.
//
// Module klv_ai_assistant (src/ai/assistant/): the language-model client and what goes through it:
// `ai_suggest` (`provider.hpp`, `suggest.hpp`), `ai_actions` (`actions.hpp`) and
// `ai_actions::troubleshoot` (`troubleshoot.hpp`); `ai_text` (`text.hpp`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant/provider.hpp"
#include "models/record.hpp"

namespace klv::ai_suggest {

// The terminal's context as the page sends it.
struct Context {
    std::string line;
    std::optional<std::string> cwd;
    std::optional<std::string> shell;
    std::optional<std::string> os_family;
    std::vector<std::string> recent;
    bool operator==(const Context&) const = default;
};

// The completion system prompt (386 characters).
extern const std::string_view kCompletionPrompt;

// Whether a shell and an operating-system family are among the ones the prompt may name.
bool known_shell(std::string_view shell);
bool known_family(std::string_view family);

// A masked copy of the text when it may be sent; none when it must stay on this computer
// (leading blank, over 1024 characters, a control character, a known or inline secret).
std::optional<std::string> shareable(std::string_view text);

// The context with what may be sent, or none when there is nothing to ask about.
std::optional<Context> sanitize(const Context& context, std::uint8_t history);

// The compact user message of a sanitised context.
std::string user_message(const Context& sanitized);

Outcome<ProviderRequest> request(AiSuggestionsProvider provider, std::string_view model,
                                 std::string_view endpoint, const Context& sanitized);

// Up to three complete lines of the answer that add to the typed line.
std::vector<std::string> extract(std::string_view answer, std::string_view typed_line);

}  // namespace klv::ai_suggest

template <>
struct klv::records::Schema<klv::ai_suggest::Context> {
    using R = klv::ai_suggest::Context;
    static constexpr std::string_view name = "AiContext";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{
        field("line", &R::line, kRequired), field("cwd", &R::cwd), field("shell", &R::shell),
        field("os_family", &R::os_family), field("recent", &R::recent)};
};
