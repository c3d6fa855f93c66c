#include "operations/multi_host/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <utility>

#include "ai/risk.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "operations/history_retention/history_retention.hpp"
#include "operations/multi_host/host_compare.hpp"
#include "operations/text_scan.hpp"
#include "operations/worker_pool.hpp"
#include "policy/effective.hpp"
#include "ssh/remote_run.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/signals.hpp"

namespace klv::commands::multi_host {

// What multi_host_review answers.
struct Review {
    bool destructive = false;
    bool confirm_all = false;
};

}  // namespace klv::commands::multi_host

template <>
struct klv::records::Schema<klv::commands::multi_host::Review> {
    using R = klv::commands::multi_host::Review;
    static constexpr std::string_view name = "MultiHostReview";
    static constexpr auto fields =
        std::tuple{field("destructive", &R::destructive), field("confirm_all", &R::confirm_all)};
};

namespace klv::commands::multi_host {
namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using audit_log::AuditOutcome;
using dispatch::Arg;
using klv::multi_host::MultiHostRequest;
using operations::MultiHostResult;
using operations::MultiHostRun;

std::atomic<std::size_t> g_in_flight{0};

struct InFlight {
    InFlight() { ++g_in_flight; }
    ~InFlight() { --g_in_flight; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

constexpr std::string_view kConfirmAll = "execution.confirm_all";

const std::vector<std::string_view>& run_keys() {
    static const std::vector<std::string_view> keys = {"protocols.ssh", "execution.remote_commands",
                                                       "execution.multi_host"};
    return keys;
}

// A saved server that does not load: a refused setting as its validation error, anything else
// as an internal one.
DomainError loading_error(const Error& error) {
    if (auto refused = connect_server::refused_setting(error)) return std::move(*refused);
    return DomainError::internal(error);
}

// Checks 2 to 6 of a run request: the servers, loaded and allowed, in request order.
std::expected<std::vector<models::Server>, DomainError> checked_targets(
    AppState& state, const MultiHostRequest& request) {
    redaction::wait_for_preload();
    if (redaction::contains_known_secret(request.command) ||
        (request.health_check && redaction::contains_known_secret(*request.health_check)))
        return std::unexpected(
            DomainError::validation("command", "multi-host command contains a stored credential"));
    std::set<std::string_view> ids;
    for (const auto& id : request.server_ids)
        if (!ids.insert(id).second)
            return std::unexpected(
                DomainError::validation("server_ids", "duplicate server targets are not allowed"));
    std::vector<models::Server> servers;
    {
        redaction::wait_for_preload();
        auto db = state.db.lock();
        const auto policy = policy::current(*db);
        if (policy.requires_(kConfirmAll) &&
            !(request.production_confirmed && request.destructive_confirmed))
            return std::unexpected(DomainError::policy(
                std::string(kConfirmAll),
                "Your organization's policy requires an explicit confirmation for every target "
                "and step. Confirm to continue."));
        for (const auto& id : request.server_ids) {
            auto server = database::get_server(*db, id);
            if (!server) return std::unexpected(loading_error(server.error()));
            KLV_TRY(policy::require_connect_under(policy, *db, *server, run_keys(),
                                                  policy::GrantCapability::Commands));
            servers.push_back(std::move(*server));
        }
    }
    for (const auto& server : servers)
        if (auto restored = sync_worker::ensure_server_key_files(state.db, server); !restored)
            return std::unexpected(DomainError::remote(restored.error()));
    return servers;
}

// Stores each state (the first inserts the row) and shows it to every window.
klv::multi_host::Progress progress_sink(AppState& state) {
    auto inserted = std::make_shared<bool>(false);
    return [&state, inserted](const MultiHostRun& run, std::string_view results_json) -> Status {
        {
            redaction::wait_for_preload();
            auto db = state.db.lock();
            if (!*inserted) {
                KLV_TRY(operations::insert_multi_host_run(*db, run, results_json));
                *inserted = true;
            } else {
                KLV_TRY(operations::update_multi_host_run(*db, run, results_json));
            }
        }
        if (auto payload = dispatch::page_events::Payload::written(
                klv::multi_host::run_json(run, results_json)))
            (void)dispatch::page_events::emit("multi-host-progress", std::move(*payload));
        return {};
    };
}

std::expected<MultiHostRun, DomainError> run(AppState& state, const MultiHostRequest& request,
                                             const std::string& description,
                                             const Options& options) {
    auto servers = KLV_TRY(checked_targets(state, request));
    audit_log::writer::emit(AuditEvent(AuditAction::kMultiHostStart)
                                .with_command(request.command)
                                .with_detail("targets " + description));
    Result<MultiHostRun> ran = fail("not run");
    try {
        ran = klv::multi_host::execute(request, servers, progress_sink(state), *options.clock,
                                       options.engine);
    } catch (const std::exception& e) {
        return std::unexpected(
            DomainError::internal(fmt::format("multi-host worker failed: {}", e.what())));
    } catch (...) {
        return std::unexpected(
            DomainError::internal(std::string_view("multi-host worker failed: unknown fault")));
    }
    if (!ran) return std::unexpected(DomainError::remote(ran.error().message()));
    {
        redaction::wait_for_preload();
        auto db = state.db.lock();
        if (auto stored = operations::update_multi_host_run(*db, *ran); !stored)
            return std::unexpected(DomainError::internal(stored.error()));
        if (auto pruned = history_retention::prune_history(*db, *options.clock); !pruned)
            return std::unexpected(DomainError::internal(pruned.error()));
    }
    return std::move(*ran);
}

void mask(models::CommandOutput& output) {
    output.stdout_text = redaction::redact_now(output.stdout_text);
    output.stderr_text = redaction::redact_now(output.stderr_text);
}

std::expected<std::vector<MultiHostRun>, DomainError> runs_list(AppState& state,
                                                                std::optional<std::int64_t> limit,
                                                                const clock::Clock& clock) {
    const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
    std::vector<operations::StoredMultiHostRun> rows;
    {
        redaction::wait_for_preload();
        auto db = state.db.lock();
        if (auto pruned = history_retention::prune_history(*db, clock); !pruned)
            return std::unexpected(DomainError::internal(pruned.error()));
        auto stored = operations::stored_multi_host_runs(*db, effective);
        if (!stored) return std::unexpected(DomainError::internal(stored.error()));
        rows = std::move(*stored);
    }
    std::vector<MultiHostRun> runs;
    runs.reserve(rows.size());
    for (auto& row : rows) {
        auto results = records::read<std::vector<MultiHostResult>>(row.results_json);
        if (!results)
            return std::unexpected(DomainError::internal(
                results.error().context(fmt::format("multi-host run {} does not read", row.id))));
        for (auto& r : *results) {
            r.server_name = redaction::redact_now(r.server_name);
            mask(r.output);
            if (r.health) mask(*r.health);
        }
        runs.push_back({std::move(row.id), redaction::redact_now(row.command),
                        std::move(row.status), std::move(row.started_at), std::move(row.ended_at),
                        std::move(*results)});
    }
    return runs;
}

// One server of a comparison: its facts or why there are none.
host_compare::HostCompareResult compare_one(
    const std::pair<std::string, std::expected<models::Server, DomainError>>& pair,
    const std::string& script, std::chrono::seconds limit) {
    host_compare::HostCompareResult result{pair.first, std::nullopt, std::nullopt};
    if (!pair.second) {
        result.error = pair.second.error().message();
        return result;
    }
    const auto never = child_cancel::make_flag();
    auto ran = ssh_manager::run_script_cancellable(*pair.second, script, never, limit);
    if (!ran) {
        result.error = redaction::redact(ran.error().display());
        return result;
    }
    if (ran->interrupted) {
        // The runner's note is the last line of the standard error.
        std::string_view err = ran->stderr_text;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
            err.remove_suffix(1);
        const auto nl = err.rfind('\n');
        result.error = redaction::redact(nl == std::string_view::npos ? err : err.substr(nl + 1));
        return result;
    }
    auto facts = host_compare::parse(std::move(*ran).output());
    if (!facts)
        result.error = redaction::redact("the comparison did not complete: " + facts.error());
    else
        result.facts = std::move(*facts);
    return result;
}

std::expected<std::vector<host_compare::HostCompareResult>, DomainError> compare(
    AppState& state, const host_compare::CompareRequest& request, std::chrono::seconds limit) {
    std::vector<std::string> ids;
    for (const auto& raw : request.server_ids) {
        const std::string_view id = script_text::trim(raw);
        if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.emplace_back(id);
    }
    if (ids.size() < 2 || ids.size() > 5)
        return std::unexpected(DomainError::validation("serverIds", "choose 2 to 5 servers"));
    const auto clean = [](std::string_view field, const std::vector<std::string>& list,
                          bool (*check)(std::string_view))
        -> std::expected<std::vector<std::string>, DomainError> {
        auto kept = host_compare::items(field, list, check);
        if (!kept)
            return std::unexpected(
                DomainError::validation(kept.error().field, kept.error().message));
        return std::move(*kept);
    };
    auto packages = KLV_TRY(clean("packages", request.packages, host_compare::package_name));
    auto sysctls = KLV_TRY(clean("sysctls", request.sysctls, host_compare::sysctl_key));
    auto files = KLV_TRY(clean("files", request.files, host_compare::config_path));
    const std::string script = host_compare::script(packages, sysctls, files);

    using Pair = std::pair<std::string, std::expected<models::Server, DomainError>>;
    std::vector<Pair> pairs;
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    for (const auto& id : ids) {
        auto event =
            AuditEvent(AuditAction::kPolicyDenied).with_server(id).with_detail("host_compare");
        auto loaded = audit_log::denied_only(
            std::move(event),
            connect_server::connect_server(state, id, keys, connect_server::GrantCapability::any));
        pairs.emplace_back(id, std::move(loaded));
    }
    std::vector<std::optional<host_compare::HostCompareResult>> slots(pairs.size());
    worker_pool::for_each_bounded(
        std::span<const Pair>(pairs), 5,
        [&](const Pair& pair) { return compare_one(pair, script, limit); },
        [&](std::size_t i, host_compare::HostCompareResult r) { slots[i] = std::move(r); });
    std::vector<host_compare::HostCompareResult> out;
    for (auto& slot : slots)
        if (slot) out.push_back(std::move(*slot));
    return out;
}

}  // namespace

std::size_t stop_runs() {
    return klv::multi_host::cancel_all_runs();
}

bool runs_in_flight() {
    return g_in_flight.load() > 0;
}

void register_commands(dispatch::CommandTable& table, Options options) {
    table.add("multi_host_review",
              [](AppState& state,
                 Arg<"command", std::string> command) -> std::expected<Review, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  Review review;
                  {
                      auto db = state.db.lock();
                      review.confirm_all = policy::current(*db).requires_(kConfirmAll);
                  }
                  review.destructive = ai_control::approval::is_destructive(*command);
                  return review;
              });
    table.add_blocking(
        "multi_host_run",
        [options](AppState& state, Arg<"request", MultiHostRequest> request)
            -> std::expected<MultiHostRun, DomainError> {
            KLV_TRY(require_unlocked(state));
            InFlight in_flight;
            const std::string description = klv::multi_host::describe_targets(*request);
            auto event = AuditEvent(AuditAction::kMultiHostRun)
                             .with_command(request->command)
                             .with_detail("targets " + description);
            auto result = run(state, *request, description, options);
            if (!result) return audit_log::observe(std::move(event), std::move(result));
            event.outcome = AuditOutcome::ok;
            event.detail = fmt::format("{} · {}/{} hosts succeeded · targets {}", result->status,
                                       operations::success_count(result->results),
                                       result->results.size(), description);
            audit_log::writer::emit(std::move(event));
            return result;
        });
    table.add_synchronous(
        "multi_host_resume",
        [](AppState& state, Arg<"run_id", std::string> run_id) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kMultiHostResume).with_detail("run " + *run_id);
            std::shared_ptr<klv::multi_host::Control> control;
            {
                auto reg = klv::multi_host::control_registry();
                auto it = reg.runs.find(*run_id);
                if (it != reg.runs.end() && it->second->paused.load()) {
                    it->second->resume.store(true);
                    control = it->second;
                }
            }
            std::expected<void, DomainError> result;
            if (control)
                control->notify();
            else
                result = std::unexpected(
                    DomainError::validation("run_id", "the multi-host run is not paused"));
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add_synchronous(
        "multi_host_cancel",
        [](Arg<"run_id", std::string> run_id) -> std::expected<void, DomainError> {
            std::shared_ptr<klv::multi_host::Control> control;
            {
                auto reg = klv::multi_host::control_registry();
                auto it = reg.runs.find(*run_id);
                if (it != reg.runs.end()) {
                    it->second->cancel->store(true);
                    control = it->second;
                }
            }
            if (!control)
                return std::unexpected(DomainError::validation(
                    "run_id", "multi-host run is not active or already completed"));
            control->notify();
            return {};
        });
    table.add_blocking(
        "multi_host_runs_list",
        [clock = options.clock](AppState& state, Arg<"limit", std::optional<std::int64_t>> limit)
            -> std::expected<std::vector<MultiHostRun>, DomainError> {
            return runs_list(state, *limit, *clock);
        });
    table.add_blocking(
        "host_compare",
        [limit = options.probe_limit](AppState& state,
                                      Arg<"request", host_compare::CompareRequest> request)
            -> std::expected<std::vector<host_compare::HostCompareResult>, DomainError> {
            KLV_TRY(require_unlocked(state));
            return compare(state, *request, limit);
        });
}

}  // namespace klv::commands::multi_host
