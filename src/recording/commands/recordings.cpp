#include "recording/commands/recordings.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/shutdown/shutdown.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "policy/catalog/catalog.hpp"
#include "recording/commands/share_commands.hpp"
#include "recording/registry.hpp"
#include "recording/retention.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::commands::recordings {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using session_recording::SessionRecordings;
using Reply = std::expected<SessionRecordingState, DomainError>;

constexpr std::uint64_t kMebibyte = 1048576;

// The plan with the cause of a failure kept, for the warnings of the background passes.
Result<RecordingPlan> plan_of(sqlite::Connection& c) {
    auto settings = database::load_settings(c);
    if (!settings)
        return std::unexpected(std::move(settings.error()).context("could not read the settings"));
    const policy::EffectivePolicy effective = policy::current(c);
    RecordingPlan plan;
    plan.max_total_bytes = std::uint64_t{settings->session_recording_max_total_mb} * kMebibyte;
    plan.retention_days = settings->session_recording_retention_days;
    if (auto cap = effective.recording_retention_cap_days(); cap && *cap < plan.retention_days)
        plan.retention_days = *cap;
    plan.policy = effective.session_recording();
    switch (plan.policy) {
        case policy::SessionRecording::required:
            plan.record = true;
            break;
        case policy::SessionRecording::forbidden:
            plan.record = false;
            break;
        case policy::SessionRecording::optional:
            plan.record = settings->session_recording_enabled;
            break;
    }
    return plan;
}

policy::SessionRecording current_policy(AppState& state) {
    auto db = state.db.lock();
    return policy::current(*db).session_recording();
}

SessionRecordingState state_of(SessionRecordings& recordings, std::string_view session_id,
                               policy::SessionRecording policy) {
    auto id = recordings.recording_id(session_id);
    const bool recording = id.has_value();
    return SessionRecordingState{recording, std::move(id), std::string(policy_name(policy))};
}

DomainError not_running() {
    return DomainError::validation("session_id", kNotRunningMessage);
}

// The event with the session's server, when it has one.
AuditEvent for_session(AuditEvent event, SessionRecordings& recordings,
                       std::string_view session_id) {
    if (auto server = recordings.server_id(session_id)) event.server_id = std::move(*server);
    return event;
}

Reply start_command(AppState& state, SessionRecordings& recordings, const std::string& id) {
    KLV_TRY(require_unlocked(state));
    std::optional<std::string> target;
    auto result = [&]() -> Reply {
        // The database stays locked across the start, as for every start: the database lock
        // comes before the slot's recorder lock.
        auto db = state.db.lock();
        const RecordingPlan plan = KLV_TRY(recording_plan(*db));
        if (plan.policy == policy::SessionRecording::forbidden)
            return std::unexpected(policy::denied(kPolicyKey, policy::label(kPolicyKey)));
        if (!recordings.is_attached(id)) return std::unexpected(not_running());
        auto started = recordings.start(id, plan.max_total_bytes, plan.retention_days);
        if (!started)
            return std::unexpected(DomainError::internal(
                std::move(started.error()).context("could not start the recording")));
        target = *started;
        return state_of(recordings, id, plan.policy);
    }();
    AuditEvent event =
        for_session(AuditEvent(AuditAction::kRecordingStart).with_detail("manual"), recordings, id);
    event.target = std::move(target);
    return audit_log::observe(std::move(event), std::move(result));
}

Reply stop_command(AppState& state, SessionRecordings& recordings, const std::string& id) {
    KLV_TRY(require_unlocked(state));
    const policy::SessionRecording policy = current_policy(state);
    std::optional<std::string> target;
    auto result = [&]() -> Reply {
        if (!recordings.is_attached(id)) return std::unexpected(not_running());
        if (policy == policy::SessionRecording::required && recordings.recording_id(id))
            return std::unexpected(DomainError::policy(std::string(kPolicyKey), kRequiredMessage));
        if (auto finished = recordings.stop(id)) target = std::move(finished->id);
        return state_of(recordings, id, policy);
    }();
    AuditEvent event = for_session(AuditEvent(AuditAction::kRecordingStop), recordings, id);
    event.target = std::move(target);
    return audit_log::observe(std::move(event), std::move(result));
}

Reply state_command(AppState& state, SessionRecordings& recordings, const std::string& id) {
    KLV_TRY(require_unlocked(state));
    return state_of(recordings, id, current_policy(state));
}

void startup_prune(const std::shared_ptr<AppState>& state,
                   const std::shared_ptr<SessionRecordings>& recordings) {
    if (!state || !recordings) return;
    Result<RecordingPlan> plan = [&] {
        auto db = state->db.lock();
        return plan_of(*db);
    }();
    if (!plan) {
        startup_report::warn("could not read the recording settings: " + plan.error().display());
        return;
    }
    auto pruned =
        session_recording::prune(recordings->folder(), plan->max_total_bytes, plan->retention_days,
                                 recordings->active_ids(), session_recording::retention_now());
    if (!pruned) {
        startup_report::warn("could not prune terminal recordings: " + pruned.error().display());
        return;
    }
    if (*pruned > 0)
        startup_report::info(fmt::format(
            "deleted {} terminal recording(s) past retention or the size cap", *pruned));
}

