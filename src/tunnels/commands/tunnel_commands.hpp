#pragma once
// The tunnel commands: create, start, restart, stop, delete, list and order the saved tunnels,
// keeping each row's status in step with the TunnelManager, and the tunnel-policy commands. The
// database lock is held only around single statements or one transaction, never while a start
// waits for readiness.
//
// Module klv_tunnel_commands (src/tunnels/commands/): `commands::tunnels` (`tunnel_start`,
// `tunnel_restart`, `tunnel_stop`, `tunnel_delete`, `tunnels_list` with `TunnelView`,
// `tunnels_reorder`, `tunnel_test` (`tunnel_test.cpp`: each end tested from its side, the server
// end over `run_remote_with` with 30 s, audited only when denied), `tunnel_policy_save`,
// `tunnel_policies_list`; `tunnel_spec`, `validate_tunnel_start_input`, `record_tunnel_status`,
// `start_forward`; the server-delete steps `stop_server_tunnels` and `record_stopped`; `stop_all`,
// the exit routine's step that stops the supervisor and the manager and ends the rows still active
// or starting "closed" at the quit time through `database::close_running_tunnels`, so that only a
// crash's rows are left for the next start to mark interrupted), reconciliation (`resilience.hpp`)
// and the supervisor (`supervisor.hpp`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/state_registry.hpp"
#include "models/record.hpp"
#include "models/tunnel.hpp"
#include "store/domain_error/domain_error.hpp"
#include "tunnels/check.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace klv::commands::tunnels {

// One listed tunnel: the saved record and what runs now.
struct TunnelView {
    std::string id;
    std::string server_id;
    std::string type;
    std::optional<std::string> local_host;
    std::uint16_t local_port = 0;
    std::optional<std::string> remote_host;
    std::optional<std::uint16_t> remote_port;
    std::string status;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> last_error;
    std::optional<std::string> ended_at;

    bool operator==(const TunnelView&) const = default;
};

inline constexpr std::string_view kAlreadyExists =
    "a tunnel with this id already exists; restart it instead";
inline constexpr std::string_view kNoLongerExists = "this tunnel no longer exists";

// "local 127.0.0.1:8080 -> db.internal:5432", "dynamic 127.0.0.1:1080".
std::string tunnel_spec(const models::Tunnel& tunnel);

std::expected<void, DomainError> validate_tunnel_start_input(const models::Tunnel& tunnel);

// Writes the status; a failure is only a warning in the log.
void record_tunnel_status(database::Connection& c, std::string_view id, std::string_view status);

// Starts a tunnel and keeps its row up to date (`existing`: a saved tunnel; otherwise the row is
// inserted at the top of the list). A start that a stop or a newer start overtook writes no
// status.
std::expected<models::Tunnel, DomainError> start_forward(AppState& state, TunnelManager& tunnels,
                                                         models::Tunnel tunnel, bool existing);

// What a server delete does to the server's tunnels: stops them in the registered manager
// (called without the database lock) and, when the server's rows could not be deleted after
// all, records them "stopped" (with the lock held), since their rows stay and their processes
// are gone.
void stop_server_tunnels(const dispatch::StateRegistry& states,
                         const std::vector<std::string>& ids);
void record_stopped(database::Connection& c, const std::vector<std::string>& ids);

// The stop step of the clean quit: the supervisor stops first, so that no pass begins another
// start; the manager then stops every tunnel and refuses later starts, which also ends a start in
// progress at its next poll rather than holding the exit for the readiness limit; then the
// supervisor's thread is joined. Last every tunnel the rows still show active or starting ends
// "closed" at one time, the moment of the quit (a row left so is one a crash left behind, which
// the next start marks interrupted).
void stop_all(const dispatch::StateRegistry& states);

// tunnel_test: the listener and the target of a saved tunnel, each tested from its own side.
std::expected<tunnel_check::TunnelTestReport, DomainError> tunnel_test(AppState& state,
                                                                       TunnelManager& tunnels,
                                                                       std::string_view id);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::tunnels

template <>
struct klv::records::Schema<klv::commands::tunnels::TunnelView> {
    using R = klv::commands::tunnels::TunnelView;
    static constexpr std::string_view name = "TunnelView";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("server_id", &R::server_id),
                                              field("type", &R::type),
                                              field("local_host", &R::local_host),
                                              field("local_port", &R::local_port),
                                              field("remote_host", &R::remote_host),
                                              field("remote_port", &R::remote_port),
                                              field("status", &R::status),
                                              field("created_at", &R::created_at),
                                              field("started_at", &R::started_at),
                                              field("last_error", &R::last_error),
                                              field("ended_at", &R::ended_at)};
};
