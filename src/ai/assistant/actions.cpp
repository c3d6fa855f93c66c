#include "ai/assistant/actions.hpp"

#include <algorithm>

#include "ai/assistant/suggest.hpp"
#include "ai/assistant/text.hpp"
#include "ai/risk.hpp"
#include "base/utf8.hpp"
#include "operations/destructive.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/validation.hpp"
#include "store/redaction/redaction.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"
#include "terminal/shell_syntax/paste_risk.hpp"

namespace klv::ai_actions {

const std::string_view kExplainPrompt =
    "You explain shell commands to a system administrator. The user message is JSON: `command` "
    "is the command; `shell` and `os_family` describe where it runs when known. Reply with one "
    "JSON object and nothing else: {\"summary\": what the command does, step by step, in a few "
    "short sentences; \"risk\": \"low\", \"medium\" or \"high\" (high when it deletes, "
    "overwrites, stops or exposes something that matters); \"privileges\": the user or "
    "privileges it needs (for example root, sudo, membership of the docker group) or "
    "\"none\"}.";

const std::string_view kRunbookPrompt =
    "You draft runbooks for Kelvantrim. Reply with the runbook as YAML only, no explanation and "
    "no code fences. Shape: `name` (text), `description` (text), `target_os` (linux), "
    "`variables` (a map of name to default value), `steps` (a list; each has `name`, `command`, "
    "and optionally `requires_confirmation: true`, `rollback` (a command), `success_pattern` "
    "(text the output must contain)), and optionally `on_failure` (continue, stop or rollback). "
    "Commands are POSIX shell; write `{{name}}` to use a variable. Start with read-only checks, "
    "mark every step that changes the system `requires_confirmation: true`, and never set "
    "`auto_safe`.";

const std::string_view kIncidentPrompt =
    "You summarize an incident for an operations team. The user message is the incident and its "
    "timeline, oldest first. Write a short report in plain text: what happened, the impact, the "
    "actions taken and their results, the current status, and open follow-ups. Mention only what "
    "the timeline shows; write \"unknown\" where it does not say.";

namespace {

constexpr std::size_t kCommandLimit = 4000;
constexpr std::size_t kDescriptionLimit = 2000;
constexpr std::size_t kTimelineLimit = 200;
constexpr std::size_t kEntryLimit = 500;
constexpr std::size_t kSummaryLimit = 8000;
constexpr std::size_t kPrivilegesLimit = 500;

// Each line of the text, a carriage return before a line feed dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (f(line)) return;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

std::string masked_now(std::string_view text) {
    redaction::wait_for_preload();
    return redaction::redact_now(text);
}

// Masked first and cut afterwards, so that a secret across the cut is still masked whole.
std::string masked_first(std::string_view text, std::size_t limit) {
    std::string masked = redaction::redact(text);
    return std::string(ai_text::first(masked, limit));
}

std::optional<std::string> listed(const std::optional<std::string>& value,
                                  bool (*known)(std::string_view)) {
    if (value && known(*value)) return value;
    return std::nullopt;
}

std::optional<Risk> read_risk(const std::string& text) {
    // Lower-cased; the three words are ASCII, and a non-ASCII letter can never lower to one
    // of them except the Kelvin sign, which is not in them.
    std::string lower;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next_scalar(text, i);
        if (c < 0x80)
            lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        else
            lower.append(text.substr(start, i - start));
    }
    if (lower == "low") return Risk::low;
    if (lower == "medium") return Risk::medium;
    if (lower == "high") return Risk::high;
    return std::nullopt;
}

DomainError draft_refused(std::string_view detail) {
    return DomainError::validation(
        "content_yaml",
        "the drafted runbook is not valid (" + std::string(detail) + "); nothing was opened");
}

}  // namespace

bool holds_secret(std::string_view text) {
    if (text.empty()) return false;
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        found = redaction::contains_known_secret(line) ||
                terminal_history::looks_like_inline_secret(line);
        return found;
    });
    return found;
}

std::string no_controls(std::string_view text) {
    return ai_text::no_controls(text);
}

