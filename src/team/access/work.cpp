#include "team/access/work.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "base/uuid.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "team/server_access/script.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/team_store.hpp"
#include "team/sync/items.hpp"

namespace klv::team_access {

namespace {

using nlohmann::json;
using server_access::GrantView;
using team_items::AccessGrantData;
using team_items::MemberKeyData;
using team_items::TeamItemKind;

constexpr std::string_view kKeyMismatch = "the member key does not match";
constexpr std::string_view kNoRelay =
    "servers reached through a jump host (or granted to you) cannot be provisioned";

std::string_view name_of(server_access::AccountMode m) {
    switch (m) {
        case server_access::AccountMode::created:
            return "created";
        case server_access::AccountMode::existing:
            return "existing";
        case server_access::AccountMode::root:
            return "root";
    }
    return "";
}
std::string_view name_of(server_access::LinuxLevel l) {
    switch (l) {
        case server_access::LinuxLevel::root:
            return "root";
        case server_access::LinuxLevel::sudo:
            return "sudo";
        case server_access::LinuxLevel::user:
            return "user";
    }
    return "";
}
std::string_view name_of(server_access::RevokeMode r) {
    switch (r) {
        case server_access::RevokeMode::lock:
            return "lock";
        case server_access::RevokeMode::delete_:
            return "delete";
        case server_access::RevokeMode::key_only:
            return "key_only";
    }
    return "";
}

std::string grants_path(std::string_view org) {
    return fmt::format("/v1/orgs/{}/access/grants", org);
}

// What the device knows of one grant, gathered under one lock.
struct Facts {
    std::string server_id;
    AccessGrantData details;
    std::optional<MemberKeyData> key;
    Result<models::Server> server = fail("not loaded");
    bool server_managed = false;
};

// The first live grant item naming this grant and server, in the inventory vault, then (only to
// take a grant away) the member's access vault. A provision never takes its details from the access
// vault: the member writes there, and could otherwise choose the level of their own account.
Result<std::optional<AccessGrantData>> grant_details(sqlite::Connection& c, std::string_view org,
                                                     const GrantView& g, bool revoke) {
    std::vector<std::optional<team_store::TeamVault>> vaults;
    auto inventory = team_store::vault_for(c, org, "inventory", std::nullopt);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    auto access = team_store::vault_for(c, org, "access", g.user_id);
    if (!access) return std::unexpected(std::move(access.error()));
    for (const auto* v : {&*inventory, &*access}) {
        if (!*v || (v == &*access && !revoke)) continue;
        auto items = team_sync::live_items(c, (*v)->vault_id, TeamItemKind::AccessGrant);
        if (!items) return std::unexpected(std::move(items.error()));
        for (const auto& [id, item] : *items)
            if (const auto* d = item.get<AccessGrantData>();
                d && d->grant_id == g.id && d->server_ref == g.server_ref)
                return *d;
    }
    return std::nullopt;
}

// Skipped with a code, or the facts.
using Gathered = std::variant<std::string, Facts>;

Result<Gathered> gather(sqlite::Connection& c, std::string_view org, const GrantView& g,
                        bool revoke) {
    auto linked = team_store::linked_server(c, org, g.server_ref);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (!*linked) return Gathered(std::string("no_linked_server"));
    auto details = grant_details(c, org, g, revoke);
    if (!details) return std::unexpected(std::move(details.error()));
    if (!*details) return Gathered(std::string("grant_details_missing"));
    Facts facts;
    facts.server_id = **linked;
    facts.details = std::move(**details);
    auto access = team_store::vault_for(c, org, "access", g.user_id);
    if (!access) return std::unexpected(std::move(access.error()));
    if (*access) {
        auto keys = team_sync::live_items(c, (*access)->vault_id, TeamItemKind::MemberKey);
        if (!keys) return std::unexpected(std::move(keys.error()));
        if (!keys->empty())
            if (const auto* k = keys->front().second.get<MemberKeyData>()) facts.key = *k;
    }
    facts.server = database::get_server(c, facts.server_id);
    auto managed = team_store::managed_by(c, facts.server_id);
    if (!managed) return std::unexpected(std::move(managed.error()));
    facts.server_managed = managed->has_value();
    return Gathered(std::move(facts));
}

struct Failure {
    std::string code;
    std::string message;
};

void audit(const GrantView& g, const WorkOutcome& outcome) {
    audit_log::AuditEvent event(outcome.op == "revoke" ? audit_log::AuditAction::kAccessRevoke
                                                       : audit_log::AuditAction::kAccessProvision);
    event.target = g.id;
    event.outcome =
        outcome.outcome == "ok" ? audit_log::AuditOutcome::ok : audit_log::AuditOutcome::failed;
    event.fixed_outcome = event.outcome;
    event.detail = work_detail(g, outcome);
    audit_log::writer::emit(std::move(event));
}

bool skip_code(std::string_view code) {
    return code.starts_with("grant_") || code == "member_key_missing";
}

team_sync::TeamResult<WorkOutcome> work_one(team_sync::TeamSession& session,
                                            const ScriptRunner& runner, std::string_view org,
                                            const GrantView& g) {
    WorkOutcome outcome;
    outcome.org_id = std::string(org);
    outcome.grant_id = g.id;
    const bool revoke = g.status == "revoking";
    outcome.op = revoke ? "revoke" : "provision";
    outcome.outcome = "skipped";

    if (g.lease && !g.lease->this_device)
        return WorkOutcome::skipped(std::move(outcome), "leased_elsewhere");

    auto gathered =
        session.with_db([&](sqlite::Connection& c) { return gather(c, org, g, revoke); });
    if (!gathered)
        return std::unexpected(team_sync::TeamError::database(std::move(gathered.error())));
    if (auto* code = std::get_if<std::string>(&*gathered))
        return WorkOutcome::skipped(std::move(outcome), std::move(*code));
    auto& facts = std::get<Facts>(*gathered);

    // The service's copy of the grant must ask for what the administrator sealed: a changed
    // record must never turn a plain account into a privileged one.
    if (g.account_mode != facts.details.account_mode ||
        (!revoke && g.linux_level != facts.details.linux_level)) {
        outcome.outcome = "failed";
        outcome.code = "unexpected_output";
        outcome.message = std::string(kGrantRecordMismatch);
        audit(g, outcome);
        return outcome;
    }

    std::string key;
    bool key_mismatch = false;
    if (!revoke) {
        if (!facts.key || !g.member_key_fingerprint)
            return WorkOutcome::skipped(std::move(outcome), "member_key_missing");
        auto normal = server_access::normalize_member_key(facts.key->public_key);
        auto print = server_access::fingerprint(facts.key->public_key);
        if (normal && print && *print == *g.member_key_fingerprint &&
            *print == facts.key->fingerprint)
            key = std::move(*normal);
        else
            key_mismatch = true;
    }

    const json lease_body{{"op", outcome.op}, {"version", g.version}};
    auto lease =
        session.client.org_request("POST", grants_path(org) + "/" + g.id + "/lease", lease_body);
    if (!lease) {
        if (lease.error().kind == OrgError::Kind::Service && skip_code(lease.error().code))
            return WorkOutcome::skipped(std::move(outcome), lease.error().code);
        return std::unexpected(team_sync::TeamError::org(std::move(lease.error())));
    }
    std::uint64_t version = g.version;
    if (lease->is_object() && lease->contains("grant") && (*lease)["grant"].is_object()) {
        const auto& v = (*lease)["grant"].value("version", json());
        if (v.is_number_unsigned()) version = v.get<std::uint64_t>();
    }

    std::optional<Failure> failure;
    std::optional<server_access::ScriptReport> report;
    if (key_mismatch) {
        failure = Failure{"member_key_mismatch", std::string(kKeyMismatch)};
    } else if (!facts.server) {
        failure = Failure{"connection_failed", facts.server.error().display()};
    } else if (!facts.server->route.empty() || facts.server_managed) {
        failure = Failure{"connection_failed", std::string(kNoRelay)};
    } else {
        const auto& d = facts.details;
        Status checked = server_access::validate_grant_id(g.id);
        if (checked)
            checked =
                server_access::check_account(d.linux_username, g.account_mode,
                                             revoke ? std::nullopt : std::optional(g.linux_level));
        if (checked && !revoke) {
            if (auto again = server_access::normalize_member_key(key); !again)
                checked = fail(again.error());
        }
        if (!checked) {
            failure = Failure{"unexpected_output", checked.error().message()};
        } else {
            std::vector<std::string> args;
            if (revoke) {
                const auto how = g.account_mode == server_access::AccountMode::created
                                     ? g.revoke_mode.value_or(server_access::RevokeMode::key_only)
                                     : server_access::RevokeMode::key_only;
                const bool archive = d.archive_home && how == server_access::RevokeMode::delete_;
                args = {"revoke",
                        g.id,
                        d.linux_username,
                        std::string(name_of(g.account_mode)),
                        std::string(name_of(how)),
                        archive ? "1" : "0"};
            } else {
                args = {"provision",
                        g.id,
                        d.linux_username,
                        std::string(name_of(g.account_mode)),
                        std::string(name_of(g.linux_level)),
                        key};
            }
            auto run = runner.run(*facts.server, server_access::wrap(args, true));
            if (!run) {
                failure = Failure{"connection_failed", run.error().display()};
            } else {
                auto judged = server_access::classify(*run);
                if (auto* e = std::get_if<server_access::ScriptError>(&judged))
                    failure = Failure{e->code, e->message};
                else
                    report = std::get<server_access::ScriptReport>(std::move(judged));
            }
        }
    }

    json result{{"version", version}, {"op", outcome.op}};
    if (report) {
        outcome.outcome = "ok";
        outcome.warnings = report->warnings;
        result["outcome"] = "ok";
        if (!revoke) {
            std::string installed;
            if (auto v = report->value("fingerprint"); v && v->starts_with("SHA256:"))
                installed = *v;
            else if (auto local = server_access::fingerprint(key))
                installed = *local;
            result["installed_key_fingerprint"] = installed;
        }
    } else {
        outcome.outcome = "failed";
        outcome.code = failure->code;
        outcome.message = failure->message;
        result["outcome"] = "failed";
        result["error_code"] = failure->code;
    }
    auto answered =
        session.client.org_request("POST", grants_path(org) + "/" + g.id + "/result", result);
    if (!answered) return std::unexpected(team_sync::TeamError::org(std::move(answered.error())));
    std::optional<std::string> status;
    if (answered->is_object() && answered->contains("grant") && (*answered)["grant"].is_object()) {
        const auto& s = (*answered)["grant"].value("status", json());
        if (s.is_string()) status = s.get<std::string>();
    }

    if (revoke && report && status != "pending") {
        auto retired =
            session.with_db([&](sqlite::Connection& c) { return retire_grant_items(c, org, g); });
        if (!retired)
            return std::unexpected(team_sync::TeamError::database(std::move(retired.error())));
    }
    audit(g, outcome);
    return outcome;
}

}  // namespace

WorkOutcome WorkOutcome::skipped(WorkOutcome outcome, std::string code) {
    outcome.code = std::move(code);
    return outcome;
}

server_access::ScriptError script_error(std::string code, std::string message) {
    return {std::move(code), std::move(message)};
}

std::string work_detail(const GrantView& g, const WorkOutcome& outcome) {
    std::string detail =
        fmt::format("server_ref {} level {} mode {} {}", g.server_ref, name_of(g.linux_level),
                    name_of(g.account_mode), outcome.outcome);
    if (outcome.code) detail += " " + *outcome.code;
    if (!outcome.warnings.empty())
        detail += " warnings " + fmt::format("{}", fmt::join(outcome.warnings, ","));
    return detail;
}

Status tombstone(sqlite::Connection& c, const team_store::TeamVault& vault,
                 std::string_view item_id, TeamItemKind kind) {
    auto row = team_store::item(c, vault.vault_id, item_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->deleted) return {};
    return team_sync::write_item(c, vault.vault_id, item_id, team_items::TeamItem::tombstone(kind));
}

Status retire_grant_items(sqlite::Connection& c, std::string_view org_id, const GrantView& g) {
    auto access = team_store::vault_for(c, org_id, "access", g.user_id);
    if (!access) return std::unexpected(std::move(access.error()));
    if (*access) {
        if (auto done = tombstone(c, **access, g.id, TeamItemKind::AccessGrant); !done) return done;
        auto grants = team_sync::live_items(c, (*access)->vault_id, TeamItemKind::AccessGrant);
        if (!grants) return std::unexpected(std::move(grants.error()));
        bool named_elsewhere = false;
        for (const auto& [id, item] : *grants)
            if (const auto* d = item.get<AccessGrantData>();
                id != g.id && d && d->server_ref == g.server_ref)
                named_elsewhere = true;
        if (!named_elsewhere)
            if (auto done = tombstone(c, **access, g.server_ref, TeamItemKind::OrgServer); !done)
                return done;
    }
    auto inventory = team_store::vault_for(c, org_id, "inventory", std::nullopt);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    if (*inventory)
        if (auto done = tombstone(c, **inventory, g.id, TeamItemKind::AccessGrant); !done)
            return done;
    return {};
}

team_sync::TeamResult<std::vector<server_access::GrantView>> service_grants(
    team_sync::TeamSession& session, std::string_view org_id) {
    auto listed = session.client.org_request("GET", grants_path(org_id), std::nullopt);
    if (!listed) return std::unexpected(team_sync::TeamError::org(std::move(listed.error())));
    std::vector<GrantView> out;
    if (listed->is_object())
        if (auto it = listed->find("grants"); it != listed->end() && it->is_array())
            for (const auto& value : *it)
                if (auto grant = records::read<GrantView>(value)) out.push_back(std::move(*grant));
    return out;
}

team_sync::TeamResult<std::vector<WorkOutcome>> run_admin_work(
    team_sync::TeamSession& session, const ScriptRunner& runner,
    const std::vector<team_sync::OrgMembership>& memberships,
    const std::optional<std::string>& grant_id) {
    // One pass at a time on this device: the background pass and a command both hold this
    // device's lease, so side by side they would run one grant's script twice and the slower
    // report would be refused as stale. The later pass lists the grants afresh and finds the
    // work done.
    static std::mutex one_pass;
    std::lock_guard serial(one_pass);
    std::vector<WorkOutcome> outcomes;
    for (const auto& m : memberships) {
        if (!m.is_admin()) continue;
        for (const std::string_view status : {"pending", "revoking"}) {
            auto listed = session.client.org_request(
                "GET", fmt::format("{}?status={}", grants_path(m.id), status), std::nullopt);
            if (!listed)
                return std::unexpected(team_sync::TeamError::org(std::move(listed.error())));
            const json* grants = nullptr;
            if (listed->is_object())
                if (auto it = listed->find("grants"); it != listed->end() && it->is_array())
                    grants = &*it;
            if (grants == nullptr) continue;
            for (const auto& value : *grants) {
                auto grant = records::read<GrantView>(value);
                if (!grant) continue;
                if (grant_id && *grant_id != grant->id) continue;
                if (grant->status != status || grant->awaits_request()) continue;
                auto outcome = work_one(session, runner, m.id, *grant);
                if (!outcome) return std::unexpected(std::move(outcome.error()));
                outcomes.push_back(std::move(*outcome));
            }
        }
    }
    return outcomes;
}

}  // namespace klv::team_access
