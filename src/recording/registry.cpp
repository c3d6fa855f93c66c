#include "recording/registry.hpp"

#include <cerrno>

#include "app/startup_report/startup_report.hpp"
#include "recording/retention.hpp"

namespace klv::session_recording {

bool is_not_found(const Error& error) {
    for (const auto& link : error.chain())
        if (link.domain == "errno" && link.code == ENOENT) return true;
    return false;
}

bool SessionRecordings::attach(std::string_view session_id, RecordingMeta meta,
                               std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mutex_);
    return sessions_
        .try_emplace(std::string(session_id), SessionEntry{std::move(meta), std::move(slot)})
        .second;
}

std::shared_ptr<Slot> SessionRecordings::remove(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    auto slot = std::move(it->second.slot);
    sessions_.erase(it);
    return slot;
}

std::vector<std::shared_ptr<Slot>> SessionRecordings::take_all() {
    std::map<std::string, SessionEntry, std::less<>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(sessions_);
    }
    std::vector<std::shared_ptr<Slot>> slots;
    slots.reserve(taken.size());
    for (auto& [id, entry] : taken)
        slots.push_back(std::move(entry.slot));
    return slots;
}

std::vector<std::string> SessionRecordings::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_)
        out.push_back(id);
    return out;
}

std::optional<SessionEntry> SessionRecordings::entry(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

bool SessionRecordings::is_attached(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(session_id);
}

std::optional<std::string> SessionRecordings::server_id(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.meta.server_id;
}

std::optional<std::string> SessionRecordings::recording_id(std::string_view session_id) const {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return std::nullopt;
        slot = it->second.slot;
    }
    return slot->current_id();
}

std::set<std::string> SessionRecordings::active_ids() const {
    std::set<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : sessions_)
        if (auto current = entry.slot->current_id()) out.insert(std::move(*current));
    return out;
}

Result<std::string> SessionRecordings::start(std::string_view session_id,
                                             std::uint64_t max_total_bytes,
                                             std::uint32_t retention_days) {
    auto found = entry(session_id);
    if (!found) return std::unexpected(Error(std::string(kNoSuchSession), "errno", ENOENT));
    Slot& slot = *found->slot;
    // Held while the folder is pruned and the header written, so that a chunk of output that
    // arrives meanwhile waits and is then recorded.
    std::lock_guard lock(slot.recorder_lock);
    if (slot.recorder) return slot.recorder->id;
    // A session detached since the lookup is not started: nobody would finish its recording.
    // One detached from now on finishes the slot after this lock is released.
    {
        std::lock_guard map_lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end() || it->second.slot != found->slot)
            return std::unexpected(Error(std::string(kNoSuchSession), "errno", ENOENT));
    }

    auto pruned = prune(folder_, max_total_bytes, retention_days, active_ids(), retention_now());
    if (!pruned) startup_report::warn("could not prune recordings: " + pruned.error().display());

    const auto [columns, rows] = slot.size_now();
    auto recorder = Recorder::start(folder_, std::move(found->meta), columns, rows);
    if (!recorder) return std::unexpected(recorder.error());
    slot.recorder = std::move(*recorder);
    slot.sync_id(slot.recorder.get());
    // A session already running begins its recording with what it shows, so that playback
    // starts from the screen the operator saw rather than from a blank one.
    if (slot.first_frame) {
        const std::string frame = slot.first_frame();
        if (!frame.empty()) record_output_locked(slot, frame, /*at_start=*/true);
        if (!slot.recorder)
            return std::unexpected(Error("could not write the first frame of the recording"));
    }
    return slot.recorder->id;
}

std::optional<Finished> SessionRecordings::stop(std::string_view session_id) {
    auto found = entry(session_id);
    if (!found) return std::nullopt;
    return finish_slot(*found->slot);
}

std::optional<Finished> SessionRecordings::detach_if_same(std::string_view session_id,
                                                          const std::shared_ptr<Slot>& slot) {
    std::shared_ptr<Slot> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end() || it->second.slot != slot) return std::nullopt;
        removed = std::move(it->second.slot);
        sessions_.erase(it);
    }
    return finish_slot(*removed);
}

}  // namespace klv::session_recording
