#pragma once
// Sharing recordings with the organisation from the Recordings screen: where sharing goes, the
// refusal for a member without a vault, and the commands that share, list, play and remove
// shared recordings.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "recording/registry.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::recordings {

inline constexpr std::string_view kSharedGone = "the shared recording no longer exists";
inline constexpr std::string_view kReadOnlyShared = "you can play this recording but not remove it";
inline constexpr std::string_view kJoinFirst =
    "Recordings are shared with your organization: join one first.";

DomainError no_vault(std::string_view org_name);

// What one background run did: tombstones of expired shared recordings, recordings queued.
struct ShareStepReport {
    std::size_t expired = 0;
    std::size_t queued = 0;
    std::size_t skipped = 0;  // could not be shared; each logged once with its reason
};

// The background step after a sync pass: in the managing organisation's access vaults this
// device writes, shared recordings past the retention cap are removed; when the organisation
// requires it, finished production recordings not shared yet are queued into the user's vault.
// The database is locked only for the store work, never while a recording is read. Errors are
// logged, never thrown.
ShareStepReport share_step(AppState& state, session_recording::SessionRecordings& recordings,
                           std::string_view user_id, std::chrono::system_clock::time_point now);

// Runs share_step after every successful sync pass (once, from the subsystem's start-up step).
void install_share_step(std::shared_ptr<session_recording::SessionRecordings> recordings);

// session_recording_share, session_recording_unshare, session_recordings_shared,
// session_recording_shared_read.
void register_share_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::recordings
