#pragma once
// The reading side of stored recordings. Every text that leaves the recordings folder (playback,
// export, sharing) is re-serialised from the parsed file with its output and input masked: the
// stored file is never served as it is. Files are opened without following links and without
// blocking, and must be regular files, so that a link or a FIFO planted under a recording's name
// reads as a missing recording and never holds a caller. The library keeps no state and takes no
// lock; a recording may be read while it is being written (a half-written last line is skipped).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
#include "recording/format.hpp"

namespace klv::session_recording {

inline constexpr std::uint64_t kOpenLimit = 71303168;  // 68 MiB
inline constexpr std::size_t kSummaryWindow = 65536;
inline constexpr std::string_view kNoSuchRecording = "no such recording";
inline constexpr std::string_view kNotAsciicast = "not an asciicast v2 recording";
inline constexpr std::string_view kTooLarge = "the recording is too large to open";

// The kinds of the library's errors. Not found carries errno ENOENT, so that a missing file from
// the system and the library's own refusal read alike.
enum class ErrorKind { not_found, invalid_input, invalid_data, other };
ErrorKind kind_of(const Error& error);
Error not_found(std::string_view message = kNoSuchRecording);
// A refusal of the caller's input (a bookmark note too long, too many bookmarks).
Error invalid(std::string_view message);
Error invalid_data(std::string_view message);

// The header line as read (unknown keys skipped, a key given twice refused, `x_kelvantrim` null
// read as absent) and as written by the one header writer.
struct Header {
    std::uint32_t version = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int64_t timestamp = 0;
    std::optional<std::string> title;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<RecordingMeta> x_kelvantrim;
    bool operator==(const Header&) const = default;
};
// The compact JSON of a header, without a line feed: its keys in the file format's order, absent
// ones left out, `timestamp` always, env members in key order.
std::string header_json(const Header& header);

struct Event {
    double time = 0;
    std::string code;
    std::string data;
    bool operator==(const Event&) const = default;
};
// One event line: a JSON array of a number and two strings (every JSON escape), nothing more. A
// time that is negative or not finite, like any other shape, makes the line not an event.
std::optional<Event> parse_event_line(std::string_view line);

struct ParsedRecording {
    Header header;
    std::vector<Event> events;
};

// The header of a recording's text (version 2) and the text after its first line.
Result<std::pair<Header, std::string_view>> read_header(std::string_view text);
// Calls `fn` for every readable event of `events` in file order, unmasked, each parsed into the
// same `Event` (its strings keep their capacity), until `fn` returns false.
void for_each_event(std::string_view events, const std::function<bool(Event&)>& fn);
// Waits for the start-up secret preload; true when any secret is registered, i.e. when masking
// could change a text.
bool secrets_known();

// A recording's whole text, at most 68 MiB, invalid UTF-8 replaced.
Result<std::string> open_recording(const std::filesystem::path& folder, std::string_view id);
// The header (version 2) and the readable events in file order, output and input masked. The
// output events are masked as one stream, so a known secret printed in two pieces is masked too:
// an ending that may begin a secret moves into the next output event, what is left at the end
// goes to the last one. Times and the number of events stay.
Result<ParsedRecording> parsed_events(std::string_view text);
// The normalised, masked asciicast text.
Result<std::string> redact_asciicast(std::string_view text);
Result<std::string> read_asciicast(const std::filesystem::path& folder, std::string_view id);

struct RecordingSummary {
    std::string id;
    std::string title;
    std::string kind;
    std::optional<std::string> session_id;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::optional<std::string> environment;
    std::optional<std::string> shell;
    std::uint32_t part = 1;
    std::string started_at;
    double duration_secs = 0;
    std::uint64_t size_bytes = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool active = false;
    std::vector<Bookmark> bookmarks;
    bool operator==(const RecordingSummary&) const = default;
};

// "2025-03-01T09:30:00Z"; the epoch for a time the calendar cannot hold.
std::string started_at_text(std::int64_t unix_seconds);

// One file's summary from its first line and its last 64 KiB.
Result<RecordingSummary> summarize(const std::filesystem::path& path, std::string_view id,
                                   const std::set<std::string>& active);
Result<RecordingSummary> summary(const std::filesystem::path& folder, std::string_view id,
                                 const std::set<std::string>& active);
// Every stored recording that summarises, newest first, a later part before an earlier one.
Result<std::vector<RecordingSummary>> list(const std::filesystem::path& folder,
                                           const std::set<std::string>& active);

}  // namespace klv::session_recording

template <>
struct klv::records::Schema<klv::session_recording::RecordingMeta> {
    using R = klv::session_recording::RecordingMeta;
    static constexpr std::string_view name = "RecordingMeta";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{records::field("session_id", &R::session_id, records::kRequired),
                   records::field("kind", &R::kind, records::kRequired),
                   records::field("server_id", &R::server_id),
                   records::field("server_name", &R::server_name),
                   records::field("environment", &R::environment),
                   records::field("shell", &R::shell),
                   records::field("part", &R::part)};
};

template <>
struct klv::records::Schema<klv::session_recording::Header> {
    using R = klv::session_recording::Header;
    static constexpr std::string_view name = "Header";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{records::field("version", &R::version, records::kRequired),
                   records::field("width", &R::width, records::kRequired),
                   records::field("height", &R::height, records::kRequired),
                   records::field("timestamp", &R::timestamp),
                   records::field("title", &R::title),
                   records::field("env", &R::env),
                   records::field("x_kelvantrim", &R::x_kelvantrim)};
};

template <>
struct klv::records::Schema<klv::session_recording::RecordingSummary> {
    using R = klv::session_recording::RecordingSummary;
    static constexpr std::string_view name = "RecordingSummary";
    static constexpr auto fields =
        std::tuple{records::field("id", &R::id, records::kRequired),
                   records::field("title", &R::title, records::kRequired),
                   records::field("kind", &R::kind, records::kRequired),
                   records::field("session_id", &R::session_id),
                   records::field("server_id", &R::server_id),
                   records::field("server_name", &R::server_name),
                   records::field("environment", &R::environment),
                   records::field("shell", &R::shell),
                   records::field("part", &R::part, records::kRequired),
                   records::field("started_at", &R::started_at, records::kRequired),
                   records::field("duration_secs", &R::duration_secs, records::kRequired),
                   records::field("size_bytes", &R::size_bytes, records::kRequired),
                   records::field("width", &R::width, records::kRequired),
                   records::field("height", &R::height, records::kRequired),
                   records::field("active", &R::active, records::kRequired),
                   records::field("bookmarks", &R::bookmarks, records::kRequired)};
};
