#include "operations/diagnostics/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <set>
#include <string>
#include <utility>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/channel.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "operations/diagnostics/collector.hpp"
#include "operations/marker_sections.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_run.hpp"
#include "ssh/remote_stream.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::diagnostics {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using diagnostic_recipes::Collector;
using diagnostic_recipes::Plan;
using dispatch::Arg;
using dispatch::ChannelArg;

constexpr std::chrono::seconds kQuickLimit{90};
constexpr std::chrono::milliseconds kRecipeLimit{std::chrono::seconds{120}};

std::atomic<std::int64_t> g_quick_limit_s{kQuickLimit.count()};
std::atomic<std::int64_t> g_recipe_limit_ms{kRecipeLimit.count()};

// Made on first use rather than by a static initialiser at every start of the executable.
const std::vector<std::string>& policy_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    return keys;
}

std::uint64_t elapsed_ms(clock::Clock& clock, clock::Mono::time_point since) {
    const auto d = clock.now() - since;
    return d.count() <= 0 ? 0
                          : static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::expected<DiagnosticsRun, DomainError> run_checks(AppState& state, clock::Clock& clock,
                                                      const std::string& run_id,
                                                      const std::string& server_id,
                                                      const std::vector<std::string>& checks) {
    KLV_TRY(remote::validate_run_id(run_id));
    const std::set<std::string> chosen(checks.begin(), checks.end());
    if (chosen.empty()) return std::unexpected(DomainError::validation("checks", kNoChecksMessage));
    const auto& table = diagnostics_probe::QUICK_CHECKS();
    for (const auto& id : chosen)
        if (std::none_of(table.begin(), table.end(), [&](const auto& c) { return c.id == id; }))
            return std::unexpected(
                DomainError::validation("checks", fmt::format("unknown diagnostic check: {}", id)));
    std::vector<std::string_view> ordered;
    for (const auto& check : table)
        if (chosen.contains(std::string(check.id))) ordered.push_back(check.id);
    const auto markers = service_inventory::Markers::fresh();
    const std::string script = diagnostics_probe::quick_script(ordered, markers.token());

    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    auto held = remote_stream::hold(run_id);
    if (!held)
        return std::unexpected(DomainError::validation("runId", remote::kRunInProgressMessage));

    const auto started = clock.now();
    auto ran = connect_server::remote_err(ssh_manager::run_script_cancellable(
        server, script, held->flag(), std::chrono::seconds(g_quick_limit_s.load())));
    const bool cancelled = held->flag()->load();
    held.reset();
    auto run = KLV_TRY(std::move(ran));

    DiagnosticsRun out;
    out.checks = diagnostics_probe::parse(run.stdout_text, diagnostics_probe::Fences::trimmed,
                                          markers.token());
    const bool complete = out.checks.size() == ordered.size() &&
                          std::all_of(out.checks.begin(), out.checks.end(),
                                      [](const auto& c) { return c.exit_code.has_value(); });
    if (cancelled)
        out.stopped = StopReason::cancelled;
    else if (run.stderr_text.find("exceeded its execution timeout") != std::string::npos)
        out.stopped = StopReason::timed_out;
    else if (!complete)
        out.stopped = StopReason::failed;
    if (out.checks.empty() && !utf8::is_blank(run.stderr_text)) out.error = run.stderr_text;
    out.duration_ms = elapsed_ms(clock, started);
    out.collected_at_ms = clock.wall_ms();
    return out;
}

void send(dispatch::OutputChannel& events, const RecipeEvent& event,
          const child_cancel::Flag* stop) {
    if (!events.send_frame(dispatch::FrameKind::json, records::write(event)) && stop != nullptr)
        (*stop)->store(true);
}

std::expected<RecipeRun, DomainError> run_recipe(
    AppState& state, clock::Clock& clock, const std::string& run_id, const std::string& server_id,
    const std::string& recipe, const std::optional<std::string>& target,
    const std::optional<std::string>& engine, dispatch::OutputChannel& events) {
    KLV_TRY(remote::validate_run_id(run_id));
    auto plan = Plan::make(recipe, target ? std::optional<std::string_view>(*target) : std::nullopt,
                           engine ? std::optional<std::string_view>(*engine) : std::nullopt);
    if (!plan)
        return std::unexpected(DomainError::validation(plan.error().field, plan.error().message));

    auto server = KLV_TRY(connect_server::connect_server(state, server_id, policy_keys(),
                                                         connect_server::GrantCapability::any));
    auto held = remote_stream::hold(run_id);
    if (!held)
        return std::unexpected(DomainError::validation("runId", remote::kRunInProgressMessage));
    const child_cancel::Flag flag = held->flag();

    send(events, PlannedMessage{plan->planned()}, nullptr);
    const auto started = clock.now();
    const auto markers = service_inventory::Markers::fresh();
    Collector collector(*plan, markers.token());
    std::string stderr_text;

    remote_stream::StreamOptions options;
    options.limit = std::chrono::milliseconds(g_recipe_limit_ms.load());
    // A page that has gone ends the run within a tick, not at the next evidence, which may be
    // several probes away.
    options.on_tick = [&] {
        if (events.closed()) flag->store(true);
    };
    const auto sink = [&](remote_stream::Stream stream, std::string_view text) {
        if (stream == remote_stream::Stream::err) {
            stderr_text.append(text);
            return;
        }
        for (auto& evidence : collector.push(text, clock.wall_ms()))
            send(events, EvidenceMessage{std::move(evidence)}, &flag);
    };
    auto summary = connect_server::remote_err(remote_stream::run_streaming(
        server, ssh_manager::RunMode::script, plan->script(markers.token()), flag, options, sink));
    held.reset();
    KLV_TRY(summary);

    auto conclusion = collector.finish(clock.wall_ms());
    RecipeRun out;
    out.recipe = std::string(plan->recipe().id);
    out.target = plan->target();
    if (summary->termination == remote_stream::Termination::cancelled)
        out.stopped = StopReason::cancelled;
    else if (summary->termination == remote_stream::Termination::timed_out)
        out.stopped = StopReason::timed_out;
    else if (!conclusion.complete)
        out.stopped = StopReason::failed;
    if (conclusion.evidence.empty() && !utf8::is_blank(stderr_text)) out.error = stderr_text;
    out.evidence = std::move(conclusion.evidence);
    out.causes = std::move(conclusion.causes);
    out.outcome = conclusion.outcome;
    out.duration_ms = elapsed_ms(clock, started);
    out.collected_at_ms = clock.wall_ms();

    // A run that never reached the server (no probe came back) leaves nothing to open an
    // incident from, so only runs with evidence are handed over.
    if (!out.evidence.empty()) {
        diagnostic_recipes::FinishedRun finished{run_id,     server_id,    out.recipe, out.target,
                                                 out.causes, out.evidence, out.outcome};
        diagnostic_recipes::finished().run_each(
            [](std::string_view name, std::string_view what) {
                startup_report::warn(fmt::format(
                    "the finished diagnostic run could not be handed to {}: {}", name, what));
            },
            finished);
    }
    events.close();
    return out;
}

}  // namespace

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    table.add_blocking(
        "diagnostics_run",
        [&clock](AppState& state, Arg<"run_id", std::string> run_id,
                 Arg<"server_id", std::string> server_id,
                 Arg<"checks", std::vector<std::string>> checks)
            -> std::expected<DiagnosticsRun, DomainError> {
            auto event = AuditEvent(AuditAction::kRemoteRun)
                             .with_server(*server_id)
                             .with_detail("diagnostics");
            if (auto locked = require_unlocked(state); !locked)
                return audit_log::denied_only(
                    std::move(event),
                    std::expected<DiagnosticsRun, DomainError>(std::unexpected(locked.error())));
            return audit_log::denied_only(std::move(event),
                                          run_checks(state, clock, *run_id, *server_id, *checks));
        });
    table.add_blocking(
        "diagnostic_recipe_run",
        [&clock](AppState& state, Arg<"run_id", std::string> run_id,
                 Arg<"server_id", std::string> server_id, Arg<"recipe", std::string> recipe,
                 Arg<"target", std::optional<std::string>> target,
                 Arg<"engine", std::optional<std::string>> engine,
                 ChannelArg<"events"> events) -> std::expected<RecipeRun, DomainError> {
            auto event = AuditEvent(AuditAction::kRemoteRun)
                             .with_server(*server_id)
                             .with_detail("diagnostics recipe " + *recipe);
            if (*target) event.target = **target;
            if (auto locked = require_unlocked(state); !locked)
                return audit_log::denied_only(
                    std::move(event),
                    std::expected<RecipeRun, DomainError>(std::unexpected(locked.error())));
            return audit_log::denied_only(
                std::move(event),
                run_recipe(state, clock, *run_id, *server_id, *recipe, *target, *engine, *events));
        });
    table.add_synchronous(
        "diagnostics_cancel",
        [](AppState& state, Arg<"run_id", std::string> run_id) -> std::expected<bool, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(remote::validate_run_id(*run_id));
            return remote_stream::cancel(*run_id);
        });
}

namespace testing {
void set_limits(std::chrono::seconds quick, std::chrono::milliseconds recipe) {
    g_quick_limit_s = quick.count();
    g_recipe_limit_ms = recipe.count();
}
void reset_limits() {
    set_limits(kQuickLimit, kRecipeLimit);
}
}  // namespace testing

}  // namespace klv::commands::diagnostics
