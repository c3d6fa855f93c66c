#include "terminal/commands/commands.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/shutdown/shutdown.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "base/base64.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/commands/host_identity_check.hpp"
#include "operations/docker_inventory.hpp"
#include "os/shell.hpp"
#include "recording/registry.hpp"
#include "store/rows/records.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"
#include "team/store/team_store.hpp"
#include "terminal/commands/broadcast.hpp"
#include "terminal/commands/command_notice.hpp"
#include "terminal/commands/local_shell.hpp"
#include "terminal/commands/output.hpp"
#include "terminal/commands/paste_review.hpp"
#include "terminal/commands/stream.hpp"
#include "terminal/engine/input_buffer.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"
#include "tunnels/relay/proxy_command.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::pty {

namespace {

using dispatch::AppHandle;
using dispatch::Arg;
using dispatch::ChannelArg;
using session_recording::SessionRecordings;

std::expected<void, DomainError> internal(const Error& error) {
    return std::unexpected(DomainError::internal(error));
}

// ssh's own line when it refuses a host key (one other than the trusted, or of a type the store
// holds none of), printed before any sign-in; a bastion's ssh prints it on the same terminal.
constexpr std::string_view kHostKeyRefusal = "Host key verification failed.";
// ssh refuses within its first screenful: what a session prints later is its own.
constexpr std::size_t kRefusalWindow = 16384;

bool host_identity_refusal(const DomainError& error) {
    const auto& context = error.context();
    const auto field = context.find("field");
    return field != context.end() && field->second == "host_identity";
}

// The session's output, watched for ssh's host-key refusal. When the session then ends in
// failure, the route is scanned as a first open is, and the refusal it finds (the first machine
// in route order whose key changed) goes out with the exit, so that the page opens that
// machine's review as it would on a refused open. ssh ended before any sign-in: no password
// was typed, since the watcher types only into a password prompt. The open was audited when ssh
// started; the refusal is audited after it as what it is, a denied open with its reason.
PtyOutput watch_host_key_refusal(PtyOutput output, models::Server server,
                                 std::shared_ptr<OutputSink> sink, audit_log::AuditEvent opened) {
    struct Watch {
        std::string tail;  // the last bytes, for a line split across chunks
        std::size_t seen = 0;
        bool refused = false;
    };
    auto watch = std::make_shared<Watch>();
    output.sink = [watch, inner = std::move(output.sink), server = std::move(server),
                   sink = std::move(sink), opened = std::move(opened)](PtyEvent event) {
        if (const auto* out = std::get_if<PtyOutputEvent>(&event)) {
            if (!watch->refused && watch->seen < kRefusalWindow) {
                const std::string_view bytes(out->bytes);
                watch->tail += bytes.substr(0, kRefusalWindow - watch->seen);
                watch->seen += bytes.size();
                watch->refused = watch->tail.find(kHostKeyRefusal) != std::string::npos;
                if (watch->tail.size() >= kHostKeyRefusal.size())
                    watch->tail.erase(0, watch->tail.size() - kHostKeyRefusal.size() + 1);
            }
        } else if (const auto& end = std::get<PtyExitEvent>(event);
                   watch->refused && end.code && *end.code != 0) {
            auto current = host_identity::require_current_host_identity(server);
            const bool reviewed = !current && host_identity_refusal(current.error());
            if (reviewed) sink->refuse(current.error());
            audit_log::AuditEvent refusal = opened;
            refusal.occurred_at = time::Clock::now();
            refusal.outcome = audit_log::AuditOutcome::denied;
            refusal.detail =
                fmt::format("{} \u00b7 host key refused: {}", opened.detail.value_or("ssh"),
                            reviewed ? current.error().message() : std::string(kHostKeyRefusal));
            audit_log::writer::emit(std::move(refusal));
        }
        inner(std::move(event));
    };
    return output;
}

struct SpawnArgs {
    std::string session_id;
    std::string server_id;
    std::uint16_t cols;
    std::uint16_t rows;
    std::optional<std::string> username;
    bool ssh_instead;
    std::optional<std::string> container;
    std::optional<std::string> engine;  // the container's engine, as the Containers screen shows it
};

// Opening a terminal once the lock was checked; `detail` and `event` are filled as it goes, so that
// the audit record holds what was known when a step failed.
std::expected<void, DomainError> open_terminal(AppHandle app, AppState& state, PtyManager& pty,
                                               SessionRecordings& recordings, const SpawnArgs& args,
                                               std::shared_ptr<dispatch::OutputChannel> channel,
                                               audit_log::AuditEvent& event, std::string& detail) {
    const std::string as = args.username ? fmt::format(" as {}", *args.username) : std::string();
    std::optional<std::string> remote_command;
    if (args.container) {
        event.target = *args.container;
        detail += " · container shell";
        if (auto refused = docker_inventory::validate_container(*args.container))
            return std::unexpected(DomainError::validation("container", *refused));
        std::optional<std::string_view> engine;
        if (args.engine) {
            engine = docker_inventory::engine_name(*args.engine);
            if (!engine)
                return std::unexpected(
                    DomainError::validation("engine", "engine must be docker or podman"));
        }
        remote_command = container_shell_command(*args.container, engine);
    }

    auto server = KLV_TRY(connect_server::connect_server(
        state, args.server_id, {"protocols.ssh"}, connect_server::GrantCapability::terminal));
    if (args.ssh_instead || remote_command)
        server.ssh_options.mosh = false;
    else if (server.ssh_options.mosh)
        detail = "mosh" + as;
    detail = proxy_tunnel::audit_detail(detail, server.ssh_options.proxy);

    bool username_override = false;
    if (args.username && *args.username != server.username) {
        auto db = state.db.lock();
        if (args.username->empty())
            return std::unexpected(DomainError::validation("username", kUsernameRequiredMessage));
        if (auto refused = database::validate_connection_target(server.host, *args.username);
            !refused)
            return std::unexpected(DomainError::validation("username", refused.error().message()));
        auto managed = team_store::managed_by(*db, server.id);
        if (!managed) return internal(managed.error());
        if (*managed)
            return std::unexpected(DomainError::policy("servers.managed", kManagedMessage));
        server.username = *args.username;
        username_override = true;
    }

    // A route whose keys the store trusts starts ssh at once: ssh checks each key itself, strictly
    // against the same store, before any sign-in, and its refusal brings the scan and the review
    // (watch_host_key_refusal). A machine with no trusted key yet is scanned first, so that its
    // review (or why it cannot be reached) comes before ssh runs.
    if (auto trusted = host_identity::require_trusted_host_identity(server); !trusted) {
        if (!host_identity_refusal(trusted.error())) return std::unexpected(trusted.error());
        KLV_TRY(host_identity::require_current_host_identity(server));
    }

    session_recording::RecordingMeta meta{.session_id = args.session_id,
                                          .kind = "ssh",
                                          .server_id = server.id,
                                          .server_name = server.name,
                                          .environment = server.environment};
    auto slot =
        KLV_TRY(prepare_recording(state, recordings, args.session_id, meta, args.cols, args.rows));

    auto screen = terminal::screen::register_screen({.session_id = args.session_id,
                                                     .server_id = server.id,
                                                     .server_name = server.name,
                                                     .environment = server.environment},
                                                    args.cols, args.rows);
    auto sink = output_sink(args.session_id, std::move(channel));
    audit_log::AuditEvent opened = event;
    opened.detail = detail;
    auto output = watch_host_key_refusal(channel_output(app, args.session_id, sink, screen, slot),
                                         server, sink, std::move(opened));
    auto started = pty.spawn(args.session_id, server, username_override, remote_command, args.cols,
                             args.rows, std::move(output));
    if (!started) {
        terminal::screen::remove_if_same(args.session_id, screen);
        forget_sink(args.session_id, sink);
        (void)recordings.detach_if_same(args.session_id, slot);
        return std::unexpected(connect_server::remote_error(started.error()));
    }
    return {};
}

struct LocalArgs {
    std::string session_id;
    std::optional<std::string> shell;
    std::uint16_t cols;
    std::uint16_t rows;
};

// Nothing can type into an id that check_session_id refuses, and one of white space only names
// nothing the page could show.
bool valid_local_session_id(std::string_view id) {
    return check_session_id(id) && !utf8::is_blank(id);
}

// The shell starts in the user's home folder, or where the application runs when HOME is unset.
std::optional<std::string> local_start_folder() {
    if (auto home = platform::home_dir()) return home->string();
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return here.string();
}

// Opening a local shell once the lock was checked and the id accepted.
std::expected<void, DomainError> open_local_shell(
    AppHandle app, AppState& state, PtyManager& pty, SessionRecordings& recordings,
    const LocalArgs& args, std::shared_ptr<dispatch::OutputChannel> channel) {
    const std::string_view shell =
        args.shell ? normalize_local_shell(*args.shell).value_or("") : default_local_shell();
    session_recording::RecordingMeta meta{
        .session_id = args.session_id, .kind = "local", .shell = args.shell};
    auto slot =
        KLV_TRY(prepare_recording(state, recordings, args.session_id, meta, args.cols, args.rows));

    auto screen = terminal::screen::register_screen(
        {.session_id = args.session_id,
         .kind = terminal::screen::SessionKind::local,
         .shell = shell.empty() ? std::nullopt : std::optional<std::string>(std::string(shell))},
        args.cols, args.rows);
    auto sink = output_sink(args.session_id, std::move(channel));
    auto output = channel_output(app, args.session_id, sink, screen, slot);
    Status started;
    if (shell.empty()) {
        started = fail(std::string(kUnsupportedShellMessage));
    } else {
        SpawnSpec spec;
        spec.program = std::string(shell);
        spec.args = {"-l"};
        spec.cols = args.cols;
        spec.rows = args.rows;
        spec.start_folder = local_start_folder();
        started = pty.spawn_command(args.session_id, std::move(spec), std::move(output));
    }
    if (!started) {
        terminal::screen::remove_if_same(args.session_id, screen);
        forget_sink(args.session_id, sink);
        (void)recordings.detach_if_same(args.session_id, slot);
        return std::unexpected(connect_server::remote_error(started.error()));
    }
    return {};
}

// The session id's row in history closed, with a warning when that fails.
void close_history_row(AppState& state, std::string_view session_id) {
    auto db = state.db.lock();
    if (auto closed = database::close_session(*db, session_id); !closed)
        startup_report::warn(fmt::format("could not mark session {} closed in history: {}",
                                         session_id, closed.error().display()));
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    register_paste_review(table);
    register_local_shell(table);
    register_command_notice(table);
    register_broadcast(table);
    register_console_commands(table);
    table.add_blocking(
        "pty_spawn",
        [](AppHandle app, AppState& state, PtyManager& pty, SessionRecordings& recordings,
           Arg<"session_id", std::string> session_id, Arg<"server_id", std::string> server_id,
           Arg<"cols", std::uint16_t> cols, Arg<"rows", std::uint16_t> rows,
           ChannelArg<"output"> output, Arg<"username", std::optional<std::string>> username,
           Arg<"ssh_instead", std::optional<bool>> ssh_instead,
           Arg<"container", std::optional<std::string>> container,
           Arg<"engine", std::optional<std::string>> engine) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            const SpawnArgs args{*session_id, *server_id, *cols,
                                 *rows,       *username,  ssh_instead->value_or(false),
                                 *container,  *engine};
            audit_log::AuditEvent event(audit_log::AuditAction::kTerminalOpen);
            event.server_id = args.server_id;
            std::string detail = args.username ? fmt::format("ssh as {}", *args.username) : "ssh";
            std::expected<void, DomainError> opened = check_session_id(args.session_id);
            if (opened)
                opened =
                    open_terminal(app, state, pty, recordings, args, output.channel, event, detail);
            event.detail = detail;
            KLV_TRY(audit_log::observe(std::move(event), std::move(opened)));
            record_session_opened(state, pty, args.session_id, args.server_id, "ssh");
            return {};
        });

