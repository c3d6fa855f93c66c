#include "team/commands/request_commands.hpp"

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "store/redaction/redaction.hpp"
#include "team/access/runner.hpp"
#include "team/access/work.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/pass.hpp"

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

namespace {

DomainError refusal(std::string_view text) {
    return DomainError::validation(std::string(kField), std::string(text));
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n)
        utf8::next_scalar(text, i);
    return n;
}

}  // namespace

std::expected<nlohmann::json, DomainError> access_request_create(AppState& state,
                                                                 std::string_view org_id,
                                                                 std::string_view grant_id,
                                                                 std::uint32_t duration_minutes,
                                                                 std::string_view reason) {
    using team_items::TeamItemKind;
    KLV_TRY(require_unlocked(state));
    const auto org = KLV_TRY(uuid_arg("org_id", org_id));
    const auto ctx = KLV_TRY(context(state));
    auto memberships = team_sync::memberships(ctx.client);
    if (!memberships) return std::unexpected(team_err(std::move(memberships.error())));
    const auto grant = uuid::canonical(grant_id);
    if (!grant) return std::unexpected(refusal("grant_id must be a UUID"));
    if (duration_minutes < 15 || duration_minutes > 1440)
        return std::unexpected(refusal("ask for 15 minutes to 24 hours"));
    const auto trimmed = utf8::trim(reason);
    if (trimmed.empty() || characters(trimmed) > 500)
        return std::unexpected(refusal("give a reason of at most 500 characters"));
    redaction::wait_for_preload();
    const std::string masked = redaction::redact_now(trimmed);

    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    auto vault = session.with_db([&](sqlite::Connection& c) {
        return team_store::vault_for(c, org, "access", ctx.user_id);
    });
    if (!vault) return std::unexpected(DomainError::internal(vault.error()));
    if (!*vault || (*vault)->role != "writer")
        return std::unexpected(refusal(
            "your organization access has not reached this device yet; sync and try again"));
    const team_store::TeamVault access = **vault;
    const std::string id = uuid_v4();
    const team_items::AccessRequestData item{
        *grant, masked, duration_minutes,
        time::format_rfc3339(time::Clock::now(), time::Fraction::kNone, time::Offset::kZ)};
    // Only the new item first: until the service takes it, the member's earlier request (whose
    // reason lives only in its item) may still be pending there.
    if (auto written = session.with_db([&](sqlite::Connection& c) {
            return team_sync::write_item(c, access.vault_id, id, team_items::TeamItem::live(item));
        });
        !written)
        return std::unexpected(DomainError::internal(written.error()));
    if (auto pass = team_sync::sync_teams(session, *memberships); !pass)
        return std::unexpected(team_err(std::move(pass.error())));

    audit_log::AuditEvent event(audit_log::AuditAction::kAccessRequest);
    event.target = *grant;
    event.detail = fmt::format("request {} for {} min", id, duration_minutes);
    auto reply = ctx.client.org_request(
        "POST", fmt::format("/v1/orgs/{}/access/requests", org),
        nlohmann::json{{"duration_minutes", duration_minutes}, {"grant_id", *grant}, {"id", id}});
    if (!reply) {
        if (auto undone = session.with_db([&](sqlite::Connection& c) {
                return team_access::tombstone(c, access, id, TeamItemKind::AccessRequest);
            });
            !undone)
            return std::unexpected(DomainError::internal(undone.error()));
        (void)team_sync::sync_teams(session, *memberships);
        event.outcome = audit_log::AuditOutcome::failed;
        audit_log::writer::emit(std::move(event));
        return std::unexpected(team_err(team_sync::TeamError::org(std::move(reply.error()))));
    }
    event.outcome = audit_log::AuditOutcome::ok;
    audit_log::writer::emit(std::move(event));
    // Now the earlier requests for this grant are withdrawn: at most one live request per grant.
    auto withdrawn = session.with_db([&](sqlite::Connection& c) -> Status {
        auto earlier = team_sync::live_items(c, access.vault_id, TeamItemKind::AccessRequest);
        if (!earlier) return std::unexpected(std::move(earlier.error()));
        for (const auto& [item_id, existing] : *earlier)
            if (const auto* r = existing.get<team_items::AccessRequestData>();
                item_id != id && r && r->grant_id == *grant)
                if (auto done =
                        team_access::tombstone(c, access, item_id, TeamItemKind::AccessRequest);
                    !done)
                    return done;
        return {};
    });
    if (!withdrawn) return std::unexpected(DomainError::internal(withdrawn.error()));
    if (auto pass = team_sync::sync_teams(session, *memberships); !pass)
        return std::unexpected(team_err(std::move(pass.error())));
    return reply->is_object() && reply->contains("request") ? (*reply)["request"]
                                                            : nlohmann::json();
}

void register_request_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "access_request_create",
        [](AppState& state, Arg<"org_id", std::string> org_id,
           Arg<"grant_id", std::string> grant_id, Arg<"duration_minutes", std::uint32_t> minutes,
           Arg<"reason", std::string> reason) {
            return access_request_create(state, *org_id, *grant_id, *minutes, *reason);
        });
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
