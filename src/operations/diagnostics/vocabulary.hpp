#pragma once
// The words every diagnostic recipe is judged in: the verdict of one probe, the finding a judge
// returns, the evidence kept for each probe, the context a conclusion reads, the causes and next
// steps it names, the outcome of a run, the rules every judge applies before its own, and the
// small text helpers judges and conclusions share. Pure.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/record.hpp"

namespace klv::diagnostic_recipes {

enum class Verdict { ok, warn, fail, unknown };

// Why a probe gives no answer; a finding with a reason has an empty detail and verdict unknown.
enum class Reason { partial, timeout, dependency, permission, none };

struct Finding {
    std::string detail;
    std::optional<Reason> reason;
    Verdict verdict = Verdict::unknown;

    bool operator==(const Finding&) const = default;
};

// What a judge is given: the status of the probe's closing fence (absent when it was never
// seen), the whole output, the plan's target and the time the evidence is recorded.
struct JudgeInput {
    std::optional<std::int32_t> exit_code;
    std::string_view output;
    std::string_view target;
    std::int64_t at_ms = 0;
};

// A judge never fails: every input gives a finding.
using Judge = Finding (*)(const JudgeInput&);

struct Evidence {
    std::string probe;
    std::string command;
    std::int64_t at_ms = 0;
    std::optional<std::int32_t> exit_code;
    std::string output;  // at most 4096 bytes, cut back to a character boundary
    bool truncated = false;
    Verdict verdict = Verdict::unknown;
    std::string detail;
    std::optional<Reason> reason;

    bool operator==(const Evidence&) const = default;
};

struct NextStep {
    std::string action;
    std::optional<std::string> target;
    std::optional<std::string> filter;

    bool operator==(const NextStep&) const = default;
};

struct Cause {
    std::string id;
    std::string detail;
    std::vector<std::string> supporting;
    std::vector<std::string> against;
    std::vector<NextStep> next;

    bool operator==(const Cause&) const = default;
};

enum class Outcome { cause, healthy, inconclusive };

// One recorded probe: its evidence and its full, uncut output.
using EvidencePair = std::pair<Evidence, std::string>;

// What a conclusion reads: the plan's target and the run's evidence in recording order.
struct Ctx {
    std::string target;
    std::vector<EvidencePair> evidence;

    // The evidence of `probe` (exact id), or null.
    const EvidencePair* find(std::string_view probe) const;
    // The ids of `probes`, in their order, whose evidence is present with verdict ok.
    std::vector<std::string> good(const std::vector<std::string>& probes) const;
    // The ids of `probes`, in their order, whose evidence is present with verdict warn or fail.
    std::vector<std::string> bad(const std::vector<std::string>& probes) const;
    // Present with verdict warn or fail.
    bool is_bad(std::string_view probe) const;
};

struct Conclusion {
    std::vector<Evidence> evidence;
    std::vector<Cause> causes;
    bool complete = false;
    Outcome outcome = Outcome::inconclusive;
};

using Conclude = std::vector<Cause> (*)(const Ctx&);

std::string_view verdict_name(Verdict verdict);
std::string_view reason_name(Reason reason);

namespace catalog {

Finding finding(Verdict verdict, std::string_view detail);
// Verdict unknown with a reason and an empty detail.
Finding unknown_because(Reason reason);
// Verdict unknown, the output's first line clipped at 160 characters as detail.
Finding unknown_saying(std::string_view output);
// Reason "permission" when the output shows a refusal, else unknown_saying.
Finding refused_or_unknown(std::string_view output);
Cause cause(std::string_view id, std::string_view detail, std::vector<std::string> supporting,
            std::vector<std::string> against, std::vector<NextStep> next);
NextStep step(std::string_view action);
NextStep step_on(std::string_view action, std::string_view target);

// The rules every judge applies first: no exit code ("partial"), 124 or 143 ("timeout"), 127
// ("dependency"); nothing for any other exit code, which the judge's own rules take.
std::optional<Finding> common_rules(const JudgeInput& input);

// One of the refusal phrases, ASCII letters compared without case.
bool denied(std::string_view text);
// The lines split at LF (a CR before it dropped), trimmed, empty ones dropped.
std::vector<std::string_view> lines(std::string_view text);
std::string_view first_line(std::string_view text);
// The line itself when it has at most `limit` code points, else its first `limit` and "…".
std::string clip_line(std::string_view line, std::size_t limit = 160);
// key=value lines, both sides trimmed; a later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> key_values(std::string_view text);

struct Section {
    std::string name;
    std::vector<std::string_view> lines;
    bool operator==(const Section&) const = default;
};
// "## name" lines open sections; lines before the first header are dropped.
std::vector<Section> sections(std::string_view text);
// Among `lines`, the first that begins with `key`: the text after its first ":", trimmed, or
// nothing when it has no ":" (later lines are not tried).
std::optional<std::string> field(const std::vector<std::string_view>& lines, std::string_view key);
// `first`, then each id of `second` not yet in the result.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second);
// `text` when it holds something other than white space, else `fallback`. (The name `or` is an
// operator word in C++.)
std::string or_(std::string_view text, std::string_view fallback);

// The outcome of a run: "cause" with causes; else "healthy" when every key probe has evidence
// with verdict ok; else "inconclusive".
Outcome outcome(const std::vector<Cause>& causes, const std::vector<std::string>& key_probes,
                const Ctx& ctx);

}  // namespace catalog
}  // namespace klv::diagnostic_recipes

