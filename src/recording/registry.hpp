#pragma once
// The registry of live terminal sessions that can be recorded, one per application. The terminal
// side attaches every session it opens (with a `Slot` that has no recorder yet) and removes it
// when the session ends or is closed; the recording commands, the terminal side and the policy
// pass start and stop recordings through it; the library and sharing ask it which recordings are
// being written now, so that those are never deleted while open.
//
// Lock order: the database lock, then a slot's recorder lock, then the map lock, then a slot's
// id lock. No slot is finished while the map lock is held.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "recording/format.hpp"
#include "recording/recorder.hpp"

namespace klv::session_recording {

// The text of the error a start gets for a session id that is not attached (an errno ENOENT link,
// so that callers can tell it from a failure to write).
inline constexpr std::string_view kNoSuchSession = "no such terminal session";
// Whether `error` says that the session is not attached (or a file was not found).
bool is_not_found(const Error& error);

struct SessionEntry {
    RecordingMeta meta;
    std::shared_ptr<Slot> slot;
};

class SessionRecordings {
  public:
    // Named in the error of a command whose state is not registered yet.
    static constexpr std::string_view kStateName = "session recordings";

    explicit SessionRecordings(std::filesystem::path folder) : folder_(std::move(folder)) {}
    SessionRecordings(const SessionRecordings&) = delete;
    SessionRecordings& operator=(const SessionRecordings&) = delete;

    // The recordings folder ("recordings" in the application-data folder).
    const std::filesystem::path& folder() const { return folder_; }

    // Inserts the session under the map lock; false (and nothing changes) when the id is present.
    bool attach(std::string_view session_id, RecordingMeta meta, std::shared_ptr<Slot> slot);
    // Takes the entry out; its slot (which the caller finishes, outside any lock), or null.
    std::shared_ptr<Slot> remove(std::string_view session_id);
    // Takes every entry out, in id order; the caller finishes each slot.
    std::vector<std::shared_ptr<Slot>> take_all();
    // The attached session ids, in id order.
    std::vector<std::string> ids() const;

    // A copy of the meta and a new reference to the slot.
    std::optional<SessionEntry> entry(std::string_view session_id) const;
    bool is_attached(std::string_view session_id) const;
    // The session's server, none for an unknown id or a local shell.
    std::optional<std::string> server_id(std::string_view session_id) const;
    // The id of the part being written, none for an unknown id or a session not recording.
    std::optional<std::string> recording_id(std::string_view session_id) const;
    // The ids of every part being written now.
    std::set<std::string> active_ids() const;

    // Starts recording the session (the folder pruned to the limits first) and returns the new
    // recording's id, or the running one's when it records already. Errors: kNoSuchSession for an
    // id that is not attached, else the failure to open the first part.
    Result<std::string> start(std::string_view session_id, std::uint64_t max_total_bytes,
                              std::uint32_t retention_days);
    // Finishes the session's recording; none for an unknown id or when nothing was recording.
    // The entry stays.
    std::optional<Finished> stop(std::string_view session_id);
    // Removes the entry only when it still holds this very slot (a newer session may have reused
    // the id), then finishes that slot outside the lock.
    std::optional<Finished> detach_if_same(std::string_view session_id,
                                           const std::shared_ptr<Slot>& slot);

  private:
    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::map<std::string, SessionEntry, std::less<>> sessions_;
};

}  // namespace klv::session_recording
