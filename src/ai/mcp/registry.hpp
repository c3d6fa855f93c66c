#pragma once
// The registry of outside MCP servers: `mcp-servers.json` in the application-data folder, read
// whole and written whole (through a temporary file renamed over it), sorted by the lower-case
// name; and the error helpers every part of the MCP client reports through.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/mcp/records.hpp"
#include "base/error.hpp"
#include "base/try.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::mcp_client {

template <class T>
using Outcome = std::expected<T, DomainError>;

inline constexpr std::size_t kMaxRegistryBytes = 1'048'576;
inline constexpr std::size_t kMaxProfiles = 128;

DomainError validation(std::string field, std::string_view message);
DomainError internal(const Error& cause);
DomainError internal(std::string_view cause);

// Held by every read-modify-write of the registry (a save, a delete), so that two at once never
// drop each other's profile.
std::mutex& registry_lock();

Outcome<std::filesystem::path> registry_path();
Outcome<std::vector<McpServerProfile>> read_registry();
Outcome<void> write_registry(const std::vector<McpServerProfile>& profiles);
Outcome<McpServerProfile> find_profile(std::string_view id);

// The written form of a registry: two-space indentation, no final line feed.
std::string registry_text(const std::vector<McpServerProfile>& profiles);
// Stable sort by the Unicode lower case of the name, compared byte by byte.
void sort_profiles(std::vector<McpServerProfile>& profiles);

}  // namespace klv::mcp_client
