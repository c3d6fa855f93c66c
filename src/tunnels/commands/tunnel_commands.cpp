#include "tunnels/commands/tunnel_commands.hpp"

#include <set>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "models/text_rules.hpp"
#include "operations/tunnel_policies.hpp"
#include "policy/effective.hpp"
#include "store/rows/rows.hpp"
#include "tunnels/commands/supervisor.hpp"
#include "tunnels/forward.hpp"

namespace klv::commands::tunnels {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;

constexpr std::size_t kMaxReorder = 10000;

std::string wall_text(const clock::Clock& clock) {
    return time::format_rfc3339(clock.wall_now(), time::Fraction::kAuto, time::Offset::kPlusZero);
}

Status insert_tunnel(database::Connection& c, const models::Tunnel& t) {
    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO tunnels "
        "(id,server_id,type,local_host,local_port,remote_host,remote_port,status,created_at,"
        "sort_order)\n"
        "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,(SELECT COALESCE(MIN(sort_order), 0) - 1 "
        "FROM tunnels))"));
    KLV_TRY(stmt.bind(1, t.id));
    KLV_TRY(stmt.bind(2, t.server_id));
    KLV_TRY(stmt.bind(3, t.type));
    KLV_TRY(stmt.bind(4, t.local_host));
    KLV_TRY(stmt.bind(5, std::int64_t(t.local_port)));
    KLV_TRY(stmt.bind(6, t.remote_host));
    if (t.remote_port)
        KLV_TRY(stmt.bind(7, std::int64_t(*t.remote_port)));
    else
        KLV_TRY(stmt.bind(7, std::nullopt));
    KLV_TRY(stmt.bind(8, t.status));
    KLV_TRY(stmt.bind(9, t.created_at));
    return stmt.run();
}

std::expected<void, DomainError> unlocked(AppState& state) {
    return require_unlocked(state);
}

}  // namespace

std::string tunnel_spec(const models::Tunnel& t) {
    const std::string local =
        fmt::format("{}:{}", t.local_host.value_or("127.0.0.1"), t.local_port);
    if (t.remote_host && t.remote_port)
        return fmt::format("{} {} -> {}:{}", t.type, local, *t.remote_host, *t.remote_port);
    return fmt::format("{} {}", t.type, local);
}

std::expected<void, DomainError> validate_tunnel_start_input(const models::Tunnel& tunnel) {
    auto valid = tunnel_manager::validate_tunnel(tunnel);
    if (!valid)
        return std::unexpected(
            DomainError::validation(std::string(valid.error().field), valid.error().message));
    return {};
}

void record_tunnel_status(database::Connection& c, std::string_view id, std::string_view status) {
    if (auto r = database::set_tunnel_status(c, id, status); !r)
        startup_report::warn(fmt::format("could not persist tunnel {} status '{}': {}", id, status,
                                         r.error().display()));
}

void stop_server_tunnels(const dispatch::StateRegistry& states,
                         const std::vector<std::string>& ids) {
    if (auto tunnels = states.get<TunnelManager>())
        for (const auto& id : ids)
            tunnels->stop(id);
}

void record_stopped(database::Connection& c, const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        record_tunnel_status(c, id, "stopped");
}

void stop_all(const dispatch::StateRegistry& states) {
    auto tunnels = states.get<TunnelManager>();
    const std::string quit_at = tunnels ? wall_text(tunnels->clock()) : time::store_now();
    tunnel_supervisor::request_stop();
    if (tunnels) tunnels->shutdown();
    tunnel_supervisor::stop();
    auto state = states.get<AppState>();
    if (!state) return;
    auto db = state->db.lock();
    if (auto closed = database::close_running_tunnels(*db, quit_at); !closed)
        startup_report::warn(
            fmt::format("could not record the end of the tunnels: {}", closed.error().display()));
}

