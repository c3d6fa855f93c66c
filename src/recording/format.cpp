#include "recording/format.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/utf8.hpp"
#include "recording/library.hpp"

namespace klv::session_recording {

namespace fs = std::filesystem;

bool valid_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

fs::path recording_path(const fs::path& folder, std::string_view id) {
    return folder / (std::string(id) + ".cast");
}

std::int64_t unix_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Status ensure_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(Error::from_error_code("could not create " + folder.string(), ec));
    if (::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(Error::from_errno("could not restrict " + folder.string(), errno));
    return {};
}

std::string title_of(const RecordingMeta& meta) {
    std::string base;
    if (meta.server_name)
        base = *meta.server_name;
    else if (!meta.shell)
        base = "Local shell";
    else
        base = "Local shell (" + *meta.shell + ")";
    const std::string text = utf8::to_lossy(base);
    std::string title;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < kTitleChars;) {
        const std::size_t start = i;
        const char32_t c = utf8::next_scalar(text, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        title.append(text, start, i - start);
        ++kept;
    }
    if (meta.part >= 2) title += " (part " + std::to_string(meta.part) + ")";
    return title;
}

namespace {

// What each byte becomes inside a JSON string: nothing to do (size 0), or its escape: the
// quote, the backslash and the controls below U+0020.
struct JsonEscapes {
    char text[256][6] = {};
    std::uint8_t size[256] = {};
};

constexpr JsonEscapes make_json_escapes() {
    JsonEscapes t;
    constexpr char kHex[] = "0123456789abcdef";
    auto set = [&t](unsigned char c, std::string_view escape) {
        for (std::size_t k = 0; k < escape.size(); ++k)
            t.text[c][k] = escape[k];
        t.size[c] = static_cast<std::uint8_t>(escape.size());
    };
    for (unsigned c = 0; c < 0x20; ++c) {
        const char e[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        set(static_cast<unsigned char>(c), std::string_view(e, sizeof e));
    }
    set('"', "\\\"");
    set('\\', "\\\\");
    set('\b', "\\b");
    set('\t', "\\t");
    set('\n', "\\n");
    set('\f', "\\f");
    set('\r', "\\r");
    return t;
}

constexpr JsonEscapes kJsonEscapes = make_json_escapes();

// True when one of the eight bytes of `word` may need an escape: a byte below 0x20, a quote or
// a backslash (the usual zero-byte tests, which find every such byte and may flag more).
bool may_need_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const std::uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
    return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash)) &
           kHighs;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Runs that need no escape, most of any text, are found eight bytes at a time and
        // copied at once.
        std::size_t j = i;
        for (;;) {
            for (std::uint64_t word; j + 8 <= n; j += 8) {
                std::memcpy(&word, bytes + j, 8);
                if (may_need_escape(word)) break;
            }
            const std::size_t stop = std::min(n, j + 8);
            while (j < stop && kJsonEscapes.size[bytes[j]] == 0)
                ++j;
            if (j == n || kJsonEscapes.size[bytes[j]] != 0) break;
        }
        out.append(text.data() + i, j - i);
        if (j == n) break;
        out.append(kJsonEscapes.text[bytes[j]], kJsonEscapes.size[bytes[j]]);
        i = j + 1;
    }
    out.push_back('"');
}

double event_seconds(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0) return 0.0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const double secs =
        static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
    return std::round(secs * 1e6) / 1e6;
}

std::string format_time(double seconds) {
    if (!std::isfinite(seconds)) return "null";
    if (seconds == 0.0) return "0.0";
    // Room for the plain form of the largest double (309 digits): times read back from a file
    // are re-written whatever they are.
    char buf[400];
    const bool tiny = std::fabs(seconds) < 0.00001;
    const auto r = std::to_chars(buf, buf + sizeof buf, seconds,
                                 tiny ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (tiny) {
        // "3e-06" becomes "3e-6": the exponent carries no leading zeros.
        const auto e = text.find('e');
        std::size_t digits = e + 1;
        if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
        std::size_t first = digits;
        while (first + 1 < text.size() && text[first] == '0')
            ++first;
        text.erase(digits, first - digits);
        if (text[e + 1] == '+') text.erase(e + 1, 1);
    } else if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string header_line(const RecordingMeta& meta, std::uint16_t width, std::uint16_t height,
                        std::int64_t timestamp) {
    Header header;
    header.version = 2;
    header.width = width;
    header.height = height;
    header.timestamp = timestamp;
    header.title = title_of(meta);
    header.env = std::map<std::string, std::string>{{"TERM", "xterm-256color"}};
    header.x_kelvantrim = meta;
    return header_json(header) + "\n";
}

std::string event_line(double seconds, char code, std::string_view data) {
    std::string out;
    append_event_line(out, seconds, code, data);
    return out;
}

void append_event_line(std::string& out, double seconds, char code, std::string_view data) {
    out.reserve(out.size() + data.size() + 32);
    out.push_back('[');
    out += format_time(seconds);
    out.push_back(',');
    append_json_string(out, std::string_view(&code, 1));
    out.push_back(',');
    append_json_string(out, data);
    out += "]\n";
}

}  // namespace klv::session_recording
