#pragma once
// The state of one recipe run: it reads the script's output as it arrives, judges each probe once
// its closing fence has come, and at the end concludes. It reads each chunk's new lines once,
// keeping the reader's state (finished probes, the open one, an incomplete last line) between
// chunks, and gives exactly what reading the whole output so far at every chunk would give. Also
// the hand-off of finished runs to the subsystems that keep them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/staged.hpp"
#include "operations/diagnostics/probe.hpp"
#include "operations/diagnostics/recipes.hpp"
#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

// The output kept in an evidence: at most this many bytes, cut back to a character boundary.
inline constexpr std::size_t kEvidenceOutputLimit = 4096;

class Collector {
  public:
    // Reads the output of `plan`'s script as run with `token`.
    Collector(Plan plan, std::string token)
        : plan_(std::move(plan)), parser_(diagnostics_probe::Fences::trimmed, std::move(token)) {}

    // Judges one probe's output at `at_ms`: the new evidence, or nothing for a probe the recipe
    // does not have or one already recorded.
    std::optional<Evidence> record(const diagnostics_probe::CheckOutput& output,
                                   std::int64_t at_ms);
    // The same, taking the output over rather than copying it.
    std::optional<Evidence> record(diagnostics_probe::CheckOutput&& output, std::int64_t at_ms);
    // Takes a chunk of standard output at `at_ms`: the evidence of the probes it closed.
    std::vector<Evidence> push(std::string_view chunk, std::int64_t at_ms);
    // The script has ended: every probe seen is recorded (those without a closing fence as
    // partial), then the conclusion.
    Conclusion finish(std::int64_t at_ms);

    const Plan& plan() const { return plan_; }

  private:
    void take(diagnostics_probe::CheckOutput done, std::int64_t at_ms,
              std::vector<Evidence>* announced);

    Plan plan_;
    diagnostics_probe::Parser parser_;
    std::string partial_;
    // Probes finished without an exit code, recorded only at the end.
    std::vector<diagnostics_probe::CheckOutput> unfenced_;
    std::vector<EvidencePair> evidence_;
};

// A run that reached its conclusion, as its keepers receive it.
struct FinishedRun {
    std::string run_id;
    std::string server_id;
    std::string recipe;
    std::string target;
    std::vector<Cause> causes;
    std::vector<Evidence> evidence;
    Outcome outcome = Outcome::inconclusive;
};

enum class FinishedStage { incidents };
using FinishedStep = std::function<void(const FinishedRun&)>;

// The reactions to a finished recipe run, in stage order. A reaction that throws is logged and
// the run's command still returns.
Staged<FinishedStage, FinishedStep>& finished();

}  // namespace klv::diagnostic_recipes
