#pragma once
// The page's AI Control commands of the settings and the monitor, and the reactions to the app
// lock and the account's sign-out.
//
// Module klv_ai_control_commands (src/ai/control/commands/): `commands::ai_control`:
// `ai_control_configure` (also the tray's switch), `ai_control_status`,
// `ai_control_regenerate_token`, `ai_control_permissions_set`, `ai_control_permissions_get`
// (bounded by the key time-out), `ai_control_monitor`, each audited as `ai_control.configure` where
// it changes something; `ai_control_pending_approvals`, and on the synchronous lane
// `ai_control_approval_respond`, `ai_control_full_access` and `ai_control_revoke_full_access` (also
// while locked; `revoke_full_access` is the tray's too); `install` and the reactions: the lock ends
// full access, the app-lock reset (`Reset::ai_control`) switches off and forgets the secrets, the
// sign-out ends full access and declines what waits; `ai_control_connection_command` (the
// token-free `claude mcp add-json` line, blocking lane), `ai_control_headers_file` (the private
// file of the header any other MCP client sends, named to the page, which never sees the token) and
// `ai_control_open_result` (the page's answer to an open-tab request).

#include <cstdint>
#include <optional>
#include <string>

#include "ai/control/control.hpp"

namespace klv {
class AppState;
}
namespace klv::dispatch {
class CommandTable;
}

namespace klv::commands::ai_control {

using klv::ai_control::AiControl;
using klv::ai_control::AiControlStatus;
using klv::ai_control::Outcome;

// The body of ai_control_configure after the lock check (the tray's switch calls it too).
Outcome<AiControlStatus> ai_control_configure(AiControl& ai, bool enabled,
                                              std::optional<std::uint32_t> port);

// Ends full access and audits it when it was on (the tray's Revoke too); works while locked.
void revoke_full_access(AiControl& ai);
// The command line that registers the endpoint with Claude Code by hand, as the registration does:
// its helper reads the token from the private headers file, so the line itself holds no token.
Outcome<std::string> ai_control_connection_command(AiControl& ai);
// Where any MCP client finds the header it must send: the private file that holds
// {"Authorization": "Bearer <token>"} while AI Control is on. The window itself never shows the
// token (every reply to the page is masked), so it names the file instead.
Outcome<std::string> ai_control_headers_file(AiControl& ai);
// The page's answer to a request to open a tab; false when no call waits for it any more.
Outcome<bool> ai_control_open_result(AiControl& ai, const std::string& request_id,
                                     const std::optional<std::string>& tab_id,
                                     const std::optional<std::string>& error);
// The body of ai_control_full_access after the lock check: the current flag.
Outcome<bool> ai_control_full_access(AiControl& ai, bool enabled,
                                     const std::optional<std::string>& request_id);

// The AiControl the reactions act on (kept weakly; start-up installs the one it registered).
void install(std::shared_ptr<AiControl> ai);

void register_commands(dispatch::CommandTable& table);
// Lock: full access ends. Reset: off, secrets forgotten. Sign-out: full access ends, the
// waiting approvals are declined.
void register_reactions();

}  // namespace klv::commands::ai_control
