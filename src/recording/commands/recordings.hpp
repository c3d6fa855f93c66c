#pragma once
// The recording side above the registry: the plan that says whether and within which limits
// sessions are recorded (the organisation's policy and the user's settings combined), the page's
// three commands that show, start and stop the recording of one terminal, the pass that applies
// a changed organisation policy to the open terminals, the start-up retention pass, and the one
// start-up step that wires the subsystem (`install`).
//
// Failures of background work (the policy pass, the retention pass) are warnings in the start-up
// log only; the terminals go on.
//
// Module klv_recording_commands (src/recording/commands/): `commands::recordings`: the
// `RecordingPlan` (`recording_plan`: the settings' limits with the organisation's retention cap,
// whether new sessions are recorded), `enforced_retention`, the commands
// `session_recording_start`/`_stop`/`_state` with their `SessionRecordingState`, the policy pass
// `apply_recording_policy` ("session-recording-policy-applied"), the start-up retention pass
// `spawn_startup_prune` ("recording-retention"), and `install`, the subsystem's one start-up step
// (the registry as state, its stop step in stage `recordings`, the retention thread); the
// recordings view's commands (`library_commands.hpp`); sharing with the organisation
// (`share_commands.hpp`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/state_registry.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "policy/effective.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::commands::recordings {

// The policy key of session recording and the refusal of a stop (or of a terminal that cannot
// be recorded) while the organisation requires recording.
inline constexpr std::string_view kPolicyKey = "history.session_recording";
inline constexpr std::string_view kRequiredMessage =
    "Your organization's policy requires terminal sessions to be recorded. Contact your "
    "organization admin.";
inline constexpr std::string_view kNotRunningMessage = "the terminal session is not running";
// The page event of a policy pass that changed sessions; its payload is their ids.
inline constexpr std::string_view kPolicyAppliedEvent = "session-recording-policy-applied";
// The folder inside the application-data folder.
inline constexpr std::string_view kFolderName = "recordings";

struct RecordingPlan {
    std::uint64_t max_total_bytes = 0;
    std::uint32_t retention_days = 0;
    policy::SessionRecording policy = policy::SessionRecording::optional;
    bool record = false;
};

// "optional", "forbidden" or "required".
std::string_view policy_name(policy::SessionRecording policy);

// The plan now: the settings' limits (the retention lowered to the organisation's cap) and
// whether new sessions are recorded. Internal error when the settings cannot be read.
std::expected<RecordingPlan, DomainError> recording_plan(sqlite::Connection& c);

// The reply of the three commands.
struct SessionRecordingState {
    bool recording = false;
    std::optional<std::string> recording_id;
    std::string policy;
    bool operator==(const SessionRecordingState&) const = default;
};

// The organisation whose policy limits how long shared recordings live, with that limit.
struct EnforcedRetention {
    std::string organization_id;
    std::uint32_t days = 0;
    bool operator==(const EnforcedRetention&) const = default;
};
// None unless the signed-in account is managed by an organisation whose policy caps retention.
std::optional<EnforcedRetention> enforced_retention(sqlite::Connection& c);

// session_recording_start, session_recording_stop, session_recording_state.
void register_commands(dispatch::CommandTable& table);

// Applies the current policy to every attached session: under "forbidden" running recordings
// stop, under "required" sessions not recording start; both audited. When any changed, the page
// gets kPolicyAppliedEvent with their ids. Does nothing before AppState and the registry exist.
void apply_recording_policy(const dispatch::StateRegistry& states);

// The start-up retention pass on the thread "recording-retention": the recordings folder pruned
// to the plan's limits. The thread holds what it needs; the caller joins it.
Result<std::thread> spawn_startup_prune(const dispatch::StateRegistry& states);

// The start-up step of the subsystem, once AppState is registered: the registry with the folder
// "recordings" in `app_data` registered as state, the stop step of stage `recordings` (every
// entry taken out and its slot finished outside the lock), and the retention thread, which is
// returned for the caller to keep (none, with a warning, when it could not start).
std::optional<std::thread> install(dispatch::StateRegistry& states,
                                   const std::filesystem::path& app_data);

}  // namespace klv::commands::recordings

template <>
struct klv::records::Schema<klv::commands::recordings::SessionRecordingState> {
    using R = klv::commands::recordings::SessionRecordingState;
    static constexpr std::string_view name = "SessionRecordingState";
    static constexpr auto fields =
        std::tuple{records::field("recording", &R::recording, records::kRequired),
                   records::field("recording_id", &R::recording_id),
                   records::field("policy", &R::policy, records::kRequired)};
};
