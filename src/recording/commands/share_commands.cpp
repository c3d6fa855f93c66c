#include "recording/commands/share_commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "account/document.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/environment.hpp"
#include "policy/effective.hpp"
#include "recording/commands/library_commands.hpp"
#include "recording/commands/recordings.hpp"
#include "recording/library.hpp"
#include "recording/registry.hpp"
#include "recording/share/share.hpp"
#include "sync/pass/cycle.hpp"
#include "team/commands/access.hpp"
#include "team/sync/items.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vaults.hpp"

namespace klv::commands::recordings {

using session_recording::SessionRecordings;

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;
using recording_share::SharedRecording;

template <class T>
using Reply = std::expected<T, DomainError>;

std::optional<recording_share::Retention> retention_of(sqlite::Connection& c) {
    auto r = enforced_retention(c);
    if (!r) return std::nullopt;
    return recording_share::Retention{r->organization_id, r->days};
}

Reply<void> team_pass(AppState& state, const access::TeamContext& ctx,
                      const std::vector<team_sync::OrgMembership>& orgs) {
    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    auto report = team_sync::sync_teams(session, orgs);
    if (!report) return std::unexpected(access::team_err(std::move(report.error())));
    return {};
}

Reply<SharedRecording> share(AppState& state, SessionRecordings& recordings,
                             const std::string& recording_id) {
    std::string user_id, sharer_name;
    ShareTarget target;
    {
        auto db = state.db.lock();
        auto account = account::sync_account(*db);
        if (!account)
            return std::unexpected(DomainError::account_required("session_recording_share"));
        user_id = account->user_id;
        auto found = KLV_TRY(share_target(*db, user_id));
        if (!found) return std::unexpected(DomainError::validation("recording_id", kJoinFirst));
        target = std::move(*found);
        sharer_name = recording_share::sharer(*db, user_id);
    }
    // The file is read and the item built without the lock.
    auto item = KLV_TRY(recording_share::item_from_recording(recordings.folder(), recording_id,
                                                             recordings.active_ids(), sharer_name,
                                                             recording_share::Clock::now()));
    const auto ctx = KLV_TRY(access::context(state));
    auto orgs = team_sync::memberships(ctx.client);
    if (!orgs) return std::unexpected(access::team_err(std::move(orgs.error())));
    const auto membership = std::find_if(orgs->begin(), orgs->end(),
                                         [&](const auto& m) { return m.id == target.org_id; });
    if (membership == orgs->end()) return std::unexpected(no_vault(target.org_name));
    std::optional<team_store::TeamVault> vault;
    {
        auto db = state.db.lock();
        auto mine = recording_share::my_vault(*db, target.org_id, user_id);
        if (!mine) return std::unexpected(DomainError::internal(mine.error()));
        vault = std::move(*mine);
    }
    std::string vault_id;
    if (vault) {
        vault_id = vault->vault_id;
    } else {
        if (!membership->is_admin()) return std::unexpected(no_vault(target.org_name));
        team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
        auto created = team_sync::create_vault(session, target.org_id, "access", user_id);
        if (!created) return std::unexpected(access::team_err(std::move(created.error())));
        vault_id = std::move(*created);
        KLV_TRY(team_pass(state, ctx, *orgs));
    }
    std::string item_id;
    {
        auto db = state.db.lock();
        auto queued = recording_share::queue(*db, vault_id, item);
        if (!queued) return std::unexpected(DomainError::internal(queued.error()));
        item_id = std::move(*queued);
    }
    KLV_TRY(team_pass(state, ctx, *orgs));
    auto db = state.db.lock();
    auto listed = recording_share::list(*db, user_id, std::nullopt, recording_share::Clock::now());
    if (!listed) return std::unexpected(DomainError::internal(listed.error()));
    for (auto& s : *listed)
        if (s.item_id == item_id) return std::move(s);
    return std::unexpected(DomainError::internal("the shared recording was not stored"));
}

Reply<void> unshare(AppState& state, const std::string& item_id) {
    const auto ctx = KLV_TRY(access::context(state));
    {
        auto db = state.db.lock();
        const bool required = policy::current(*db).requires_(kShareRequiredKey);
        const auto organization = required ? account::enforced_organization(*db) : std::nullopt;
        auto found = recording_share::find(*db, item_id);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        if (!*found) return std::unexpected(DomainError::validation("item_id", kSharedGone));
        const auto& [vault, data] = **found;
        // The one production reading of the application: "Production" is production too.
        if (organization && vault.org_id == organization->id && data.environment &&
            environment::is_production(*data.environment))
            return std::unexpected(
                DomainError::policy(std::string(kShareRequiredKey), kShareRequiredMessage));
        if (vault.role != "writer")
            return std::unexpected(DomainError::validation("item_id", kReadOnlyShared));
        if (auto written = team_sync::write_item(
                *db, vault.vault_id, item_id,
                team_items::TeamItem::tombstone(team_items::TeamItemKind::Recording));
            !written)
            return std::unexpected(DomainError::internal(written.error()));
    }
    auto orgs = team_sync::memberships(ctx.client);
    if (!orgs) return std::unexpected(access::team_err(std::move(orgs.error())));
    return team_pass(state, ctx, *orgs);
}

}  // namespace

