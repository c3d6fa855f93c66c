#include "ai/mcp/commands/commands.hpp"

#include "ai/mcp/calls.hpp"
#include "ai/mcp/secrets.hpp"
#include "ai/mcp/session.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/text.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::mcp_client {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Outcome<McpServerProfile> save_body(const McpServerInput& raw) {
    McpServerInput input = raw;
    input.id = trim_optional(raw.id);
    input.command = trim_optional(raw.command);
    input.cwd = trim_optional(raw.cwd);
    input.url = trim_optional(raw.url);
    input.bearer_token = trim_optional(raw.bearer_token);
    input.name = std::string(utf8::trim(raw.name));

    const std::size_t chars = scalar_count(input.name);
    if (chars == 0 || chars > 100)
        return std::unexpected(validation("name", "MCP server name must be 1 to 100 characters"));
    KLV_TRY(validate_text("name", input.name));
    if (input.args.size() > 128)
        return std::unexpected(validation("args", "at most 128 process arguments are supported"));
    for (const auto& a : input.args)
        KLV_TRY(validate_text("args", a));
    if (input.env) KLV_TRY(validate_secret_map("env", *input.env, false));
    if (input.headers) KLV_TRY(validate_secret_map("headers", *input.headers, true));
    if (input.bearer_token) KLV_TRY(validate_text("bearerToken", *input.bearer_token));
    if (input.transport == McpTransportKind::http) {
        if (!input.url)
            return std::unexpected(validation("url", "HTTP MCP servers require an endpoint URL"));
        KLV_TRY(validate_text("url", *input.url));
        KLV_TRY(validate_endpoint_url(*input.url));
        input.command.reset();
        input.cwd.reset();
        input.args.clear();
        input.env.reset();
    } else {
        if (!input.command)
            return std::unexpected(
                validation("command", "stdio MCP servers require an executable"));
        KLV_TRY(validate_text("command", *input.command));
        if (input.cwd) KLV_TRY(validate_text("cwd", *input.cwd));
        input.url.reset();
    }

    std::lock_guard guard(registry_lock());
    auto profiles = KLV_TRY(read_registry());
    const auto before = profiles;
    const std::string now = time::store_now();
    std::string id;
    const McpServerProfile* existing = nullptr;
    if (!input.id) {
        if (profiles.size() >= kMaxProfiles)
            return std::unexpected(
                validation("servers", "at most 128 MCP servers can be configured"));
        id = uuid_v4();
    } else {
        for (const auto& p : profiles)
            if (p.id == *input.id) existing = &p;
        if (!existing) return std::unexpected(validation("id", "MCP server profile was not found"));
        id = *input.id;
    }
    McpSecrets stored;
    if (existing) stored = KLV_TRY(load_secrets(id));
    McpSecrets merged = input.clear_secrets ? McpSecrets{} : stored;
    if (input.env) merged.env = *input.env;
    if (input.headers) merged.headers = *input.headers;
    if (input.bearer_token) merged.bearer_token = *input.bearer_token;
    if (input.transport == McpTransportKind::http) {
        merged.env.clear();
    } else {
        merged.headers.clear();
        merged.bearer_token.reset();
    }
    McpServerProfile profile;
    profile.id = id;
    profile.name = input.name;
    profile.transport = input.transport;
    profile.enabled = input.enabled;
    profile.command = input.command;
    profile.args = input.args;
    profile.cwd = input.cwd;
    profile.url = input.url;
    apply_secret_metadata(profile, merged);
    profile.created_at = existing ? existing->created_at : now;
    profile.updated_at = now;

    KLV_TRY(store_secrets(id, merged));
    bool replaced = false;
    for (auto& p : profiles) {
        if (p.id == id) {
            p = profile;
            replaced = true;
        }
    }
    if (!replaced) profiles.push_back(profile);
    sort_profiles(profiles);
    if (auto written = write_registry(profiles); !written) {
        restore_secrets(id, stored);
        (void)write_registry(before);
        return std::unexpected(written.error());
    }
    return profile;
}

