#include "team/access/pass.hpp"

#include <utility>

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/pass.hpp"

namespace klv::team_access {

team_sync::TeamResult<TeamPassSummary> team_pass(team_sync::TeamSession& session,
                                                 const std::filesystem::path& /*keys_folder*/,
                                                 const KeyGenerator& /*keys*/,
                                                 const ScriptRunner& /*runner*/) {
    auto memberships = team_sync::memberships(session.client);
    if (!memberships) return std::unexpected(std::move(memberships.error()));
    TeamPassSummary summary;
    if (memberships->empty()) return summary;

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
    summary.access_changed = report->access_changed;

    if (summary.rekeyed > 0) {
        audit_log::AuditEvent event(audit_log::AuditAction::kVaultRekey);
        event.detail = fmt::format("{} vault(s)", summary.rekeyed);
        audit_log::writer::emit(std::move(event));
    }
    return summary;
}

}  // namespace klv::team_access