DomainError no_vault(std::string_view org_name) {
    return DomainError::validation(
        "recording_id",
        fmt::format("{} has no vault for you yet: an owner or admin sets it up when they give you "
                    "access to a server. Ask them, then try again.",
                    org_name));
}

std::expected<std::optional<ShareTarget>, DomainError> share_target(sqlite::Connection& c,
                                                                    std::string_view user_id) {
    auto org = account::enforced_organization(c);
    if (!org) return std::optional<ShareTarget>();
    auto vault = recording_share::my_vault(c, org->id, user_id);
    if (!vault) return std::unexpected(DomainError::internal(vault.error()));
    const bool admin = org->role == "owner" || org->role == "admin";
    return std::optional<ShareTarget>(ShareTarget{org->id, org->name, vault->has_value() || admin});
}

ShareStepReport share_step(AppState& state, SessionRecordings& recordings, std::string_view user_id,
                           std::chrono::system_clock::time_point now) {
    ShareStepReport report;
    const auto warn = [](const Error& e) {
        startup_report::warn("shared recordings: " + e.display());
    };
    const auto active = recordings.active_ids();
    std::optional<account::Organization> organization;
    std::optional<policy::EffectivePolicy> effective;
    // Expiry: one hold for the tombstones.
    {
        auto db = state.db.lock();
        organization = account::enforced_organization(*db);
        if (!organization) return report;
        effective = policy::EffectivePolicy::from_organization(organization);
        if (const auto days = effective->recording_retention_cap_days()) {
            auto vaults = team_store::vaults(*db);
            if (!vaults) {
                warn(vaults.error());
                return report;
            }
            for (const auto& v : *vaults) {
                if (v.org_id != organization->id || v.purpose != "access" || v.role != "writer")
                    continue;
                auto items = recording_share::recordings_in(*db, v.vault_id);
                if (!items) {
                    warn(items.error());
                    return report;
                }
                for (const auto& [id, data, pending] : *items) {
                    if (!recording_share::expired(data.started_at, *days, now)) continue;
                    auto written = team_sync::write_item(
                        *db, v.vault_id, id,
                        team_items::TeamItem::tombstone(team_items::TeamItemKind::Recording));
                    if (!written) {
                        warn(written.error());
                        return report;
                    }
                    ++report.expired;
                }
            }
        }
    }
    if (!effective->requires_(kShareRequiredKey)) return report;
    // What to share: another hold for the vault, what is in it and the sharer's name.
    std::string sharer_name, vault_id;
    std::set<std::string> shared;
    {
        auto db = state.db.lock();
        sharer_name = recording_share::sharer(*db, user_id);
        auto vault = recording_share::my_vault(*db, organization->id, user_id);
        if (!vault) {
            warn(vault.error());
            return report;
        }
        if (!*vault) return report;
        vault_id = (*vault)->vault_id;
        auto ids = recording_share::shared_source_ids(*db, organization->id, user_id);
        if (!ids) {
            warn(ids.error());
            return report;
        }
        shared = std::move(*ids);
    }
    auto stored = session_recording::list(recordings.folder(), active);
    if (!stored) {
        warn(stored.error());
        return report;
    }
    for (const auto& r : *stored) {
        if (r.active || active.contains(r.id) || shared.contains(r.id)) continue;
        if (!r.environment || !environment::is_production(*r.environment)) continue;
        // Built without the lock: the file is read and masked here.
        auto item = recording_share::item_from_recording(recordings.folder(), r.id, active,
                                                         sharer_name, now);
        if (!item) {
            // A recording the organisation requires that cannot go would otherwise be retried
            // every cycle without a word.
            startup_report::warn(fmt::format("shared recordings: {} could not be shared: {}", r.id,
                                             item.error().message()));
            ++report.skipped;
            continue;
        }
        auto db = state.db.lock();
        // A share by the command meanwhile is found by its source id: nothing is written twice.
        auto queued = recording_share::queue(*db, vault_id, *item);
        if (!queued) {
            warn(queued.error());
            return report;
        }
        ++report.queued;
    }
    return report;
}

