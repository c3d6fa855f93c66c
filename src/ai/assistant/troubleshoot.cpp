#include "ai/assistant/troubleshoot.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/assistant/text.hpp"
#include "base/utf8.hpp"
#include "operations/diagnostics/recipes.hpp"
#include "operations/incidents/recent.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ai_actions::troubleshoot {

const std::string_view kPlanPrompt =
    "You choose read-only diagnostic recipes for a troubleshooting question about one Linux "
    "server. The user message is JSON with the `question`. You cannot run commands; you can only "
    "pick recipes from this list (id: what it examines; the value it takes):\n"
    "- service_down: why a systemd service is not running; value: the unit name (required)\n"
    "- http_502: nginx upstream errors, its backends and whether they listen; no value\n"
    "- disk_full: which file system is full and what fills it; no value\n"
    "- high_cpu: load, where CPU time goes and the busiest processes; no value\n"
    "- high_memory: available memory, swap, largest processes, OOM kills; no value\n"
    "- container_restart_loop: containers that keep restarting; value: a container name or empty "
    "for all\n"
    "- port_unreachable: whether something listens on a TCP port, a local connection, firewall "
    "rules; value: the port (required)\n"
    "- dns_failure: resolver configuration and lookups; value: a host name or empty\n"
    "- clock_drift: the server's clock and time synchronization; no value\n"
    "Reply with one JSON object and nothing else: {\"checks\": [{\"recipe\": id, \"target\": the "
    "value or \"\"}]} with at most 3 checks, the most useful first, or {\"checks\": []} when none "
    "fits.";

const std::string_view kAnswerPrompt =
    "You answer a troubleshooting question about one server using only the evidence given. The "
    "user message is JSON: `question`, `evidence` (each item has an `id`, the read-only probe "
    "that produced it, its verdict, a short detail and its output) and `findings` (causes the "
    "app's own rules derived, with the evidence ids that support them). Reply with one JSON "
    "object and nothing else: {\"claims\": [{\"text\": one finding or conclusion in a sentence "
    "or two, \"evidence\": [the ids it rests on]}], \"fix\": a short description of the change "
    "that would fix the problem, or \"\"}. Every claim must cite at least one evidence id from "
    "the list; leave out anything the evidence does not show, and say so in a claim citing the "
    "evidence that is missing or inconclusive. Never write commands for the operator to run; the "
    "fix is only a description.";

namespace {

constexpr std::size_t kQuestionLimit = 1000;
constexpr std::size_t kMaxRuns = 5;
constexpr std::size_t kOutputLimit = 1500;
constexpr std::size_t kMaxChecks = 3;
constexpr std::size_t kRefusedLimit = 200;
constexpr std::size_t kMaxClaims = 12;
constexpr std::size_t kClaimLimit = 600;
constexpr std::size_t kFixLimit = 1000;

std::string masked(std::string_view text) {
    redaction::wait_for_preload();
    return redaction::redact_now(text);
}

// Controls blanked, masked, then cut: a secret across the cut is masked whole first.
std::string cleaned(std::string_view text, std::size_t limit) {
    std::string m = masked(no_controls(text));
    return std::string(ai_text::first(m, limit));
}

std::string_view verdict_text(diagnostic_recipes::Verdict v) {
    switch (v) {
        case diagnostic_recipes::Verdict::ok:
            return "ok";
        case diagnostic_recipes::Verdict::warn:
            return "warn";
        case diagnostic_recipes::Verdict::fail:
            return "fail";
        case diagnostic_recipes::Verdict::unknown:
            break;
    }
    return "unknown";
}

// The check of one proposed element, or none when it does not qualify or fit the catalogue.
std::optional<Check> proposed(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    for (auto it = element.begin(); it != element.end(); ++it)
        if (it.key() != "recipe" && it.key() != "target") return std::nullopt;
    auto recipe = element.find("recipe");
    if (recipe == element.end() || !recipe->is_string()) return std::nullopt;
    std::string target;
    if (auto t = element.find("target"); t != element.end()) {
        if (t->is_string())
            target = t->get<std::string>();
        else if (t->is_number())
            target = t->dump();
        else if (!t->is_null())
            return std::nullopt;
    }
    auto plan = diagnostic_recipes::Plan::make(recipe->get<std::string>(), target);
    if (!plan) return std::nullopt;
    return Check{std::string(plan->recipe().id), plan->target()};
}

}  // namespace

Outcome<std::string> question(std::string_view text) {
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty() || ai_text::length(trimmed) > kQuestionLimit)
        return std::unexpected(
            DomainError::validation("question", "ask a question of at most 1000 characters"));
    if (holds_secret(trimmed))
        return std::unexpected(DomainError::validation("question", kSecretRefusal));
    return masked(trimmed);
}

Outcome<Prompt> plan_prompt(const TroubleshootPlan& action) {
    auto q = question(action.question);
    if (!q) return std::unexpected(q.error());
    return Prompt{.user_message = nlohmann::json{{"question", *q}}.dump(),
                  .cited = {},
                  .system_prompt = kPlanPrompt,
                  .effort = "low",
                  .token_limit = 2048};
}

