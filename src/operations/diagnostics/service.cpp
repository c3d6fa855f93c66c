#include "operations/diagnostics/service.hpp"

#include <fmt/format.h>

#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

constexpr std::string_view kSep = " \xC2\xB7 ";

std::string_view property(const UnitProperties& p, std::string_view key) {
    const auto it = p.find(key);
    return it == p.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string unit_name(std::string_view target) {
    if (target.find('.') != std::string_view::npos) return std::string(target);
    return std::string(target) + ".service";
}

bool unit_crashing(const UnitProperties& p) {
    if (p.empty()) return false;
    if (const auto n = script_text::parse_u32(property(p, "NRestarts")); n && *n >= 3) return true;
    const auto active = property(p, "ActiveState");
    if (active == "failed") return true;
    return active == "activating" && property(p, "SubState") == "auto-restart";
}

Finding judge_unit_state(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto p = catalog::key_values(input.output);
    if (p.empty()) return catalog::refused_or_unknown(input.output);
    if (property(p, "LoadState") == "not-found")
        return catalog::finding(Verdict::fail, std::string(input.target) + " not-found");
    const auto active = property(p, "ActiveState");
    if (active.empty()) return catalog::refused_or_unknown(input.output);
    std::string detail = fmt::format("{}/{}", active, property(p, "SubState"));
    if (const auto r = property(p, "Result"); !r.empty() && r != "success")
        detail += fmt::format("{}Result={}", kSep, r);
    if (const auto n = property(p, "NRestarts"); !n.empty() && n != "0")
        detail += fmt::format("{}NRestarts={}", kSep, n);
    if (const auto s = property(p, "ExecMainStatus"); !s.empty() && s != "0")
        detail += fmt::format("{}ExecMainStatus={}", kSep, s);
    Verdict verdict;
    if (unit_crashing(p))
        verdict = active == "active" ? Verdict::warn : Verdict::fail;
    else
        verdict = active == "active" || active == "reloading" ? Verdict::ok : Verdict::warn;
    return catalog::finding(verdict, detail);
}

Finding judge_failed_units(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (*input.exit_code != 0) return catalog::refused_or_unknown(input.output);
    const std::string unit = unit_name(input.target);
    std::vector<std::string> names;
    for (const auto line : catalog::lines(input.output)) {
        for (const auto word : script_text::words(line)) {
            if (word == "*" || word == "\xE2\x97\x8F") continue;
            if (word != unit && word != input.target) names.emplace_back(word);
            break;
        }
    }
    if (names.empty()) return catalog::finding(Verdict::ok, "");
    std::string detail;
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
        if (i > 0) detail += ", ";
        detail += names[i];
    }
    return catalog::finding(Verdict::warn, detail);
}

std::vector<Cause> conclude_service(const Ctx& ctx) {
    std::vector<Cause> causes;
    const std::string unit = unit_name(ctx.target);
    const auto* state = ctx.find("unit_state");
    const UnitProperties p =
        state != nullptr ? catalog::key_values(state->second) : UnitProperties{};
    const std::string state_text =
        catalog::or_(state != nullptr ? std::string_view(state->first.detail) : "", unit);
    const bool state_bad = ctx.is_bad("unit_state");
    if (property(p, "LoadState") == "not-found") {
        causes.push_back(
            catalog::cause("unit_missing", unit, {"unit_state"}, {}, {catalog::step("services")}));
    } else if (state_bad) {
        if (unit_crashing(p)) {
            causes.push_back(catalog::cause(
                "unit_crashing", state_text,
                catalog::joined({"unit_state"}, ctx.bad({"unit_logs"})), ctx.good({"unit_logs"}),
                {catalog::step_on("service_logs", unit), catalog::step_on("service_restart", unit),
                 catalog::step("runbook")}));
        } else {
            causes.push_back(catalog::cause("unit_stopped", state_text, {"unit_state"},
                                            ctx.bad({"unit_logs"}),
                                            {catalog::step_on("service_restart", unit),
                                             catalog::step_on("service_logs", unit)}));
        }
    }
    if (state_bad && ctx.is_bad("failed_units"))
        causes.push_back(catalog::cause("failed_dependency", ctx.find("failed_units")->first.detail,
                                        {"failed_units"}, {}, {catalog::step("services")}));
    if (state_bad && ctx.is_bad("disk_space"))
        causes.push_back(catalog::cause("disk_space_full", ctx.find("disk_space")->first.detail,
                                        {"disk_space"}, {}, {catalog::step("disk_usage")}));
    return causes;
}

}  // namespace klv::diagnostic_recipes
