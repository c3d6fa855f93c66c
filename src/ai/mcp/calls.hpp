#pragma once
// What the MCP commands do over one session: the prompt, resource and tool calls, the catalogue
// of a server's four lists and the probe, with every result bounded and masked.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mcp/records.hpp"
#include "ai/mcp/session.hpp"

namespace klv::mcp_client {

inline constexpr std::size_t kMaxResultBytes = 4'194'304;
inline constexpr std::size_t kCatalogBudget = 8'388'608;
inline constexpr std::size_t kMaxPages = 50;
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr std::size_t kMaxUriBytes = 16'384;

// The value with every known secret masked in its strings, refused above 4 MiB of compact JSON.
Outcome<nlohmann::json> bounded_value(nlohmann::json value);

Outcome<nlohmann::json> get_prompt(const McpServerProfile& profile, const McpSecrets& secrets,
                                   const std::string& name,
                                   const std::optional<std::map<std::string, std::string>>& args);
Outcome<nlohmann::json> read_resource(const McpServerProfile& profile, const McpSecrets& secrets,
                                      const std::string& uri);
Outcome<nlohmann::json> call_tool(const McpServerProfile& profile, const McpSecrets& secrets,
                                  const std::string& name, const nlohmann::json& arguments);

// One list of a catalogue: what was accepted, and why it stopped early when it did.
struct Listed {
    std::vector<nlohmann::json> entries;
    std::optional<std::string> error;
};
// One page: its items and its next cursor.
struct Page {
    std::vector<nlohmann::json> items;
    std::optional<nlohmann::json> next_cursor;
};
using FetchPage = std::function<std::expected<Page, RequestFailure>(
    const std::optional<nlohmann::json>& cursor, Deadline deadline)>;
Listed list_pages(std::string_view label, std::size_t& budget, Deadline deadline,
                  const FetchPage& fetch);

Outcome<McpCatalog> catalog_for(const McpServerProfile& profile, const McpSecrets& secrets);
Outcome<McpProbeResult> probe(std::string_view id);

}  // namespace klv::mcp_client
