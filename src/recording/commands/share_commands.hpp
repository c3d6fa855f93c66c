#pragma once
// Sharing recordings with the organisation from the Recordings screen: where sharing goes, the
// refusal for a member without a vault, and the commands that share, list, play and remove
// shared recordings.

#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::recordings {

inline constexpr std::string_view kSharedGone = "the shared recording no longer exists";
inline constexpr std::string_view kReadOnlyShared = "you can play this recording but not remove it";
inline constexpr std::string_view kJoinFirst =
    "Recordings are shared with your organization: join one first.";

DomainError no_vault(std::string_view org_name);

// session_recording_share, session_recording_unshare, session_recordings_shared,
// session_recording_shared_read.
void register_share_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::recordings
