#pragma once
// One-shot AI actions on the operator's own work: explain a command, draft a runbook, summarise an
// incident, and the two troubleshooting steps (troubleshoot.hpp). The page's action is read here,
// checked, screened for secrets and turned into the prompt; the model's reply is read back into
// an answer. Texts the operator typed for an action are refused when they hold a secret; texts
// from stored records are hidden item by item; everything else is masked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/assistant/provider.hpp"
#include "models/record.hpp"
#include "operations/incidents/timeline.hpp"

namespace klv::ai_actions {

using ai_suggest::Outcome;

inline constexpr std::string_view kSecretRefusal =
    "it holds a password, key or token, so it is not sent";
inline constexpr std::string_view kHiddenMarker = "(hidden: it holds a password, key or token)";

struct Explain {
    std::string command;
    std::optional<std::string> shell;
    std::optional<std::string> os_family;
    bool operator==(const Explain&) const = default;
};
struct Runbook {
    std::string description;
    bool operator==(const Runbook&) const = default;
};
struct Incident {
    std::string incident_id;
    bool operator==(const Incident&) const = default;
};
struct TroubleshootPlan {
    std::string question;
    bool operator==(const TroubleshootPlan&) const = default;
};
struct Troubleshoot {
    std::string server_id;
    std::string question;
    std::vector<std::string> run_ids;
    bool operator==(const Troubleshoot&) const = default;
};
using Action = std::variant<Explain, Runbook, Incident, TroubleshootPlan, Troubleshoot>;

// One evidence id offered to the model.
struct Cited {
    std::string id;
    std::string run_id;
    std::string probe;
    bool operator==(const Cited&) const = default;
};

struct Prompt {
    std::string user_message;
    std::vector<Cited> cited;
    std::string_view system_prompt;
    std::string_view effort;
    std::uint32_t token_limit = 0;
};

enum class Risk { low, medium, high };

struct ExplainAnswer {
    std::string summary;
    std::string privileges;
    std::optional<Risk> model_risk;
    Risk local_risk = Risk::low;
    Risk risk = Risk::low;
    bool operator==(const ExplainAnswer&) const = default;
};
struct RunbookAnswer {
    std::string yaml;
    bool operator==(const RunbookAnswer&) const = default;
};
struct IncidentAnswer {
    std::string summary;
    bool operator==(const IncidentAnswer&) const = default;
};
struct Check {
    std::string recipe;
    std::string target;
    bool operator==(const Check&) const = default;
};
struct PlanAnswer {
    std::vector<Check> checks;
    std::vector<std::string> refused;
    bool operator==(const PlanAnswer&) const = default;
};
struct Claim {
    std::string text;
    std::vector<std::string> evidence;
    bool operator==(const Claim&) const = default;
};
struct TroubleshootAnswer {
    std::vector<Claim> claims;
    std::uint64_t unsupported = 0;
    std::string fix;
    std::vector<Cited> evidence;
    bool operator==(const TroubleshootAnswer&) const = default;
};
using Answer =
    std::variant<ExplainAnswer, RunbookAnswer, IncidentAnswer, PlanAnswer, TroubleshootAnswer>;

extern const std::string_view kExplainPrompt;   // 510 characters
extern const std::string_view kRunbookPrompt;   // 630 characters
extern const std::string_view kIncidentPrompt;  // 332 characters

// True when any line holds a registered secret or looks like an inline secret.
bool holds_secret(std::string_view text);
// Every control character replaced by a blank.
std::string no_controls(std::string_view text);
// The first "{" to the last "}" of a reply read as one JSON value, or none.
std::optional<nlohmann::json> reply_object(std::string_view reply);

// The prompts of the kinds that need no records.
Outcome<Prompt> explain_prompt(const Explain& action);
Outcome<Prompt> runbook_prompt(const Runbook& action);
Prompt incident_prompt(const incidents::IncidentDetail& detail);

// The provider request of a prompt under the stored provider, model and endpoint.
Outcome<ai_suggest::ProviderRequest> request(const AppSettings& settings, const Prompt& prompt);
// Sends an action's request with the action time-out.
Outcome<std::string> send(const AppSettings& settings, const ai_suggest::ProviderRequest& request,
                          const std::optional<std::string>& key);

// The risk of a command by this application's own rules.
Risk local_risk(std::string_view command);
ExplainAnswer explanation(std::string_view reply, std::string_view command);
Outcome<RunbookAnswer> runbook_draft(std::string_view reply);
IncidentAnswer incident_summary(std::string_view reply);

}  // namespace klv::ai_actions

