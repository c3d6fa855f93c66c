#include "recording/commands/library_commands.hpp"

#include <utility>

#include "account/commercial_client.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/export.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/environment.hpp"
#include "os/user_paths.hpp"
#include "policy/effective.hpp"
#include "recording/bookmarks.hpp"
#include "recording/commands/recordings.hpp"
#include "recording/commands/share_commands.hpp"
#include "recording/plain_text.hpp"
#include "recording/registry.hpp"
#include "recording/retention.hpp"

namespace klv::commands::recordings {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using session_recording::ErrorKind;
using session_recording::SessionRecordings;
template <class T>
using Reply = std::expected<T, DomainError>;

constexpr std::string_view kStopFirstMessage = "stop the recording before deleting it";
constexpr std::string_view kBookmarkGoneMessage = "the bookmark no longer exists";
constexpr std::string_view kFormatMessage = "the export format must be cast or txt";

Reply<RecordingList> list_command(AppState& state, SessionRecordings& recordings) {
    KLV_TRY(require_unlocked(state));
    RecordingList out;
    std::set<std::string> shared;
    RecordingPlan plan;
    {
        auto db = state.db.lock();
        plan = KLV_TRY(recording_plan(*db));
        if (auto account = account::sync_account(*db); account && !account->user_id.empty()) {
            out.share = KLV_TRY(share_target(*db, account->user_id));
            if (out.share) {
                auto ids =
                    recording_share::shared_source_ids(*db, out.share->org_id, account->user_id);
                if (!ids) return std::unexpected(DomainError::internal(ids.error()));
                shared = std::move(*ids);
            }
        }
        out.share_required = policy::current(*db).requires_(kShareRequiredKey);
    }
    const auto active = recordings.active_ids();
    // Listing applies retention first, so the list never shows what retention would remove.
    auto pruned =
        session_recording::prune(recordings.folder(), plan.max_total_bytes, plan.retention_days,
                                 active, session_recording::retention_now());
    if (!pruned) return std::unexpected(DomainError::internal(pruned.error()));
    auto listed = session_recording::list(recordings.folder(), active);
    if (!listed) return std::unexpected(DomainError::internal(listed.error()));
    out.recordings = std::move(*listed);
    out.policy = std::string(policy_name(plan.policy));
    out.cap_bytes = plan.max_total_bytes;
    out.retention_days = plan.retention_days;
    for (const auto& r : out.recordings) {
        out.total_bytes += r.size_bytes;
        if (shared.contains(r.id)) out.shared_ids.push_back(r.id);
    }
    return out;
}

Reply<std::string> read_command(AppState& state, SessionRecordings& recordings,
                                const std::string& id) {
    KLV_TRY(require_unlocked(state));
    auto text = session_recording::read_asciicast(recordings.folder(), id);
    if (!text) return std::unexpected(recording_err(text.error()));
    return std::move(*text);
}

Reply<void> delete_command(AppState& state, SessionRecordings& recordings, const std::string& id) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event = AuditEvent(AuditAction::kRecordingDelete).with_target(id);
    auto result = [&]() -> Reply<void> {
        std::set<std::string> shared;
        bool share_required = false;
        policy::SessionRecording recording_policy = policy::SessionRecording::optional;
        {
            auto db = state.db.lock();
            const policy::EffectivePolicy effective = policy::current(*db);
            share_required = effective.requires_(kShareRequiredKey);
            recording_policy = effective.session_recording();
            auto organization = share_required ? account::enforced_organization(*db) : std::nullopt;
            auto account = share_required ? account::sync_account(*db) : std::nullopt;
            if (organization && account) {
                auto ids =
                    recording_share::shared_source_ids(*db, organization->id, account->user_id);
                if (!ids) return std::unexpected(DomainError::internal(ids.error()));
                shared = std::move(*ids);
            }
        }
        // A recording whose header cannot be read skips the production rule.
        if (auto s = session_recording::summary(recordings.folder(), id, recordings.active_ids());
            s && share_required && s->environment && environment::is_production(*s->environment) &&
            !shared.contains(id))
            return std::unexpected(
                DomainError::policy(std::string(kShareRequiredKey), kShareRequiredMessage));
        if (recording_policy == policy::SessionRecording::required)
            return std::unexpected(DomainError::policy(std::string(kPolicyKey), kRequiredMessage));
        if (recordings.active_ids().contains(id))
            return std::unexpected(DomainError::validation("recording_id", kStopFirstMessage));
        if (!session_recording::valid_id(id))
            return std::unexpected(recording_err(session_recording::not_found()));
        auto removed = session_recording::remove_files(
            session_recording::recording_path(recordings.folder(), id));
        if (!removed) return std::unexpected(recording_err(removed.error()));
        return {};
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

Reply<void> export_command(AppState& state, SessionRecordings& recordings, const std::string& id,
                           const std::string& path, const std::string& format) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event =
        AuditEvent(AuditAction::kRecordingExport).with_target(path).with_detail(format + " " + id);
    auto result = [&]() -> Reply<void> {
        {
            auto db = state.db.lock();
            KLV_TRY(policy::require_policy(*db, kExportPolicyKey));
        }
        Result<std::string> text = fail("");
        std::vector<std::string> extensions;
        if (format == "txt") {
            text = session_recording::read_plain_text(recordings.folder(), id);
            extensions = {"txt", "log"};
        } else if (format == "cast") {
            text = session_recording::read_asciicast(recordings.folder(), id);
            extensions = {"cast"};
        } else {
            return std::unexpected(DomainError::validation("format", kFormatMessage));
        }
        if (!text) return std::unexpected(recording_err(text.error()));
        auto checked = user_paths::checked_path(path, extensions, user_paths::Access::write);
        if (!checked) return std::unexpected(DomainError::validation("path", checked.error()));
        if (auto written = audit_log::export_file::write_private_file(*checked, *text); !written)
            return std::unexpected(DomainError::validation(
                "path", "could not write the file: " + written.error().display()));
        return {};
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

using Bookmarks = std::vector<session_recording::Bookmark>;

Reply<Bookmarks> bookmark_add_command(AppState& state, SessionRecordings& recordings,
                                      const std::string& id, std::uint64_t at_ms,
                                      const std::string& note) {
    KLV_TRY(require_unlocked(state));
    auto list = session_recording::add_bookmark(recordings.folder(), id, at_ms, note);
    if (!list) return std::unexpected(recording_err(list.error()));
    return std::move(*list);
}

Reply<Bookmarks> bookmark_remove_command(AppState& state, SessionRecordings& recordings,
                                         const std::string& id, const std::string& bookmark_id) {
    KLV_TRY(require_unlocked(state));
    auto list = session_recording::remove_bookmark(recordings.folder(), id, bookmark_id);
    if (!list) {
        if (session_recording::kind_of(list.error()) == ErrorKind::not_found)
            return std::unexpected(DomainError::validation("bookmark_id", kBookmarkGoneMessage));
        return std::unexpected(recording_err(list.error()));
    }
    return std::move(*list);
}

}  // namespace

DomainError recording_err(const Error& error) {
    switch (session_recording::kind_of(error)) {
        case ErrorKind::not_found:
            return DomainError::validation("recording_id", kGoneMessage);
        case ErrorKind::invalid_input:
            return DomainError::validation("bookmark", error.message());
        case ErrorKind::invalid_data:
        case ErrorKind::other:
            break;
    }
    return DomainError::internal(error);
}

void register_library_commands(dispatch::CommandTable& table) {
    table.add("session_recordings_list", [](AppState& state, SessionRecordings& recordings) {
        return list_command(state, recordings);
    });
    table.add("session_recording_read",
              [](AppState& state, SessionRecordings& recordings,
                 dispatch::Arg<"recording_id", std::string> recording_id) {
                  return read_command(state, recordings, *recording_id);
              });
    table.add("session_recording_delete",
              [](AppState& state, SessionRecordings& recordings,
                 dispatch::Arg<"recording_id", std::string> recording_id) {
                  return delete_command(state, recordings, *recording_id);
              });
    // The file goes where the user chose, which may be a slow or remote folder.
    table.add_blocking(
        "session_recording_export",
        [](AppState& state, SessionRecordings& recordings,
           dispatch::Arg<"recording_id", std::string> recording_id,
           dispatch::Arg<"path", std::string> path, dispatch::Arg<"format", std::string> format) {
            return export_command(state, recordings, *recording_id, *path, *format);
        });
    table.add(
        "session_recording_bookmark_add",
        [](AppState& state, SessionRecordings& recordings,
           dispatch::Arg<"recording_id", std::string> recording_id,
           dispatch::Arg<"at_ms", std::uint64_t> at_ms, dispatch::Arg<"note", std::string> note) {
            return bookmark_add_command(state, recordings, *recording_id, *at_ms, *note);
        });
    table.add("session_recording_bookmark_remove",
              [](AppState& state, SessionRecordings& recordings,
                 dispatch::Arg<"recording_id", std::string> recording_id,
                 dispatch::Arg<"bookmark_id", std::string> bookmark_id) {
                  return bookmark_remove_command(state, recordings, *recording_id, *bookmark_id);
              });
    register_share_commands(table);
}

}  // namespace klv::commands::recordings