template <>
struct klv::records::Enum<klv::diagnostic_recipes::Verdict> {
    using V = klv::diagnostic_recipes::Verdict;
    static constexpr std::string_view name = "Verdict";
    static constexpr std::array values = {std::pair{V::ok, std::string_view("ok")},
                                          std::pair{V::warn, std::string_view("warn")},
                                          std::pair{V::fail, std::string_view("fail")},
                                          std::pair{V::unknown, std::string_view("unknown")}};
};

template <>
struct klv::records::Enum<klv::diagnostic_recipes::Reason> {
    using V = klv::diagnostic_recipes::Reason;
    static constexpr std::string_view name = "ReasonCode";
    static constexpr std::array values = {std::pair{V::partial, std::string_view("partial")},
                                          std::pair{V::timeout, std::string_view("timeout")},
                                          std::pair{V::dependency, std::string_view("dependency")},
                                          std::pair{V::permission, std::string_view("permission")},
                                          std::pair{V::none, std::string_view("none")}};
};

template <>
struct klv::records::Enum<klv::diagnostic_recipes::Outcome> {
    using V = klv::diagnostic_recipes::Outcome;
    static constexpr std::string_view name = "Outcome";
    static constexpr std::array values = {
        std::pair{V::cause, std::string_view("cause")},
        std::pair{V::healthy, std::string_view("healthy")},
        std::pair{V::inconclusive, std::string_view("inconclusive")}};
};

template <>
struct klv::records::Schema<klv::diagnostic_recipes::Evidence> {
    using R = klv::diagnostic_recipes::Evidence;
    static constexpr std::string_view name = "Evidence";
    static constexpr auto fields =
        std::tuple{field("probe", &R::probe),     field("command", &R::command),
                   field("at_ms", &R::at_ms),     field("exit_code", &R::exit_code),
                   field("output", &R::output),   field("truncated", &R::truncated),
                   field("verdict", &R::verdict), field("detail", &R::detail),
                   field("reason", &R::reason)};
};

template <>
struct klv::records::Schema<klv::diagnostic_recipes::NextStep> {
    using R = klv::diagnostic_recipes::NextStep;
    static constexpr std::string_view name = "NextStep";
    static constexpr auto fields = std::tuple{
        field("action", &R::action), field("target", &R::target), field("filter", &R::filter)};
};

template <>
struct klv::records::Schema<klv::diagnostic_recipes::Cause> {
    using R = klv::diagnostic_recipes::Cause;
    static constexpr std::string_view name = "Cause";
    static constexpr auto fields = std::tuple{
        field("id", &R::id), field("detail", &R::detail), field("supporting", &R::supporting),
        field("against", &R::against), field("next", &R::next)};
};