template <>
struct klv::records::Schema<klv::ai_actions::Explain> {
    using R = klv::ai_actions::Explain;
    static constexpr std::string_view name = "AiExplain";
    static constexpr auto fields =
        std::tuple{field("command", &R::command, kRequired), field("shell", &R::shell),
                   field("os_family", &R::os_family)};
};
template <>
struct klv::records::Schema<klv::ai_actions::Runbook> {
    using R = klv::ai_actions::Runbook;
    static constexpr std::string_view name = "AiRunbook";
    static constexpr auto fields = std::tuple{field("description", &R::description, kRequired)};
};
template <>
struct klv::records::Schema<klv::ai_actions::Incident> {
    using R = klv::ai_actions::Incident;
    static constexpr std::string_view name = "AiIncident";
    static constexpr auto fields = std::tuple{field("incident_id", &R::incident_id, kRequired)};
};
template <>
struct klv::records::Schema<klv::ai_actions::TroubleshootPlan> {
    using R = klv::ai_actions::TroubleshootPlan;
    static constexpr std::string_view name = "AiTroubleshootPlan";
    static constexpr auto fields = std::tuple{field("question", &R::question, kRequired)};
};
template <>
struct klv::records::Schema<klv::ai_actions::Troubleshoot> {
    using R = klv::ai_actions::Troubleshoot;
    static constexpr std::string_view name = "AiTroubleshoot";
    static constexpr auto fields = std::tuple{field("server_id", &R::server_id, kRequired),
                                              field("question", &R::question, kRequired),
                                              field("run_ids", &R::run_ids, kRequired)};
};
template <>
struct klv::records::Union<klv::ai_actions::Action> {
    static constexpr std::string_view name = "AiAction";
    static constexpr std::string_view error_name = "Action";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array names = {
        std::string_view("explain"), std::string_view("runbook"), std::string_view("incident"),
        std::string_view("troubleshoot_plan"), std::string_view("troubleshoot")};
};
template <>
struct klv::records::Enum<klv::ai_actions::Risk> {
    using E = klv::ai_actions::Risk;
    static constexpr std::string_view name = "AiRisk";
    static constexpr std::array values = {std::pair{E::low, std::string_view("low")},
                                          std::pair{E::medium, std::string_view("medium")},
                                          std::pair{E::high, std::string_view("high")}};
};
template <>
struct klv::records::Schema<klv::ai_actions::Cited> {
    using R = klv::ai_actions::Cited;
    static constexpr std::string_view name = "AiCited";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired), field("run_id", &R::run_id, kRequired),
                   field("probe", &R::probe, kRequired)};
};
template <>
struct klv::records::Schema<klv::ai_actions::ExplainAnswer> {
    using R = klv::ai_actions::ExplainAnswer;
    static constexpr std::string_view name = "AiExplainAnswer";
    static constexpr auto fields =
        std::tuple{field("summary", &R::summary), field("privileges", &R::privileges),
                   field("model_risk", &R::model_risk), field("local_risk", &R::local_risk),
                   field("risk", &R::risk)};
};
template <>
struct klv::records::Schema<klv::ai_actions::RunbookAnswer> {
    using R = klv::ai_actions::RunbookAnswer;
    static constexpr std::string_view name = "AiRunbookAnswer";
    static constexpr auto fields = std::tuple{field("yaml", &R::yaml)};
};
template <>
struct klv::records::Schema<klv::ai_actions::IncidentAnswer> {
    using R = klv::ai_actions::IncidentAnswer;
    static constexpr std::string_view name = "AiIncidentAnswer";
    static constexpr auto fields = std::tuple{field("summary", &R::summary)};
};
template <>
struct klv::records::Schema<klv::ai_actions::Check> {
    using R = klv::ai_actions::Check;
    static constexpr std::string_view name = "AiCheck";
    static constexpr auto fields =
        std::tuple{field("recipe", &R::recipe), field("target", &R::target)};
};
template <>
struct klv::records::Schema<klv::ai_actions::PlanAnswer> {
    using R = klv::ai_actions::PlanAnswer;
    static constexpr std::string_view name = "AiPlanAnswer";
    static constexpr auto fields =
        std::tuple{field("checks", &R::checks), field("refused", &R::refused)};
};
template <>
struct klv::records::Schema<klv::ai_actions::Claim> {
    using R = klv::ai_actions::Claim;
    static constexpr std::string_view name = "AiClaim";
    static constexpr auto fields =
        std::tuple{field("text", &R::text), field("evidence", &R::evidence)};
};
template <>
struct klv::records::Schema<klv::ai_actions::TroubleshootAnswer> {
    using R = klv::ai_actions::TroubleshootAnswer;
    static constexpr std::string_view name = "AiTroubleshootAnswer";
    static constexpr auto fields =
        std::tuple{field("claims", &R::claims), field("unsupported", &R::unsupported),
                   field("fix", &R::fix), field("evidence", &R::evidence)};
};
template <>
struct klv::records::Union<klv::ai_actions::Answer> {
    static constexpr std::string_view name = "AiAnswer";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array names = {
        std::string_view("explain"), std::string_view("runbook"), std::string_view("incident"),
        std::string_view("troubleshoot_plan"), std::string_view("troubleshoot")};
};
