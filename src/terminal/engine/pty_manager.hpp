#pragma once
// The engine of interactive terminal sessions: a child (ssh, Mosh, a local shell) on a
// pseudo-terminal, or a byte stream already open (a serial line, a telnet connection), each run
// by three threads (input, reader, output) with acknowledged output. A session is named by an id
// that the page chooses; the same id names its output sink, screen entry, recording and history
// row above this module.
//
// Lock order: `sessions` before `reservations`; no session's flow lock while either is held; a
// session is never stopped while a map lock is held.
//
// Module klv_terminal_engine (src/terminal/engine/): the terminal session engine: the PTY layer of
// our own (`pty.hpp`), the bounded thread queues (`channel.hpp`), `InputBuffer` (the one wiping
// buffer of typed input), `PtyManager` (`pty_manager.hpp`), `StreamRedactor` with
// `find_bytes`/`replace_all` (`stream_redactor.hpp`) and `PromptWatcher` (`prompt_watcher.hpp`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"
#include "os/output_decoder.hpp"
#include "terminal/engine/input_buffer.hpp"
#include "terminal/engine/prompt_watcher.hpp"
#include "terminal/engine/pty.hpp"

namespace klv {

using TerminalEncoding = OutputDecoder::Encoding;

// What the output thread hands to the session's sink: a non-empty piece of output, already
// decoded to UTF-8 and masked, or the end with the child's exit code when it is known. A stream
// session whose reader failed ends with that failure's text (redacted) and no code.
struct PtyOutputEvent {
    std::string bytes;
};
struct PtyExitEvent {
    std::optional<std::uint32_t> code;
    std::optional<std::string> error;
};
using PtyEvent = std::variant<PtyOutputEvent, PtyExitEvent>;

// Where a session's output goes; only the session's output thread calls it. `on_exit` runs once,
// just before the exit event, and only when the session ended by itself.
struct PtyOutput {
    std::function<void(PtyEvent)> sink;
    std::shared_ptr<std::function<void()>> on_exit;
};

// The control side of a stream session (serial, telnet).
class StreamControl {
  public:
    virtual ~StreamControl() = default;
    virtual Status resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual void shutdown() = 0;
};

// What a session runs on: a child on a PTY (the master stays for resizing; its reader and
// writer were taken at the start), or a stream's control side.
struct PtyBackend {
    pty::Master master;
    pty::Child child;
};
using Backend = std::variant<std::shared_ptr<StreamControl>, PtyBackend>;

// What run_session takes over.
struct SessionParts {
    // The text masked in the output (a stored password).
    std::optional<InputBuffer> mask_secret;
    std::unique_ptr<pty::ByteReader> reader;
    std::unique_ptr<pty::ByteWriter> writer;
    std::optional<PromptWatcher> watcher;
    Backend backend;
    TerminalEncoding encoding = TerminalEncoding::utf_8;
};

// What spawn_command starts.
struct SpawnSpec {
    std::string program;
    std::vector<std::string> args;
    // Set on top of the inherited environment, after TERM and COLORTERM; a later name wins.
    std::vector<std::pair<std::string, std::string>> env;
    // The stored password, typed into the first prompt that may take it and masked in the
    // output.
    std::optional<std::string> password;
    // "user@host" texts of the prompts the password may answer; none: any recognised prompt.
    std::optional<std::vector<std::string>> prompt_targets;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    TerminalEncoding encoding = TerminalEncoding::utf_8;
    // The folder the program starts in; none: this process's. A missing one fails the start.
    std::optional<std::string> start_folder;
};

// The text of the error a write gets while the session's input queue is full.
inline constexpr std::string_view kPtyBusyMessage =
    "the terminal is not accepting input right now; try again";
// The error code (link domain "pty") that marks that refusal.
inline constexpr std::string_view kPtyBusyCode = "PtyBusy";
// Whether `error` is that refusal.
bool is_pty_busy(const Error& error);

class PtyManager;
namespace testing {
// Whether the session's output thread waits for an acknowledgement.
bool output_waiting(const PtyManager& manager, std::string_view id);
}  // namespace testing

// The proof that a session id is reserved for one start. Dropping it frees the id, unless the
// id was freed (closed) and reserved again since.
class Reservation {
  public:
    Reservation(Reservation&& other) noexcept = default;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    const std::string& id() const { return id_; }
    std::uint64_t generation() const { return generation_; }

