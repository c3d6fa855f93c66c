#include "tunnels/commands/resilience.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "operations/history_retention/history_retention.hpp"
#include "operations/tunnel_policies.hpp"
#include "operations/worker_pool.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"

namespace klv::tunnel_resilience {

namespace {

struct NotPlanned {};
struct Paused {};
struct Started {
    Status outcome;
};
using Planned = std::variant<NotPlanned, Paused, Started>;

struct PlanItem {
    models::Server server;
    models::Tunnel tunnel;
};

void mark(database::Connection& c, const std::string& id, std::string_view status) {
    if (auto r = database::set_tunnel_status(c, id, status); !r)
        startup_report::warn(fmt::format("tunnel reconcile: could not mark tunnel {} {}: {}", id,
                                         status, r.error().display()));
}

void count_idle(database::Connection& c, TunnelReconcileReport& report,
                const models::Tunnel& tunnel) {
    if (tunnel.status == "active") {
        mark(c, tunnel.id, "failed");
        ++report.failed;
    } else if (tunnel.status == "failed") {
        ++report.failed;
    } else {
        ++report.stopped;
    }
}

void record_failure(database::Connection& c, TunnelReconcileReport& report, TunnelManager& tunnels,
                    const std::string& id, std::string message) {
    mark(c, id, "failed");
    if (tunnels.retries().record_failure(id, message, tunnels.clock().now()))
        startup_report::warn(fmt::format("tunnel reconcile: tunnel {}: {}", id, message));
    ++report.failed;
    report.failures.push_back({id, std::move(message)});
}

}  // namespace

std::expected<void, DomainError> tunnel_allowed(database::Connection& c,
                                                const policy::EffectivePolicy& policy,
                                                const models::Server& server,
                                                std::string_view kind) {
    const auto key = policy::tunnel_permission(kind);
    if (!key) return std::unexpected(DomainError::validation("type", "unknown tunnel type"));
    KLV_TRY(policy.require_server(server, {"protocols.ssh", *key}));
    return policy::require_grant(c, server, policy::GrantCapability::Tunnels);
}

bool still_planned(database::Connection& c, const models::Tunnel& tunnel) {
    auto stmt = c.prepare("SELECT status FROM tunnels WHERE id = ?1");
    if (!stmt || !stmt->bind(1, tunnel.id)) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    const std::string now = stmt->column_text(0);
    if (now == tunnel.status) return true;
    auto reconciled = [](std::string_view s) { return s == "active" || s == "failed"; };
    return reconciled(now) && reconciled(tunnel.status);
}

Result<TunnelReconcileReport> reconcile_shared(SharedDatabase& db, TunnelManager& tunnels,
                                               bool startup, const std::function<bool()>& paused) {
    const std::vector<std::string> running = tunnels.active_ids();
    TunnelReconcileReport report;
    std::vector<std::string> orphans, refused, unwanted;
    std::vector<PlanItem> plan;
    {
        redaction::wait_for_preload();
        auto c = db.lock();
        const policy::EffectivePolicy policy = policy::current(*c);
        auto policies = operations::tunnel_policies(*c);
        if (!policies) return std::unexpected(policies.error());
        auto saved = database::list_tunnels(*c);
        if (!saved) return std::unexpected(saved.error());
        for (const auto& id : running)
            if (std::none_of(saved->begin(), saved->end(),
                             [&](const models::Tunnel& t) { return t.id == id; }))
                orphans.push_back(id);
        for (const models::Tunnel& t : *saved) {
            const bool is_running =
                std::find(running.begin(), running.end(), t.id) != running.end();
            if (is_running) {
                // A profile that cannot be loaded cannot be checked, so it may not keep running.
                auto server = database::get_server(*c, t.server_id);
                if (!server) {
                    mark(*c, t.id, "failed");
                    ++report.failed;
                    report.failures.push_back({t.id, fmt::format("server profile unavailable: {}",
                                                                 server.error().display())});
                    refused.push_back(t.id);
                    continue;
                }
                if (auto ok = tunnel_allowed(*c, policy, *server, t.type); !ok) {
                    mark(*c, t.id, "failed");
                    ++report.failed;
                    report.failures.push_back({t.id, ok.error().message()});
                    refused.push_back(t.id);
                    continue;
                }
                if (t.status != "active") mark(*c, t.id, "active");
                ++report.active;
                continue;
            }
            auto p = std::find_if(
                policies->begin(), policies->end(),
                [&](const operations::TunnelPolicy& x) { return x.tunnel_id == t.id; });
            if (p == policies->end()) {
                count_idle(*c, report, t);
                continue;
            }
            const bool eligible =
                startup ? p->autostart && t.status != "stopped"
                        : p->auto_reconnect && (t.status == "active" || t.status == "failed");
            if (!eligible || !tunnels.retries().is_due(t.id, tunnels.clock().now())) {
                count_idle(*c, report, t);
                continue;
            }
            auto server = database::get_server(*c, t.server_id);
            if (!server) {
                record_failure(
                    *c, report, tunnels, t.id,
                    fmt::format("server profile unavailable: {}", server.error().display()));
                continue;
            }
            if (auto ok = tunnel_allowed(*c, policy, *server, t.type); !ok) {
                report.failures.push_back({t.id, ok.error().message()});
                count_idle(*c, report, t);
                continue;
            }
            plan.push_back({std::move(*server), t});
        }
    }

    std::vector<Planned> outcomes;
    if (!plan.empty()) {
        outcomes =
            worker_pool::run_bounded(plan, kStartWorkers, [&](const PlanItem& item) -> Planned {
                if (paused()) return Paused{};
                {
                    auto c = db.lock();
                    if (!still_planned(*c, item.tunnel)) return NotPlanned{};
                }
                return Started{tunnels.start_via(item.server, item.server.route, item.tunnel)};
            });
    }

    if (!outcomes.empty()) {
        auto c = db.lock();
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const models::Tunnel& t = plan[i].tunnel;
            const Planned& outcome = outcomes[i];
            if (std::holds_alternative<NotPlanned>(outcome)) {
                ++report.stopped;
                continue;
            }
            const Started* started = std::get_if<Started>(&outcome);
            if (!still_planned(*c, t)) {
                if (started && started->outcome) unwanted.push_back(t.id);
                ++report.stopped;
                continue;
            }
            if (!started) {
                count_idle(*c, report, t);
                continue;
            }
            if (started->outcome) {
                mark(*c, t.id, "active");
                tunnels.retries().forget(t.id);
                ++report.restarted;
                ++report.active;
            } else if (tunnel_manager::is_superseded(started->outcome.error())) {
                // Another pass or a command overtook this start; its result is theirs.
                ++report.stopped;
            } else {
                record_failure(*c, report, tunnels, t.id, started->outcome.error().display());
            }
        }
    }

