#pragma once
// The diagnostics commands: diagnostics_run (chosen quick checks in one script, their raw outputs
// fenced apart), diagnostic_recipe_run (a recipe with its evidence streamed on the page's channel
// as each probe closes, and its conclusion) and diagnostics_cancel (either kind, by run id, through
// the one registry of cancellable runs). Diagnostics only read: only refusals are audited.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "models/record.hpp"
#include "operations/diagnostics/probe.hpp"
#include "operations/diagnostics/recipes.hpp"
#include "operations/diagnostics/vocabulary.hpp"

namespace klv::commands::diagnostics {

// Why a run ended early.
enum class StopReason { cancelled, timed_out, failed };

struct DiagnosticsRun {
    std::vector<diagnostics_probe::CheckOutput> checks;
    std::optional<StopReason> stopped;
    std::optional<std::string> error;
    std::uint64_t duration_ms = 0;
    std::int64_t collected_at_ms = 0;
};

struct RecipeRun {
    std::string recipe;
    std::string target;
    std::vector<diagnostic_recipes::Evidence> evidence;
    diagnostic_recipes::Outcome outcome = diagnostic_recipes::Outcome::inconclusive;
    std::vector<diagnostic_recipes::Cause> causes;
    std::optional<StopReason> stopped;
    std::optional<std::string> error;
    std::uint64_t duration_ms = 0;
    std::int64_t collected_at_ms = 0;
};

// The messages of a recipe run's channel: "planned" first, then one "evidence" per probe.
struct PlannedMessage {
    std::vector<diagnostic_recipes::PlannedProbe> probes;
};
struct EvidenceMessage {
    diagnostic_recipes::Evidence evidence;
};
using RecipeEvent = std::variant<PlannedMessage, EvidenceMessage>;

inline constexpr std::string_view kNoChecksMessage = "choose at least one check";

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

namespace testing {
// Shortens the whole-run limits of quick checks (90 s) and recipe runs (120 s).
void set_limits(std::chrono::seconds quick, std::chrono::milliseconds recipe);
void reset_limits();
}  // namespace testing

}  // namespace klv::commands::diagnostics

template <>
struct klv::records::Enum<klv::commands::diagnostics::StopReason> {
    using V = klv::commands::diagnostics::StopReason;
    static constexpr std::string_view name = "DiagnosticsStop";
    static constexpr std::array values = {std::pair{V::cancelled, std::string_view("cancelled")},
                                          std::pair{V::timed_out, std::string_view("timed_out")},
                                          std::pair{V::failed, std::string_view("failed")}};
};

template <>
struct klv::records::Schema<klv::commands::diagnostics::DiagnosticsRun> {
    using R = klv::commands::diagnostics::DiagnosticsRun;
    static constexpr std::string_view name = "DiagnosticsRun";
    static constexpr auto fields = std::tuple{
        field("checks", &R::checks), field("stopped", &R::stopped), field("error", &R::error),
        field("duration_ms", &R::duration_ms), field("collected_at_ms", &R::collected_at_ms)};
};

template <>
struct klv::records::Schema<klv::commands::diagnostics::RecipeRun> {
    using R = klv::commands::diagnostics::RecipeRun;
    static constexpr std::string_view name = "RecipeRun";
    static constexpr auto fields = std::tuple{field("recipe", &R::recipe),
                                              field("target", &R::target),
                                              field("evidence", &R::evidence),
                                              field("outcome", &R::outcome),
                                              field("causes", &R::causes),
                                              field("stopped", &R::stopped),
                                              field("error", &R::error),
                                              field("duration_ms", &R::duration_ms),
                                              field("collected_at_ms", &R::collected_at_ms)};
};

template <>
struct klv::records::Schema<klv::commands::diagnostics::PlannedMessage> {
    using R = klv::commands::diagnostics::PlannedMessage;
    static constexpr std::string_view name = "PlannedMessage";
    static constexpr auto fields = std::tuple{field("probes", &R::probes)};
};

template <>
struct klv::records::Schema<klv::commands::diagnostics::EvidenceMessage> {
    using R = klv::commands::diagnostics::EvidenceMessage;
    static constexpr std::string_view name = "EvidenceMessage";
    static constexpr auto fields = std::tuple{field("evidence", &R::evidence)};
};

template <>
struct klv::records::Union<klv::commands::diagnostics::RecipeEvent> {
    static constexpr std::string_view name = "RecipeEvent";
    static constexpr std::string_view tag = "type";
    static constexpr std::array names = {std::string_view("planned"), std::string_view("evidence")};
};
