// The tools that open and close terminals for an agent. The backend never makes a terminal
// itself: it asks the main window to open a tab, as the operator would, and finds that tab's
// terminal in the screen registry, so the operator sees everything an agent opens.
#include <fmt/format.h>

#include "ai/control/control.hpp"
#include "ai/control/tools/server.hpp"
#include "ai/control/tools/server_info.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "models/environment.hpp"
#include "store/rows/rows.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::ai_control {

using nlohmann::json;
using tools::Call;
using tools::CallResult;
using tools::Failure;

namespace {

using namespace std::chrono_literals;

std::string json_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

approval::ApprovalAsk ask_of(std::string title, std::string detail,
                             std::vector<approval::Reason> reasons,
                             approval::ApprovalAction action) {
    return {.title = std::move(title),
            .detail = std::move(detail),
            .reasons = std::move(reasons),
            .server_id = std::nullopt,
            .server_name = std::nullopt,
            .environment = std::nullopt,
            .command = std::nullopt,
            .action = action};
}

}  // namespace

std::expected<models::Server, Failure> AiControlServer::connect(
    std::string_view server_id, const std::vector<std::string>& policy_keys,
    connect_server::GrantCapability capability, const audit_log::AuditEvent& event) {
    auto state = env_.state ? env_.state() : nullptr;
    if (!state) return std::unexpected(Failure::failed(std::string(tools::kStillStarting)));
    try {
        auto server = audit_log::denied_only(
            event, connect_server::connect_server(*state, server_id, policy_keys, capability));
        if (!server) return std::unexpected(tools::failure(server.error()));
        return std::move(*server);
    } catch (const std::exception& e) {
        return std::unexpected(Failure::failed(fmt::format("internal error: {}", e.what())));
    }
}

std::expected<std::string, std::string> AiControlServer::open_tab(
    std::string_view kind, std::optional<std::string> server_id, std::optional<std::string> shell) {
    auto control = this->control();
    if (!control) return std::unexpected(control.error().message);
    AiControl& ai = **control;
    const std::string request_id = klv::uuid_v4();
    const auto slot = ai.expect_tab(request_id);
    json payload{{"request_id", request_id}, {"kind", std::string(kind)}};
    if (server_id) payload["server_id"] = *server_id;
    if (shell) payload["shell"] = *shell;
    ai.emit_to_main("ai-control://open", payload.dump());

    // A wait that runs out leaves the tab (if the page opens it at all) to the operator: the page
    // is told, so that it no longer marks the tab as the agent's.
    const auto abandon = [&] {
        ai.emit_to_main("ai-control://open-abandoned", json{{"request_id", request_id}}.dump());
    };
    const auto answer = ai.await_tab(request_id, slot, kTabWait);
    if (!answer) {
        abandon();
        return std::unexpected(std::string("Kelvantrim did not open the tab in time."));
    }
    if (!*answer)
        return std::unexpected(
            fmt::format("Kelvantrim could not open the tab: {}", answer->error()));
    const bool local = kind == "local";
    const std::string key =
        local ? fmt::format("local-{}:", **answer) : fmt::format("{}:", **answer);
    const auto deadline = ai.clock().now() + kTerminalStartWait;
    while (true) {
        // The registry lists terminals in the order they registered: a later one is newer.
        std::optional<terminal::screen::SessionInfo> best;
        for (auto& s : terminal::screen::list()) {
            if ((s.kind == terminal::screen::SessionKind::local) != local) continue;
            if (!s.session_id.starts_with(key)) continue;
            // A live terminal before an ended one; among equals the later registered.
            if (!best || !s.exited || best->exited) best = std::move(s);
        }
        if (best) return best->session_id;
        if (ai.clock().now() >= deadline) {
            abandon();
            return std::unexpected(
                std::string("The tab opened but its terminal did not start in time."));
        }
        ai.clock().sleep_for(100ms);
    }
}

std::string AiControlServer::opened_text(std::string_view session_id) {
    auto control = env_.control ? env_.control() : nullptr;
    if (control) {
        clock::Clock& clock = control->clock();
        const auto start = clock.now();
        while (clock.now() - start < kFirstScreenWait) {
            const auto shown = terminal::screen::screen_text(session_id);
            if (shown && !shown->empty()) {
                // Give the first output a moment to settle.
                clock.sleep_for(300ms);
                break;
            }
            clock.sleep_for(100ms);
        }
    }
    return fmt::format(
        "Opened session {}. Screen:\n{}", session_id,
        tools::or_empty(terminal::screen::screen_text(session_id).value_or(std::string())));
}

CallResult AiControlServer::finish_open(Call& call, audit_log::AuditEvent event,
                                        std::expected<std::string, std::string> opened,
                                        std::optional<std::string> server_name,
                                        monitor::SessionKind kind) {
    std::expected<std::string, DomainError> result =
        opened ? std::expected<std::string, DomainError>(*opened)
               : std::unexpected(DomainError::remote(opened.error()));
    auto observed = audit_log::observe(std::move(event), std::move(result));
    if (!observed) return std::unexpected(tools::failure(observed.error()));
    call.session_id = *observed;
    auto control = this->control();
    if (!control) return std::unexpected(control.error());
    (*control)->note_session(
        {.session_id = *observed, .server_name = std::move(server_name), .kind = kind});
    return opened_text(*observed);
}

