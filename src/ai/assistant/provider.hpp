#pragma once
// The one path to a language model: the Anthropic Messages API on the internet, or an
// OpenAI-compatible chat-completions server on this computer. A request is built once and then
// either previewed (`shown`) or sent (`send`); both take their headers from `headers`, so what the
// operator saw is what goes out. Nothing is kept between calls: each send makes its own HTTP
// client, and the key is handed in by the caller for that send only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/domain_error/domain_error.hpp"
#include "store/settings/app_settings.hpp"

namespace klv::ai_suggest {

using settings::AiSuggestionsProvider;

template <typename T>
using Outcome = std::expected<T, DomainError>;

// The keyring entry of the operator's Anthropic API key.
inline constexpr std::string_view kAnthropicKeyRef = "ai-suggest::anthropic-key";
// What the preview shows in place of the key.
inline constexpr std::string_view kKeyPlaceholder = "<your API key from the system keyring>";
// The largest answer read; one byte more ends the read.
inline constexpr std::size_t kAnswerLimit = 262'144;

struct ProviderRequest {
    std::string url;  // the absolute URL in its normal form
    nlohmann::json body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "the Anthropic API" or "the local AI server", as messages name them.
std::string_view service_name(AiSuggestionsProvider provider);

// Builds the request without sending anything. Refusals: "model" (the model rule), "endpoint"
// (the local endpoint rule, OpenAI-compatible only).
Outcome<ProviderRequest> build(AiSuggestionsProvider provider, std::string_view model,
                               std::string_view endpoint, std::string_view system_prompt,
                               std::string_view user_message, std::uint32_t token_limit,
                               std::string_view effort);

// The request headers in their order, names in lower case. The local server gets only the
// content type.
HeaderList headers(AiSuggestionsProvider provider, const nlohmann::json& body,
                   std::string_view api_key);

// Sends one request and returns the model's answer text (possibly empty). The key is needed for
// the Anthropic API and never sent to the local server.
Outcome<std::string> send(std::string_view url, std::chrono::milliseconds timeout,
                          const nlohmann::json& body, const std::optional<std::string>& api_key,
                          AiSuggestionsProvider provider);

// The answer text of a decoded answer: the first choice's message content, or the Anthropic text
// blocks joined by line feeds (empty for a refusal).
std::string answer_text(AiSuggestionsProvider provider, const nlohmann::json& answer);

// What `send` would transmit: {"body", "headers" (the key as the placeholder), "method", "url"}.
// Reads no keyring and sends nothing.
nlohmann::json shown(AiSuggestionsProvider provider, std::string_view url,
                     const nlohmann::json& body);

// The time-outs of a suggestion (20 s) and of an action (90 s).
std::chrono::milliseconds suggestion_timeout();
std::chrono::milliseconds action_timeout();

// Equality of two JSON values where an integer and a floating-point number are different kinds
// (nlohmann's == calls 1 and 1.0 equal).
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

namespace testing {
// The origin (scheme, host, port) the Anthropic requests go to in place of the real one; none
// restores it.
void set_anthropic_origin(std::optional<std::string> origin);
// The suggestion and action time-outs; none restores 20 s and 90 s.
void set_limits(std::optional<std::chrono::milliseconds> suggestion,
                std::optional<std::chrono::milliseconds> action);
}  // namespace testing

}  // namespace klv::ai_suggest
