#include "recording/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "base/json_text.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "recording/recorder.hpp"
#include "recording/retention.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::session_recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDomain = "recording";
constexpr std::size_t kLineBuffer = 8192;

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Calls `fn` for every line of `text` (split at "\n", one "\r" before it removed; a last line
// without "\n" counts, an empty rest after a final "\n" does not).
template <class F>
void for_each_line(std::string_view text, F&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            fn(strip_cr(text.substr(start)));
            return;
        }
        fn(strip_cr(text.substr(start, end - start)));
        start = end + 1;
    }
}

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A small cursor over one event line.
struct LineReader {
    std::string_view s;
    std::size_t i = 0;

    void skip_ws() {
        while (i < s.size() && is_ws(s[i]))
            ++i;
    }
    bool take(char c) {
        skip_ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool digits() {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > from;
    }
    // A number in JSON's own grammar.
    std::optional<double> number() {
        skip_ws();
        const std::size_t from = i;
        if (i < s.size() && s[i] == '-') ++i;
        if (i < s.size() && s[i] == '0') {
            ++i;
        } else if (!digits()) {
            return std::nullopt;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (!digits()) return std::nullopt;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (!digits()) return std::nullopt;
        }
        double v = 0;
        const auto r = std::from_chars(s.data() + from, s.data() + i, v);
        if (r.ptr != s.data() + i) return std::nullopt;
        // A literal too close to zero reads as zero; one beyond a double's range is refused.
        if (r.ec == std::errc::result_out_of_range) {
            if (json_text::literal_overflows(s.substr(from, i - from))) return std::nullopt;
            v = 0.0;
        } else if (r.ec != std::errc{}) {
            return std::nullopt;
        }
        return v;
    }
    std::optional<unsigned> hex4() {
        if (s.size() - i < 4) return std::nullopt;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }
    // A JSON string with every escape; a lone surrogate becomes U+FFFD so that the text stays
    // UTF-8. The line is already valid UTF-8.
    // Decoded into `out`, whose capacity is kept from one line to the next.
    bool string(std::string& out) {
        skip_ws();
        out.clear();
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        while (true) {
            const std::size_t run = i;
            while (i < s.size() && s[i] != '"' && s[i] != '\\' &&
                   static_cast<unsigned char>(s[i]) >= 0x20)
                ++i;
            out.append(s, run, i - run);
            if (i >= s.size()) return false;
            const char c = s[i++];
            if (c == '"') return true;
            if (c != '\\') return false;  // a raw control character
            if (i >= s.size()) return false;
            const char letter = s[i++];
            if (const auto plain = json_text::short_escape(letter)) {
                out.push_back(*plain);
                continue;
            }
            switch (letter) {
                case 'u': {
                    auto u = hex4();
                    if (!u) return false;
                    char32_t cp = *u;
                    if (cp < 0x80) {  // the escaped controls of terminal output, mostly
                        out.push_back(static_cast<char>(cp));
                        break;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A high surrogate: a low one must follow for a character.
                        const std::size_t back = i;
                        if (s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u') {
                            i += 2;
                            auto lo = hex4();
                            if (!lo) return false;
                            if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                            } else {
                                cp = utf8::kReplacement;
                                i = back;
                            }
                        } else {
                            cp = utf8::kReplacement;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        cp = utf8::kReplacement;
                    }
                    utf8::append(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }
};

Result<Header> parse_header(std::string_view line) {
    auto header = records::read<Header>(line);
    if (!header) return std::unexpected(invalid_data(kNotAsciicast));
    if (header->version != 2) return std::unexpected(invalid_data(kNotAsciicast));
    return header;
}

// Opens a file of the folder for reading without following a link or waiting on a FIFO, and
// refuses anything but a regular file as missing.
Result<std::pair<int, struct stat>> open_regular(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP || err == ENXIO || err == ENOTDIR)
            return std::unexpected(not_found());
        return std::unexpected(Error::from_errno("could not open " + path.string(), err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::from_errno("could not read " + path.string(), err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(not_found());
    }
    return std::pair{fd, st};
}

// Reads up to `limit` bytes from `offset` on; `expected` (the size the file had) sizes the
// buffer, and a file that grew meanwhile is read on to the limit.
Result<std::string> read_at(int fd, const fs::path& path, std::uint64_t offset, std::size_t limit,
                            std::size_t expected) {
    std::string out;
    std::size_t got = 0;
    out.resize(std::min(limit, expected));
    while (got < limit) {
        if (got == out.size()) {
            // At the size the file had, a small read first: the buffer grows (and is copied) only
            // for a file that did grow.
            char probe[4096];
            const ssize_t n = ::pread(fd, probe, std::min(sizeof probe, limit - got),
                                      static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(Error::from_errno("could not read " + path.string(), errno));
            }
            if (n == 0) break;
            out.resize(std::min(limit, std::max<std::size_t>(got * 2, 65536)));
            std::copy(probe, probe + n, out.begin() + static_cast<std::ptrdiff_t>(got));
            got += static_cast<std::size_t>(n);
            continue;
        }
        const ssize_t n =
            ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("could not read " + path.string(), errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

ErrorKind kind_of(const Error& error) {
    for (const auto& link : error.chain()) {
        if (link.domain == kDomain) return static_cast<ErrorKind>(link.code);
        if (link.domain == "errno" && link.code == ENOENT) return ErrorKind::not_found;
    }
    return ErrorKind::other;
}

Error not_found(std::string_view message) {
    return Error(std::string(message), std::string(kDomain),
                 static_cast<int>(ErrorKind::not_found));
}

Error invalid(std::string_view message) {
    return Error(std::string(message), std::string(kDomain),
                 static_cast<int>(ErrorKind::invalid_input));
}

Error invalid_data(std::string_view message) {
    return Error(std::string(message), std::string(kDomain),
                 static_cast<int>(ErrorKind::invalid_data));
}

std::string header_json(const Header& h) {
    std::string out =
        "{\"version\":" + std::to_string(h.version) + ",\"width\":" + std::to_string(h.width) +
        ",\"height\":" + std::to_string(h.height) + ",\"timestamp\":" + std::to_string(h.timestamp);
    if (h.title) {
        out += ",\"title\":";
        append_json_string(out, utf8::to_lossy(*h.title));
    }
    if (h.env) {
        out += ",\"env\":{";
        bool first = true;
        for (const auto& [key, value] : *h.env) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, utf8::to_lossy(key));
            out.push_back(':');
            append_json_string(out, utf8::to_lossy(value));
        }
        out.push_back('}');
    }
    if (h.x_kelvantrim) {
        const RecordingMeta& m = *h.x_kelvantrim;
        out += ",\"x_kelvantrim\":{\"session_id\":";
        append_json_string(out, utf8::to_lossy(m.session_id));
        out += ",\"kind\":";
        append_json_string(out, utf8::to_lossy(m.kind));
        const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
            {"server_id", &m.server_id},
            {"server_name", &m.server_name},
            {"environment", &m.environment},
            {"shell", &m.shell}};
        for (const auto& [key, value] : members) {
            if (!*value) continue;
            out.push_back(',');
            append_json_string(out, key);
            out.push_back(':');
            append_json_string(out, utf8::to_lossy(**value));
        }
        out += ",\"part\":" + std::to_string(m.part) + "}";
    }
    out.push_back('}');
    return out;
}

namespace {

// One event line into `e`, whose strings keep their capacity; false when it is not an event.
bool read_event_line(std::string_view line, Event& e) {
    LineReader r{line};
    if (!r.take('[')) return false;
    auto time = r.number();
    if (!time || !std::isfinite(*time) || *time < 0) return false;
    if (!r.take(',')) return false;
    if (!r.string(e.code) || !r.take(',')) return false;
    if (!r.string(e.data) || !r.take(']')) return false;
    r.skip_ws();
    if (r.i != line.size()) return false;
    e.time = *time;
    return true;
}

}  // namespace

std::optional<Event> parse_event_line(std::string_view line) {
    Event e;
    if (!read_event_line(line, e)) return std::nullopt;
    return e;
}

Result<std::pair<Header, std::string_view>> read_header(std::string_view text) {
    if (text.empty()) return std::unexpected(invalid_data(kNotAsciicast));
    const std::size_t nl = text.find('\n');
    auto header = parse_header(strip_cr(text.substr(0, nl)));
    if (!header) return std::unexpected(header.error());
    return std::pair{std::move(*header),
                     nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1)};
}

void for_each_event(std::string_view events, const std::function<bool(Event&)>& fn) {
    Event e;
    bool going = true;
    for_each_line(events, [&](std::string_view line) {
        if (going && read_event_line(line, e)) going = fn(e);
    });
}

bool secrets_known() {
    redaction::wait_for_preload();
    return !redaction::read_registry().registry.values.empty();
}

Result<std::string> open_recording(const fs::path& folder, std::string_view id) {
    if (!valid_id(id)) return std::unexpected(not_found());
    const fs::path path = recording_path(folder, id);
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd(opened->first);
    if (static_cast<std::uint64_t>(opened->second.st_size) > kOpenLimit)
        return std::unexpected(invalid_data(kTooLarge));
    // A file that grows after the check is cut at the bound.
    auto bytes =
        read_at(fd.get(), path, 0, kOpenLimit, static_cast<std::size_t>(opened->second.st_size));
    if (!bytes) return std::unexpected(bytes.error());
    if (utf8::is_valid(*bytes)) return std::move(*bytes);
    return utf8::to_lossy(*bytes);
}

Result<ParsedRecording> parsed_events(std::string_view text) {
    auto header = read_header(text);
    if (!header) return std::unexpected(header.error());
    ParsedRecording out;
    out.header = std::move(header->first);
    for_each_event(header->second, [&](Event& e) {
        out.events.push_back(e);
        return true;
    });

    // With no secret known there is nothing to mask, and each pass would only copy the text.
    if (!secrets_known()) return out;
    // Output is masked as one stream, as the recorder masks it while recording, so that a secret
    // registered later and printed in two pieces is masked as well.
    TextRedactor output;
    Event* last_output = nullptr;
    for (Event& e : out.events) {
        if (e.code == "o") {
            e.data = output.push(e.data);
            last_output = &e;
        } else if (e.code == "i") {
            e.data = redaction::redact_now(e.data);
        }
    }
    if (last_output != nullptr) last_output->data += output.take_rest();
    return out;
}

namespace {

std::string serialise(const ParsedRecording& parsed, std::size_t size_hint) {
    std::string out;
    // The text is about as long as the file it came from; reserving it once keeps the peak low.
    out.reserve(size_hint + size_hint / 16 + 4096);
    out += header_json(parsed.header);
    out.push_back('\n');
    for (const Event& e : parsed.events) {
        out += '[';
        out += format_time(e.time);
        out += ',';
        append_json_string(out, e.code);
        out += ',';
        append_json_string(out, e.data);
        out += "]\n";
    }
    return out;
}

}  // namespace

Result<std::string> redact_asciicast(std::string_view text) {
    auto parsed = parsed_events(text);
    if (!parsed) return std::unexpected(parsed.error());
    return serialise(*parsed, text.size());
}

Result<std::string> read_asciicast(const fs::path& folder, std::string_view id) {
    auto text = open_recording(folder, id);
    if (!text) return std::unexpected(text.error());
    auto parsed = parsed_events(*text);
    if (!parsed) return std::unexpected(parsed.error());
    // The file's text goes before the served text is built: only one of them is held whole.
    const std::size_t size = text->size();
    std::string().swap(*text);
    return serialise(*parsed, size);
}

std::string started_at_text(std::int64_t unix_seconds) {
    using time::Clock;
    // The span a time point of the system clock can hold.
    constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
    std::int64_t secs = unix_seconds;
    if (secs > kMax.count() - 1 || secs < -(kMax.count() - 1)) secs = 0;
    return time::format_rfc3339(Clock::time_point(std::chrono::seconds(secs)),
                                time::Fraction::kNone, time::Offset::kZ);
}

Result<RecordingSummary> summarize(const fs::path& path, std::string_view id,
                                   const std::set<std::string>& active) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd(opened->first);
    const auto size = static_cast<std::uint64_t>(opened->second.st_size);

    // The first line, read in 8 KiB steps, never past the first 64 KiB.
    std::string first;
    bool ended = false;
    while (first.size() < kSummaryWindow && !ended) {
        const std::size_t step = std::min(kLineBuffer, kSummaryWindow - first.size());
        auto piece = read_at(fd.get(), path, first.size(), step, step);
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty()) break;
        const auto nl = piece->find('\n');
        if (nl != std::string::npos) {
            piece->resize(nl + 1);
            ended = true;
        }
        first += *piece;
    }
    if (!utf8::is_valid(first)) return std::unexpected(invalid_data("the first line is not UTF-8"));
    const std::string_view line = utf8::trim_end(first);
    auto parsed = records::read<Header>(line);
    if (!parsed) return std::unexpected(invalid_data(parsed.error().message()));
    if (parsed->version != 2) return std::unexpected(invalid_data(kNotAsciicast));
    const Header& h = *parsed;

    // The time of the last readable event in the final 64 KiB.
    const std::uint64_t from = size > kSummaryWindow ? size - kSummaryWindow : 0;
    auto tail =
        read_at(fd.get(), path, from, kSummaryWindow, static_cast<std::size_t>(size - from));
    if (!tail) return std::unexpected(tail.error());
    const std::string text = utf8::to_lossy(*tail);
    double duration = 0;
    {
        std::vector<std::string_view> lines;
        for_each_line(text, [&](std::string_view l) { lines.push_back(l); });
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (auto e = parse_event_line(*it)) {
                duration = e->time;
                break;
            }
    }

    RecordingSummary s;
    s.id = std::string(id);
    s.title = h.title.value_or(std::string(id));
    if (h.x_kelvantrim) {
        const RecordingMeta& m = *h.x_kelvantrim;
        s.kind = m.kind;
        s.session_id = m.session_id;
        s.server_id = m.server_id;
        s.server_name = m.server_name;
        s.environment = m.environment;
        s.shell = m.shell;
        s.part = m.part;
    } else {
        s.kind = "unknown";
    }
    s.started_at = started_at_text(h.timestamp);
    s.duration_secs = duration;
    s.size_bytes = size;
    s.width = h.width;
    s.height = h.height;
    s.active = active.contains(s.id);
    if (path.has_parent_path())
        if (auto marks = bookmarks(path.parent_path(), id)) s.bookmarks = std::move(*marks);
    return s;
}

Result<RecordingSummary> summary(const fs::path& folder, std::string_view id,
                                 const std::set<std::string>& active) {
    if (!valid_id(id)) return std::unexpected(not_found());
    auto s = summarize(recording_path(folder, id), id, active);
    if (!s && kind_of(s.error()) == ErrorKind::not_found) return std::unexpected(not_found());
    return s;
}

Result<std::vector<RecordingSummary>> list(const fs::path& folder,
                                           const std::set<std::string>& active) {
    auto files = stored_files(folder);
    if (!files) return std::unexpected(files.error());
    std::vector<RecordingSummary> out;
    out.reserve(files->size());
    for (const auto& f : *files)
        if (auto s = summarize(f.path, f.id, active)) out.push_back(std::move(*s));
    std::stable_sort(out.begin(), out.end(),
                     [](const RecordingSummary& a, const RecordingSummary& b) {
                         if (a.started_at != b.started_at) return a.started_at > b.started_at;
                         return a.part > b.part;
                     });
    return out;
}

}  // namespace klv::session_recording
