#include "ai/assistant/commands/commands.hpp"

#include <algorithm>
#include <chrono>

#include "ai/assistant/text.hpp"
#include "ai/assistant/troubleshoot.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"
#include "store/settings/settings_store.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"

namespace klv::commands::ai_suggest {

namespace suggest = klv::ai_suggest;
using settings::AiSuggestionsProvider;

namespace {

constexpr std::size_t kKeyLimit = 512;

// A key read from the keyring, overwritten when it goes.
struct WipedKey {
    std::optional<std::string> value;
    ~WipedKey() {
        if (value) std::fill(value->begin(), value->end(), '\0');
    }
};

Outcome<AppSettings> stored_settings(AppState& state) {
    auto db = state.db.lock();
    auto loaded = database::load_settings(*db);
    if (!loaded) return std::unexpected(DomainError::internal(loaded.error()));
    return std::move(*loaded);
}

bool one_word(std::string_view key) {
    if (ai_text::length(key) > kKeyLimit) return false;
    for (std::size_t i = 0; i < key.size();) {
        const char32_t c = utf8::next_scalar(key, i);
        if (utf8::is_white_space(c) || ai_text::is_control(c)) return false;
    }
    return true;
}

Outcome<void> read_key(WipedKey& key) {
    auto read = vault::platform::get_secret(suggest::kAnthropicKeyRef);
    if (!read) return std::unexpected(DomainError::internal(read.error()));
    key.value = std::move(*read);
    return {};
}

}  // namespace

Outcome<bool> key_save(AppState& state, const std::string& raw) {
    KLV_TRY(require_unlocked(state));
    std::string_view key = utf8::trim(raw);
    if (key.empty()) {
        if (auto gone = vault::platform::delete_secret(suggest::kAnthropicKeyRef); !gone)
            return std::unexpected(DomainError::internal(gone.error()));
        return false;
    }
    if (!one_word(key))
        return std::unexpected(
            DomainError::validation("key", "must be one word of at most 512 characters"));
    if (auto stored = vault::platform::set_secret(suggest::kAnthropicKeyRef, key); !stored)
        return std::unexpected(DomainError::internal(stored.error()));
    return true;
}

Outcome<bool> key_status(AppState& state) {
    KLV_TRY(require_unlocked(state));
    WipedKey key;
    KLV_TRY(read_key(key));
    return key.value.has_value();
}

Outcome<nlohmann::json> ai_suggest_preview(AppState& state, AiSuggestionsProvider provider,
                                           const std::string& model, const std::string& endpoint,
                                           std::uint8_t history, const suggest::Context& context) {
    KLV_TRY(require_unlocked(state));
    auto sanitized = suggest::sanitize(context, history);
    if (!sanitized) return nlohmann::json();
    auto request = suggest::request(provider, model, endpoint, *sanitized);
    if (!request) return std::unexpected(request.error());
    return suggest::shown(provider, request->url, request->body);
}

Outcome<std::vector<std::string>> ai_suggest_complete(AppState& state,
                                                      const suggest::Context& context) {
    KLV_TRY(require_unlocked(state));
    auto settings = stored_settings(state);
    if (!settings) return std::unexpected(settings.error());
    if (!settings->ai_suggestions_enabled)
        return std::unexpected(DomainError::validation(
            "ai_suggestions_enabled", "AI suggestions are turned off in Settings"));
    auto sanitized = suggest::sanitize(context, settings->ai_suggestions_history);
    if (!sanitized) return std::vector<std::string>{};
    WipedKey key;
    if (settings->ai_suggestions_provider == AiSuggestionsProvider::anthropic)
        KLV_TRY(read_key(key));
    auto request =
        suggest::request(settings->ai_suggestions_provider, settings->ai_suggestions_model,
                         settings->ai_suggestions_endpoint, *sanitized);
    if (!request) return std::unexpected(request.error());
    auto answer = suggest::send(request->url, suggest::suggestion_timeout(), request->body,
                                key.value, settings->ai_suggestions_provider);
    if (!answer) return std::unexpected(answer.error());
    return suggest::extract(*answer, sanitized->line);
}

Outcome<std::pair<AppSettings, ai_actions::Prompt>> action_prompt(
    AppState& state, const ai_actions::Action& action) {
    // The whole prompt is built under the lock (records, recalled runs, masking) and the lock is
    // released on return, before any request is made.
    auto db = state.db.lock();
    auto loaded = database::load_settings(*db);
    if (!loaded) return std::unexpected(DomainError::internal(loaded.error()));
    Outcome<ai_actions::Prompt> prompt = std::visit(
        [&](const auto& a) -> Outcome<ai_actions::Prompt> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, ai_actions::Explain>) {
                return ai_actions::explain_prompt(a);
            } else if constexpr (std::is_same_v<T, ai_actions::Runbook>) {
                return ai_actions::runbook_prompt(a);
            } else if constexpr (std::is_same_v<T, ai_actions::Incident>) {
                auto detail = incidents::detail(*db, a.incident_id, time::Clock::now());
                if (!detail) return std::unexpected(detail.error());
                return ai_actions::incident_prompt(*detail);
            } else if constexpr (std::is_same_v<T, ai_actions::TroubleshootPlan>) {
                return ai_actions::troubleshoot::plan_prompt(a);
            } else {
                return ai_actions::troubleshoot::answer_prompt(a);
            }
        },
        action);
    if (!prompt) return std::unexpected(prompt.error());
    return std::pair{std::move(*loaded), std::move(*prompt)};
}