    for (const auto* list : {&orphans, &refused, &unwanted})
        for (const auto& id : *list)
            tunnels.stop(id);
    return report;
}

}  // namespace klv::tunnel_resilience

namespace klv::tunnel_supervisor {
bool paused(AppState& state) {
    return state.app_lock.is_locked();
}
}  // namespace klv::tunnel_supervisor

namespace klv::commands::tunnels {

std::atomic<bool> BOOTSTRAPPED{false};

std::expected<tunnel_resilience::TunnelReconcileReport, DomainError>
reconcile_tunnels_in_background(AppState& state, TunnelManager& tunnels, bool startup) {
    // Command handlers already run on the runtime's threads, off the window's loop.
    try {
        auto report = tunnel_resilience::reconcile_shared(
            state.db, tunnels, startup, [&state] { return tunnel_supervisor::paused(state); });
        if (!report) return std::unexpected(DomainError::internal(report.error()));
        return std::move(*report);
    } catch (const std::exception& e) {
        return std::unexpected(
            DomainError::internal(fmt::format("tunnel reconcile worker failed: {}", e.what())));
    } catch (...) {
        return std::unexpected(DomainError::internal(
            std::string_view("tunnel reconcile worker failed: unknown exception")));
    }
}

void register_resilience_commands(dispatch::CommandTable& table) {
    table.add_blocking("tunnels_reconcile",
                       [](AppState& state, TunnelManager& tunnels)
                           -> std::expected<tunnel_resilience::TunnelReconcileReport, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           tunnels.retries().clear();
                           return reconcile_tunnels_in_background(state, tunnels, false);
                       });
    table.add_blocking(
        "operator_bootstrap",
        [](AppState& state,
           TunnelManager& tunnels) -> std::expected<OperatorBootstrap, DomainError> {
            KLV_TRY(require_unlocked(state));
            const bool was_set = BOOTSTRAPPED.exchange(true);
            {
                // A failure's text is redacted under the lock below.
                redaction::wait_for_preload();
                auto c = state.db.lock();
                if (auto r = history_retention::prune_history(*c, tunnels.clock()); !r)
                    return std::unexpected(DomainError::internal(r.error()));
            }
            auto report = KLV_TRY(reconcile_tunnels_in_background(state, tunnels, !was_set));
            return OperatorBootstrap{std::move(report)};
        });
}

}  // namespace klv::commands::tunnels
