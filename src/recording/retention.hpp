#pragma once
// The stored recordings and the limits that keep the recordings folder small: an age limit in
// days and a cap on the total size of the .cast files. Only regular files named "<id>.cast" with a
// valid recording id count; anything else in the folder (notes, links, odd names) is never listed,
// counted or deleted. Recordings being written now are always kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace klv::session_recording {

using WallClock = std::chrono::system_clock;

struct StoredFile {
    std::string id;
    std::filesystem::path path;
    WallClock::time_point modified;  // the epoch when the system cannot tell
    std::uint64_t size = 0;
};

// The stored recordings in the order the folder lists them; a missing folder has none.
Result<std::vector<StoredFile>> stored_files(const std::filesystem::path& folder);

// Deletes the recordings older than `retention_days` (an age of exactly that many days is kept,
// and a time in the future never ages), then the oldest until the total is at most
// `max_total_bytes`, passing over `active` ids. The number deleted, or the first error (what was
// deleted by then stays deleted).
Result<std::size_t> prune(const std::filesystem::path& folder, std::uint64_t max_total_bytes,
                          std::uint32_t retention_days, const std::set<std::string>& active,
                          WallClock::time_point now);

// Deletes "<id>.cast" (a missing file is an error, and then nothing else is touched), then its
// "<id>.bookmarks.json" when there is one.
Status remove_files(const std::filesystem::path& cast);

// The wall-clock time the retention passes measure ages against.
WallClock::time_point retention_now();

namespace testing {
// Fixes the retention clock at `now`; none restores the system clock.
void set_retention_clock(std::optional<WallClock::time_point> now);
}  // namespace testing

}  // namespace klv::session_recording
