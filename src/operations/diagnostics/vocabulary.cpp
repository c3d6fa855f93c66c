#include "operations/diagnostics/vocabulary.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {

const EvidencePair* Ctx::find(std::string_view probe) const {
    for (const auto& pair : evidence)
        if (pair.first.probe == probe) return &pair;
    return nullptr;
}

std::vector<std::string> Ctx::good(const std::vector<std::string>& probes) const {
    std::vector<std::string> out;
    for (const auto& id : probes)
        if (const auto* e = find(id); e != nullptr && e->first.verdict == Verdict::ok)
            out.push_back(id);
    return out;
}

bool Ctx::is_bad(std::string_view probe) const {
    const auto* e = find(probe);
    return e != nullptr && (e->first.verdict == Verdict::warn || e->first.verdict == Verdict::fail);
}

std::vector<std::string> Ctx::bad(const std::vector<std::string>& probes) const {
    std::vector<std::string> out;
    for (const auto& id : probes)
        if (is_bad(id)) out.push_back(id);
    return out;
}

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::ok:
            return "ok";
        case Verdict::warn:
            return "warn";
        case Verdict::fail:
            return "fail";
        case Verdict::unknown:
            break;
    }
    return "unknown";
}

std::string_view reason_name(Reason reason) {
    switch (reason) {
        case Reason::partial:
            return "partial";
        case Reason::timeout:
            return "timeout";
        case Reason::dependency:
            return "dependency";
        case Reason::permission:
            return "permission";
        case Reason::none:
            break;
    }
    return "none";
}

namespace catalog {

Finding finding(Verdict verdict, std::string_view detail) {
    return Finding{std::string(detail), std::nullopt, verdict};
}

Finding unknown_because(Reason reason) {
    return Finding{{}, reason, Verdict::unknown};
}

Finding unknown_saying(std::string_view output) {
    return finding(Verdict::unknown, clip_line(first_line(output), 160));
}

Finding refused_or_unknown(std::string_view output) {
    if (denied(output)) return unknown_because(Reason::permission);
    return unknown_saying(output);
}

Cause cause(std::string_view id, std::string_view detail, std::vector<std::string> supporting,
            std::vector<std::string> against, std::vector<NextStep> next) {
    return Cause{std::string(id), std::string(detail), std::move(supporting), std::move(against),
                 std::move(next)};
}

NextStep step(std::string_view action) {
    return NextStep{std::string(action), std::nullopt, std::nullopt};
}

NextStep step_on(std::string_view action, std::string_view target) {
    return NextStep{std::string(action), std::string(target), std::nullopt};
}

std::optional<Finding> common_rules(const JudgeInput& input) {
    if (!input.exit_code) return unknown_because(Reason::partial);
    if (*input.exit_code == 124 || *input.exit_code == 143) return unknown_because(Reason::timeout);
    if (*input.exit_code == 127) return unknown_because(Reason::dependency);
    return std::nullopt;
}

bool denied(std::string_view text) {
    static constexpr std::array<std::string_view, 9> phrases = {"permission denied",
                                                                "not permitted",
                                                                "access denied",
                                                                "must be root",
                                                                "need to be root",
                                                                "insufficient permissions",
                                                                "no journal files were opened",
                                                                "not seeing messages",
                                                                "authorization failed"};
    const std::string lower = ascii::to_lower(text);
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    script_text::for_each_line(text, [&](std::string_view line) {
        const auto trimmed = script_text::trim(line);
        if (!trimmed.empty()) out.push_back(trimmed);
    });
    return out;
}

std::string_view first_line(std::string_view text) {
    std::string_view first;
    bool found = false;
    script_text::for_each_line(text, [&](std::string_view line) {
        if (found) return;
        const auto trimmed = script_text::trim(line);
        if (!trimmed.empty()) {
            first = trimmed;
            found = true;
        }
    });
    return first;
}

std::string clip_line(std::string_view line, std::size_t limit) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (count == limit) return std::string(line.substr(0, i)) + "\xE2\x80\xA6";
        i += std::max<std::size_t>(1, utf8::sequence_length(line, i));
        ++count;
    }
    return std::string(line);
}

std::map<std::string, std::string, std::less<>> key_values(std::string_view text) {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto line : lines(text)) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out.insert_or_assign(std::string(script_text::trim(line.substr(0, eq))),
                             std::string(script_text::trim(line.substr(eq + 1))));
    }
    return out;
}

std::vector<Section> sections(std::string_view text) {
    std::vector<Section> out;
    for (const auto line : lines(text)) {
        if (line.starts_with("## ")) {
            out.push_back(Section{std::string(script_text::trim(line.substr(3))), {}});
        } else if (!out.empty()) {
            out.back().lines.push_back(line);
        }
    }
    return out;
}

std::optional<std::string> field(const std::vector<std::string_view>& lines, std::string_view key) {
    for (const auto line : lines) {
        if (!line.starts_with(key)) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        return std::string(script_text::trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    for (const auto& id : second)
        if (std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
    return first;
}

std::string or_(std::string_view text, std::string_view fallback) {
    return std::string(utf8::is_blank(text) ? fallback : text);
}

Outcome outcome(const std::vector<Cause>& causes, const std::vector<std::string>& key_probes,
                const Ctx& ctx) {
    if (!causes.empty()) return Outcome::cause;
    if (ctx.good(key_probes).size() == key_probes.size()) return Outcome::healthy;
    return Outcome::inconclusive;
}

}  // namespace catalog
}  // namespace klv::diagnostic_recipes