CallResult AiControlServer::open_ssh_session(Call& call, const json& args) {
    auto server_id = tools::required_str(args, "server_id");
    if (!server_id) return std::unexpected(server_id.error());
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kAiControlSessionOpen)
                     .with_server(*server_id)
                     .with_detail("ssh");
    auto server =
        connect(*server_id, {"protocols.ssh"}, connect_server::GrantCapability::terminal, event);
    if (!server) return std::unexpected(server.error());
    call.server(server->id, server->name);
    call.summary = fmt::format("Open an SSH session to {}", server->name);
    call.done = fmt::format("Opened an SSH session to {}", server->name);
    if (auto ok = permit(call, {.production = environment::is_production(server->environment)},
                         [&](std::vector<approval::Reason> reasons) {
                             auto ask =
                                 ask_of(fmt::format("Open an SSH session to {}", server->name),
                                        fmt::format("{}@{}:{}", server->username, server->host,
                                                    server->port),
                                        std::move(reasons), approval::ApprovalAction::open_ssh);
                             ask.server_id = server->id;
                             ask.server_name = server->name;
                             ask.environment = server->environment;
                             return ask;
                         });
        !ok)
        return std::unexpected(ok.error());
    auto opened = open_tab("ssh", server->id, std::nullopt);
    return finish_open(call, std::move(event), std::move(opened), server->name,
                       monitor::SessionKind::ssh);
}

CallResult AiControlServer::open_local_terminal(Call& call, const json& args) {
    auto shell_arg = tools::optional_str(args, "shell");
    if (!shell_arg) return std::unexpected(shell_arg.error());
    // A shell of spaces only is no shell at all.
    std::optional<std::string> shell = *shell_arg;
    if (shell && blank(*shell)) shell.reset();
    const std::string label = shell ? *shell : std::string("default shell");
    call.summary = fmt::format("Open a local terminal ({})", label);
    call.done = fmt::format("Opened a local terminal ({})", label);
    if (auto ok = permit(call, {},
                         [&](std::vector<approval::Reason> reasons) {
                             return ask_of("Open a local terminal", label, std::move(reasons),
                                           approval::ApprovalAction::open_local);
                         });
        !ok)
        return std::unexpected(ok.error());
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kAiControlSessionOpen)
                     .with_target(shell ? *shell : std::string("default"))
                     .with_detail("local");
    auto opened = open_tab("local", std::nullopt, shell);
    return finish_open(call, std::move(event), std::move(opened), std::nullopt,
                       monitor::SessionKind::local);
}

CallResult AiControlServer::close_session(Call& call, const json& args) {
    auto session_id = tools::required_str(args, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto pty = env_.pty ? env_.pty() : nullptr;
    const auto found = terminal::screen::meta(*session_id);
    std::string label = *session_id;
    if (!found) {
        if (!pty || !pty->is_running(*session_id))
            return std::unexpected(Failure::failed(
                fmt::format("No terminal session {}. Call list_sessions to see open sessions.",
                            json_quoted(*session_id))));
    } else {
        label = tools::session_label(found->meta);
        if (label.empty()) label = *session_id;
        call.session(found->meta);
    }
    call.summary = fmt::format("Close {}", label);
    call.done = fmt::format("Closed {}", label);
    auto control = this->control();
    if (!control) return std::unexpected(control.error());
    const tools::GateFlags flags{.production = found && found->meta.is_production(),
                                 .agent_session = (*control)->is_agent_session(*session_id)};
    if (auto ok = permit(call, flags,
                         [&](std::vector<approval::Reason> reasons) {
                             auto ask = ask_of(fmt::format("Close {}", label), *session_id,
                                               std::move(reasons),
                                               approval::ApprovalAction::close_session);
                             if (found) {
                                 ask.server_id = found->meta.server_id;
                                 ask.server_name = found->meta.server_name;
                                 ask.environment = found->meta.environment;
                             }
                             return ask;
                         });
        !ok)
        return std::unexpected(ok.error());
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kAiControlSessionClose)
                     .with_target(*session_id);
    if (found && found->meta.server_id) (void)std::move(event).with_server(*found->meta.server_id);
    std::expected<void, DomainError> closed;
    try {
        if (pty) pty->close(*session_id);
        auto state = env_.state ? env_.state() : nullptr;
        if (state) {
            auto db = state->db.lock();
            // The session row is bookkeeping: a failure to mark it leaves the close standing.
            (void)database::close_session(*db, *session_id);
            terminal::screen::remove(*session_id);
        } else {
            terminal::screen::remove(*session_id);
        }
    } catch (const std::exception& e) {
        return std::unexpected(Failure::failed(fmt::format("internal error: {}", e.what())));
    }
    if (auto observed = audit_log::observe(std::move(event), std::move(closed)); !observed)
        return std::unexpected(tools::failure(observed.error()));
    (*control)->forget_pending_line(*session_id);
    return fmt::format("Closed session {}.", *session_id);
}

}  // namespace klv::ai_control
