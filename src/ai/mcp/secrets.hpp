#pragma once
// The secret values of each MCP server profile: one compact JSON envelope per profile in the OS
// keyring under "mcp::<id>", the checks of the variable and header maps the page sends, the
// registration of the values with the redactor, and the masking of values servers return.
// Also the text checks of the save form and the endpoint rule the connection applies again.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/mcp/records.hpp"
#include "ai/mcp/registry.hpp"

namespace klv::mcp_client {

std::string keyring_reference(std::string_view id);

// Whether an environment variable's value is registered with the redactor: its name in ASCII
// upper case holds one of TOKEN, SECRET, PASSWORD, PASSWD, PASS, KEY, AUTH, CREDENTIAL, COOKIE
// or SESSION.
bool is_sensitive_name(std::string_view name);

Outcome<McpSecrets> load_secrets(std::string_view id);
Outcome<void> store_secrets(std::string_view id, const McpSecrets& secrets);
void restore_secrets(std::string_view id, const McpSecrets& secrets);
void register_secrets(const McpSecrets& secrets);
void apply_secret_metadata(McpServerProfile& profile, const McpSecrets& secrets);
Outcome<void> validate_secret_map(std::string field, const std::map<std::string, std::string>& map,
                                  bool headers);
// Masks every known secret inside the value's strings; member names stay as they are.
void redact_value(nlohmann::json& value);

std::optional<std::string> trim_optional(const std::optional<std::string>& text);
Outcome<void> validate_text(std::string field, std::string_view text);
Outcome<void> validate_endpoint_url(std::string_view url);

// The start-up preload: every profile's secrets loaded (and so registered with the redactor),
// failures dropped; the number of profiles that hold any.
std::size_t preload_secrets();

}  // namespace klv::mcp_client
