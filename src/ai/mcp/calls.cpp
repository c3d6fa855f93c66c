#include "ai/mcp/calls.hpp"

#include <fmt/format.h>

#include "ai/mcp/secrets.hpp"

namespace klv::mcp_client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTooLarge = "MCP response exceeds the 4 MiB desktop safety limit";

std::size_t compact_length(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

std::string unexpected_result(std::string_view method) {
    return fmt::format("the MCP server answered {} with an unexpected result", method);
}

// One request on a fresh session, closed whatever the outcome.
Outcome<nlohmann::json> one_call(const McpServerProfile& profile, const McpSecrets& secrets,
                                 std::string_view method, nlohmann::json params,
                                 std::string_view timeout_text) {
    auto session = KLV_TRY(connect(profile, secrets));
    auto answer = session->request(method, std::move(params), Clock::now() + limits().request);
    Outcome<nlohmann::json> result;
    if (!answer) {
        result = std::unexpected(answer.error().timed_out ? remote(timeout_text)
                                                          : remote(answer.error()));
    } else if (!answer->is_object()) {
        result = std::unexpected(remote(unexpected_result(method)));
    } else {
        result = bounded_value(std::move(*answer));
    }
    close_service(std::move(session));
    return result;
}

}  // namespace

Outcome<nlohmann::json> bounded_value(nlohmann::json value) {
    redact_value(value);
    if (compact_length(value) > kMaxResultBytes) return std::unexpected(remote(kTooLarge));
    return value;
}

Outcome<nlohmann::json> get_prompt(const McpServerProfile& profile, const McpSecrets& secrets,
                                   const std::string& name,
                                   const std::optional<std::map<std::string, std::string>>& args) {
    nlohmann::json params = {{"name", name}};
    if (args) {
        nlohmann::json a = nlohmann::json::object();
        for (const auto& [k, v] : *args)
            a[k] = v;
        params["arguments"] = std::move(a);
    }
    return one_call(profile, secrets, "prompts/get", std::move(params),
                    "MCP prompt request timed out");
}

Outcome<nlohmann::json> read_resource(const McpServerProfile& profile, const McpSecrets& secrets,
                                      const std::string& uri) {
    return one_call(profile, secrets, "resources/read", {{"uri", uri}},
                    "MCP resource read timed out");
}

Outcome<nlohmann::json> call_tool(const McpServerProfile& profile, const McpSecrets& secrets,
                                  const std::string& name, const nlohmann::json& arguments) {
    return one_call(profile, secrets, "tools/call", {{"name", name}, {"arguments", arguments}},
                    "MCP tool call timed out");
}

Listed list_pages(std::string_view label, std::size_t& budget, Deadline deadline,
                  const FetchPage& fetch) {
    Listed listed;
    std::optional<nlohmann::json> cursor;
    std::size_t pages = 0;
    for (;;) {
        if (pages == kMaxPages) {
            listed.error = fmt::format("the server kept paging its {} beyond 50 pages", label);
            return listed;
        }
        ++pages;
        auto page = Clock::now() >= deadline ? std::expected<Page, RequestFailure>(std::unexpected(
                                                   RequestFailure{true, "the request timed out"}))
                                             : fetch(cursor, deadline);
        if (!page) {
            if (page.error().timed_out) {
                listed.error = fmt::format("listing {} did not finish within 60 seconds", label);
            } else {
                listed.error = remote(page.error()).message();
            }
            return listed;
        }
        for (auto& item : page->items) {
            auto bounded = bounded_value(std::move(item));
            if (!bounded) {
                listed.error = bounded.error().message();
                return listed;
            }
            const std::size_t length = compact_length(*bounded);
            if (length > budget) {
                listed.error = fmt::format(
                    "the server's {} go beyond the 8 MiB limit for a whole catalog", label);
                return listed;
            }
            budget -= length;
            listed.entries.push_back(std::move(*bounded));
        }
        if (!page->next_cursor) return listed;
        cursor = std::move(page->next_cursor);
    }
}

Outcome<McpCatalog> catalog_for(const McpServerProfile& profile, const McpSecrets& secrets) {
    auto session = KLV_TRY(connect(profile, secrets));
    McpCatalog catalog;
    auto handshake = session->take_handshake();
    nlohmann::json info = handshake ? std::move(*handshake) : nlohmann::json();
    redact_value(info);
    if (compact_length(info) > kMaxResultBytes) return std::unexpected(remote(kTooLarge));
    if (info.is_object()) {
        if (auto v = info.find("protocolVersion"); v != info.end() && v->is_string())
            catalog.protocol_version = v->get<std::string>();
    }
    auto advertised = [&](std::string_view capability) {
        if (!info.is_object()) return true;
        const auto caps = info.find("capabilities");
        if (caps == info.end() || !caps->is_object()) return false;
        const auto c = caps->find(capability);
        return c != caps->end() && c->is_object();
    };
    const auto deadline = Clock::now() + limits().catalogue;
    std::size_t budget = kCatalogBudget;
    struct List {
        std::string_view method, member, label, key, capability;
        std::vector<nlohmann::json>* into;
    };
    const List lists[] = {
        {"tools/list", "tools", "tools", "tools", "tools", &catalog.tools},
        {"resources/list", "resources", "resources", "resources", "resources", &catalog.resources},
        {"resources/templates/list", "resourceTemplates", "resource templates", "resourceTemplates",
         "resources", &catalog.resource_templates},
        {"prompts/list", "prompts", "prompts", "prompts", "prompts", &catalog.prompts},
    };
    for (const auto& list : lists) {
        if (!advertised(list.capability)) continue;
        auto fetch = [&](const std::optional<nlohmann::json>& cursor,
                         Deadline by) -> std::expected<Page, RequestFailure> {
            nlohmann::json params;
            if (cursor) params = {{"cursor", *cursor}};
            auto answer = session->request(list.method, std::move(params), by);
            if (!answer) return std::unexpected(answer.error());
            if (!answer->is_object()) {
                return std::unexpected(RequestFailure{false, unexpected_result(list.method)});
            }
            auto items = answer->find(list.member);
            if (items == answer->end() || !items->is_array())
                return std::unexpected(RequestFailure{false, unexpected_result(list.method)});
            Page page;
            page.items.reserve(items->size());
            for (auto& item : *items)
                page.items.push_back(std::move(item));
            if (auto next = answer->find("nextCursor"); next != answer->end() && !next->is_null())
                page.next_cursor = std::move(*next);
            return page;
        };
        Listed listed = list_pages(list.label, budget, deadline, fetch);
        *list.into = std::move(listed.entries);
        if (listed.error) catalog.errors.emplace(std::string(list.key), std::move(*listed.error));
    }
    close_service(std::move(session));
    redact_value(info);
    catalog.server_info = std::move(info);
    return catalog;
}

Outcome<McpProbeResult> probe(std::string_view id) {
    auto profile = KLV_TRY(find_profile(id));
    auto secrets = KLV_TRY(load_secrets(id));
    auto catalog = KLV_TRY(catalog_for(profile, secrets));
    McpProbeResult result;
    result.server_info = std::move(catalog.server_info);
    result.protocol_version = std::move(catalog.protocol_version);
    result.tools = catalog.tools.size();
    result.resources = catalog.resources.size();
    result.resource_templates = catalog.resource_templates.size();
    result.prompts = catalog.prompts.size();
    return result;
}

}  // namespace klv::mcp_client
