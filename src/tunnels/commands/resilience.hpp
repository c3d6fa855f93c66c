#pragma once
// Reconciliation: one pass compares the saved tunnels with what the TunnelManager runs and acts
// on the difference. It starts the tunnels whose policy asks for it (autostart at start-up,
// reconnect afterwards) under the restart back-off, marks ended tunnels failed, and stops running
// tunnels that were deleted or that organisation policy no longer allows. Starts run on at most
// four pool threads with no database lock held.
//
// Lock order: the database lock, then the retry table's. TunnelManager::stop runs after the
// database lock is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "models/tunnel.hpp"
#include "policy/effective.hpp"
#include "store/domain_error/domain_error.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace klv::tunnel_resilience {

struct TunnelFailure {
    std::string tunnel_id;
    std::string reason;
    bool operator==(const TunnelFailure&) const = default;
};

struct TunnelReconcileReport {
    std::uint64_t active = 0;
    std::uint64_t restarted = 0;
    std::uint64_t failed = 0;
    std::uint64_t stopped = 0;
    std::vector<TunnelFailure> failures;
    bool operator==(const TunnelReconcileReport&) const = default;
};

inline constexpr std::size_t kStartWorkers = 4;

// One pass. `startup` selects the autostart rule; `paused` is asked before each start. The
// error is only that the policies or the tunnels could not be read.
Result<TunnelReconcileReport> reconcile_shared(SharedDatabase& db, TunnelManager& tunnels,
                                               bool startup, const std::function<bool()>& paused);

// Whether organisation policy lets a tunnel of `kind` run on the server.
std::expected<void, DomainError> tunnel_allowed(database::Connection& c,
                                                const policy::EffectivePolicy& policy,
                                                const models::Server& server,
                                                std::string_view kind);

// Whether the tunnel still has the status the pass read ("active" and "failed" count as one).
bool still_planned(database::Connection& c, const models::Tunnel& tunnel);

}  // namespace klv::tunnel_resilience

namespace klv::commands::tunnels {

// Set by the first of operator_bootstrap and the supervisor's first cycle; whichever sets it
// first runs the one start-up pass of the process.
extern std::atomic<bool> BOOTSTRAPPED;

struct OperatorBootstrap {
    tunnel_resilience::TunnelReconcileReport tunnel_reconcile;
    bool operator==(const OperatorBootstrap&) const = default;
};

// Runs one pass with the pause test of the workspace lock and waits for it; a pass that fails
// or throws is internal.unexpected.
std::expected<tunnel_resilience::TunnelReconcileReport, DomainError>
reconcile_tunnels_in_background(AppState& state, TunnelManager& tunnels, bool startup);

// tunnels_reconcile and operator_bootstrap.
void register_resilience_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::tunnels

namespace klv::tunnel_supervisor {
// True while the workspace is locked.
bool paused(AppState& state);
}  // namespace klv::tunnel_supervisor

template <>
struct klv::records::Schema<klv::tunnel_resilience::TunnelFailure> {
    using R = klv::tunnel_resilience::TunnelFailure;
    static constexpr std::string_view name = "TunnelFailure";
    static constexpr auto fields =
        std::tuple{field("tunnel_id", &R::tunnel_id), field("reason", &R::reason)};
};

template <>
struct klv::records::Schema<klv::tunnel_resilience::TunnelReconcileReport> {
    using R = klv::tunnel_resilience::TunnelReconcileReport;
    static constexpr std::string_view name = "TunnelReconcileReport";
    static constexpr auto fields = std::tuple{
        field("active", &R::active), field("restarted", &R::restarted), field("failed", &R::failed),
        field("stopped", &R::stopped), field("failures", &R::failures)};
};

template <>
struct klv::records::Schema<klv::commands::tunnels::OperatorBootstrap> {
    using R = klv::commands::tunnels::OperatorBootstrap;
    static constexpr std::string_view name = "OperatorBootstrap";
    static constexpr auto fields = std::tuple{field("tunnel_reconcile", &R::tunnel_reconcile)};
};
