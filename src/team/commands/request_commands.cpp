#include "team/commands/request_commands.hpp"

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "team/access/runner.hpp"
#include "team/access/work.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::commands::access {

namespace {

// The reason of the first live request item with that id and grant in the requester's access
// vault here; none without the vault, the item or its reason.
Result<std::optional<std::string>> reason_of(sqlite::Connection& c, std::string_view org,
                                             const std::string& user, const std::string& id,
                                             const nlohmann::json& grant_id) {
    auto vault = team_store::vault_for(c, org, "access", user);
    if (!vault) return std::unexpected(std::move(vault.error()));
    if (!*vault || !grant_id.is_string()) return std::optional<std::string>();
    auto items =
        team_sync::live_items(c, (*vault)->vault_id, team_items::TeamItemKind::AccessRequest);
    if (!items) return std::unexpected(std::move(items.error()));
    for (const auto& [item_id, item] : *items) {
        const auto* r = item.get<team_items::AccessRequestData>();
        if (item_id == id && r && r->grant_id == grant_id.get<std::string>() && !r->reason.empty())
            return std::optional<std::string>(r->reason);
    }
    return std::optional<std::string>();
}

}  // namespace

std::expected<nlohmann::json, DomainError> access_requests_list(AppState& state,
                                                                std::string_view org_id) {
    KLV_TRY(require_unlocked(state));
    const auto org = KLV_TRY(uuid_arg("org_id", org_id));
    const auto ctx = KLV_TRY(context(state));
    auto reply = ctx.client.org_request("GET", fmt::format("/v1/orgs/{}/access/requests", org),
                                        std::nullopt);
    if (!reply)
        return std::unexpected(team_err(team_sync::TeamError::org(std::move(reply.error()))));
    nlohmann::json list =
        reply->is_object() && reply->contains("requests") && (*reply)["requests"].is_array()
            ? (*reply)["requests"]
            : nlohmann::json::array();
    auto db = state.db.lock();
    for (auto& request : list) {
        if (!request.is_object() || !request["id"].is_string() || !request["user_id"].is_string())
            continue;
        auto reason = reason_of(*db, org, request["user_id"], request["id"],
                                request.value("grant_id", nlohmann::json()));
        if (!reason)
            return std::unexpected(
                DomainError::validation(std::string(kField), reason.error().message()));
        request["reason"] = *reason ? nlohmann::json(**reason) : nlohmann::json();
    }
    return list;
}

std::expected<DecideResult, DomainError> access_request_decide(
    AppState& state, std::string_view org_id, std::string_view request_id, bool approve,
    const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    const auto ctx = KLV_TRY(context(state));
    const auto memberships = KLV_TRY(admin_org(ctx, org_id));
    const auto request = uuid::canonical(request_id);
    if (!request)
        return std::unexpected(
            DomainError::validation(std::string(kField), "request_id must be a UUID"));
    const std::string decision = approve ? "approve" : "deny";
    audit_log::AuditEvent event(audit_log::AuditAction::kAccessRequestDecide);
    event.target = std::string(request_id);
    event.detail = decision;
    const auto org = *uuid::canonical(org_id);
    auto reply = ctx.client.org_request(
        "POST", fmt::format("/v1/orgs/{}/access/requests/{}/decide", org, *request),
        nlohmann::json{{"decision", decision}});
    if (!reply) {
        event.outcome = audit_log::AuditOutcome::failed;
        audit_log::writer::emit(std::move(event));
        return std::unexpected(team_err(team_sync::TeamError::org(std::move(reply.error()))));
    }
    std::string grant;
    if (reply->is_object() && reply->contains("grant") && (*reply)["grant"].is_object() &&
        (*reply)["grant"].contains("id") && (*reply)["grant"]["id"].is_string())
        grant = (*reply)["grant"]["id"];
    event.detail = decision + " grant " + grant;
    event.outcome = audit_log::AuditOutcome::ok;
    audit_log::writer::emit(std::move(event));
    DecideResult result{std::move(*reply), {}};
    if (approve && !grant.empty()) {
        team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
        auto work = team_access::run_admin_work(session, runner, memberships, grant);
        if (!work) return std::unexpected(team_err(std::move(work.error())));
        result.work = std::move(*work);
    }
    return result;
}

void register_request_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking("access_requests_list",
                       [](AppState& state, Arg<"org_id", std::string> org_id) {
                           return access_requests_list(state, *org_id);
                       });
    table.add_blocking("access_request_decide",
                       [](AppState& state, Arg<"org_id", std::string> org_id,
                          Arg<"request_id", std::string> request_id, Arg<"approve", bool> approve) {
                           return access_request_decide(state, *org_id, *request_id, *approve,
                                                        team_access::SshRunner{});
                       });
}

}  // namespace klv::commands::access
