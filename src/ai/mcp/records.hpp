#pragma once
// The records of the MCP client: the registered server profiles and their file, the secret
// envelope kept in the keyring, the save form the page sends, and the catalogue and probe results.
// Their JSON keys are camel case, as the page reads them.
//
// Module klv_mcp (src/ai/mcp/): `mcp_client`: the records (`records.hpp`, camel-case keys), the
// registry `mcp-servers.json` (`read_registry` refusing a FIFO without blocking and any status
// failure but ENOENT/ENOTDIR, `write_registry` through `files::write_file_atomically` after
// clearing leftovers, `registry_lock()` held by every save and delete), the secrets envelope
// "mcp::<id>" (`load_secrets`, `store_secrets`, `register_secrets` of the sensitive names, every
// header and the token; `validate_secret_map`, `redact_value`, the checks `trim_optional`,
// `validate_text`, `validate_endpoint_url`, `preload_secrets`), the sessions (`connect`,
// `close_service`, `McpClientSession`, `Limits` with `testing::set_limits`; standard I/O in
// `stdio.cpp` with the reader thread "mcp-stdio-read", a child leading its own group, its PATH
// searched, no descriptor above 2, its environment marked with a fresh `KLV_MCP_TREE`, started as a
// child subreaper (`SpawnOptions::child_subreaper`) so that a daemon's double fork stays in its
// tree, closed in 3 s by input close, SIGTERM and SIGKILL, and at close and at exit its whole tree
// ended through `process_group::end_tree` (descendants by parent id, the tree
// `process_group::descendants` found at each request and before the input closed (so a server that
// died first still has its orphans ended), and whatever carries the marker, so helpers that called
// setsid() or dropped the environment too); streamable HTTP in `http_transport.cpp` over one pooled
// `http::Client`, server requests answered from "mcp-http-answer", DELETE at close), and the calls
// (`bounded_value`, `get_prompt`, `read_resource`, `call_tool`, `list_pages`, `catalog_for`,
// `probe`).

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