std::optional<nlohmann::json> reply_object(std::string_view reply) {
    const std::size_t open = reply.find('{');
    const std::size_t close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    auto value = nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Outcome<Prompt> explain_prompt(const Explain& action) {
    std::string_view command = utf8::trim(action.command);
    if (command.empty() || ai_text::length(command) > kCommandLimit)
        return std::unexpected(DomainError::validation(
            "command", "select or type a command of at most 4000 characters"));
    if (holds_secret(command))
        return std::unexpected(DomainError::validation("command", kSecretRefusal));
    nlohmann::json message = {
        {"command", masked_now(command)}, {"os_family", nullptr}, {"shell", nullptr}};
    if (auto family = listed(action.os_family, ai_suggest::known_family))
        message["os_family"] = *family;
    if (auto shell = listed(action.shell, ai_suggest::known_shell)) message["shell"] = *shell;
    return Prompt{.user_message = message.dump(),
                  .cited = {},
                  .system_prompt = kExplainPrompt,
                  .effort = "low",
                  .token_limit = 4096};
}

Outcome<Prompt> runbook_prompt(const Runbook& action) {
    std::string_view description = utf8::trim(action.description);
    if (description.empty() || ai_text::length(description) > kDescriptionLimit)
        return std::unexpected(DomainError::validation(
            "description", "describe the runbook in at most 2000 characters"));
    if (holds_secret(description))
        return std::unexpected(DomainError::validation("description", kSecretRefusal));
    return Prompt{.user_message = masked_now(description),
                  .cited = {},
                  .system_prompt = kRunbookPrompt,
                  .effort = "medium",
                  .token_limit = 8192};
}

Prompt incident_prompt(const incidents::IncidentDetail& detail) {
    const auto& incident = detail.incident;
    std::string text = "Title: " + no_controls(incident.title);
    text += "\nSeverity: " + incident.severity;
    text += "\nStatus: " + incident.status;
    text += "\nStarted: " + incident.started_at;
    if (incident.mitigated_at) text += "\nMitigated: " + *incident.mitigated_at;
    if (incident.resolved_at) text += "\nResolved: " + *incident.resolved_at;
    text += "\nTimeline:";
    const auto& timeline = detail.timeline;
    const std::size_t skip =
        timeline.size() > kTimelineLimit ? timeline.size() - kTimelineLimit : 0;
    for (std::size_t i = skip; i < timeline.size(); ++i) {
        const auto& entry = timeline[i];
        text += "\n" + entry.at + " " + entry.kind;
        if (entry.verdict) text += " (" + *entry.verdict + ")";
        text += ": ";
        if (holds_secret(entry.summary))
            text += kHiddenMarker;
        else
            text += no_controls(ai_text::first(entry.summary, kEntryLimit));
    }
    return Prompt{.user_message = redaction::redact(text),
                  .cited = {},
                  .system_prompt = kIncidentPrompt,
                  .effort = "medium",
                  .token_limit = 8192};
}

Outcome<ai_suggest::ProviderRequest> request(const AppSettings& settings, const Prompt& prompt) {
    return ai_suggest::build(settings.ai_suggestions_provider, settings.ai_suggestions_model,
                             settings.ai_suggestions_endpoint, prompt.system_prompt,
                             prompt.user_message, prompt.token_limit, prompt.effort);
}

Outcome<std::string> send(const AppSettings& settings, const ai_suggest::ProviderRequest& request,
                          const std::optional<std::string>& key) {
    return ai_suggest::send(request.url, ai_suggest::action_timeout(), request.body, key,
                            settings.ai_suggestions_provider);
}

Risk local_risk(std::string_view raw) {
    std::string_view command = utf8::trim(raw);
    if (multi_host::looks_destructive(command)) return Risk::high;
    if (!paste_risk::review(command).empty()) return Risk::high;
    if (ai_control::risk::agent_risky(command)) return Risk::medium;
    bool history = false;
    for_each_line(command, [&](std::string_view line) {
        history = ai_control::risk::expands_history(line);
        return history;
    });
    return history ? Risk::medium : Risk::low;
}

ExplainAnswer explanation(std::string_view reply, std::string_view command) {
    auto object = reply_object(reply);
    const bool is_object = object && object->is_object();
    ExplainAnswer answer;
    std::string summary;
    if (is_object && object->contains("summary") && (*object)["summary"].is_string())
        summary = (*object)["summary"].get<std::string>();
    else
        summary = std::string(utf8::trim(reply));
    answer.summary = masked_first(summary, kSummaryLimit);
    if (is_object && object->contains("risk") && (*object)["risk"].is_string())
        answer.model_risk = read_risk((*object)["risk"].get<std::string>());
    answer.local_risk = local_risk(command);
    if (is_object && object->contains("privileges") && (*object)["privileges"].is_string())
        answer.privileges =
            masked_first((*object)["privileges"].get<std::string>(), kPrivilegesLimit);
    answer.risk =
        answer.model_risk ? std::max(*answer.model_risk, answer.local_risk) : answer.local_risk;
    return answer;
}

Outcome<RunbookAnswer> runbook_draft(std::string_view reply) {
    std::string masked = masked_now(reply);
    std::string_view text = utf8::trim(masked);
    if (text.starts_with("```")) {
        const std::size_t feed = text.find('\n', 3);
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        text = utf8::trim_end(text);
        while (text.ends_with("```"))
            text.remove_suffix(3);
        text = utf8::trim(text);
    }
    const std::string yaml(text);
    auto validation = runbooks::validate_yaml(yaml);
    if (!validation.issues.empty()) {
        const auto& issue = validation.issues.front();
        return std::unexpected(
            draft_refused(issue.path.empty() ? issue.message : issue.path + ": " + issue.message));
    }
    auto spec = runbook_runner::parse(yaml);
    if (!spec) return std::unexpected(draft_refused(spec.error().message()));
    if (spec->auto_safe) return std::unexpected(draft_refused("it may not set auto_safe"));
    return RunbookAnswer{yaml};
}

IncidentAnswer incident_summary(std::string_view reply) {
    return IncidentAnswer{masked_first(utf8::trim(reply), kSummaryLimit)};
}

}  // namespace klv::ai_actions