Outcome<void> delete_body(const std::string& id, AuditEvent& event) {
    std::lock_guard guard(registry_lock());
    auto profiles = KLV_TRY(read_registry());
    const auto before = profiles;
    auto stored = KLV_TRY(load_secrets(id));
    for (const auto& p : profiles) {
        if (p.id == id) {
            event.target = p.name;
            break;
        }
    }
    const auto removed =
        std::erase_if(profiles, [&](const McpServerProfile& p) { return p.id == id; });
    if (removed == 0) return std::unexpected(validation("id", "MCP server profile was not found"));
    KLV_TRY(write_registry(profiles));
    if (auto gone = vault::platform::delete_secret(keyring_reference(id)); !gone) {
        (void)write_registry(before);
        restore_secrets(id, stored);
        return std::unexpected(internal(gone.error()));
    }
    return {};
}

bool blank(std::string_view text) {
    return utf8::trim(text).empty();
}

// The shared steps of the three calls after their own argument check: the profile (the audit
// target then names it), its secrets and the call itself.
template <class Call>
Outcome<nlohmann::json> with_profile(const std::string& id, std::string_view shown,
                                     AuditEvent& event, Call&& call) {
    auto profile = KLV_TRY(find_profile(id));
    event.target = profile.name + " / " + std::string(shown);
    auto secrets = KLV_TRY(load_secrets(id));
    return call(profile, secrets);
}

}  // namespace

Outcome<std::vector<McpServerProfile>> list_servers() {
    auto profiles = KLV_TRY(read_registry());
    for (auto& p : profiles) {
        auto secrets = KLV_TRY(load_secrets(p.id));
        apply_secret_metadata(p, secrets);
    }
    return profiles;
}

Outcome<McpServerProfile> save_server(const McpServerInput& input) {
    auto event = AuditEvent(AuditAction::kMcpServerSave)
                     .with_target(input.name)
                     .with_detail(input.id ? "updated" : "created");
    return audit_log::observe(std::move(event), save_body(input));
}

Outcome<void> delete_server(const std::string& id) {
    auto event = AuditEvent(AuditAction::kMcpServerDelete).with_target(id);
    auto result = delete_body(id, event);
    return audit_log::observe(std::move(event), std::move(result));
}

Outcome<nlohmann::json> mcp_get_prompt(
    const std::string& id, const std::string& name,
    const std::optional<std::map<std::string, std::string>>& args) {
    auto event = AuditEvent(AuditAction::kMcpPromptGet).with_target(id + " / " + name);
    auto body = [&]() -> Outcome<nlohmann::json> {
        if (blank(name) || name.size() > kMaxNameBytes)
            return std::unexpected(validation("name", "MCP prompt name is invalid"));
        return with_profile(id, name, event, [&](const auto& p, const auto& s) {
            return get_prompt(p, s, name, args);
        });
    };
    auto result = body();
    return audit_log::observe(std::move(event), std::move(result));
}

Outcome<nlohmann::json> mcp_read_resource(const std::string& id, const std::string& uri) {
    const std::string shown = audit_log::targets::resource_uri(uri);
    auto event = AuditEvent(AuditAction::kMcpResourceRead).with_target(id + " / " + shown);
    auto body = [&]() -> Outcome<nlohmann::json> {
        if (blank(uri) || uri.size() > kMaxUriBytes)
            return std::unexpected(validation("uri", "MCP resource URI is invalid"));
        return with_profile(id, shown, event,
                            [&](const auto& p, const auto& s) { return read_resource(p, s, uri); });
    };
    auto result = body();
    return audit_log::observe(std::move(event), std::move(result));
}

