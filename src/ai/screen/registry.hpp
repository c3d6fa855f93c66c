#pragma once
// The process-wide registry of terminal screens that AI agents read: every SSH terminal and local
// shell enters one entry under its session id, which the terminal's output thread feeds with
// everything the terminal prints. An entry keeps a screen model and the recent output as plain
// text, with control sequences removed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace klv::ai_control::screen {

enum class SessionKind { ssh, local };

// What a terminal tells the registry about its session.
struct SessionMeta {
    std::string session_id;
    std::optional<std::string> server_id;    // an SSH session's saved server
    std::optional<std::string> server_name;  //   its name
    std::optional<std::string> environment;  //   and its environment
    std::optional<std::string> note;         // a further text; the terminal commands give none
    SessionKind kind = SessionKind::ssh;
    std::optional<std::string> shell;  // a local terminal's shell, when one was named
};

// The terminal emulation behind an entry: it interprets what the terminal prints (keeping an
// unfinished escape or UTF-8 sequence for the next call itself) on a normal and an alternate
// screen of the same size.
class ScreenModel {
  public:
    virtual ~ScreenModel() = default;
    virtual void process(std::string_view bytes) = 0;
    // Sets both screens to the size; each dimension is at least 1.
    virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual std::uint16_t cols() const = 0;
    virtual std::uint16_t rows() const = 0;
};

// Lines of scrollback each model keeps of its normal screen.
inline constexpr std::size_t kScrollbackLines = 1000;
// The bytes of recent text an entry keeps (the text is cut to three quarters when it is longer).
inline constexpr std::size_t kRecentLimit = 131072;

// Where the control-sequence filter of the recent text stands between two chunks.
enum class FilterState : std::uint8_t {
    text,
    escape,         // after ESC
    csi,            // ESC [ ... up to its final byte
    string,         // OSC, DCS, SOS, PM, APC, up to BEL or ST
    string_escape,  // ESC inside a string, which ST (ESC \) ends
    one_more,       // the byte after ESC # % ( ) * + - . /
};

// One registered terminal, shared between the registry, the output path that feeds it and the
// readers. Every field is guarded by `mutex`.
struct ScreenEntry {
    std::mutex mutex;
    SessionMeta meta;
    std::unique_ptr<ScreenModel> screen;
    std::string recent;  // valid UTF-8, at most recent_limit bytes after each chunk
    std::size_t recent_limit = kRecentLimit;
    std::string held_utf8;  // fewer than 4 bytes: a character the last chunk cut short
    FilterState filter = FilterState::text;
    bool ended = false;  // the terminal's output has ended; the entry stays registered
};

// Makes the entry with a screen model of max(cols, 1) by max(rows, 1) and enters it under
// `meta.session_id`, replacing (and releasing) an entry already there.
std::shared_ptr<ScreenEntry> register_screen(SessionMeta meta, std::uint16_t cols,
                                             std::uint16_t rows);
// The entry of the id, or null.
std::shared_ptr<ScreenEntry> get(std::string_view session_id);
// Removes the entry of the id, if any.
void remove(std::string_view session_id);
// Removes the entry of the id only when it is `entry` itself, so that undoing a failed start
// leaves a newer terminal that reused the id in place.
void remove_if_same(std::string_view session_id, const std::shared_ptr<ScreenEntry>& entry);

// On an entry whose mutex the caller holds: feeds the bytes a terminal printed to the screen
// model and appends them to the recent text, without control sequences (the filter state carries
// over between chunks), with a character split between chunks held back until it is whole, each
// ill-formed sequence as U+FFFD, and the text cut to its last three quarters (at a character
// boundary) once it is longer than its limit.
void append_output(ScreenEntry& entry, std::string_view bytes);
// On a locked entry: resizes both screens of the model, each dimension at least 1.
void resize(ScreenEntry& entry, std::uint16_t cols, std::uint16_t rows);

}  // namespace klv::ai_control::screen
