#include "team/commands/access.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "account/commands/license.hpp"
#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "store/keyring/os_secrets.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/signals.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"
#include "team/access/keygen.hpp"
#include "team/access/member_keys.hpp"
#include "team/access/runner.hpp"
#include "team/commands/account_commands.hpp"
#include "team/commands/collaboration.hpp"
#include "team/commands/grant_commands.hpp"
#include "team/commands/incident_commands.hpp"
#include "team/commands/inventory_commands.hpp"
#include "team/commands/request_commands.hpp"
#include "team/commands/shared_commands.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/team_store.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/pass.hpp"

namespace klv::commands::access {

namespace {

std::unexpected<DomainError> refuse(std::string_view message) {
    return std::unexpected(DomainError::validation(std::string(kField), message));
}

// The number at error.max_hours in its shortest decimal form; none unless it is a JSON number.
std::optional<std::string> max_hours(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return std::nullopt;
    auto hours = error->find("max_hours");
    if (hours == error->end() || !hours->is_number()) return std::nullopt;
    if (hours->is_number_float()) return fmt::format("{}", hours->get<double>());
    return hours->dump();
}

}  // namespace

std::expected<TeamContext, DomainError> context(AppState& state) {
    std::optional<account::SyncAccount> account;
    std::optional<sync_store::Binding> binding;
    {
        auto db = state.db.lock();
        account = account::sync_account(*db);
        if (!account) return std::unexpected(DomainError::account_required(""));
        auto sync = sync_store::state(*db);
        if (!sync) return std::unexpected(DomainError::internal(sync.error()));
        binding = sync->binding();
    }
    // A binding of another account is no binding: its key is not this user's.
    if (!binding || binding->user_id != account->user_id) return refuse(kSyncNeeded);
    const sync_secrets::OsSecrets secrets;
    auto pair = sync_engine::load_account(secrets, binding->public_key);
    if (!pair) return refuse(pair.error().text());
    auto token = account::access_token();
    if (!token) return std::unexpected(DomainError::account_required(""));
    auto client = SyncClient::make(account->origin, std::move(*token));
    if (!client) return std::unexpected(DomainError::internal(client.error()));
    return TeamContext{std::move(account->user_id), std::move(*client), std::move(*pair)};
}

DomainError team_err(team_sync::TeamError error) {
    using Kind = team_sync::TeamError::Kind;
    if (const OrgError* org = error.org_error(); org && org->kind == OrgError::Kind::Service) {
        DomainError::Context context{{"code", org->code},
                                     {"field", std::string(kField)},
                                     {"status", std::to_string(org->status)}};
        if (auto hours = max_hours(org->body)) context["max_hours"] = *hours;
        return DomainError::sync(
            "validation.invalid_value",
            fmt::format("The account service refused the request ({}).", org->code), false,
            std::move(context));
    }
    if (error.kind() == Kind::Pin) {
        const bool unverified = error.pin_error()->kind() == team_store::PinError::Kind::Unverified;
        return DomainError::sync(
            "validation.invalid_value", error.text(), false,
            {{"code", unverified ? "account_key_unverified" : "account_key_changed"},
             {"field", std::string(kField)}});
    }
    // A local failure is nothing the user can mend: the chain goes to the log, not the page.
    if (error.kind() == Kind::Database)
        return error.cause() ? DomainError::internal(*error.cause())
                             : DomainError::internal(error.text());
    return DomainError::remote(error.text());
}

std::expected<std::string, DomainError> uuid_arg(std::string_view field, std::string_view value) {
    auto canonical = uuid::canonical(value);
    if (!canonical)
        return std::unexpected(
            DomainError::validation(std::string(field), std::string(field) + " must be a UUID"));
    return std::move(*canonical);
}

std::expected<std::optional<std::string>, DomainError> inventory_vault(sqlite::Connection& c,
                                                                       std::string_view org_id) {
    auto v = team_store::vault_for(c, org_id, "inventory", std::nullopt);
    if (!v) return std::unexpected(DomainError::internal(v.error()));
    if (!*v) return std::optional<std::string>{};
    return std::optional<std::string>{(*v)->vault_id};
}

std::expected<std::vector<team_sync::OrgMembership>, DomainError> admin_org(
    const TeamContext& ctx, std::string_view org_id) {
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    auto list = team_sync::memberships(ctx.client);
    if (!list) return std::unexpected(team_err(std::move(list.error())));
    for (const auto& m : *list)
        if (m.id == org && m.is_admin()) return std::move(*list);
    return refuse(kAdminsOnly);
}

std::expected<std::vector<OrgSummary>, DomainError> access_orgs(AppState& state) {
    KLV_TRY(require_unlocked(state));
    const auto ctx = KLV_TRY(context(state));
    auto list = team_sync::memberships(ctx.client);
    if (!list) return std::unexpected(team_err(std::move(list.error())));
    std::vector<OrgSummary> out;
    out.reserve(list->size());
    for (auto& m : *list)
        out.push_back({std::move(m.id), std::move(m.name), std::move(m.role), m.active});
    return out;
}

std::expected<team_sync::TeamReport, DomainError> sync(AppState& state, const TeamContext& ctx) {
    auto list = team_sync::memberships(ctx.client);
    if (!list) return std::unexpected(team_err(std::move(list.error())));
    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    auto report = team_sync::sync_teams(session, *list);
    if (!report) return std::unexpected(team_err(std::move(report.error())));
    return std::move(*report);
}

std::expected<team_access::TeamPassSummary, DomainError> access_sync_now(AppState& state,
                                                                         TunnelManager& tunnels) {
    KLV_TRY(require_unlocked(state));
    const auto ctx = KLV_TRY(context(state));
    // An administrator's change to this member's policies or resource permissions reaches this
    // device only in the signed account document: read it first, so that what was just changed
    // is in force for this pass and after it. A failure keeps the stored document for the pass
    // and leaves the fetch to the background refresh, asked to run now.
    if (!account::refresh_account_document(state.db)) commands::license::refresh_now();
    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    auto summary = team_access::team_pass(session, sync_worker::keys_dir(),
                                          team_access::SshKeygen{}, team_access::SshRunner{});
    if (!summary) return std::unexpected(team_err(std::move(summary.error())));
    for (const auto& id : summary->stopped_tunnels)
        tunnels.stop(id);
    // The connection gate reads grants from the signed account document: fetch it now, so that
    // a server just provisioned opens (and one revoked is refused) at once. A grant's status
    // changes only in that document, so any granted server is reason enough.
    if (summary->access_changed || summary->managed_servers > 0) commands::license::refresh_now();
    return std::move(*summary);
}

std::expected<MemberKeySummary, DomainError> access_my_key_replace(
    AppState& state, sync_worker::Worker* worker, std::string_view org_id,
    const team_access::KeyGenerator& keys, const team_access::ScriptRunner& runner) {
    KLV_TRY(require_unlocked(state));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    const auto ctx = KLV_TRY(context(state));
    const auto folder = sync_worker::keys_dir();
    // The old key goes only once the new one is recorded: a failed ssh-keygen leaves it in place.
    auto made = team_access::generate_member_key(
        state.db, folder, org, keys,
        [&](sqlite::Connection& c, const team_store::OrgMemberKey& fresh) -> Status {
            auto old = team_access::org_key_mappings(c, org);
            if (!old) return std::unexpected(std::move(old.error()));
            for (const auto& m : *old) {
                if (m.item_id == fresh.key_item_id) continue;
                if (auto done = sync_store::mark_local_deleted(c, m.item_id); !done) return done;
                if (m.local_id) (void)sync_keys::remove_key_file(folder, *m.local_id);
            }
            return {};
        });
    if (!made) return std::unexpected(DomainError::internal(made.error()));
    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    // The access vault still publishes the old key, and a pass takes as this device's key only
    // one that matches what is published: left to the pass, the new key would never be announced
    // and no administrator's device would install it. It is published here; the pass then finds
    // it as this device's key and pushes the vault item.
    std::optional<team_store::TeamVault> access_vault;
    {
        auto db = state.db.lock();
        auto vaults = team_store::vaults(*db);
        if (!vaults) return std::unexpected(DomainError::internal(vaults.error()));
        for (auto& v : *vaults)
            if (v.org_id == org && v.purpose == "access" && v.subject_user_id == ctx.user_id)
                access_vault = std::move(v);
    }
    if (access_vault)
        if (auto published = team_access::publish_member_key(session, *access_vault, *made);
            !published)
            return std::unexpected(team_err(std::move(published.error())));
    auto pass = team_access::team_pass(session, folder, keys, runner);
    if (!pass) return std::unexpected(team_err(std::move(pass.error())));
    sync_worker::nudge(worker);
    auto db = state.db.lock();
    auto key = team_store::member_key(*db, org);
    if (!key) return std::unexpected(DomainError::internal(key.error()));
    const team_store::OrgMemberKey& k = *key ? **key : *made;
    return MemberKeySummary{k.org_id, k.public_key, k.fingerprint,
                            k.published_fingerprint == k.fingerprint};
}

namespace {

GrantSummary grant_summary(const account::GrantClaim& g) {
    return {g.id, g.org_id, g.server_ref, g.linux_level, g.capabilities, g.status, g.expires_at};
}

}  // namespace

std::expected<AccessOverview, DomainError> access_overview(AppState& state) {
    KLV_TRY(require_unlocked(state));
    auto db = state.db.lock();
    const auto claim = account::verified_server_access(*db);
    auto pins = team_store::pins(*db);
    if (!pins) return std::unexpected(DomainError::internal(pins.error()));
    auto vaults = team_store::vaults(*db);
    if (!vaults) return std::unexpected(DomainError::internal(vaults.error()));

    AccessOverview out;
    std::vector<std::string> orgs;
    out.vaults.reserve(vaults->size());
    for (auto& v : *vaults) {
        orgs.push_back(v.org_id);
        out.vaults.push_back({std::move(v.vault_id), std::move(v.org_id), std::move(v.purpose),
                              std::move(v.subject_user_id), std::move(v.role), v.key_epoch,
                              std::move(v.last_sync_at), std::move(v.last_error)});
    }
    std::sort(orgs.begin(), orgs.end());
    orgs.erase(std::unique(orgs.begin(), orgs.end()), orgs.end());
    for (const auto& org : orgs) {
        auto key = team_store::member_key(*db, org);
        if (!key) return std::unexpected(DomainError::internal(key.error()));
        if (!*key) continue;
        const bool published = (*key)->published_fingerprint == (*key)->fingerprint;
        out.member_keys.push_back({std::move((*key)->org_id), std::move((*key)->public_key),
                                   std::move((*key)->fingerprint), published});
    }

    auto managed = team_store::managed_servers(*db);
    if (!managed) return std::unexpected(DomainError::internal(managed.error()));
    for (auto& [server_id, grant_id] : *managed) {
        auto by = team_store::managed_by(*db, server_id);
        // A server whose organisation cannot be read is left out rather than shown half-known.
        if (!by || !*by || !(*by)->org_id) continue;
        const account::GrantClaim* grant = claim ? claim->grant(grant_id) : nullptr;
        out.managed_servers.push_back(
            {std::move(server_id), std::move(grant_id), std::move(*(*by)->org_id),
             grant ? std::optional<GrantSummary>(grant_summary(*grant)) : std::nullopt});
    }

    auto sync = sync_store::state(*db);
    if (!sync) return std::unexpected(DomainError::internal(sync.error()));
    out.user_id = sync->user_id;
    for (const auto& p : *pins)
        if (p.changed_public_key) out.key_alerts.push_back(p);
    out.pins = std::move(*pins);
    if (claim)
        for (const auto& g : claim->grants)
            out.claim_grants.push_back(grant_summary(g));
    if (sync->public_key) out.my_fingerprint = team_store::fingerprint_of(*sync->public_key);
    return out;
}

namespace {

// Every pin by user id, as team_store::pins reads them, into a list sized once, so that the
// list's growth does not add to what a reply of ten thousand pins holds at its peak.
Result<std::vector<team_store::AccountPin>> all_pins(sqlite::Connection& c) {
    const std::int64_t count = KLV_TRY(c.query_int64("SELECT count(*) FROM account_key_pins"));
    auto stmt = KLV_TRY(
        c.prepare("SELECT user_id, public_key, fingerprint, first_seen_at, verified_at, "
                  "changed_public_key, changed_seen_at FROM account_key_pins ORDER BY user_id"));
    std::vector<team_store::AccountPin> out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (;;) {
        if (!KLV_TRY(stmt.step())) break;
        out.push_back(KLV_TRY(team_store::row_to_pin(stmt)));
    }
    return out;
}

}  // namespace

std::expected<std::vector<team_store::AccountPin>, DomainError> access_pins_list(AppState& state) {
    KLV_TRY(require_unlocked(state));
    auto db = state.db.lock();
    auto read = all_pins(*db);
    if (!read) return std::unexpected(DomainError::internal(read.error()));
    return std::move(*read);
}

namespace {

constexpr std::string_view kNotTheNewKey =
    "That is not the new key's fingerprint; compare it with them again.";

std::expected<void, DomainError> send_verify(const TeamContext& ctx, std::string_view org_id,
                                             std::string_view user_id,
                                             std::string_view public_key) {
    nlohmann::json body = nlohmann::json::object();
    body["public_key"] = public_key;
    auto reply = ctx.client.org_request(
        "POST", fmt::format("/v1/orgs/{}/access/member-keys/{}/verify", org_id, user_id), body);
    if (!reply) return std::unexpected(team_err(team_sync::TeamError::org(reply.error())));
    return {};
}

// The final step's refusals of a changed key: the named ones are the user's, a database failure
// is internal.
struct Refusal {
    std::string text;
    std::optional<Error> cause;
};

std::expected<team_store::AccountPin, Refusal> accept_new_key(sqlite::Connection& c,
                                                              std::string_view user_id,
                                                              std::string_view typed) {
    auto p = team_store::pin(c, user_id);
    if (!p) return std::unexpected(Refusal{p.error().display(), p.error()});
    if (!*p) return std::unexpected(Refusal{"no key is pinned for that person", {}});
    if (!(*p)->changed_public_key || !(*p)->changed_fingerprint)
        return std::unexpected(Refusal{"this person's key has not changed", {}});
    if (team_store::fingerprint_symbols(typed) !=
        team_store::fingerprint_symbols(*(*p)->changed_fingerprint))
        return std::unexpected(
            Refusal{"that is not the new key's fingerprint; compare it with them again", {}});
    const std::string now = time::store_now();
    auto stmt = c.prepare(
        "UPDATE account_key_pins SET public_key = ?2, fingerprint = ?3, first_seen_at = ?4, "
        "verified_at = ?4, changed_public_key = NULL, changed_seen_at = NULL "
        "WHERE user_id = ?1 AND changed_public_key = ?2");
    if (!stmt) return std::unexpected(Refusal{stmt.error().display(), stmt.error()});
    Status st = stmt->bind(1, user_id);
    if (st) st = stmt->bind(2, *(*p)->changed_public_key);
    if (st) st = stmt->bind(3, *(*p)->changed_fingerprint);
    if (st) st = stmt->bind(4, now);
    if (st) st = stmt->run();
    if (!st) return std::unexpected(Refusal{st.error().display(), st.error()});
    auto after = team_store::pin(c, user_id);
    if (!after) return std::unexpected(Refusal{after.error().display(), after.error()});
    if (!*after) return std::unexpected(Refusal{"pin vanished", {}});
    return std::move(**after);
}

std::expected<team_store::AccountPin, DomainError> trust_new(
    AppState& state, std::string_view user_arg, std::string_view fingerprint,
    const std::optional<std::string>& org_arg) {
    const std::string user_id = KLV_TRY(uuid_arg("user_id", user_arg));
    std::string pending;
    {
        auto db = state.db.lock();
        auto p = team_store::pin(*db, user_id);
        if (!p) return std::unexpected(DomainError::internal(p.error()));
        if (!*p) return refuse("No key is pinned for this person.");
        if (!(*p)->changed_public_key) return refuse("This person's key has not changed.");
        if (team_store::fingerprint_symbols(fingerprint) !=
            team_store::fingerprint_symbols((*p)->changed_fingerprint.value_or("")))
            return refuse(kNotTheNewKey);
        pending = *(*p)->changed_public_key;
    }
    if (org_arg) {
        const auto ctx = KLV_TRY(context(state));
        KLV_TRY(admin_org(ctx, *org_arg));
        const std::string org = KLV_TRY(uuid_arg("org_id", *org_arg));
        KLV_TRY(send_verify(ctx, org, user_id, pending));
    }
    // The lock was released across the call: the pin is read and checked again.
    auto db = state.db.lock();
    auto accepted = accept_new_key(*db, user_id, fingerprint);
    if (!accepted) {
        if (accepted.error().cause)
            return std::unexpected(DomainError::internal(*accepted.error().cause));
        return refuse(accepted.error().text);
    }
    return std::move(*accepted);
}

std::expected<team_store::AccountPin, DomainError> verify(AppState& state,
                                                          const std::optional<std::string>& org_arg,
                                                          std::string_view user_arg) {
    const std::string user_id = KLV_TRY(uuid_arg("user_id", user_arg));
    // The pin is looked at first: a key that changed is refused before the service hears of it.
    std::string pinned;
    {
        auto db = state.db.lock();
        auto p = team_store::pin(*db, user_id);
        if (!p) return std::unexpected(DomainError::internal(p.error()));
        if (!*p) return refuse("No key is pinned for this member yet; sync first.");
        if ((*p)->changed_public_key)
            return refuse("This member's key changed; it cannot be verified until it is resolved.");
        pinned = (*p)->public_key;
    }
    // With an organisation, an administrator also vouches for the key to it; without one the
    // verification is this device's alone (a member verifying the administrator who seals
    // their vault keys).
    if (org_arg) {
        const auto ctx = KLV_TRY(context(state));
        KLV_TRY(admin_org(ctx, *org_arg));
        const std::string org = KLV_TRY(uuid_arg("org_id", *org_arg));
        KLV_TRY(send_verify(ctx, org, user_id, pinned));
    }
    auto db = state.db.lock();
    auto verified = team_store::verify_pin(*db, user_id, pinned);
    if (!verified) return std::unexpected(DomainError::internal(verified.error()));
    return std::move(*verified);
}

}  // namespace

std::expected<team_store::AccountPin, DomainError> access_key_trust_new(
    AppState& state, std::string_view user_id, std::string_view fingerprint,
    const std::optional<std::string>& org_id) {
    KLV_TRY(require_unlocked(state));
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kAccessKeyVerify)
                     .with_target(user_id)
                     .with_detail("trusted a changed key " + std::string(fingerprint));
    return audit_log::observe(std::move(event), trust_new(state, user_id, fingerprint, org_id));
}

