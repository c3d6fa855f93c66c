#include "team/sync/pass.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/store/sync_store.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/keys.hpp"
#include "team/sync/vault_sync.hpp"

namespace klv::team_sync {
namespace {

Status run(sqlite::Connection& c, const char* sql, std::string_view a,
           std::optional<std::string_view> b = std::nullopt,
           std::optional<std::string_view> d = std::nullopt) {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind(1, a); !st) return st;
    if (b)
        if (auto st = stmt->bind(2, *b); !st) return st;
    if (d)
        if (auto st = stmt->bind(3, *d); !st) return st;
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    return {};
}

// Items and state row of a vault gone from the service, in one transaction: a state row left
// with an advanced cursor and no items would never pull them again.
Status forget(sqlite::Connection& c, std::string_view vault_id) {
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return st;
    auto body = [&]() -> Status {
        if (auto st = run(c, "DELETE FROM team_vault_items WHERE vault_id = ?1", vault_id); !st)
            return st;
        return run(c, "DELETE FROM team_vault_state WHERE vault_id = ?1", vault_id);
    }();
    if (body) body = c.exec("COMMIT");
    if (!body) (void)c.exec("ROLLBACK");
    return body;
}

std::string sealed_by_unverified(const sync_client::VaultRecord& record, std::string_view sealer) {
    return "The " + record.team->purpose + " vault " + record.id + " was sealed by " +
           std::string(sealer) +
           ", whose account key is not verified on this device; it stays closed until you "
           "verify their key.";
}

// Whether the vault holds edits not yet accepted by the service.
Result<bool> has_unsent(sqlite::Connection& c, std::string_view vault_id) {
    auto stmt = c.prepare(
        "SELECT EXISTS(SELECT 1 FROM team_vault_items WHERE vault_id = ?1 AND dirty = 1)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto st = stmt->bind(1, vault_id); !st) return std::unexpected(std::move(st.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row && stmt->column_int64(0) != 0;
}

bool ends_pass(const TeamError& e) {
    const auto* sync = e.sync_error();
    if (!sync) return false;
    using K = SyncError::Kind;
    return sync->kind == K::SignedOut || sync->kind == K::Busy || sync->kind == K::Unavailable ||
           sync->kind == K::Offline || sync->kind == K::Slow;
}

}  // namespace

TeamResult<TeamReport> sync_teams(TeamSession& session,
                                  const std::vector<OrgMembership>& memberships) {
    auto listed = session.client.list_vaults();
    if (!listed) return std::unexpected(TeamError::sync(std::move(listed.error())));
    std::vector<sync_client::VaultRecord> kept;
    std::set<std::string> ids;
    for (auto& v : *listed) {
        if (v.kind != "team" || !v.team) continue;
        ids.insert(v.id);
        kept.push_back(std::move(v));
    }

    TeamReport report;
    // A vault the list leaves out is forgotten at once when nothing waits to be sent; one with
    // unsent edits only once the vault itself answers that it is gone, so that a list that
    // forgets a vault for a moment loses no edit.
    struct Missing {
        std::string vault_id;
        bool access = false;
        bool unsent = false;
        std::uint64_t cursor = 0;
    };
    auto missing = session.with_db([&](sqlite::Connection& c) -> Result<std::vector<Missing>> {
        auto local = team_store::vaults(c);
        if (!local) return std::unexpected(std::move(local.error()));
        std::vector<Missing> out;
        for (const auto& v : *local) {
            if (ids.contains(v.vault_id)) continue;
            auto unsent = has_unsent(c, v.vault_id);
            if (!unsent) return std::unexpected(std::move(unsent.error()));
            out.push_back({v.vault_id, v.purpose == "access", *unsent, v.cursor});
        }
        return out;
    });
    if (!missing) return std::unexpected(TeamError::database(std::move(missing.error())));
    for (const auto& m : *missing) {
        if (m.unsent) {
            auto feed = session.client.changes(m.vault_id, m.cursor);
            if (feed || feed.error().kind != SyncError::Kind::NotFound) continue;
        }
        if (m.access) report.access_changed = true;
        auto forgotten =
            session.with_db([&](sqlite::Connection& c) { return forget(c, m.vault_id); });
        if (!forgotten) return std::unexpected(TeamError::database(std::move(forgotten.error())));
    }

    KeyDirectory directory;
    std::map<std::string, std::map<std::string, nlohmann::json>> org_vaults;
    // A pull the service answered too slowly ends the pass, but only once the vaults after it
    // have sent what waits here: their pulls would wait as long again, their pushes are few.
    std::optional<TeamError> slow;
    for (const auto& record : kept) {
        const std::string& org_id = record.team->org_id;
        if (session.stop_asked())
            return std::unexpected(TeamError::sync(SyncError::of(SyncError::Kind::Offline)));
        if (slow) {
            auto pushed = push_waiting(session, directory, record);
            if (!pushed && ends_pass(pushed.error()))
                return std::unexpected(std::move(pushed.error()));
            // Any other failure is this vault's, met again by the next full pass.
            continue;
        }
        bool admin = false;
        for (const auto& m : memberships)
            if (m.id == org_id && m.is_admin()) admin = true;
        std::optional<nlohmann::json> view;
        if (admin) {
            auto cached = org_vaults.find(org_id);
            if (cached == org_vaults.end()) {
                std::map<std::string, nlohmann::json> found;
                // Only a canonical id goes into the path; anything else has no admin view.
                if (auto org = uuid::canonical(org_id)) {
                    auto reply =
                        session.client.org("GET", "/v1/orgs/" + *org + "/vaults", std::nullopt);
                    if (reply && reply->is_object() && reply->contains("vaults") &&
                        (*reply)["vaults"].is_array())
                        for (const auto& v : (*reply)["vaults"])
                            if (v.is_object() && v.contains("id") && v["id"].is_string())
                                found[v["id"].get<std::string>()] = v;
                }
                cached = org_vaults.emplace(org_id, std::move(found)).first;
            }
            if (auto it = cached->second.find(record.id); it != cached->second.end())
                view = it->second;
        }
        ++report.vaults;
        auto outcome = sync_one(session, directory, record, report, admin, view);

        const std::string now = time::store_now();
        auto recorded = session.with_db([&](sqlite::Connection& c) -> Status {
            if (outcome)
                return run(c,
                           "UPDATE team_vault_state SET last_sync_at = ?2, last_error = NULL, "
                           "updated_at = ?2 WHERE vault_id = ?1",
                           record.id, now);
            const std::string text =
                sync_store::first_chars(redaction::redact(outcome.error().text()), 512);
            return run(c,
                       "UPDATE team_vault_state SET last_error = ?2, updated_at = ?3 "
                       "WHERE vault_id = ?1",
                       record.id, text, now);
        });
        if (!recorded) return std::unexpected(TeamError::database(std::move(recorded.error())));

        if (outcome) {
            if (record.team->purpose == "access" && *outcome) report.access_changed = true;
            continue;
        }
        if (const auto* sync = outcome.error().sync_error();
            sync && sync->kind == SyncError::Kind::Slow) {
            slow = std::move(outcome.error());
            continue;
        }
        if (ends_pass(outcome.error())) return std::unexpected(std::move(outcome.error()));
        const auto* pin = outcome.error().pin_error();
        if (pin && pin->kind() == team_store::PinError::Kind::Changed)
            report.key_alerts.push_back(pin->detail());
        if (pin && pin->kind() == team_store::PinError::Kind::Unverified) {
            // The vault stays closed until its sealer's key is verified here.
            report.unverified.push_back(pin->detail());
            report.errors.push_back(sealed_by_unverified(record, pin->detail()));
            continue;
        }
        report.errors.push_back(outcome.error().text());
    }
    if (slow) return std::unexpected(std::move(*slow));
    // One person per changed or unverified key, however many of their vaults or seals met it.
    for (auto* ids : {&report.key_alerts, &report.unverified}) {
        std::set<std::string> seen;
        std::erase_if(*ids, [&](const std::string& id) { return !seen.insert(id).second; });
    }
    return report;
}

}  // namespace klv::team_sync