std::expected<models::Tunnel, DomainError> start_forward(AppState& state, TunnelManager& tunnels,
                                                         models::Tunnel tunnel, bool existing) {
    KLV_TRY(reject_known_secret(
        "tunnel", fmt::format("{}\n{}\n{}", tunnel.type, tunnel.local_host.value_or(""),
                              tunnel.remote_host.value_or(""))));
    KLV_TRY(validate_tunnel_start_input(tunnel));
    const auto kind_key = policy::tunnel_permission(tunnel.type);
    if (!kind_key) return std::unexpected(DomainError::validation("type", "unknown tunnel type"));
    auto server = KLV_TRY(connect_server::connect_server(state, tunnel.server_id,
                                                         {"protocols.ssh", std::string(*kind_key)},
                                                         connect_server::GrantCapability::tunnels));
    tunnel.status = "starting";
    {
        auto db = state.db.lock();
        Status written;
        if (existing) {
            written = database::set_tunnel_status(*db, tunnel.id, "starting");
        } else {
            models::Tunnel row = tunnel;
            row.created_at = wall_text(tunnels.clock());
            written = insert_tunnel(*db, row);
        }
        if (!written) return std::unexpected(DomainError::internal(written.error()));
    }
    tunnels.retries().forget(tunnel.id);
    auto started = tunnels.start_via(server, server.route, tunnel);
    if (!started) {
        // An overtaken start leaves the status to whoever overtook it (a stop wrote "stopped").
        if (!tunnel_manager::is_superseded(started.error())) {
            auto db = state.db.lock();
            record_tunnel_status(*db, tunnel.id, "failed");
        }
        return std::unexpected(DomainError::remote(started.error().display()));
    }
    tunnel.status = "active";
    Status written;
    {
        auto db = state.db.lock();
        written = database::set_tunnel_status(*db, tunnel.id, "active");
    }
    if (!written) {
        tunnels.stop(tunnel.id);
        {
            auto db = state.db.lock();
            record_tunnel_status(*db, tunnel.id, "failed");
        }
        return std::unexpected(DomainError::internal(
            fmt::format("failed to persist active tunnel state: {}", written.error().display())));
    }
    return tunnel;
}

