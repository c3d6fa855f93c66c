#pragma once
// The process-wide registry of terminal screens that AI agents read: every SSH terminal and local
// shell enters one entry under its session id, which the terminal's output thread feeds with
// everything the terminal prints. An entry keeps a screen model and the recent output as plain
// text, with control sequences removed.
//
// Module klv_terminal_screen (src/terminal/screen/): the process-wide registry of terminal screens
// (`terminal::screen::register_screen`, `get`, `remove`, `remove_if_same`, `prune_exited` of the
// ended entries above 64, `SEQUENCE`), `SessionMeta` with its `SessionKind` and `is_production`
// (through `environment::is_production`), `ScreenEntry` behind its mutex (meta, screen model,
// recent text with its 128 KiB limit, held UTF-8 bytes, filter state, sequence, `opened_at`, exited
// flag), the output step on a locked entry (`append_output`: the recent text through the
// control-sequence filter, and the bytes copied to the entry's pending output, which one shared
// low-priority thread, "screen-model", interprets a 64 KiB slice at a time under the entry's second
// lock, `model_mutex`, taken after `mutex`; beyond 256 KiB pending the output thread interprets the
// excess itself; `resize`, which interprets what is pending first) and the readers (`list` of
// `SessionInfo` in registration order, `meta`, `screen_text` and `recent_text`, both masked,
// `application_cursor`; the model's readers first bring it up to date, `caught_up`); `redraw`, the
// output that draws the shown screen again on a blank terminal of its size (the alternate screen
// when shown, the rows with a wrapped row running on into the next, the cursor moved last;
// unmasked, for the recorder, which masks it as output); the screen model (`model.hpp`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "models/record.hpp"
#include "terminal/screen/model.hpp"

namespace klv::terminal::screen {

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

    // A server of the production environment, in the one reading every gate uses.
    bool is_production() const;
};

// Lines of scrollback a model is made with (none are kept: no reader needs them).
inline constexpr std::size_t kScrollbackLines = 1000;
// Above this many entries a registration removes the terminals that have ended, oldest first.
inline constexpr std::size_t kPruneAbove = 64;

// The registration number of the next entry.
inline std::atomic<std::uint64_t> SEQUENCE{0};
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

// At most this many bytes of output wait for the screen model; beyond it the output thread
// brings the model up to date itself, so a model that cannot keep pace slows its terminal rather
// than holding ever more memory.
inline constexpr std::size_t kPendingLimit = 256 * 1024;

// One registered terminal, shared between the registry, the output path that feeds it and the
// readers. Every field is guarded by `mutex`; the contents of the screen model are guarded by
// `model_mutex` as well, which is taken after `mutex` (never the other way round).
//
// The output thread only copies what the terminal printed into `pending` (and the recent text);
// the screen model catches up on the one shared screen worker, or before any reader looks at it,
// so interpreting the output never sets a terminal's pace.
struct ScreenEntry : std::enable_shared_from_this<ScreenEntry> {
    std::mutex mutex;
    SessionMeta meta;
    std::unique_ptr<ScreenModel> screen;
    std::mutex model_mutex;
    std::string pending;  // output from `pending_from` on is not in the model yet
    std::size_t pending_from = 0;
    bool queued = false;  // waiting for the screen worker
    std::string recent;   // valid UTF-8, at most recent_limit bytes after each chunk
    std::size_t recent_limit = kRecentLimit;
    std::string held_utf8;  // fewer than 4 bytes: a character the last chunk cut short
    FilterState filter = FilterState::text;
    std::uint64_t sequence = 0;  // from SEQUENCE at registration
    std::chrono::system_clock::time_point opened_at;
    bool exited = false;  // the terminal's output has ended; the entry stays registered
};

// One registered terminal as `list` reports it; absent texts are written as null.
struct SessionInfo {
    std::string session_id;
    SessionKind kind = SessionKind::ssh;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::optional<std::string> environment;
    std::optional<std::string> shell;
    std::string opened_at;  // RFC 3339, UTC, whole seconds, "Z"
    bool exited = false;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const SessionInfo&) const = default;
};

struct MetaState {
    SessionMeta meta;
    bool exited = false;
};