// The stop step at exit: every entry taken out, then each slot finished outside the map lock.
void finish_every_slot(const dispatch::StateRegistry& states) {
    auto recordings = states.get<SessionRecordings>();
    if (!recordings) return;
    for (const auto& slot : recordings->take_all())
        (void)session_recording::finish_slot(*slot);
}

}  // namespace

std::string_view policy_name(policy::SessionRecording policy) {
    switch (policy) {
        case policy::SessionRecording::forbidden:
            return "forbidden";
        case policy::SessionRecording::required:
            return "required";
        case policy::SessionRecording::optional:
            break;
    }
    return "optional";
}

std::expected<RecordingPlan, DomainError> recording_plan(sqlite::Connection& c) {
    auto plan = plan_of(c);
    if (!plan) return std::unexpected(DomainError::internal(plan.error()));
    return *plan;
}

std::optional<EnforcedRetention> enforced_retention(sqlite::Connection& c) {
    auto organization = account::enforced_organization(c);
    if (!organization) return std::nullopt;
    auto cap =
        policy::EffectivePolicy::from_organization(organization).recording_retention_cap_days();
    if (!cap) return std::nullopt;
    return EnforcedRetention{organization->id, *cap};
}

void register_commands(dispatch::CommandTable& table) {
    table.add("session_recording_start", [](AppState& state, SessionRecordings& recordings,
                                            dispatch::Arg<"session_id", std::string> session_id) {
        return start_command(state, recordings, *session_id);
    });
    table.add("session_recording_stop", [](AppState& state, SessionRecordings& recordings,
                                           dispatch::Arg<"session_id", std::string> session_id) {
        return stop_command(state, recordings, *session_id);
    });
    table.add("session_recording_state", [](AppState& state, SessionRecordings& recordings,
                                            dispatch::Arg<"session_id", std::string> session_id) {
        return state_command(state, recordings, *session_id);
    });
}

void apply_recording_policy(const dispatch::StateRegistry& states) {
    auto state = states.get<AppState>();
    auto recordings = states.get<SessionRecordings>();
    if (!state || !recordings) return;
    Result<RecordingPlan> plan = [&] {
        auto db = state->db.lock();
        return plan_of(*db);
    }();
    if (!plan) {
        startup_report::warn("could not read the recording policy: " + plan.error().display());
        return;
    }

    std::vector<std::string> changed;
    for (const std::string& id : recordings->ids()) {
        switch (plan->policy) {
            case policy::SessionRecording::optional:
                break;
            case policy::SessionRecording::forbidden: {
                auto finished = recordings->stop(id);
                if (!finished) break;
                AuditEvent event = for_session(
                    AuditEvent(AuditAction::kRecordingStop).with_detail("forbidden by policy"),
                    *recordings, id);
                event.target = finished->id;
                audit_log::writer::emit(std::move(event));
                changed.push_back(id);
                break;
            }
            case policy::SessionRecording::required: {
                if (recordings->recording_id(id)) break;
                AuditEvent event = for_session(
                    AuditEvent(AuditAction::kRecordingStart).with_detail("required by policy"),
                    *recordings, id);
                auto started = recordings->start(id, plan->max_total_bytes, plan->retention_days);
                if (started) {
                    event.target = *started;
                    audit_log::writer::emit(std::move(event));
                    changed.push_back(id);
                    break;
                }
                // The session ended meanwhile: nothing to record and nothing to report.
                if (session_recording::is_not_found(started.error())) break;
                const std::string text = fmt::format(
                    "terminal {} keeps running without the recording the policy "
                    "requires: {}",
                    id, started.error().display());
                startup_report::warn(text);
                (void)audit_log::observe(
                    std::move(event),
                    std::expected<void, DomainError>(std::unexpected(DomainError::internal(text))));
                break;
            }
        }
    }
    if (!changed.empty()) (void)dispatch::page_events::emit(kPolicyAppliedEvent, changed);
}

Result<std::thread> spawn_startup_prune(const dispatch::StateRegistry& states) {
    // The thread keeps its own references, so it may outlive the caller's frame.
    return threads::spawn("recording-retention", [state = states.get<AppState>(),
                                                  recordings = states.get<SessionRecordings>()] {
        startup_prune(state, recordings);
    });
}

std::optional<std::thread> install(dispatch::StateRegistry& states,
                                   const std::filesystem::path& app_data) {
    auto recordings = std::make_shared<SessionRecordings>(app_data / kFolderName);
    states.manage(recordings);
    // After each sync pass: expired shared recordings leave, required ones are shared.
    install_share_step(recordings);
    shutdown::add_stop_step(shutdown::Stage::recordings, "session recordings", finish_every_slot);
    auto thread = spawn_startup_prune(states);
    if (!thread) {
        startup_report::warn("could not start the recording retention: " +
                             thread.error().display());
        return std::nullopt;
    }
    return std::move(*thread);
}

}  // namespace klv::commands::recordings
