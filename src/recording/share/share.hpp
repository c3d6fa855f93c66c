#pragma once
// Recordings shared with the organisation: one sealed team-vault item of kind "recording" per
// recording, in the organisation's access vault of the signed-in user. Here the item is built
// from a stored recording (its cast re-serialised with its data redacted), queued once per
// recording, listed with the organisation's retention applied, and found for playback. The
// caller holds the database lock; nothing here reaches the network.
//
// Module klv_recording_share (src/recording/share/): recordings shared with the organisation
// (`share.hpp`): `SharedRecording`, `too_large` (255 KB), `sharer`, `duration_ms_of`, `expired`
// (the retention bounds), `item_from_recording` (summary, cap on the file and the item text, the
// redacted cast), `my_vault`, `recordings_in`, `queue` (one item per source recording; only items
// whose stored text holds the source id are opened), `shared_source_ids`, `list` (retention of the
// managing organisation, newest start first), `find`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "recording/bookmarks.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/vaults.hpp"

namespace klv::recording_share {

// The sealed item travels whole: neither the file nor its item text may be larger than this.
inline constexpr std::uint64_t kMaxShareBytes = 0x3FEFC;
inline constexpr std::string_view kActive = "stop the recording before sharing it";
inline constexpr std::string_view kNotRecordingItem = "not a recording item";

struct SharedRecording {
    std::string item_id;
    std::string org_id;
    bool mine = false;
    bool removable = false;
    bool pending = false;
    std::string title;
    std::string kind;
    std::optional<std::string> server_name;
    std::optional<std::string> environment;
    std::string started_at;
    double duration_secs = 0;
    std::string shared_by;
    std::string shared_at;
    std::vector<session_recording::Bookmark> bookmarks;
    std::uint64_t size_bytes = 0;
    bool operator==(const SharedRecording&) const = default;
};

struct Retention {
    std::string org_id;
    std::uint32_t days = 0;
};

using Clock = std::chrono::system_clock;

// The refusal of a recording or item text over the cap, in KB rounded up.
DomainError too_large(std::uint64_t bytes);
// The signed-in account's e-mail unless blank, else the fallback.
std::string sharer(sqlite::Connection& c, std::string_view fallback);
// Seconds to whole milliseconds: negative as 0, halves away from zero, saturating.
std::uint64_t duration_ms_of(double seconds);
// A start time that does not read, lies more than a day ahead or more than `days` back.
bool expired(std::string_view started_at, std::uint32_t days, Clock::time_point now);

std::expected<team_items::TeamItem, DomainError> item_from_recording(
    const std::filesystem::path& folder, std::string_view id, const std::set<std::string>& active,
    std::string_view sharer_name, Clock::time_point now);

// The user's own access vault of the organisation, held as writer.
Result<std::optional<team_store::TeamVault>> my_vault(sqlite::Connection& c,
                                                      std::string_view org_id,
                                                      std::string_view user_id);
// (item id, data, still to upload) of the vault's live recording items, in store order.
Result<std::vector<std::tuple<std::string, team_items::RecordingData, bool>>> recordings_in(
    sqlite::Connection& c, std::string_view vault_id);
// Stores the item for upload, unless a recording of the same source is there already; its id.
Result<std::string> queue(sqlite::Connection& c, std::string_view vault_id,
                          const team_items::TeamItem& item);
Result<std::set<std::string>> shared_source_ids(sqlite::Connection& c, std::string_view org_id,
                                                std::string_view user_id);
// Every shared recording of every access vault, newest start first; items past the retention of
// its organisation left out.
Result<std::vector<SharedRecording>> list(sqlite::Connection& c, std::string_view user_id,
                                          const std::optional<Retention>& retention,
                                          Clock::time_point now);
Result<std::optional<std::pair<team_store::TeamVault, team_items::RecordingData>>> find(
    sqlite::Connection& c, std::string_view item_id);

}  // namespace klv::recording_share

template <>
struct klv::records::Schema<klv::recording_share::SharedRecording> {
    using R = klv::recording_share::SharedRecording;
    static constexpr std::string_view name = "SharedRecording";
    static constexpr auto fields = std::tuple{field("item_id", &R::item_id),
                                              field("org_id", &R::org_id),
                                              field("mine", &R::mine),
                                              field("removable", &R::removable),
                                              field("pending", &R::pending),
                                              field("title", &R::title),
                                              field("kind", &R::kind),
                                              field("server_name", &R::server_name),
                                              field("environment", &R::environment),
                                              field("started_at", &R::started_at),
                                              field("duration_secs", &R::duration_secs, kFloat),
                                              field("shared_by", &R::shared_by),
                                              field("shared_at", &R::shared_at),
                                              field("bookmarks", &R::bookmarks),
                                              field("size_bytes", &R::size_bytes)};
};
