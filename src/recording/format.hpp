#pragma once
// The recording file: asciicast version 2, one compact JSON header line and then one
// [time,"code","data"] array per line. The lines are written by this small writer rather than a
// JSON library because the number and escaping forms are fixed exactly (times such as 0.0, 12.0,
// 0.00004 and 3e-6; only the controls below U+0020 escaped, all other text left as UTF-8), and
// readers such as the playback and export compare files byte for byte.
//
// Module klv_recording (src/recording/): the recording file (`session_recording::RecordingMeta`,
// the asciicast v2 header and event lines of our own writer with their exact time and escaping
// forms, titles, `recording_path`, `unix_now`, the owner-only folder) and the recorder (`Slot` with
// its lock-free size and current id and its `first_frame`, the picture of what the session shows
// that a start writes first at time 0, `Recorder::open_part`/`start`/`write_event`, the 8 KiB
// `PartWriter` of exclusively created 0600 files, the output step `record_output` (and
// `record_output_locked` for a caller holding the recorder lock) with UTF-8 reassembly across
// chunks, `PromptGuard` with the `Escape` recogniser and the PCRE2 secret-prompt pattern,
// `TextRedactor`, the 64 MiB part rollover, `finish_slot`); the recording id (`valid_id`); the
// registry (`registry.hpp`); retention (`retention.hpp`); the library (`library.hpp`); bookmarks
// (`bookmarks.hpp`); plain text (`plain_text.hpp`).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace klv::session_recording {

// The vendor object of the header: which session a part belongs to and which part it is.
struct RecordingMeta {
    std::string session_id;
    std::string kind;  // "ssh", "serial", "telnet" or "local"
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::optional<std::string> environment;
    std::optional<std::string> shell;  // local shells only, none for the default shell
    std::uint32_t part = 1;
    bool operator==(const RecordingMeta&) const = default;
};

inline constexpr std::string_view kContinuedMarker = "continued in the next part";
inline constexpr std::size_t kTitleChars = 120;

// A recording id: a UUID in its one canonical spelling, 36 characters of lower-case hexadecimal
// in groups of 8-4-4-4-12. Upper case, braces, a missing hyphen or a URN prefix is not an id, so
// that every recording has exactly one name and no spelling can reach a path outside the folder.
bool valid_id(std::string_view text);

// "<folder>/<id>.cast".
std::filesystem::path recording_path(const std::filesystem::path& folder, std::string_view id);
// Unix time in whole seconds, 0 before 1970.
std::int64_t unix_now();
// Creates the folder with its parents and makes it owner-only, also when it existed.
Status ensure_folder(const std::filesystem::path& folder);

// The header's title: the server name, or "Local shell" / "Local shell (zsh)", without control
// characters, cut to 120 characters, then " (part N)" from the second part on.
std::string title_of(const RecordingMeta& meta);

// Appends `text` (valid UTF-8) as a JSON string with quotes.
void append_json_string(std::string& out, std::string_view text);
// Seconds of an elapsed time, rounded to whole microseconds (halves away from zero); negative
// durations count as 0.
double event_seconds(std::chrono::nanoseconds elapsed);
// The shortest text that reads back as `seconds`, in the forms of the event lines.
std::string format_time(double seconds);

// The header line with its line feed. Width and height are written as given.
std::string header_line(const RecordingMeta& meta, std::uint16_t width, std::uint16_t height,
                        std::int64_t timestamp);
// One event line with its line feed.
std::string event_line(double seconds, char code, std::string_view data);
// The same line appended to `out`.
void append_event_line(std::string& out, double seconds, char code, std::string_view data);

}  // namespace klv::session_recording
