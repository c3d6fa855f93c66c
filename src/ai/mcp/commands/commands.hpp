#pragma once
// The eight MCP commands of the page and everything that builds their audit events: the server
// list, save and delete; the prompt, resource and tool calls; the catalogue and the probe.
//
// Module klv_mcp_commands (src/ai/mcp/commands/): the eight MCP commands (`mcp_servers_list`,
// `mcp_server_save`, `mcp_server_delete`, `mcp_get_prompt`, `mcp_read_resource`, `mcp_call_tool`,
// `mcp_catalog`, `mcp_probe`, all blocking) and their audit events (`save_server`, `delete_server`,
// `discover_event`), `register_commands`, and `register_reactions` with the app-lock reset's wipe
// of every "mcp::<id>".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/mcp/records.hpp"
#include "ai/mcp/registry.hpp"
#include "audit_log/event.hpp"

namespace klv::dispatch {
class CommandTable;
}

namespace klv::mcp_client {

// The bodies after the lock check (save_server and delete_server also write their audit event).
Outcome<std::vector<McpServerProfile>> list_servers();
Outcome<McpServerProfile> save_server(const McpServerInput& input);
Outcome<void> delete_server(const std::string& id);
Outcome<nlohmann::json> mcp_get_prompt(
    const std::string& id, const std::string& name,
    const std::optional<std::map<std::string, std::string>>& args);
Outcome<nlohmann::json> mcp_read_resource(const std::string& id, const std::string& uri);
Outcome<nlohmann::json> mcp_call_tool(const std::string& id, const std::string& name,
                                      const nlohmann::json& arguments);
Outcome<McpCatalog> mcp_catalog(const std::string& id);
Outcome<McpProbeResult> mcp_probe(const std::string& id);

audit_log::AuditEvent discover_event(std::string_view target, std::string_view detail);

void register_commands(dispatch::CommandTable& table);
// The app-lock reset's wipe of every profile's keyring entry.
void register_reactions();

}  // namespace klv::mcp_client
