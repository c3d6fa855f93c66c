#pragma once
// The records of the MCP client: the registered server profiles and their file, the secret
// envelope kept in the keyring, the save form the page sends, and the catalogue and probe results.
// Their JSON keys are camel case, as the page reads them.
//
// Module klv_mcp (src/ai/mcp/): `mcp_client`, the client of outside MCP servers: the records
// (`records.hpp`), the registry file `mcp-servers.json` (`registry.hpp`, written whole under
// `registry_lock()`), the secrets envelope in the keyring (`secrets.hpp`), the sessions
// (`session.hpp`, `transport.hpp`: standard I/O in `stdio.cpp`, a child in its own group started as
// a child subreaper, whose whole tree is ended at close and exit; streamable HTTP in
// `http_transport.cpp` over one pooled `http::Client`) and the calls (`calls.hpp`: prompts,
// resources, tools, the catalogue, the probe).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/record.hpp"

namespace klv::mcp_client {

enum class McpTransportKind { stdio, http };

struct McpServerProfile {
    std::string id;
    std::string name;
    McpTransportKind transport = McpTransportKind::stdio;
    bool enabled = true;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::string> url;
    std::vector<std::string> env_keys;
    std::vector<std::string> header_names;
    bool has_bearer_token = false;
    std::string created_at;
    std::string updated_at;
    bool operator==(const McpServerProfile&) const = default;
};

struct McpRegistry {
    std::vector<McpServerProfile> servers;
    bool operator==(const McpRegistry&) const = default;
};

// One profile's secret values. Every value is wiped from memory when the record lets it go.
struct McpSecrets {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
    std::optional<std::string> bearer_token;

    McpSecrets() = default;
    McpSecrets(const McpSecrets&) = default;
    McpSecrets(McpSecrets&&) = default;
    McpSecrets& operator=(const McpSecrets& other);
    McpSecrets& operator=(McpSecrets&& other) noexcept;
    ~McpSecrets();
    bool operator==(const McpSecrets&) const = default;

    bool empty() const { return env.empty() && headers.empty() && !bearer_token; }
    void wipe();
};

struct McpServerInput {
    std::optional<std::string> id;
    std::string name;
    McpTransportKind transport = McpTransportKind::stdio;
    bool enabled = true;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> bearer_token;
    bool clear_secrets = false;
    bool operator==(const McpServerInput&) const = default;
};

struct McpCatalog {
    nlohmann::json server_info;
    std::optional<std::string> protocol_version;
    std::vector<nlohmann::json> tools;
    std::vector<nlohmann::json> resources;
    std::vector<nlohmann::json> resource_templates;
    std::vector<nlohmann::json> prompts;
    std::map<std::string, std::string> errors;
    bool operator==(const McpCatalog&) const = default;
};

struct McpProbeResult {
    nlohmann::json server_info;
    std::optional<std::string> protocol_version;
    std::uint64_t tools = 0;
    std::uint64_t resources = 0;
    std::uint64_t resource_templates = 0;
    std::uint64_t prompts = 0;
    bool operator==(const McpProbeResult&) const = default;
};

}  // namespace klv::mcp_client

template <>
struct klv::records::Enum<klv::mcp_client::McpTransportKind> {
    using E = klv::mcp_client::McpTransportKind;
    static constexpr std::string_view name = "McpTransportKind";
    static constexpr std::array values = {std::pair{E::stdio, std::string_view("stdio")},
                                          std::pair{E::http, std::string_view("http")}};
};

template <>
struct klv::records::Schema<klv::mcp_client::McpServerProfile> {
    using R = klv::mcp_client::McpServerProfile;
    static constexpr std::string_view name = "McpServerProfile";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("name", &R::name, kRequired),
                                              field("transport", &R::transport, kRequired),
                                              field("enabled", &R::enabled, kRequired),
                                              field("command", &R::command),
                                              field("args", &R::args),
                                              field("cwd", &R::cwd),
                                              field("url", &R::url),
                                              field("envKeys", &R::env_keys),
                                              field("headerNames", &R::header_names),
                                              field("hasBearerToken", &R::has_bearer_token),
                                              field("createdAt", &R::created_at, kRequired),
                                              field("updatedAt", &R::updated_at, kRequired)};
};

template <>
struct klv::records::Schema<klv::mcp_client::McpRegistry> {
    using R = klv::mcp_client::McpRegistry;
    static constexpr std::string_view name = "McpRegistry";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("servers", &R::servers)};
};

template <>
struct klv::records::Schema<klv::mcp_client::McpSecrets> {
    using R = klv::mcp_client::McpSecrets;
    static constexpr std::string_view name = "McpSecrets";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("env", &R::env), field("headers", &R::headers),
                                              field("bearerToken", &R::bearer_token)};
};

template <>
struct klv::records::Schema<klv::mcp_client::McpServerInput> {
    using R = klv::mcp_client::McpServerInput;
    static constexpr std::string_view name = "McpServerInput";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("name", &R::name, kRequired),
                                              field("transport", &R::transport, kRequired),
                                              field("enabled", &R::enabled),
                                              field("command", &R::command),
                                              field("args", &R::args),
                                              field("cwd", &R::cwd),
                                              field("url", &R::url),
                                              field("env", &R::env),
                                              field("headers", &R::headers),
                                              field("bearerToken", &R::bearer_token),
                                              field("clearSecrets", &R::clear_secrets)};
};

template <>
struct klv::records::Schema<klv::mcp_client::McpCatalog> {
    using R = klv::mcp_client::McpCatalog;
    static constexpr std::string_view name = "McpCatalog";
    static constexpr auto fields = std::tuple{field("serverInfo", &R::server_info),
                                              field("protocolVersion", &R::protocol_version),
                                              field("tools", &R::tools),
                                              field("resources", &R::resources),
                                              field("resourceTemplates", &R::resource_templates),
                                              field("prompts", &R::prompts),
                                              field("errors", &R::errors)};
};

template <>
struct klv::records::Schema<klv::mcp_client::McpProbeResult> {
    using R = klv::mcp_client::McpProbeResult;
    static constexpr std::string_view name = "McpProbeResult";
    static constexpr auto fields = std::tuple{field("serverInfo", &R::server_info),
                                              field("protocolVersion", &R::protocol_version),
                                              field("tools", &R::tools),
                                              field("resources", &R::resources),
                                              field("resourceTemplates", &R::resource_templates),
                                              field("prompts", &R::prompts)};
};
