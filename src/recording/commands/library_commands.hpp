#pragma once
// The recordings view's commands over the library: the list with the plan, the storage cap and
// the sharing state; the masked text for the player; bookmarks added and removed; exports as
// asciicast or plain text; and deletes, which a recording being written, the organisation's
// recording policy or an unshared production recording refuse. Every command is refused while
// the app is locked; export and delete are audited.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "recording/library.hpp"
#include "recording/share/share.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::commands::recordings {

inline constexpr std::string_view kShareRequiredKey = "recordings.share_required";
inline constexpr std::string_view kShareRequiredMessage =
    "Your organization requires recordings of production servers to be shared with it and kept. "
    "Contact your organization admin.";
inline constexpr std::string_view kExportPolicyKey = "data.diagnostic_export";
inline constexpr std::string_view kGoneMessage = "the recording no longer exists";

// The library's error as the page sees it: a missing recording (or an invalid id) as the
// validation error "the recording no longer exists" on `recording_id`, a refused input on
// `bookmark` with its own text, anything else internal.
DomainError recording_err(const Error& error);

// The organisation's vault that recordings would be shared into.
struct ShareTarget {
    std::string org_id;
    std::string org_name;
    bool ready = false;
    bool operator==(const ShareTarget&) const = default;
};

// The organisation that manages the account, and whether sharing can go there now: the user's
// own vault exists, or the user may create it (an owner or admin).
std::expected<std::optional<ShareTarget>, DomainError> share_target(sqlite::Connection& c,
                                                                    std::string_view user_id);

struct RecordingList {
    std::vector<session_recording::RecordingSummary> recordings;
    std::string policy;
    std::uint64_t total_bytes = 0;
    std::uint64_t cap_bytes = 0;
    std::uint32_t retention_days = 0;
    std::optional<ShareTarget> share;
    std::vector<std::string> shared_ids;
    bool share_required = false;
    bool operator==(const RecordingList&) const = default;
};

// session_recordings_list, session_recording_read, session_recording_delete,
// session_recording_export, session_recording_bookmark_add, session_recording_bookmark_remove.
void register_library_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::recordings

template <>
struct klv::records::Schema<klv::commands::recordings::ShareTarget> {
    using R = klv::commands::recordings::ShareTarget;
    static constexpr std::string_view name = "ShareTarget";
    static constexpr auto fields =
        std::tuple{records::field("org_id", &R::org_id, records::kRequired),
                   records::field("org_name", &R::org_name, records::kRequired),
                   records::field("ready", &R::ready, records::kRequired)};
};

template <>
struct klv::records::Schema<klv::commands::recordings::RecordingList> {
    using R = klv::commands::recordings::RecordingList;
    static constexpr std::string_view name = "RecordingList";
    static constexpr auto fields =
        std::tuple{records::field("recordings", &R::recordings, records::kRequired),
                   records::field("policy", &R::policy, records::kRequired),
                   records::field("total_bytes", &R::total_bytes, records::kRequired),
                   records::field("cap_bytes", &R::cap_bytes, records::kRequired),
                   records::field("retention_days", &R::retention_days, records::kRequired),
                   records::field("share", &R::share),
                   records::field("shared_ids", &R::shared_ids, records::kRequired),
                   records::field("share_required", &R::share_required, records::kRequired)};
};