void install_share_step(std::shared_ptr<SessionRecordings> recordings) {
    static std::once_flag added;
    std::call_once(added, [&] {
        sync_worker::after_pass().add(
            sync_worker::AfterPass::recordings, "shared recordings",
            [recordings](AppState& state, sync_worker::Worker&, const sync_engine::Session& session,
                         const sync_engine::SyncReport&) {
                (void)share_step(state, *recordings, session.user_id,
                                 std::chrono::system_clock::now());
            });
    });
}

void register_share_commands(dispatch::CommandTable& table) {
    table.add_blocking("session_recording_share",
                       [](AppState& state, SessionRecordings& recordings,
                          Arg<"recording_id", std::string> id) -> Reply<SharedRecording> {
                           KLV_TRY(require_unlocked(state));
                           return audit_log::observe(
                               AuditEvent(AuditAction::kRecordingShare).with_target(*id),
                               share(state, recordings, *id));
                       });
    table.add_blocking("session_recording_unshare",
                       [](AppState& state, Arg<"item_id", std::string> id) -> Reply<void> {
                           KLV_TRY(require_unlocked(state));
                           return audit_log::observe(
                               AuditEvent(AuditAction::kRecordingUnshare).with_target(*id),
                               unshare(state, *id));
                       });
    table.add("session_recordings_shared",
              [](AppState& state) -> Reply<std::vector<SharedRecording>> {
                  KLV_TRY(require_unlocked(state));
                  auto db = state.db.read();
                  auto account = account::sync_account(*db);
                  if (!account) return std::vector<SharedRecording>{};
                  auto listed = recording_share::list(*db, account->user_id, retention_of(*db),
                                                      recording_share::Clock::now());
                  if (!listed) return std::unexpected(DomainError::internal(listed.error()));
                  return std::move(*listed);
              });
    table.add("session_recording_shared_read",
              [](AppState& state, Arg<"item_id", std::string> id) -> Reply<std::string> {
                  KLV_TRY(require_unlocked(state));
                  auto db = state.db.read();
                  const auto account = account::sync_account(*db);
                  // What retention hides cannot be played either.
                  auto listed =
                      recording_share::list(*db, account ? account->user_id : "", retention_of(*db),
                                            recording_share::Clock::now());
                  if (!listed) return std::unexpected(DomainError::internal(listed.error()));
                  if (std::none_of(listed->begin(), listed->end(),
                                   [&](const auto& s) { return s.item_id == *id; }))
                      return std::unexpected(DomainError::validation("item_id", kSharedGone));
                  auto found = recording_share::find(*db, *id);
                  if (!found) return std::unexpected(DomainError::internal(found.error()));
                  if (!*found)
                      return std::unexpected(DomainError::validation("item_id", kSharedGone));
                  auto masked = session_recording::redact_asciicast((*found)->second.cast);
                  if (!masked) return std::unexpected(DomainError::internal(masked.error()));
                  return std::move(*masked);
              });
}

}  // namespace klv::commands::recordings
