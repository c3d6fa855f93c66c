#include "operations/diagnostics/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

using catalog::lines;

constexpr std::string_view kSep = " \xC2\xB7 ";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

bool has_error_word(std::string_view entry) {
    static constexpr std::array<std::string_view, 17> words = {
        "error",        "fail",     "fatal",     "panic",  "exception", "traceback",
        "denied",       "refused",  "cannot",    "can't",  "unable",    "address already in use",
        "no such file", "segfault", "core dump", "killed", "timed out"};
    const std::string lower = ascii::to_lower(entry);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        const auto tab = line.find('\t', pos);
        out.push_back(line.substr(pos, tab == std::string_view::npos ? tab : tab - pos));
        if (tab == std::string_view::npos) return out;
        pos = tab + 1;
    }
}

}  // namespace

std::string ContainerState::describe() const {
    return fmt::format("{}: RestartCount={}{}ExitCode={}{}", name, restart_count, kSep, exit_code,
                       oom_killed ? std::string(kSep) + "OOMKilled" : std::string());
}

bool ContainerState::looping() const {
    return restart_count >= 3 || status == "restarting";
}

std::vector<ContainerState> container_states(std::string_view text, std::string_view wanted) {
    std::vector<ContainerState> out;
    for (const auto line : lines(text)) {
        if (line.starts_with("## ")) continue;
        const auto w = script_text::words(line);
        if (w.size() < 5) continue;
        ContainerState s;
        std::string_view name = w[0];
        while (name.starts_with('/'))
            name.remove_prefix(1);
        s.name = std::string(name);
        const auto restarts = script_text::parse_u32(w[1]);
        if (!restarts) continue;
        s.restart_count = *restarts;
        s.status = std::string(w[2]);
        const auto code = script_text::parse_i32(w[3]);
        if (!code) continue;
        s.exit_code = *code;
        s.oom_killed = w[4] == "true";
        if (w.size() > 5) s.health = std::string(w[5]);
        if (!wanted.empty() && s.name != wanted) continue;
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<ContainerState> worst(const std::vector<ContainerState>& states) {
    if (states.empty()) return std::nullopt;
    const ContainerState* best = &states.front();
    const auto key = [](const ContainerState& s) {
        return std::pair{s.status == "restarting", s.restart_count};
    };
    for (const auto& s : states)
        if (key(s) >= key(*best)) best = &s;
    return *best;
}

std::vector<std::string_view> log_entries(std::string_view text) {
    std::vector<std::string_view> out;
    for (const auto line : lines(text)) {
        if (line.starts_with("-- ") || line.starts_with("## ")) continue;
        const std::string lower = ascii::to_lower(line);
        if (lower.starts_with("hint:")) continue;
        if (lower.find("not seeing messages") != std::string::npos ||
            lower.find("no journal files were opened") != std::string::npos)
            continue;
        out.push_back(line);
    }
    return out;
}

Finding judge_log_errors(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (input.output.find("!no-container") != std::string_view::npos)
        return catalog::unknown_because(Reason::none);
    const auto entries = log_entries(input.output);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (has_error_word(*it))
            return catalog::finding(Verdict::warn, catalog::clip_line(*it, 160));
    if (!entries.empty()) {
        if (*input.exit_code == 0) return catalog::finding(Verdict::ok, "");
        return catalog::refused_or_unknown(input.output);
    }
    if (*input.exit_code == 0 && !catalog::denied(input.output))
        return catalog::finding(Verdict::ok, "");
    return catalog::refused_or_unknown(input.output);
}

Finding judge_container_list(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (catalog::denied(input.output)) return catalog::unknown_because(Reason::permission);
    std::vector<std::string> restarting;
    std::vector<std::string> unhealthy;
    bool any = false;
    for (const auto line : lines(input.output)) {
        if (line.starts_with("## ")) continue;
        if (line.find('\t') == std::string_view::npos) continue;
        const auto fields = split_tabs(line);
        const auto name = fields[0];
        const auto status = fields.size() > 1 ? fields[1] : std::string_view();
        if (!input.target.empty() && name != input.target) continue;
        any = true;
        const std::string written = fmt::format("{}: {}", name, status);
        if (status.starts_with("Restarting")) restarting.push_back(written);
        if (status.find("(unhealthy)") != std::string_view::npos) unhealthy.push_back(written);
    }
    if (any) {
        if (!restarting.empty()) return catalog::finding(Verdict::fail, join(restarting, kSep));
        if (!unhealthy.empty()) return catalog::finding(Verdict::warn, join(unhealthy, kSep));
        return catalog::finding(Verdict::ok, "");
    }
    for (const auto line : lines(input.output))
        if (!line.starts_with("## ") && line.find('\t') == std::string_view::npos)
            return catalog::finding(Verdict::unknown, catalog::clip_line(line, 160));
    return catalog::unknown_because(Reason::none);
}

Finding judge_container_restarts(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto states = container_states(input.output, input.target);
    if (states.empty())
        return catalog::unknown_because(catalog::denied(input.output) ? Reason::permission
                                                                      : Reason::none);
    const bool failing = std::any_of(states.begin(), states.end(), [](const ContainerState& s) {
        return s.looping() || (s.oom_killed && s.restart_count > 0);
    });
    if (failing) return catalog::finding(Verdict::fail, worst(states)->describe());
    for (const auto& s : states)
        if (s.health == "unhealthy") return catalog::finding(Verdict::warn, s.name + ": unhealthy");
    return catalog::finding(Verdict::ok, worst(states)->describe());
}

std::vector<Cause> conclude_container(const Ctx& ctx) {
    std::vector<Cause> causes;
    const auto* restarts = ctx.find("container_restarts");
    const auto states = restarts != nullptr ? container_states(restarts->second, ctx.target)
                                            : std::vector<ContainerState>{};
    const auto bad_logs = ctx.bad({"container_logs"});

    const ContainerState* oom = nullptr;
    for (const auto& s : states) {
        if (!s.oom_killed || (s.status == "running" && s.restart_count == 0)) continue;
        if (oom == nullptr || s.restart_count >= oom->restart_count) oom = &s;
    }
    if (oom != nullptr)
        causes.push_back(catalog::cause(
            "container_oom", oom->describe(), catalog::joined({"container_restarts"}, bad_logs), {},
            {catalog::step_on("recipe", "high_memory"), catalog::step("terminal")}));

    std::vector<ContainerState> crashing;
    for (const auto& s : states)
        if (s.looping() && !s.oom_killed) crashing.push_back(s);
    if (!crashing.empty()) {
        causes.push_back(catalog::cause(
            "container_crash", worst(crashing)->describe(),
            catalog::joined(catalog::joined({"container_restarts"}, ctx.bad({"container_list"})),
                            bad_logs),
            {}, {catalog::step("terminal"), catalog::step("runbook")}));
    } else if (oom == nullptr) {
        const auto* list = ctx.find("container_list");
        if (list != nullptr && list->first.verdict == Verdict::fail)
            causes.push_back(catalog::cause("container_crash", list->first.detail,
                                            catalog::joined({"container_list"}, bad_logs), {},
                                            {catalog::step("terminal"), catalog::step("runbook")}));
    }

    std::vector<std::string> unhealthy;
    for (const auto& s : states)
        if (s.health == "unhealthy") unhealthy.push_back(s.name);
    if (!unhealthy.empty())
        causes.push_back(
            catalog::cause("container_unhealthy", join(unhealthy, ", "),
                           catalog::joined({"container_restarts"}, ctx.bad({"container_list"})), {},
                           {catalog::step("terminal")}));
    return causes;
}

}  // namespace klv::diagnostic_recipes