// Makes the entry with a screen model of max(cols, 1) by max(rows, 1) and enters it under
// `meta.session_id`, replacing (and releasing) an entry already there. With more than 64 entries
// registered, the ended ones go first (`prune_exited`).
std::shared_ptr<ScreenEntry> register_screen(SessionMeta meta, std::uint16_t cols,
                                             std::uint16_t rows);
// The entry of the id, or null.
std::shared_ptr<ScreenEntry> get(std::string_view session_id);
// Removes the entry of the id, if any.
void remove(std::string_view session_id);
// Removes the entry of the id only when it is `entry` itself, so that undoing a failed start
// leaves a newer terminal that reused the id in place.
void remove_if_same(std::string_view session_id, const std::shared_ptr<ScreenEntry>& entry);
// Removes, oldest registration first, as many ended entries as the registry holds above 64 (all
// of them when fewer have ended); running terminals are never removed.
void prune_exited();

// Every registered terminal, running or ended, in registration order.
std::vector<SessionInfo> list();
// The entry's meta with its ended flag, or none for an id not registered.
std::optional<MetaState> meta(std::string_view session_id);
// The text the terminal shows now (the alternate screen while it is shown), with every known
// secret masked; a line wrapped over several rows comes out as one line, trailing white space
// and empty lines at the end removed. None for an id not registered.
std::optional<std::string> screen_text(std::string_view session_id);
// The last `max_chars` characters of the recent text, masked as a whole before the cut so that a
// secret across the cut shows no tail; all of it when shorter.
std::optional<std::string> recent_text(std::string_view session_id, std::size_t max_chars);
// Whether the terminal's cursor keys are in application mode; false for an id not registered.
bool application_cursor(std::string_view session_id);

// The screen text of a model whose entry's `model_mutex` the caller holds (see `caught_up`), before
// masking.
std::string shown_text(const ScreenModel& screen);

// What draws the shown screen again on a blank terminal of the same size: the alternate screen
// entered when it is shown, the text of the rows from the top (a wrapped row runs on into the
// next without a line break, so that text across the wrap stays whole for masking), then the
// cursor moved to where it stands. Empty for an empty screen with the cursor at home. Colours and
// attributes are not kept by the model, so none are drawn. The caller holds `model_mutex`.
std::string redraw(const ScreenModel& screen);
// The same for an entry, brought up to date first (see `caught_up`), before masking; the entry's
// own mutex must not be held.
std::string redraw(ScreenEntry& entry);

// On an entry whose mutex the caller holds: feeds the bytes a terminal printed to the screen
// model (queued for the screen worker, which every reader waits for) and appends them to the
// recent text, without control sequences (the filter state carries over between chunks), with a
// character split between chunks held back until it is whole, each ill-formed sequence as U+FFFD,
// and the text cut to its last three quarters (at a character boundary) once it is longer than
// its limit.
void append_output(ScreenEntry& entry, std::string_view bytes);
// On a locked entry: resizes both screens of the model (after the output fed so far), each
// dimension at least 1.
void resize(ScreenEntry& entry, std::uint16_t cols, std::uint16_t rows);
// Brings the entry's screen model up to date with everything fed before the call and returns
// its `model_mutex` locked; the entry's own mutex must not be held.
std::unique_lock<std::mutex> caught_up(ScreenEntry& entry);

}  // namespace klv::terminal::screen

template <>
struct klv::records::Enum<klv::terminal::screen::SessionKind> {
    static constexpr std::string_view name = "SessionKind";
    static constexpr std::array values = {
        std::pair{klv::terminal::screen::SessionKind::ssh, std::string_view("ssh")},
        std::pair{klv::terminal::screen::SessionKind::local, std::string_view("local")}};
};

template <>
struct klv::records::Schema<klv::terminal::screen::SessionInfo> {
    using T = klv::terminal::screen::SessionInfo;
    static constexpr std::string_view name = "SessionInfo";
    static constexpr auto fields = std::tuple{records::field("session_id", &T::session_id),
                                              records::field("kind", &T::kind),
                                              records::field("server_id", &T::server_id),
                                              records::field("server_name", &T::server_name),
                                              records::field("environment", &T::environment),
                                              records::field("shell", &T::shell),
                                              records::field("opened_at", &T::opened_at),
                                              records::field("exited", &T::exited),
                                              records::field("rows", &T::rows),
                                              records::field("cols", &T::cols)};
};