    // A local shell has no history row: nothing could open it again once it ends.
    table.add_blocking(
        "pty_spawn_local",
        [](AppHandle app, AppState& state, PtyManager& pty, SessionRecordings& recordings,
           Arg<"session_id", std::string> session_id,
           Arg<"shell", std::optional<std::string>> shell, Arg<"cols", std::uint16_t> cols,
           Arg<"rows", std::uint16_t> rows,
           ChannelArg<"output"> output) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            const LocalArgs args{*session_id, *shell, *cols, *rows};
            audit_log::AuditEvent event(audit_log::AuditAction::kLocalShellOpen);
            event.target = args.shell.value_or("default");
            std::expected<void, DomainError> opened;
            if (!valid_local_session_id(args.session_id))
                opened =
                    std::unexpected(DomainError::validation("sessionId", kLocalSessionIdMessage));
            else
                opened = open_local_shell(app, state, pty, recordings, args, output.channel);
            return audit_log::observe(std::move(event), std::move(opened));
        });

    table.add_synchronous(
        "pty_write",
        [](AppState& state, PtyManager& pty, Arg<"session_id", std::string> session_id,
           Arg<"data", std::string> data) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(check_session_id(*session_id));
            // Typed input may hold a password: the decoded bytes live only in a buffer that is
            // zeroed when it is released, on every path.
            InputBuffer bytes;
            const bool decoded = base64::decode_into(*data, true, bytes.text());
            // The Base64 text spells the same bytes.
            vault_crypto::wipe(data->data(), data->size());
            if (!decoded) return std::unexpected(DomainError::validation("data", kInputMessage));
            auto written = pty.write(*session_id, bytes.view());
            if (!written) {
                if (is_pty_busy(written.error())) {
                    return std::unexpected(
                        DomainError::sync("remote.pty_busy", kPtyBusyMessage, true, {}));
                }
                return internal(written.error());
            }
            return {};
        });

    table.add("pty_resize",
              [](PtyManager& pty, SessionRecordings& recordings,
                 Arg<"session_id", std::string> session_id, Arg<"cols", std::uint16_t> cols,
                 Arg<"rows", std::uint16_t> rows,
                 Arg<"seq", std::uint64_t> seq) -> std::expected<void, DomainError> {
                  KLV_TRY(check_session_id(*session_id));
                  auto order = pty.resize_seq(*session_id);
                  if (!order) return internal(Error("no such pty session"));
                  std::lock_guard in_order(order->mutex);
                  // A late or repeated resize never undoes a newer size.
                  if (*seq <= order->last) return {};
                  if (auto resized = pty.resize(*session_id, *cols, *rows); !resized)
                      return internal(resized.error());
                  order->last = *seq;
                  if (auto screen = terminal::screen::get(*session_id)) {
                      std::lock_guard lock(screen->mutex);
                      terminal::screen::resize(*screen, *cols, *rows);
                  }
                  if (auto entry = recordings.entry(*session_id))
                      entry->slot->set_size(*cols, *rows);
                  return {};
              });

    table.add_blocking(
        "pty_close",
        [](AppState& state, PtyManager& pty, SessionRecordings& recordings,
           Arg<"session_id", std::string> session_id) -> std::expected<void, DomainError> {
            KLV_TRY(check_session_id(*session_id));
            pty.close(*session_id);
            terminal::screen::remove(*session_id);
            // The page closed the terminal: its channel ends with it.
            if (auto sink = take_sink(*session_id)) sink->close_channel();
            if (auto slot = recordings.remove(*session_id))
                (void)session_recording::finish_slot(*slot);
            close_history_row(state, *session_id);
            return {};
        });

    table.add("pty_attach",
              [](AppState& state, PtyManager& pty, Arg<"session_id", std::string> session_id,
                 ChannelArg<"output"> output) -> std::expected<void, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  KLV_TRY(check_session_id(*session_id));
                  return attach(pty, *session_id, output.channel);
              });

    table.add("pty_ack",
              [](PtyManager& pty, Arg<"session_id", std::string> session_id,
                 Arg<"processed", std::uint64_t> processed) -> std::expected<void, DomainError> {
                  KLV_TRY(check_session_id(*session_id));
                  pty.acknowledge(*session_id, *processed);
                  return {};
              });

    table.add("sessions_list",
              [](AppState& state, Arg<"limit", std::optional<std::int64_t>> limit)
                  -> std::expected<std::vector<models::SessionRecord>, DomainError> {
                  auto db = state.db.read();
                  auto rows = database::list_sessions(*db, *limit);
                  if (!rows) return std::unexpected(DomainError::internal(rows.error()));
                  return std::move(*rows);
              });
}

void stop_all(const dispatch::StateRegistry& states) {
    auto pty = states.get<PtyManager>();
    if (!pty) return;
    const std::string quit_at = time::store_now();
    const auto stopped = pty->shutdown();
    auto state = states.get<AppState>();
    if (stopped.empty() || !state) return;
    auto db = state->db.lock();
    auto transaction = sqlite::Transaction::begin(*db);
    if (!transaction) {
        startup_report::warn(fmt::format("could not record the end of the terminal sessions: {}",
                                         transaction.error().display()));
        return;
    }
    for (const auto& id : stopped) {
        if (auto closed = database::close_session(*db, id, quit_at); !closed)
            startup_report::warn(fmt::format("could not mark session {} closed in history: {}", id,
                                             closed.error().display()));
    }
    if (auto committed = transaction->commit(); !committed)
        startup_report::warn(fmt::format("could not record the end of the terminal sessions: {}",
                                         committed.error().display()));
}

void install(dispatch::StateRegistry& states) {
    states.manage(std::make_shared<PtyManager>());
    shutdown::add_stop_step(shutdown::Stage::app_state, "terminal sessions", stop_all);
}

}  // namespace klv::commands::pty