Outcome<nlohmann::json> mcp_call_tool(const std::string& id, const std::string& name,
                                      const nlohmann::json& arguments) {
    auto event = AuditEvent(AuditAction::kMcpToolCall).with_target(id + " / " + name);
    auto body = [&]() -> Outcome<nlohmann::json> {
        if (blank(name) || name.size() > kMaxNameBytes)
            return std::unexpected(validation("name", "MCP tool name is invalid"));
        if (!arguments.is_object())
            return std::unexpected(validation("arguments", "tool arguments must be a JSON object"));
        return with_profile(id, name, event, [&](const auto& p, const auto& s) {
            return call_tool(p, s, name, arguments);
        });
    };
    auto result = body();
    return audit_log::observe(std::move(event), std::move(result));
}

audit_log::AuditEvent discover_event(std::string_view target, std::string_view detail) {
    return AuditEvent(AuditAction::kMcpDiscover).with_target(target).with_detail(detail);
}

Outcome<McpCatalog> mcp_catalog(const std::string& id) {
    auto event = discover_event(id, "catalog");
    auto body = [&]() -> Outcome<McpCatalog> {
        auto profile = KLV_TRY(find_profile(id));
        auto secrets = KLV_TRY(load_secrets(id));
        return catalog_for(profile, secrets);
    };
    return audit_log::denied_only(std::move(event), body());
}

Outcome<McpProbeResult> mcp_probe(const std::string& id) {
    return audit_log::denied_only(discover_event(id, "probe"), probe(id));
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("mcp_servers_list",
                       [](AppState& state) -> Outcome<std::vector<McpServerProfile>> {
                           KLV_TRY(require_unlocked(state));
                           return list_servers();
                       });
    table.add_blocking(
        "mcp_server_save",
        [](AppState& state,
           dispatch::Arg<"input", McpServerInput> input) -> Outcome<McpServerProfile> {
            KLV_TRY(require_unlocked(state));
            return save_server(*input);
        });
    table.add_blocking("mcp_server_delete",
                       [](AppState& state, dispatch::Arg<"id", std::string> id) -> Outcome<void> {
                           KLV_TRY(require_unlocked(state));
                           return delete_server(*id);
                       });
    table.add_blocking(
        "mcp_get_prompt",
        [](AppState& state, dispatch::Arg<"id", std::string> id,
           dispatch::Arg<"name", std::string> name,
           dispatch::Arg<"arguments", std::optional<std::map<std::string, std::string>>> args)
            -> Outcome<nlohmann::json> {
            KLV_TRY(require_unlocked(state));
            return mcp_get_prompt(*id, *name, *args);
        });
    table.add_blocking("mcp_read_resource",
                       [](AppState& state, dispatch::Arg<"id", std::string> id,
                          dispatch::Arg<"uri", std::string> uri) -> Outcome<nlohmann::json> {
                           KLV_TRY(require_unlocked(state));
                           return mcp_read_resource(*id, *uri);
                       });
    table.add_blocking(
        "mcp_call_tool",
        [](AppState& state, dispatch::Arg<"id", std::string> id,
           dispatch::Arg<"name", std::string> name,
           dispatch::Arg<"arguments", nlohmann::json> arguments) -> Outcome<nlohmann::json> {
            KLV_TRY(require_unlocked(state));
            return mcp_call_tool(*id, *name, *arguments);
        });
    table.add_blocking(
        "mcp_catalog",
        [](AppState& state, dispatch::Arg<"id", std::string> id) -> Outcome<McpCatalog> {
            KLV_TRY(require_unlocked(state));
            return mcp_catalog(*id);
        });
    table.add_blocking(
        "mcp_probe",
        [](AppState& state, dispatch::Arg<"id", std::string> id) -> Outcome<McpProbeResult> {
            KLV_TRY(require_unlocked(state));
            return mcp_probe(*id);
        });
}

void register_reactions() {
    namespace lock = commands::app_lock::reactions;
    lock::add(lock::Wiped::mcp_registry, "MCP server secrets",
              {.outside = []() -> Result<std::vector<std::string>> {
                  auto profiles = read_registry();
                  if (!profiles) return fail(profiles.error().message());
                  std::vector<std::string> refs;
                  for (const auto& p : *profiles)
                      refs.push_back(keyring_reference(p.id));
                  return refs;
              }});
}

}  // namespace klv::mcp_client