namespace {

struct Prepared {
    AppSettings settings;
    ai_actions::Prompt prompt;
    suggest::ProviderRequest request;
};

Outcome<Prepared> prepare(AppState& state, const ai_actions::Action& action) {
    auto built = action_prompt(state, action);
    if (!built) return std::unexpected(built.error());
    auto& [settings, prompt] = *built;
    if (!settings.ai_suggestions_enabled)
        return std::unexpected(
            DomainError::validation("ai_suggestions_enabled", "AI is turned off in Settings"));
    auto request = ai_actions::request(settings, prompt);
    if (!request) return std::unexpected(request.error());
    return Prepared{std::move(settings), std::move(prompt), std::move(*request)};
}

}  // namespace

namespace {

// Judged line by line: the incident's entries are lines of their own.
bool looks_secret(const ai_actions::Prompt& prompt) {
    std::string_view rest = prompt.user_message;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (terminal_history::looks_like_written_secret(rest.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

Outcome<nlohmann::json> ai_action_preview(AppState& state, const ai_actions::Action& action) {
    KLV_TRY(require_unlocked(state));
    auto prepared = prepare(state, action);
    if (!prepared) return std::unexpected(prepared.error());
    nlohmann::json out = suggest::shown(prepared->settings.ai_suggestions_provider,
                                        prepared->request.url, prepared->request.body);
    out[kSecretWarningKey] =
        looks_secret(prepared->prompt) ? nlohmann::json(kSecretWarning) : nlohmann::json(nullptr);
    return out;
}

Outcome<ai_actions::Answer> ai_action_run(AppState& state, const ai_actions::Action& action,
                                          const nlohmann::json& shown, bool confirmed) {
    KLV_TRY(require_unlocked(state));
    auto prepared = prepare(state, action);
    if (!prepared) return std::unexpected(prepared.error());
    const auto provider = prepared->settings.ai_suggestions_provider;
    // The warning is the preview's note to the operator, not part of the request.
    nlohmann::json request = shown;
    if (request.is_object()) request.erase(kSecretWarningKey);
    if (!suggest::same_json(suggest::shown(provider, prepared->request.url, prepared->request.body),
                            request))
        return std::unexpected(DomainError::validation(
            "shown", "the request changed since it was shown; review it again before sending"));
    if (!confirmed && looks_secret(prepared->prompt))
        return std::unexpected(DomainError::validation("confirmed", kSecretWarning));
    WipedKey key;
    if (provider == AiSuggestionsProvider::anthropic) KLV_TRY(read_key(key));
    auto reply = ai_actions::send(prepared->settings, prepared->request, key.value);
    if (!reply) return std::unexpected(reply.error());
    if (utf8::trim(*reply).empty())
        return std::unexpected(DomainError::remote("the model declined to answer"));
    return std::visit(
        [&](const auto& a) -> Outcome<ai_actions::Answer> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, ai_actions::Explain>) {
                return ai_actions::explanation(*reply, a.command);
            } else if constexpr (std::is_same_v<T, ai_actions::Runbook>) {
                auto draft = ai_actions::runbook_draft(*reply);
                if (!draft) return std::unexpected(draft.error());
                return *draft;
            } else if constexpr (std::is_same_v<T, ai_actions::Incident>) {
                return ai_actions::incident_summary(*reply);
            } else if constexpr (std::is_same_v<T, ai_actions::TroubleshootPlan>) {
                return ai_actions::troubleshoot::checks(*reply);
            } else {
                return ai_actions::troubleshoot::answer(*reply, prepared->prompt.cited);
            }
        },
        action);
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("ai_suggest_key_save",
                       [](AppState& state, dispatch::Arg<"key", std::string> key) {
                           return key_save(state, *key);
                       });
    table.add_blocking("ai_suggest_key_status", [](AppState& state) { return key_status(state); });
    table.add("ai_suggest_preview", [](AppState& state,
                                       dispatch::Arg<"provider", AiSuggestionsProvider> provider,
                                       dispatch::Arg<"model", std::string> model,
                                       dispatch::Arg<"endpoint", std::string> endpoint,
                                       dispatch::Arg<"history", std::uint8_t> history,
                                       dispatch::Arg<"context", suggest::Context> context) {
        return ai_suggest_preview(state, *provider, *model, *endpoint, *history, *context);
    });
    table.add_blocking("ai_suggest_complete",
                       [](AppState& state, dispatch::Arg<"context", suggest::Context> context) {
                           return ai_suggest_complete(state, *context);
                       });
    table.add("ai_action_preview",
              [](AppState& state, dispatch::Arg<"action", ai_actions::Action> action) {
                  return ai_action_preview(state, *action);
              });
    table.add_blocking("ai_action_run",
                       [](AppState& state, dispatch::Arg<"action", ai_actions::Action> action,
                          dispatch::Arg<"shown", nlohmann::json> shown,
                          dispatch::Arg<"confirmed", std::optional<bool>> confirmed) {
                           return ai_action_run(state, *action, *shown, confirmed->value_or(false));
                       });
}

}  // namespace klv::commands::ai_suggest
