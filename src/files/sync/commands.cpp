#include "files/sync/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "models/environment.hpp"
#include "os/shell.hpp"
#include "os/user_paths.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_stream.hpp"

namespace klv::commands::files {

namespace {

using folder_sync::Action;

std::size_t count_actions(const folder_sync::RunRequest& plan, Action a, Action b) {
    return static_cast<std::size_t>(
        std::count_if(plan.items.begin(), plan.items.end(),
                      [&](const folder_sync::Item& i) { return i.action == a || i.action == b; }));
}

bool any_action(const folder_sync::RunRequest& plan, Action a) {
    return count_actions(plan, a, a) > 0;
}

// A run that did not do all it was asked is audited as failed, with what it did.
void mark_incomplete(audit_log::AuditEvent& event, const folder_sync::RunOutcome& out) {
    if (out.failed_count == 0 && out.kept_count == 0 && !out.deletion_error &&
        !out.deletions_skipped && !out.cancelled)
        return;
    event.fixed_outcome = audit_log::AuditOutcome::failed;
    std::string detail = event.detail.value_or("");
    detail += fmt::format(" · {} copied, {} failed, {} kept", out.copied, out.failed_count,
                          out.kept_count);
    if (out.cancelled) detail += " · cancelled";
    if (out.deletions_skipped) detail += " · deletions skipped";
    if (out.deletion_error) detail += " · deletion error";
    event.detail = std::move(detail);
}

}  // namespace

std::expected<folder_sync::Comparison, DomainError> compare_folders(
    TransferManager& transfers, const models::Server& server,
    const std::filesystem::path& local_root, const folder_sync::CompareRequest& request,
    const child_cancel::Flag& cancel) {
    auto local = folder_sync::walk_local(local_root, request.excludes, *cancel);
    if (!local) return std::unexpected(DomainError::validation("local", local.error()));
    auto remote = KLV_TRY(
        folder_sync::list_remote(transfers, server, request.remote, request.excludes, cancel));
    folder_sync::Verdicts verdicts;
    if (request.checksum)
        verdicts = KLV_TRY(folder_sync::content_verdicts(
            transfers, server, local_root, request.remote,
            folder_sync::checksum_candidates(*local, remote), cancel));
    folder_sync::Comparison out;
    out.local = folder_sync::text(local_root);
    out.remote = request.remote;
    out.entries = folder_sync::compare(*local, remote, verdicts, request.hour_shift);
    return out;
}

std::expected<folder_sync::Comparison, DomainError> sftp_sync_compare(
    AppState& state, TransferManager& transfers, std::string_view server_id,
    std::string_view run_id, const folder_sync::CompareRequest& request) {
    KLV_TRY(require_unlocked(state));
    audit_log::AuditEvent event(audit_log::AuditAction::kPolicyDenied);
    event.server_id = std::string(server_id);
    event.target = request.remote;
    event.detail = "sftp_sync_compare";
    auto result = [&]() -> std::expected<folder_sync::Comparison, DomainError> {
        KLV_TRY(remote::validate_run_id(run_id));
        if (auto root = folder_sync::check_remote_root(request.remote); !root)
            return std::unexpected(DomainError::validation("request", root.error().display()));
        if (auto refusal = folder_sync::exclude_refusal(request.excludes))
            return std::unexpected(DomainError::validation("request", *refusal));
        auto local = user_paths::checked_tree(request.local, user_paths::Access::read);
        if (!local) return std::unexpected(DomainError::validation("local", local.error()));
        auto server = KLV_TRY(connect_server::connect_server(
            state, server_id, {"protocols.sftp"}, connect_server::GrantCapability::files));
        auto held = remote_stream::hold(run_id);
        if (!held)
            return std::unexpected(
                DomainError::validation("runId", "a run with this id is already in progress"));
        return compare_folders(transfers, server, *local, request, held->flag());
    }();
    return audit_log::denied_only(std::move(event), std::move(result));
}

std::expected<folder_sync::RunOutcome, DomainError> sftp_sync_run(
    AppState& state, TransferManager& transfers, clock::Clock& clock, std::string_view server_id,
    std::string_view run_id, const folder_sync::RunRequest& plan) {
    KLV_TRY(require_unlocked(state));
    audit_log::AuditEvent event(audit_log::AuditAction::kTransferStart);
    event.server_id = std::string(server_id);
    event.target = fmt::format("{} \u21c4 {}", plan.local, plan.remote);
    event.detail = fmt::format(
        "sync · {}{} · {} up · {} down · {} delete", folder_sync::direction_text(plan.direction),
        plan.mirror ? " mirror" : "", count_actions(plan, Action::upload, Action::upload),
        count_actions(plan, Action::download, Action::download),
        count_actions(plan, Action::delete_local, Action::delete_remote));
    auto result = [&]() -> std::expected<folder_sync::RunOutcome, DomainError> {
        KLV_TRY(remote::validate_run_id(run_id));
        if (auto refusal = folder_sync::plan_refusal(plan))
            return std::unexpected(DomainError::validation("request", *refusal));
        std::vector<std::string> keys = {"protocols.sftp"};
        if (any_action(plan, Action::upload)) keys.emplace_back("transfers.upload");
        if (any_action(plan, Action::download)) keys.emplace_back("transfers.download");
        auto server = KLV_TRY(connect_server::connect_server(
            state, server_id, keys, connect_server::GrantCapability::files));
        if (any_action(plan, Action::delete_remote) &&
            environment::is_production(server.environment) && !plan.production_confirmed)
            return std::unexpected(DomainError::validation(
                "production_confirmed",
                "this is a production server: confirm the deletions first"));
        const bool writes =
            any_action(plan, Action::download) || any_action(plan, Action::delete_local);
        auto local = user_paths::checked_tree(
            plan.local, writes ? user_paths::Access::write : user_paths::Access::read);
        if (!local) return std::unexpected(DomainError::validation("local", local.error()));
        auto held = remote_stream::hold(run_id);
        if (!held)
            return std::unexpected(
                DomainError::validation("runId", "a run with this id is already in progress"));
        return run_folder_sync(transfers, clock, server, *local, plan, held->flag());
    }();
    if (result) mark_incomplete(event, *result);
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<bool, DomainError> sftp_sync_cancel(std::string_view run_id) {
    KLV_TRY(remote::validate_run_id(run_id));
    return remote_stream::cancel(run_id);
}

void register_sync_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    using dispatch::Arg;
    table.add_blocking(
        "sftp_sync_compare",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"run_id", std::string> run_id, Arg<"request", folder_sync::CompareRequest> request) {
            return sftp_sync_compare(state, transfers, *server_id, *run_id, *request);
        });
    table.add_blocking("sftp_sync_run", [&clock](AppState& state, TransferManager& transfers,
                                                 Arg<"server_id", std::string> server_id,
                                                 Arg<"run_id", std::string> run_id,
                                                 Arg<"request", folder_sync::RunRequest> request) {
        return sftp_sync_run(state, transfers, clock, *server_id, *run_id, *request);
    });
    // Only flips the run's flag, so it answers whatever else runs.
    table.add_synchronous("sftp_sync_cancel", [](Arg<"run_id", std::string> run_id) {
        return sftp_sync_cancel(*run_id);
    });
}

}  // namespace klv::commands::files
