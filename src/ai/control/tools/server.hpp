#pragma once
// AiControlServer: the handler of one MCP session on the loopback endpoint. It holds nothing but
// the way to the application's state; everything it changes lives in AiControl.
//
// Module klv_ai_control_tools (src/ai/control/tools/): the AI tools' shared layer
// (`ai_control::tools::`): `server_info` (the instructions and revision negotiation), `catalogue`
// (the nine tools in their fixed order), `pipeline` (a call through the gate, capability and deny
// checks in their order, redacted before it is logged or answered, at most 32 in flight), `server`
// (`AiControlServer`, the handler of one MCP session, with approvals of at most 16 waiting for 50
// s), `gate` (each tool's reasons to ask), `reading` (`list_servers`, `list_sessions`,
// `read_screen`), `server_list`, `terminal_input` (what an agent types: a command the shell holds
// over several lines is judged whole), and the limits of the tools that act on a server without a
// terminal (`remote.hpp`).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/control/approval.hpp"
#include "ai/control/server.hpp"
#include "ai/control/tools/gate.hpp"
#include "ai/control/tools/pipeline.hpp"
#include "ai/mcp/server/sessions.hpp"
#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "models/server.hpp"

namespace klv {
class AppState;
class PtyManager;
class TransferManager;
}  // namespace klv

namespace klv::ai_control {

class AiControl;

// What the handler reaches in the running application.
struct ServerEnvironment {
    // The registered AI Control state, or null while it is not registered.
    std::function<std::shared_ptr<AiControl>()> control;
    // Whether the application state is registered (false: still starting).
    std::function<bool()> started;
    // Whether the workspace is locked.
    std::function<bool()> locked;
    // The body of a tool with a capability; empty or none: the tool's own body, or "not
    // available" for a tool not built yet.
    std::function<std::optional<tools::CallResult>(tools::Call&, const nlohmann::json&)> body;
    // The application state whose database holds the saved servers; null while starting.
    std::function<std::shared_ptr<AppState>()> state;
    // The terminal manager the agent's keystrokes go through; null while there is none.
    std::function<std::shared_ptr<PtyManager>()> pty;
    // The file routes (over a server's shared master) that listings take.
    std::function<std::shared_ptr<TransferManager>()> transfers;
};

inline constexpr std::string_view kLockedText =
    "Kelvantrim is locked. Ask the operator to unlock the workspace.";
inline constexpr std::string_view kTurnedOffText = "AI Control is turned off in Kelvantrim.";
// How long the page has to answer a request for a tab.
inline constexpr std::chrono::seconds kTabWait{30};
// How long the tab then has to start its terminal: as long as an approval waits, since a server
// whose host key is not trusted yet starts only once the operator has reviewed and trusted it.
inline constexpr std::chrono::seconds kTerminalStartWait{50};
// How long a new terminal's first screen may take to show something.
inline constexpr std::chrono::milliseconds kFirstScreenWait{2500};

class AiControlServer final : public mcp_server::Handler {
  public:
    explicit AiControlServer(ServerEnvironment env) : env_(std::move(env)) {}

    nlohmann::json initialize(const nlohmann::json& params) override;
    std::pair<nlohmann::json, std::optional<mcp_server::RpcError>> request(
        std::string_view method, const nlohmann::json& params,
        const nlohmann::json& client) override;
    nlohmann::json call_tool(const nlohmann::json& params, std::stop_token cancel,
                             mcp_server::ProgressSink progress) override;

    // The service gate: the refusal text, or none when the call may go on.
    std::optional<std::string> gate() const;
    // The whole pipeline of one call, from its name and arguments to its answer.
    nlohmann::json run(std::string_view tool, const nlohmann::json& args, std::stop_token cancel,
                       mcp_server::ProgressSink progress);

    // The registered AI Control state, or the "still starting" failure.
    std::expected<std::shared_ptr<AiControl>, tools::Failure> control() const;
    // The permit step of a tool body: ok, or why the call ends. `ask` builds the approval
    // request from the reasons, only when one is needed.
    std::expected<void, tools::Failure> permit(
        tools::Call& call, const tools::GateFlags& flags,
        const std::function<approval::ApprovalAsk(std::vector<approval::Reason>)>& ask);
    // The refusal by permissions, audited.
    tools::Failure blocked(const tools::Call& call, Capability capability);
    // The approval step: puts the request before the operator and waits for the answer.
    std::expected<void, tools::Failure> approve(tools::Call& call, approval::ApprovalAsk ask);

    // The tool bodies of the read capability.
    tools::CallResult list_servers(tools::Call& call);
    tools::CallResult list_sessions(tools::Call& call);
    tools::CallResult read_screen(tools::Call& call, const nlohmann::json& args);

    // The tool bodies that type into terminals.
    tools::CallResult send_input(tools::Call& call, const nlohmann::json& args);
    // A copy of what the agent typed into the session and has not submitted; empty when nothing
    // is tracked or AI Control is not registered.
    tools::PendingLine pending_line(std::string_view session_id) const;

    // The tool bodies that open and close terminals.
    tools::CallResult open_ssh_session(tools::Call& call, const nlohmann::json& args);
    tools::CallResult open_local_terminal(tools::Call& call, const nlohmann::json& args);
    tools::CallResult close_session(tools::Call& call, const nlohmann::json& args);
    // The tool bodies that act on a saved server without a terminal.
    tools::CallResult run_command(tools::Call& call, const nlohmann::json& args);
    tools::CallResult sftp_list(tools::Call& call, const nlohmann::json& args);
    // The saved server, checked for the use; a policy refusal is audited with `event`.
    std::expected<models::Server, tools::Failure> connect(
        std::string_view server_id, const std::vector<std::string>& policy_keys,
        connect_server::GrantCapability capability, const audit_log::AuditEvent& event);
    // Asks the main window for a tab and finds its terminal: the session id, or why not.
    std::expected<std::string, std::string> open_tab(std::string_view kind,
                                                     std::optional<std::string> server_id,
                                                     std::optional<std::string> shell);
    // The answer of both open tools, with the new terminal's first screen.
    std::string opened_text(std::string_view session_id);

  private:
    tools::CallResult finish_open(tools::Call& call, audit_log::AuditEvent event,
                                  std::expected<std::string, std::string> opened,
                                  std::optional<std::string> server_name,
                                  monitor::SessionKind kind);

  public:
  private:
    ServerEnvironment env_;
};

namespace tools {
// The MCP service of the endpoint: the session layer with one AiControlServer per session.
std::shared_ptr<server::McpService> mcp_service(ServerEnvironment env);
}  // namespace tools

}  // namespace klv::ai_control
