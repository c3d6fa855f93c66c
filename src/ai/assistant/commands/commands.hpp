#pragma once
// The page's AI commands: the Anthropic key in the keyring, the suggestion preview and the
// completion, and the action preview and run. Every one refuses while the workspace is locked,
// before it reads settings, records or the keyring.
//
// Module klv_ai_assistant_commands (src/ai/assistant/commands/): `commands::ai_suggest`:
// `ai_suggest_key_save`, `ai_suggest_key_status`, `ai_suggest_complete` and `ai_action_run`
// (blocking: keyring, network; a request whose preview carried `secret_warning` only with
// `confirmed`), `ai_suggest_preview` and `ai_action_preview` (pool); `action_prompt`, which builds
// the whole prompt under the database lock and returns before anything is sent; the key read on the
// command's thread and overwritten when it goes.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/assistant/actions.hpp"
#include "ai/assistant/suggest.hpp"

namespace klv {
class AppState;
}
namespace klv::dispatch {
class CommandTable;
}

namespace klv::commands::ai_suggest {

using klv::ai_suggest::Outcome;

Outcome<bool> key_save(AppState& state, const std::string& key);
Outcome<bool> key_status(AppState& state);
Outcome<nlohmann::json> ai_suggest_preview(AppState& state,
                                           settings::AiSuggestionsProvider provider,
                                           const std::string& model, const std::string& endpoint,
                                           std::uint8_t history,
                                           const klv::ai_suggest::Context& context);
Outcome<std::vector<std::string>> ai_suggest_complete(AppState& state,
                                                      const klv::ai_suggest::Context& context);

// The stored settings and the prompt of an action, built under the database lock (released
// before anything is sent).
Outcome<std::pair<AppSettings, ai_actions::Prompt>> action_prompt(AppState& state,
                                                                  const ai_actions::Action& action);
// The preview's key that warns of a request that seems to hold a password, a key or a token
// (its text, or null), and the text. Such a request is sent only once the operator confirmed it.
inline constexpr const char* kSecretWarningKey = "secret_warning";
inline constexpr const char* kSecretWarning =
    "This request looks like it holds a password, a key or a token. Remove it and preview again, "
    "or confirm that it may be sent.";
Outcome<nlohmann::json> ai_action_preview(AppState& state, const ai_actions::Action& action);
Outcome<ai_actions::Answer> ai_action_run(AppState& state, const ai_actions::Action& action,
                                          const nlohmann::json& shown, bool confirmed = false);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::ai_suggest