  private:
    friend class PtyManager;
    struct Map;
    Reservation(std::string id, std::shared_ptr<Map> map, std::uint64_t generation)
        : id_(std::move(id)), map_(std::move(map)), generation_(generation) {}
    std::string id_;
    std::shared_ptr<Map> map_;
    std::uint64_t generation_ = 0;
};

// The program, arguments, environment, password and encoding of an SSH or Mosh terminal to a
// saved server (its route loaded), as PtyManager::spawn starts it.
Result<SpawnSpec> terminal_spawn_spec(const models::Server& server, bool username_override,
                                      std::optional<std::string> remote_command, std::uint16_t cols,
                                      std::uint16_t rows);

// The decoder's encoding for a profile's terminal encoding.
TerminalEncoding encoding_of(models::TerminalEncoding encoding);

// The arguments of Mosh's ssh joined into the one text of its "--ssh=" option: single spaces
// between them, and an argument holding white space, a double quote, an apostrophe or a
// backslash in double quotes with its backslashes doubled and its double quotes escaped.
std::string mosh_ssh_text(const std::vector<std::string>& args);

inline constexpr std::string_view kMoshMissingMessage =
    "Mosh is not installed on this computer (no mosh client on PATH). Install Mosh, or connect "
    "with SSH instead.";

class PtyManager {
  public:
    PtyManager();
    ~PtyManager();  // shutdown() first
    PtyManager(const PtyManager&) = delete;
    PtyManager& operator=(const PtyManager&) = delete;

    static constexpr std::string_view kStateName = "terminal sessions";

    // An SSH or Mosh session to a saved server (with its loaded route). `username_override`: the
    // session logs in as another user than the profile's, so no stored password is typed.
    Status spawn(std::string_view id, const models::Server& server, bool username_override,
                 std::optional<std::string> remote_command, std::uint16_t cols, std::uint16_t rows,
                 PtyOutput output);
    Status spawn_command(std::string_view id, SpawnSpec spec, PtyOutput output);

    // The generation of a new start: a fresh number from one atomic counter.
    std::uint64_t next_generation();
    // Reserves `id` for the start of that generation; "PTY session id is already active" when
    // the id is reserved or running.
    Result<Reservation> reserve(std::string_view id, std::uint64_t generation);
    // Registers the session and starts its three threads. On failure everything in `parts` is
    // stopped and released and `output` is dropped without an event.
    Status run_session(std::string_view id, std::uint64_t generation, Reservation reservation,
                       SessionParts parts, PtyOutput output);

    // Sends input (UTF-8 bytes, encoded here for the session's encoding); never waits. The
    // buffers made from `data` are zeroed before they are released.
    Status write(std::string_view id, std::string_view data);
    // `bytes`: everything the page has processed since the session started. Unknown ids are
    // ignored; the count is capped at what was sent and never goes down.
    void acknowledge(std::string_view id, std::uint64_t bytes);

    bool is_running(std::string_view id) const;
    // The ids of the running sessions, in id order.
    std::vector<std::string> running_ids() const;
    // Stops the session at once; an unknown id does nothing. A start in progress for the id fails.
    void close(std::string_view id);
    // Stops every session, one after the other; the ids of those it stopped.
    std::vector<std::string> shutdown();

    // Resizing in page order: the session's last applied resize number (0 at registration), or
    // nothing for an unknown id. Hold its mutex across resize() and the store of the new number.
    struct ResizeSeq {
        std::mutex mutex;
        std::uint64_t last = 0;
    };
    std::shared_ptr<ResizeSeq> resize_seq(std::string_view id) const;
    // Resizes the session's PTY or stream (0 raised to 1) under the sessions lock; "no such pty
    // session" for an unknown id.
    Status resize(std::string_view id, std::uint16_t cols, std::uint16_t rows);

    struct Impl;

  private:
    friend bool testing::output_waiting(const PtyManager& manager, std::string_view id);
    bool output_waiting(std::string_view id) const;
    std::shared_ptr<Impl> impl_;
};

namespace testing {
// The engine's time limits, shortened by tests: how long output waits for an acknowledgement
// that never comes (30 s), and how long after its start a session's password may be typed (60 s).
void set_stall_limit(std::chrono::milliseconds limit);
void set_watcher_deadline(std::chrono::milliseconds deadline);
// Called by run_session just before it registers a session (nothing: no call).
void set_before_register(std::function<void(std::string_view id)> hook);
// Makes the start of the session thread of that name ("pty-in", "pty-read", "pty-out") fail,
// as when the system has no room for another thread (nothing: threads start).
void set_failing_thread(std::optional<std::string> name);
}  // namespace testing

}  // namespace klv
