#pragma once
// Bookmarks: marked moments of a stored recording with a short note, kept as one compact JSON
// array in "<id>.bookmarks.json" beside the recording, ascending by position (equal positions in
// the order they were added), at most 100, and no file at all while there are none. Every change
// is a read-modify-write under BOOKMARK_WRITES that ends with the rename of a synced temporary
// file, so a reader (the summaries take no lock) sees the old list or the new one, never half.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"

namespace klv::session_recording {

inline constexpr std::size_t kMaxBookmarks = 100;
inline constexpr std::size_t kMaxNoteChars = 500;
inline constexpr std::uint64_t kMaxBookmarkMs = 31622400000;  // 366 days

struct Bookmark {
    std::string id;  // a fresh random UUID
    std::uint64_t at_ms = 0;
    std::string note;        // cleaned and masked
    std::string created_at;  // RFC 3339, whole seconds, "Z"
    bool operator==(const Bookmark&) const = default;
};

// Held for the whole of every add and remove.
extern std::mutex BOOKMARK_WRITES;

// "<folder>/<id>.bookmarks.json".
std::filesystem::path bookmarks_path(const std::filesystem::path& folder, std::string_view id);

// The stored list: empty without a file; not found for an invalid id or for something that is
// not a regular file under the name; invalid data for a text that is not a list of bookmarks.
Result<std::vector<Bookmark>> bookmarks(const std::filesystem::path& folder, std::string_view id);
// Replaces the stored list (an empty list removes the file).
Status write_bookmarks(const std::filesystem::path& folder, std::string_view id,
                       const std::vector<Bookmark>& list);

// The note as stored: controls turned into spaces, white space trimmed at both ends, known
// secrets masked.
std::string clean_note(std::string_view note);

// The two changes, each under BOOKMARK_WRITES; both give the whole list afterwards. Refusals are
// errors of kind invalid input (`invalid`), a missing recording or bookmark of kind not found.
Result<std::vector<Bookmark>> add_bookmark(const std::filesystem::path& folder, std::string_view id,
                                           std::uint64_t at_ms, std::string_view note);
Result<std::vector<Bookmark>> remove_bookmark(const std::filesystem::path& folder,
                                              std::string_view id, std::string_view bookmark_id);

}  // namespace klv::session_recording

template <>
struct klv::records::Schema<klv::session_recording::Bookmark> {
    using R = klv::session_recording::Bookmark;
    static constexpr std::string_view name = "Bookmark";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{records::field("id", &R::id, records::kRequired),
                   records::field("at_ms", &R::at_ms, records::kRequired),
                   records::field("note", &R::note, records::kRequired),
                   records::field("created_at", &R::created_at, records::kRequired)};
};
