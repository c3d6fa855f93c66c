#include "team/access/pass.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "team/access/inventory.hpp"
#include "team/access/materialize.hpp"
#include "team/access/member_keys.hpp"
#include "team/access/work.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/notes.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/pass.hpp"

namespace klv::team_access {

namespace {

using team_sync::TeamError;

// Whether the result changed a granted row.
bool take_materialized(TeamPassSummary& summary, MaterializeResult result) {
    summary.managed_servers = result.managed;
    summary.removed_servers = std::move(result.removed);
    summary.stopped_tunnels = std::move(result.tunnels);
    return result.wrote;
}

}  // namespace

team_sync::TeamResult<TeamPassSummary> team_pass(team_sync::TeamSession& session,
                                                 const std::filesystem::path& keys_folder,
                                                 const KeyGenerator& keys,
                                                 const ScriptRunner& runner) {
    auto memberships = team_sync::memberships(session.client);
    if (!memberships) return std::unexpected(std::move(memberships.error()));
    TeamPassSummary summary;

    if (memberships->empty()) {
        // Gone from every organisation: only the granted rows whose grants are gone go.
        auto done = session.with_db(
            [&](sqlite::Connection& c) { return materialize(c, session.user_id, {}); });
        if (!done) return std::unexpected(TeamError::database(std::move(done.error())));
        (void)take_materialized(summary, std::move(*done));
        summary.access_changed = !summary.removed_servers.empty();
        return summary;
    }

    auto report = team_sync::sync_teams(session, *memberships);
    if (!report) return std::unexpected(std::move(report.error()));
    summary.vaults = report->vaults;
    summary.pulled = report->pulled;
    summary.pushed = report->pushed;
    summary.failures = report->failures;
    summary.sealed = report->sealed;
    summary.rekeyed = report->rekeyed;
    summary.errors = std::move(report->errors);
    summary.key_alerts = std::move(report->key_alerts);
    summary.unverified = std::move(report->unverified);
    bool changed = report->access_changed;

    // Member duties: a published key in every organisation that gave this member access.
    auto vaults = session.with_db([](sqlite::Connection& c) { return team_store::vaults(c); });
    if (!vaults) return std::unexpected(TeamError::database(std::move(vaults.error())));
    bool wrote = false;
    for (const auto& v : *vaults) {
        if (v.purpose != "access" || v.subject_user_id != session.user_id) continue;
        auto key = choose_member_key(session, keys_folder, v, keys);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) continue;
        auto published = publish_member_key(session, v, **key);
        if (!published) return std::unexpected(std::move(published.error()));
        wrote = wrote || *published;
    }

    // Administrator duties: every member's copies follow the inventory.
    for (const auto& m : *memberships) {
        if (!m.is_admin()) continue;
        // A member writes grant items into their own access vault too: only the grants the
        // service holds for them earn a copy. Asked only where this device writes a copy.
        const bool writes_copies = std::any_of(vaults->begin(), vaults->end(), [&](const auto& v) {
            return v.org_id == m.id && v.purpose == "access" && v.role == "writer";
        });
        if (writes_copies) {
            auto held = service_grants(session, m.id);
            if (!held) return std::unexpected(std::move(held.error()));
            auto written = session.with_db([&](sqlite::Connection& c) {
                return team_inventory::reconcile_access_copies(c, m.id, *held);
            });
            if (!written) return std::unexpected(TeamError::database(std::move(written.error())));
            wrote = wrote || *written > 0;
        }
        auto relayed = session.with_db([&](sqlite::Connection& c) {
            return team_notes::relay(c, m.id, std::chrono::system_clock::now());
        });
        if (!relayed) return std::unexpected(TeamError::database(std::move(relayed.error())));
        wrote = wrote || *relayed > 0;
    }

    if (wrote) {
        auto second = team_sync::sync_teams(session, *memberships);
        if (!second) return std::unexpected(std::move(second.error()));
        summary.pushed += second->pushed;
        changed = changed || second->access_changed;
    }

    std::map<std::string, std::string> names;
    for (const auto& m : *memberships)
        names.emplace(m.id, m.name);
    // The items' bodies decoded on a reading connection first, which waits for no writer and
    // holds up nobody; the step under the lock checks each against the stored text.
    auto ahead = [&] {
        auto reader = session.db.read();
        return decode_ahead(*reader, session.user_id);
    }();
    if (!ahead) return std::unexpected(TeamError::database(std::move(ahead.error())));
    auto done = session.with_db([&](sqlite::Connection& c) {
        return materialize(c, session.user_id, names, std::move(*ahead));
    });
    if (!done) return std::unexpected(TeamError::database(std::move(done.error())));
    // Files only, after the database is let go: commands that write need not wait for the
    // known_hosts store to be read.
    trust_shared_host_keys(done->host_keys);
    // A granted row written or changed is a change the connection gate must hear of.
    changed = take_materialized(summary, std::move(*done)) || changed;

    auto work = run_admin_work(session, runner, *memberships);
    if (!work) return std::unexpected(std::move(work.error()));
    summary.work = std::move(*work);
    for (const auto& w : summary.work)
        if (w.op == "revoke" && w.outcome == "ok") {
            // The retired grant items reach the service now, not on the next pass.
            auto third = team_sync::sync_teams(session, *memberships);
            if (!third) return std::unexpected(std::move(third.error()));
            break;
        }

    summary.access_changed = changed || !summary.removed_servers.empty();
    if (summary.rekeyed > 0) {
        audit_log::AuditEvent event(audit_log::AuditAction::kVaultRekey);
        event.detail = fmt::format("{} vault(s)", summary.rekeyed);
        audit_log::writer::emit(std::move(event));
    }
    return summary;
}

}  // namespace klv::team_access