std::expected<team_store::AccountPin, DomainError> access_key_verify(
    AppState& state, const std::optional<std::string>& org_id, std::string_view user_id) {
    KLV_TRY(require_unlocked(state));
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kAccessKeyVerify).with_target(user_id);
    return audit_log::observe(std::move(event), verify(state, org_id, user_id));
}

}  // namespace klv::commands::access

namespace klv::team_commands {

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    namespace access = commands::access;
    table.add_blocking("access_orgs", [](AppState& state) { return access::access_orgs(state); });
    table.add_blocking("access_sync_now", [](AppState& state, TunnelManager& tunnels) {
        return access::access_sync_now(state, tunnels);
    });
    table.add("access_overview", [](AppState& state) { return access::access_overview(state); });
    table.add("access_pins_list", [](AppState& state) { return access::access_pins_list(state); });
    table.add("access_inventory_list", [](AppState& state, Arg<"org_id", std::string> org_id) {
        return access::access_inventory_list(state, *org_id);
    });
    table.add_blocking(
        "access_key_trust_new", [](AppState& state, Arg<"user_id", std::string> user_id,
                                   Arg<"fingerprint", std::string> fingerprint,
                                   Arg<"org_id", std::optional<std::string>> org_id) {
            return access::access_key_trust_new(state, *user_id, *fingerprint, *org_id);
        });
    table.add_blocking("access_key_verify",
                       [](AppState& state, Arg<"org_id", std::optional<std::string>> org_id,
                          Arg<"user_id", std::string> user_id) {
                           return access::access_key_verify(state, *org_id, *user_id);
                       });
    table.add_blocking("access_my_key_replace", [](AppState& state, dispatch::AppHandle app,
                                                   Arg<"org_id", std::string> org_id) {
        return access::access_my_key_replace(state, sync_worker::registered(*app.states), *org_id,
                                             team_access::SshKeygen{}, team_access::SshRunner{});
    });
    access::register_shared_commands(table);
    access::register_incident_commands(table);
    commands::collaboration::register_commands(table);
    access::register_grant_commands(table);
    access::register_request_commands(table);
    access::register_inventory_commands(table);
    access::register_account_commands(table);
}

}  // namespace klv::team_commands