Outcome<Prompt> answer_prompt(const Troubleshoot& action) {
    std::vector<incidents::RecipeRecord> runs;
    for (const auto& id : action.run_ids) {
        if (std::any_of(runs.begin(), runs.end(),
                        [&](const auto& r) { return r.recipe_run_id == id; }))
            continue;
        auto run = incidents::recalled_recipe(id);
        if (!run) return std::unexpected(run.error());
        runs.push_back(std::move(*run));
    }
    auto q = question(action.question);
    if (!q) return std::unexpected(q.error());
    if (runs.empty() || runs.size() > kMaxRuns)
        return std::unexpected(DomainError::validation(
            "run_ids", "run between one and five diagnostic recipes first"));
    for (const auto& run : runs)
        if (run.server_id != action.server_id)
            return std::unexpected(
                DomainError::validation("run_ids", "these diagnoses ran on another server"));

    nlohmann::json evidence = nlohmann::json::array();
    nlohmann::json findings = nlohmann::json::array();
    std::vector<Cited> cited;
    for (const auto& run : runs) {
        for (const auto& e : run.evidence) {
            std::string id = "e" + std::to_string(cited.size() + 1);
            nlohmann::json item = {
                {"command", masked(e.command)},
                {"detail", masked(no_controls(e.detail))},
                {"exit_code", e.exit_code ? nlohmann::json(*e.exit_code) : nlohmann::json()},
                {"id", id},
                {"output", holds_secret(e.output)
                               ? std::string(kHiddenMarker)
                               : std::string(ai_text::first(masked(e.output), kOutputLimit))},
                {"probe", e.probe},
                {"recipe", run.recipe},
                {"target", masked(run.target)},
                {"verdict", verdict_text(e.verdict)},
            };
            evidence.push_back(std::move(item));
            cited.push_back(Cited{std::move(id), run.recipe_run_id, e.probe});
        }
        auto ids_of = [&](const std::vector<std::string>& probes) {
            nlohmann::json ids = nlohmann::json::array();
            for (const auto& probe : probes) {
                auto it = std::find_if(cited.begin(), cited.end(), [&](const Cited& c) {
                    return c.run_id == run.recipe_run_id && c.probe == probe;
                });
                if (it != cited.end()) ids.push_back(it->id);
            }
            return ids;
        };
        for (const auto& cause : run.causes) {
            findings.push_back({{"against", ids_of(cause.against)},
                                {"cause", cause.id},
                                {"detail", masked(no_controls(cause.detail))},
                                {"recipe", run.recipe},
                                {"supporting", ids_of(cause.supporting)}});
        }
    }
    if (cited.empty())
        return std::unexpected(
            DomainError::validation("run_ids", "these diagnoses found no evidence to answer from"));
    nlohmann::json message = {
        {"evidence", std::move(evidence)}, {"findings", std::move(findings)}, {"question", *q}};
    return Prompt{
        .user_message = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        .cited = std::move(cited),
        .system_prompt = kAnswerPrompt,
        .effort = "medium",
        .token_limit = 8192};
}

PlanAnswer checks(std::string_view reply) {
    PlanAnswer out;
    auto object = reply_object(reply);
    if (!object || !object->is_object()) return out;
    auto list = object->find("checks");
    if (list == object->end() || !list->is_array()) return out;
    for (const auto& element : *list) {
        auto check = proposed(element);
        if (check && out.checks.size() < kMaxChecks) {
            if (std::find(out.checks.begin(), out.checks.end(), *check) == out.checks.end())
                out.checks.push_back(std::move(*check));
            continue;
        }
        out.refused.push_back(cleaned(
            element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kRefusedLimit));
    }
    return out;
}

TroubleshootAnswer answer(std::string_view reply, const std::vector<Cited>& cited) {
    TroubleshootAnswer out;
    out.evidence = cited;
    const auto object = reply_object(reply);
    const bool is_object = object && object->is_object();
    const nlohmann::json* claims = nullptr;
    if (is_object)
        if (auto it = object->find("claims"); it != object->end() && it->is_array()) claims = &*it;
    if (!claims) {
        out.unsupported = utf8::trim(reply).empty() ? 0 : 1;
    } else {
        for (const auto& element : *claims) {
            std::string text;
            std::optional<std::vector<std::string>> ids;
            if (element.is_object()) {
                if (auto t = element.find("text"); t != element.end() && t->is_string())
                    text = std::string(utf8::trim(t->get_ref<const std::string&>()));
                if (auto e = element.find("evidence"); e != element.end() && e->is_array()) {
                    ids.emplace();
                    for (const auto& id : *e)
                        if (id.is_string() &&
                            std::find(ids->begin(), ids->end(), id.get_ref<const std::string&>()) ==
                                ids->end())
                            ids->push_back(id.get<std::string>());
                }
            }
            const bool offered =
                ids && std::all_of(ids->begin(), ids->end(), [&](const std::string& id) {
                    return std::any_of(cited.begin(), cited.end(),
                                       [&](const Cited& c) { return c.id == id; });
                });
            if (!ids || ids->empty() || !offered || text.empty() ||
                out.claims.size() >= kMaxClaims) {
                ++out.unsupported;
                continue;
            }
            out.claims.push_back(Claim{cleaned(text, kClaimLimit), std::move(*ids)});
        }
    }
    if (is_object) {
        if (auto fix = object->find("fix"); fix != object->end() && fix->is_string()) {
            std::string_view trimmed = utf8::trim(fix->get_ref<const std::string&>());
            if (!trimmed.empty() && !holds_secret(trimmed)) out.fix = cleaned(trimmed, kFixLimit);
        }
    }
    return out;
}

}  // namespace klv::ai_actions::troubleshoot
