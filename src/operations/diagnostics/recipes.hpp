#pragma once
// The nine diagnostic recipes with every probe command, the check of the value a recipe is run
// for, and the plan: a recipe bound to a checked target, which gives the probes shown to the
// operator and the one script that runs them all. Pure.
//
// Module klv_diagnostics (src/operations/diagnostics/): the diagnostic recipes: the judging
// vocabulary (`vocabulary.hpp`), the probe fences and their reader (`probe.hpp`), the nine-recipe
// catalogue with every probe command and the plans (`recipes.hpp`), the run collector that reads
// each chunk's new lines once (`collector.hpp`), one file pair per recipe with its judges and
// conclusion (`disk.hpp` with `parse_size` and `human_bytes`, `container.hpp`, `service.hpp`,
// `port.hpp` with the listener reader `listening`, `split_host_port` and `is_loopback` that
// `http_502.hpp` shares, `http_502.hpp` with `UpstreamErrors` and `upstream_targets`, `cpu.hpp`
// with `cpu_split` and `top_row` that `memory.hpp` shares, `memory.hpp`, `clock.hpp` with
// `catalog::remote_epoch_ms` and `catalog::offset_text`, the clock reading of incidents and the
// timeline, and `dns.hpp` with `catalog::dns_answers`) and the commands `diagnostics_run`,
// `diagnostic_recipe_run` (evidence streamed on the page's channel) and `diagnostics_cancel`
// (`commands.hpp`).

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

// What value a recipe takes.
enum class TargetKind { none, service_unit, port, host_name, container_name };

struct Probe {
    std::string_view id;
    // Reads the target as "$1".
    std::string_view command;
    Judge judge = nullptr;
};

struct Recipe {
    std::string_view id;
    TargetKind target_kind = TargetKind::none;
    std::span<const Probe> probes;
    std::span<const std::string_view> key_probes;
    Conclude conclude = nullptr;

    // True when every probe has a judge and the recipe a conclusion.
    bool available() const;
    const Probe* probe(std::string_view id) const;
    std::vector<std::string> key_probe_ids() const;
};

// The catalogue, in its fixed order.
const std::array<Recipe, 9>& RECIPES();

// The host the DNS recipe looks up when it is given none.
inline constexpr std::string_view kDefaultHost = "example.com";

struct PlannedProbe {
    std::string id;
    std::string command;

    bool operator==(const PlannedProbe&) const = default;
};

// Why Plan::make refused: the field ("recipe" or "target") and the message.
struct Refusal {
    std::string field;
    std::string message;

    bool operator==(const Refusal&) const = default;
};

class Plan {
  public:
    // The recipe `recipe_id` (exact) with its target checked and normalised, or the refusal.
    // `engine` ("docker" or "podman", anything else refused) is the container engine the
    // container probes ask; without one they pick as the Containers screen does. (Named `make`
    // since `new` is a C++ keyword.)
    static std::expected<Plan, Refusal> make(std::string_view recipe_id,
                                             std::optional<std::string_view> target,
                                             std::optional<std::string_view> engine = std::nullopt);

    const std::string& target() const { return target_; }
    // The chosen engine, empty for the server's own pick (and for a recipe of no containers).
    const std::string& engine() const { return engine_; }
    const Recipe& recipe() const { return *recipe_; }

    // One per probe in catalogue order, with its command as shown.
    std::vector<PlannedProbe> planned() const;
    // The one script that runs every probe, each under `timeout 15` where it exists, with the
    // target as "$1", the engine as "$2" and no input, fenced with the run's `token` (set as `_k`
    // on the script's first line; the probes never see it).
    std::string script(std::string_view token) const;
    // `command` with each "$1" (quoted) replaced by the quoted target and each "$2" by the quoted
    // engine, known secrets masked.
    static std::string shown(std::string_view target, std::string_view command,
                             std::string_view engine = {});

  private:
    Plan(const Recipe& recipe, std::string target, std::string engine)
        : recipe_(&recipe), target_(std::move(target)), engine_(std::move(engine)) {}
    const Recipe* recipe_;
    std::string target_;
    std::string engine_;
};

}  // namespace klv::diagnostic_recipes

template <>
struct klv::records::Schema<klv::diagnostic_recipes::PlannedProbe> {
    using R = klv::diagnostic_recipes::PlannedProbe;
    static constexpr std::string_view name = "PlannedProbe";
    static constexpr auto fields = std::tuple{field("id", &R::id), field("command", &R::command)};
};
