#include "team/commands/grant_commands.hpp"

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "team/access/revoke.hpp"
#include "team/access/runner.hpp"
#include "team/access/work.hpp"
#include "team/access/writes.hpp"
#include "team/commands/access.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/keys.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vaults.hpp"

namespace klv::commands::access {

namespace {

using team_access::GrantInput;

DomainError refusal(std::string_view text) {
    return DomainError::validation(std::string(kField), std::string(text));
}

// The plain name an enumeration is written as.
template <class E>
std::string name_of(E value) {
    const nlohmann::json written = nlohmann::json::parse(records::write(value));
    return written.get<std::string>();
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

// The body the service registers: keys in sorted order, `jit` only for a just-in-time grant, and
// never the Linux user name, which travels only inside the encrypted vault items.
nlohmann::json registration(const GrantInput& in, const std::string& grant_id, bool verified) {
    nlohmann::json body = {{"account_mode", name_of(in.account_mode)},
                           {"capabilities", in.capabilities},
                           {"id", grant_id},
                           {"key_verified", verified},
                           {"linux_level", name_of(in.linux_level)},
                           {"server_ref", in.server_ref},
                           {"user_id", in.user_id}};
    if (in.jit) body["jit"] = true;
    return body;
}

// Everything after the command's checks. A failure after the success entry (the work pass) is
// audited as a failure too: the grant is saved and registered, its provisioning is not.
std::expected<GrantSaveResult, DomainError> save_grant(
    AppState& state, const TeamContext& ctx, const team_access::ScriptRunner& runner,
    const std::vector<team_sync::OrgMembership>& memberships, const GrantInput& in) {
    if (auto bad = team_access::validate_grant_input(in))
        return std::unexpected(DomainError::validation("grant", *bad));
    const team_sync::OrgMembership* org = nullptr;
    for (const auto& m : memberships)
        if (m.id == in.org_id && m.is_admin()) org = &m;
    if (!org) return std::unexpected(refusal(kAdminsOnly));
    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};

    team_sync::KeyDirectory directory;
    // The key need not be verified to save a grant (the key rule below says when it must), but
    // a changed one stops the save.
    if (auto key = directory.seen(session, in.org_id, in.user_id); !key)
        return std::unexpected(team_err(std::move(key.error())));
    auto verified = session.with_db(
        [&](sqlite::Connection& c) { return team_access::key_verified(c, in.user_id); });
    if (!verified) return std::unexpected(DomainError::internal(verified.error()));
    if (team_access::needs_verified_key(in) && !*verified && !in.key_verified)
        return std::unexpected(refusal(team_access::kVerifyKeyFirst));

    struct Local {
        team_store::TeamVault inventory;
        team_items::OrgServerData server;
        std::optional<team_store::TeamVault> access;
    };
    auto local = session.with_db([&](sqlite::Connection& c) -> std::expected<Local, DomainError> {
        auto inventory = team_store::vault_for(c, in.org_id, "inventory", std::nullopt);
        if (!inventory) return std::unexpected(DomainError::internal(inventory.error()));
        if (!*inventory) return std::unexpected(refusal(team_access::kNoInventoryVault));
        auto servers = team_access::inventory_servers(c, (*inventory)->vault_id);
        if (!servers) return std::unexpected(DomainError::internal(servers.error()));
        auto server = team_access::inventory_server(*servers, in.server_ref);
        if (!server) return std::unexpected(refusal(server.error()));
        auto access = team_access::member_access_vault(c, in.org_id, in.user_id);
        if (!access) return std::unexpected(DomainError::internal(access.error()));
        return Local{std::move(**inventory), std::move(*server), std::move(*access)};
    });
    if (!local) return std::unexpected(std::move(local.error()));
    if (!local->access) {
        if (auto made = team_sync::create_vault(session, in.org_id, "access", in.user_id); !made)
            return std::unexpected(team_err(std::move(made.error())));
        if (auto pass = team_sync::sync_teams(session, memberships); !pass)
            return std::unexpected(team_err(std::move(pass.error())));
        auto access = session.with_db([&](sqlite::Connection& c) {
            return team_access::member_access_vault(c, in.org_id, in.user_id);
        });
        if (!access) return std::unexpected(DomainError::internal(access.error()));
        if (!*access)
            return std::unexpected(
                DomainError::internal("the member's new access vault is missing"));
        local->access = std::move(**access);
    }

    const std::string grant_id = uuid_v4();
    const team_items::AccessGrantData item{.grant_id = grant_id,
                                           .server_ref = in.server_ref,
                                           .linux_username = in.linux_username,
                                           .account_mode = in.account_mode,
                                           .linux_level = in.linux_level,
                                           .archive_home = false};
    if (auto written = session.with_db([&](sqlite::Connection& c) {
            return team_access::write_grant(c, *local->access, local->inventory, local->server,
                                            item);
        });
        !written)
        return std::unexpected(DomainError::internal(written.error()));
    if (auto pass = team_sync::sync_teams(session, memberships); !pass)
        return std::unexpected(team_err(std::move(pass.error())));

    auto reply = ctx.client.org_request("POST", fmt::format("/v1/orgs/{}/access/grants", in.org_id),
                                        registration(in, grant_id, *verified || in.key_verified));
    if (!reply) {
        // No device may set up a grant the service does not know: its items become tombstones.
        if (auto retired = session.with_db([&](sqlite::Connection& c) {
                return team_access::retire_refused_grant(c, in.org_id, grant_id, in.user_id,
                                                         in.server_ref);
            });
            !retired)
            return std::unexpected(DomainError::internal(retired.error()));
        (void)team_sync::sync_teams(session, memberships);
        return std::unexpected(team_err(team_sync::TeamError::org(std::move(reply.error()))));
    }
    const nlohmann::json member =
        reply->is_object() && reply->contains("grant") ? (*reply)["grant"] : nlohmann::json();
    auto grant = records::read<server_access::GrantView>(member);
    if (!grant) return std::unexpected(refusal(kGrantMalformed));

    std::string detail = fmt::format("server_ref {} level {} mode {} capabilities {}",
                                     grant->server_ref, name_of(grant->linux_level),
                                     name_of(grant->account_mode), join(grant->capabilities));
    if (grant->jit) detail += " just-in-time";
    audit_log::writer::emit(audit_log::AuditEvent(audit_log::AuditAction::kAccessGrantSave)
                                .with_target(grant->id)
                                .with_detail(detail));

    GrantSaveResult result{*grant, std::nullopt};
    if (grant->published_key_fingerprint && !grant->awaits_request()) {
        auto work = team_access::run_admin_work(session, runner, memberships, grant->id);
        if (!work) return std::unexpected(team_err(std::move(work.error())));
        if (!work->empty()) result.work = std::move(work->front());
    }
    return result;
}

}  // namespace

std::expected<GrantSaveResult, DomainError> access_grant_save(
    AppState& state, const GrantInput& input, const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    audit_log::AuditEvent failed(audit_log::AuditAction::kAccessGrantSave);
    failed.target = input.server_ref;
    auto result = [&]() -> std::expected<GrantSaveResult, DomainError> {
        if (auto bad = team_access::validate_grant_input(input))
            return std::unexpected(DomainError::validation("grant", *bad));
        // Ids are kept, compared and put into paths in their canonical form.
        GrantInput in = input;
        in.org_id = *uuid::canonical(in.org_id);
        in.user_id = *uuid::canonical(in.user_id);
        in.server_ref = *uuid::canonical(in.server_ref);
        const auto ctx = KLV_TRY(context(state));
        const auto memberships = KLV_TRY(admin_org(ctx, in.org_id));
        return save_grant(state, ctx, runner, memberships, in);
    }();
    if (!result) {
        audit_log::complete_from_error(failed, result.error());
        audit_log::writer::emit(std::move(failed));
    }
    return result;
}

std::expected<std::vector<team_access::WorkOutcome>, DomainError> work_and_sync(
    AppState& state, const TeamContext& ctx, const team_access::ScriptRunner& runner,
    const std::vector<team_sync::OrgMembership>& memberships,
    const std::optional<std::string>& grant_id) {
    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    auto work = team_access::run_admin_work(session, runner, memberships, grant_id);
    if (!work) return std::unexpected(team_err(std::move(work.error())));
    if (auto pass = team_sync::sync_teams(session, memberships); !pass)
        return std::unexpected(team_err(std::move(pass.error())));
    return std::move(*work);
}

std::expected<std::vector<team_access::WorkOutcome>, DomainError> access_work_run(
    AppState& state, const std::optional<std::string>& grant_id,
    const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    std::optional<std::string> only;
    // The canonical form: an id the page spells in capitals still names its grant.
    if (grant_id) only = KLV_TRY(uuid_arg("grant_id", *grant_id));
    const auto ctx = KLV_TRY(context(state));
    auto list = team_sync::memberships(ctx.client);
    if (!list) return std::unexpected(team_err(std::move(list.error())));
    return work_and_sync(state, ctx, runner, *list, only);
}

std::expected<RevokeResult, DomainError> revoke_then_work(
    AppState& state, const TeamContext& ctx, const team_access::ScriptRunner& runner,
    const std::vector<team_sync::OrgMembership>& memberships, std::string_view method,
    const std::string& path, const std::optional<nlohmann::json>& body) {
    auto reply = ctx.client.org_request(method, path, body);
    if (!reply)
        return std::unexpected(team_err(team_sync::TeamError::org(std::move(reply.error()))));
    auto work = KLV_TRY(work_and_sync(state, ctx, runner, memberships, std::nullopt));
    return RevokeResult{std::move(*reply), std::move(work)};
}

namespace {

std::string_view mode_name(RevokeChoice mode) {
    return mode == RevokeChoice::lock ? "lock" : "delete";
}

audit_log::AuditEvent revoke_event(std::string_view target, std::string detail) {
    audit_log::AuditEvent event(audit_log::AuditAction::kAccessRevoke);
    event.target = std::string(target);
    event.detail = std::move(detail);
    return event;
}

}  // namespace

std::expected<RevokeResult, DomainError> access_grant_revoke(
    AppState& state, std::string_view org_id, std::string_view grant_id, std::uint64_t version,
    RevokeChoice mode, bool archive_home, const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    auto event = revoke_event(grant_id, fmt::format("requested {}", mode_name(mode)));
    return audit_log::observe(std::move(event), [&]() -> std::expected<RevokeResult, DomainError> {
        const auto grant = KLV_TRY(uuid_arg("grant_id", grant_id));
        const auto ctx = KLV_TRY(context(state));
        const auto memberships = KLV_TRY(admin_org(ctx, org_id));
        const auto org = *uuid::canonical(org_id);
        // Written and synced before the request, so that whichever admin device carries the
        // revocation out reads the choice.
        {
            auto db = state.db.lock();
            if (auto done = team_access::set_archive_choice(
                    *db, org, grant, archive_home && mode == RevokeChoice::delete_);
                !done)
                return std::unexpected(DomainError::internal(done.error()));
        }
        KLV_TRY(sync(state, ctx));
        nlohmann::json body = {{"mode", mode_name(mode)}, {"version", version}};
        return revoke_then_work(state, ctx, runner, memberships, "POST",
                                fmt::format("/v1/orgs/{}/access/grants/{}/revoke", org, grant),
                                body);
    }());
}

std::expected<RevokeResult, DomainError> access_revoke_all(
    AppState& state, std::string_view org_id, const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    auto event = revoke_event(org_id, "requested revoke all");
    return audit_log::observe(std::move(event), [&]() -> std::expected<RevokeResult, DomainError> {
        const auto ctx = KLV_TRY(context(state));
        const auto memberships = KLV_TRY(admin_org(ctx, org_id));
        return revoke_then_work(
            state, ctx, runner, memberships, "POST",
            fmt::format("/v1/orgs/{}/access/grants/revoke-all", *uuid::canonical(org_id)),
            std::nullopt);
    }());
}

std::expected<RevokeResult, DomainError> access_member_remove(
    AppState& state, std::string_view org_id, std::string_view user_id, RevokeChoice mode,
    const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    auto event = revoke_event(user_id, fmt::format("member removed, {}", mode_name(mode)));
    return audit_log::observe(std::move(event), [&]() -> std::expected<RevokeResult, DomainError> {
        const auto user = KLV_TRY(uuid_arg("user_id", user_id));
        const auto ctx = KLV_TRY(context(state));
        const auto memberships = KLV_TRY(admin_org(ctx, org_id));
        return revoke_then_work(state, ctx, runner, memberships, "DELETE",
                                fmt::format("/v1/orgs/{}/members/{}?revoke_mode={}",
                                            *uuid::canonical(org_id), user, mode_name(mode)),
                                std::nullopt);
    }());
}

void register_grant_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "access_grant_revoke",
        [](AppState& state, Arg<"org_id", std::string> org_id,
           Arg<"grant_id", std::string> grant_id, Arg<"version", std::uint64_t> version,
           Arg<"mode", RevokeChoice> mode, Arg<"archive_home", bool> archive_home) {
            return access_grant_revoke(state, *org_id, *grant_id, *version, *mode, *archive_home,
                                       team_access::SshRunner{});
        });
    table.add_blocking("access_revoke_all", [](AppState& state, Arg<"org_id", std::string> org_id) {
        return access_revoke_all(state, *org_id, team_access::SshRunner{});
    });
    table.add_blocking(
        "access_member_remove",
        [](AppState& state, Arg<"org_id", std::string> org_id, Arg<"user_id", std::string> user_id,
           Arg<"revoke_mode", RevokeChoice> mode) {
            return access_member_remove(state, *org_id, *user_id, *mode, team_access::SshRunner{});
        });
    table.add_blocking("access_work_run",
                       [](AppState& state, Arg<"grant_id", std::optional<std::string>> grant_id) {
                           return access_work_run(state, *grant_id, team_access::SshRunner{});
                       });
    table.add_blocking("access_grant_save",
                       [](AppState& state, Arg<"input", team_access::GrantInput> input) {
                           return access_grant_save(state, *input, team_access::SshRunner{});
                       });
}

}  // namespace klv::commands::access