namespace {

std::expected<models::Tunnel, DomainError> tunnel_start(AppState& state, TunnelManager& tunnels,
                                                        models::Tunnel tunnel) {
    KLV_TRY(unlocked(state));
    AuditEvent event = AuditEvent(AuditAction::kTunnelStart)
                           .with_server(tunnel.server_id)
                           .with_target(tunnel_spec(tunnel));
    if (tunnel.id.empty()) tunnel.id = uuid_v4();
    auto result = [&]() -> std::expected<models::Tunnel, DomainError> {
        // A saved tunnel is restarted, never inserted again.
        if (!models::text::trim(tunnel.id).empty()) {
            auto db = state.db.lock();
            auto found = database::get_tunnel(*db, tunnel.id);
            if (!found) return std::unexpected(DomainError::internal(found.error()));
            if (*found) return std::unexpected(DomainError::validation("id", kAlreadyExists));
        }
        return start_forward(state, tunnels, tunnel, false);
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<models::Tunnel, DomainError> tunnel_restart(AppState& state, TunnelManager& tunnels,
                                                          const std::string& id) {
    KLV_TRY(unlocked(state));
    std::optional<models::Tunnel> saved;
    {
        auto db = state.db.lock();
        auto found = database::get_tunnel(*db, id);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        saved = std::move(*found);
    }
    if (!saved) return std::unexpected(DomainError::validation("id", kNoLongerExists));
    AuditEvent event = AuditEvent(AuditAction::kTunnelStart)
                           .with_server(saved->server_id)
                           .with_target(tunnel_spec(*saved));
    return audit_log::observe(std::move(event), start_forward(state, tunnels, *saved, true));
}

std::expected<void, DomainError> tunnel_stop(AppState& state, TunnelManager& tunnels,
                                             const std::string& id) {
    AuditEvent event = AuditEvent(AuditAction::kTunnelStop).with_target(id);
    tunnels.stop(id);
    std::expected<void, DomainError> result;
    {
        auto db = state.db.lock();
        if (auto r = database::set_tunnel_status(*db, id, "stopped"); !r)
            result = std::unexpected(DomainError::internal(r.error()));
    }
    return audit_log::observe(std::move(event), std::move(result));
}

Status delete_rows(database::Connection& c, const std::string& id) {
    auto tx = KLV_TRY(sqlite::Transaction::begin(c));
    for (const char* sql : {"DELETE FROM tunnel_policies WHERE tunnel_id = ?1",
                            "DELETE FROM tunnels WHERE id = ?1"}) {
        auto stmt = KLV_TRY(c.prepare(sql));
        KLV_TRY(stmt.bind(1, id));
        KLV_TRY(stmt.run());
    }
    return tx.commit();
}

std::expected<void, DomainError> tunnel_delete(AppState& state, TunnelManager& tunnels,
                                               const std::string& id) {
    KLV_TRY(unlocked(state));
    AuditEvent event = AuditEvent(AuditAction::kTunnelDelete).with_target(id);
    tunnels.stop(id);
    std::expected<void, DomainError> result;
    {
        auto db = state.db.lock();
        if (auto r = delete_rows(*db, id); !r)
            result = std::unexpected(DomainError::internal(r.error()));
    }
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<std::vector<TunnelView>, DomainError> tunnels_list(AppState& state,
                                                                 TunnelManager& tunnels) {
    const auto active = tunnels.active_ids();
    const std::set<std::string> alive(active.begin(), active.end());
    const auto started = tunnels.started_at();
    const auto errors = tunnels.last_errors();
    auto rows = database::list_tunnels(*state.db.read());
    if (!rows) return std::unexpected(DomainError::internal(rows.error()));
    std::vector<TunnelView> out;
    out.reserve(rows->size());
    std::optional<SharedDatabase::Lock> writer;  // only for a tunnel that died unseen
    for (auto& t : *rows) {
        if (t.status == "active" && !alive.contains(t.id)) {
            t.status = "failed";
            if (!writer) writer.emplace(state.db.lock());
            record_tunnel_status(**writer, t.id, "failed");
        }
        TunnelView v{t.id,         t.server_id,   t.type,        t.local_host,
                     t.local_port, t.remote_host, t.remote_port, t.status,
                     t.created_at, std::nullopt,  std::nullopt,  t.ended_at};
        if (auto it = started.find(t.id); it != started.end()) v.started_at = it->second;
        if (auto it = errors.find(t.id); it != errors.end()) v.last_error = it->second;
        out.push_back(std::move(v));
    }
    return out;
}

Status reorder_rows(database::Connection& c, const std::vector<std::string>& ids) {
    auto tx = KLV_TRY(sqlite::Transaction::begin(c));
    auto saved = KLV_TRY(database::list_tunnels(c));
    std::set<std::string> known;
    for (const auto& t : saved)
        known.insert(t.id);
    std::vector<std::string> order;
    std::set<std::string> placed;
    for (const auto& id : ids)
        if (known.contains(id) && placed.insert(id).second) order.push_back(id);
    for (const auto& t : saved)
        if (placed.insert(t.id).second) order.push_back(t.id);
    auto stmt = KLV_TRY(c.prepare("UPDATE tunnels SET sort_order = ?2 WHERE id = ?1"));
    for (std::size_t i = 0; i < order.size(); ++i) {
        KLV_TRY(stmt.reset());
        KLV_TRY(stmt.bind(1, order[i]));
        KLV_TRY(stmt.bind(2, std::int64_t(i)));
        KLV_TRY(stmt.run());
    }
    return tx.commit();
}

std::expected<void, DomainError> tunnels_reorder(AppState& state,
                                                 const std::vector<std::string>& ids) {
    if (ids.size() > kMaxReorder)
        return std::unexpected(DomainError::validation("ids", "too many tunnels"));
    auto db = state.db.lock();
    if (auto r = reorder_rows(*db, ids); !r)
        return std::unexpected(DomainError::internal(r.error()));
    return {};
}

// The store's refusals of a policy as the page should see them: bad input and a tunnel that is
// gone are the user's to mend; anything else is ours.
DomainError classify_save_error(const Error& error) {
    if (error.message() == operations::kTunnelIdRequired)
        return DomainError::validation("tunnel_id", operations::kTunnelIdRequired);
    if (error.message() == operations::kIntervalOutOfRange)
        return DomainError::validation("health_interval_secs", operations::kIntervalOutOfRange);
    if (operations::is_missing_tunnel(error))
        return DomainError::validation("tunnel_id", kNoLongerExists);
    return DomainError::internal(error);
}

std::expected<operations::TunnelPolicy, DomainError> tunnel_policy_save(
    AppState& state, TunnelManager& tunnels, const operations::TunnelPolicyInput& input) {
    KLV_TRY(unlocked(state));
    AuditEvent event =
        AuditEvent(AuditAction::kTunnelPolicySave)
            .with_target(input.tunnel_id)
            .with_detail(fmt::format("autostart {} · reconnect {}", input.autostart ? "on" : "off",
                                     input.auto_reconnect ? "on" : "off"));
    auto result = [&]() -> std::expected<operations::TunnelPolicy, DomainError> {
        auto db = state.db.lock();
        if (input.autostart || input.auto_reconnect) {
            auto saved = database::list_tunnels(*db);
            if (!saved) return std::unexpected(DomainError::internal(saved.error()));
            for (const auto& t : *saved) {
                if (t.id != input.tunnel_id) continue;
                const auto key = policy::tunnel_permission(t.type);
                if (!key)
                    return std::unexpected(DomainError::validation("type", "unknown tunnel type"));
                KLV_TRY(policy::require_policy(*db, *key));
                break;
            }
        }
        auto policy = operations::save_tunnel_policy(*db, input, tunnels.clock());
        if (!policy) return std::unexpected(classify_save_error(policy.error()));
        return std::move(*policy);
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<std::vector<operations::TunnelPolicy>, DomainError> tunnel_policies_list(
    AppState& state) {
    auto db = state.db.lock();
    auto list = operations::tunnel_policies(*db);
    if (!list) return std::unexpected(DomainError::internal(list.error()));
    return std::move(*list);
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("tunnel_start", [](AppState& state, TunnelManager& tunnels,
                                          dispatch::Arg<"tunnel", models::Tunnel> tunnel) {
        return tunnel_start(state, tunnels, *tunnel);
    });
    table.add_blocking("tunnel_restart", [](AppState& state, TunnelManager& tunnels,
                                            dispatch::Arg<"id", std::string> id) {
        return tunnel_restart(state, tunnels, *id);
    });
    table.add_blocking("tunnel_stop", [](AppState& state, TunnelManager& tunnels,
                                         dispatch::Arg<"id", std::string> id) {
        return tunnel_stop(state, tunnels, *id);
    });
    table.add_blocking("tunnel_delete", [](AppState& state, TunnelManager& tunnels,
                                           dispatch::Arg<"id", std::string> id) {
        return tunnel_delete(state, tunnels, *id);
    });
    table.add("tunnels_list",
              [](AppState& state, TunnelManager& tunnels) { return tunnels_list(state, tunnels); });
    table.add("tunnels_reorder",
              [](AppState& state, dispatch::Arg<"ids", std::vector<std::string>> ids) {
                  return tunnels_reorder(state, *ids);
              });
    table.add("tunnel_policy_save",
              [](AppState& state, TunnelManager& tunnels,
                 dispatch::Arg<"input", operations::TunnelPolicyInput> input) {
                  return tunnel_policy_save(state, tunnels, *input);
              });
    table.add("tunnel_policies_list", [](AppState& state) { return tunnel_policies_list(state); });
    table.add_blocking("tunnel_test", [](AppState& state, TunnelManager& tunnels,
                                         dispatch::Arg<"id", std::string> id) {
        return tunnel_test(state, tunnels, *id);
    });
}

}  // namespace klv::commands::tunnels
