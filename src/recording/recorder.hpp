#pragma once
// The writing side of a recording. Every recordable terminal session carries a `Slot`; while a
// recording runs, the slot holds a `Recorder` that writes the current part file. Each chunk of
// raw output passes, in this order, UTF-8 reassembly across chunks, the `PromptGuard` (which
// drops what the terminal shows after a password-like prompt) and the `TextRedactor` (which
// masks known secrets, also when one is split across chunks), and is then written as one event.
// Terminal input is never recorded. Write failures stop the recording with a warning in the
// start-up log; the terminal session goes on.
//
// Lock order: a slot's recorder lock, then the registry's map lock, then any slot's id lock,
// which is taken last and never held while another lock is taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "recording/format.hpp"

namespace klv::session_recording {

inline constexpr std::uint64_t kPartLimit = 67108864;  // 64 MiB
inline constexpr std::size_t kWriteBuffer = 8192;
inline constexpr std::size_t kPromptLineChars = 256;

// A recogniser of terminal control sequences, one character at a time.
class Escape {
  public:
    enum class State : std::uint8_t { kGround, kEscape, kIntermediate, kCsi, kOsc, kOscEscape };
    // Advances; returns the final character when a control sequence (ESC [ ...) ends with it.
    std::optional<char32_t> step(char32_t c);
    State state() const { return state_; }
    void reset() { state_ = State::kGround; }

  private:
    State state_ = State::kGround;
};

// Leaves out of the recording what the terminal shows after a secret prompt (the echo of a
// typed password, asterisks) up to the next CR or LF, which is kept.
class PromptGuard {
  public:
    // Valid UTF-8 in; the part of it to record out, which is always its end (all of it unless
    // the chunk began hidden). Runs of visible text are taken whole, not character by character.
    std::string_view filter(std::string_view text);
    bool hidden() const { return hidden_; }

  private:
    void push_visible(std::string_view run);
    void pop_visible();
    void clear_line();

    // The visible text of the current line as UTF-8: its last 256 characters start at byte
    // `line_start_` (characters pushed out in front never come back, even when backspaces
    // follow); `line_chars_` counts them.
    std::string line_;
    std::size_t line_start_ = 0;
    std::size_t line_chars_ = 0;
    bool hidden_ = false;
    Escape escape_;
};

// True when the visible line is a secret prompt (a word such as password, PIN or token, then a
// colon and only white space to the end).
bool is_secret_prompt(std::string_view line);

// Masks known secrets and holds back an ending that could be the beginning of one.
class TextRedactor {
  public:
    std::string push(std::string_view text);  // waits for the start-up secret preload
    // What is still held back, redacted in full; the redactor is empty afterwards.
    std::string take_rest();

  private:
    std::string tail_;
};

// An exclusively created part file behind an 8 KiB write buffer.
class PartWriter {
  public:
    static Result<std::unique_ptr<PartWriter>> create(const std::filesystem::path& path);
    ~PartWriter();  // flushes what it can and closes
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;
    Status write(std::string_view bytes);
    Status flush();
    Status close();

  private:
    PartWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    Status write_out(std::string_view bytes);
    int fd_;
    std::filesystem::path path_;
    std::string buffer_;
};

struct OpenedPart {
    std::string id;
    std::filesystem::path path;
    std::unique_ptr<PartWriter> writer;
    std::uint64_t header_bytes = 0;
};

using MonoClock = std::chrono::steady_clock;

struct Recorder {
    // Draws a new id, creates "<folder>/<id>.cast" and writes and flushes its header. The width
    // and height are already at least 1.
    static Result<OpenedPart> open_part(const std::filesystem::path& folder,
                                        const RecordingMeta& meta, std::uint16_t width,
                                        std::uint16_t height, std::int64_t timestamp);
    // A new recording: its first part opened (sizes of 0 raised to 1), its clock started now.
    static Result<std::unique_ptr<Recorder>> start(const std::filesystem::path& folder,
                                                   RecordingMeta meta, std::uint16_t width,
                                                   std::uint16_t height);

    // Writes one event line into the buffer (nothing for empty data); `at` is the time since
    // `started`. The caller flushes.
    Status write_event(MonoClock::duration at, char code, std::string_view data);

    std::filesystem::path folder;
    std::string id;
    std::filesystem::path path;
    RecordingMeta meta;
    std::unique_ptr<PartWriter> writer;
    std::string pending;  // an incomplete UTF-8 sequence from the end of the last chunk
    // Reused from chunk to chunk, so that a chunk of valid text costs no allocation here: the
    // pending bytes joined with a chunk, text with invalid bytes replaced, the event line.
    std::string joined;
    std::string mended;
    std::string line;
    PromptGuard guard;
    TextRedactor redactor;
    MonoClock::time_point started;
    MonoClock::duration part_offset{};
    std::uint64_t bytes = 0;
    std::uint64_t events = 0;
    std::uint64_t limit = kPartLimit;
    std::uint16_t last_width = 1;
    std::uint16_t last_height = 1;
};

// The recording side of one terminal session, shared between the registry and the output pump.
struct Slot {
    Slot(std::uint16_t columns, std::uint16_t rows) { set_size(columns, rows); }

    // Written by the resize command without a lock; recorded at the next chunk.
    void set_size(std::uint16_t columns, std::uint16_t rows) {
        size.store((static_cast<std::uint32_t>(columns) << 16) | rows, std::memory_order_relaxed);
    }
    // Columns and rows, each 0 raised to 1.
    std::pair<std::uint16_t, std::uint16_t> size_now() const;

    // Sets the current id to the recorder's (none without one).
    void sync_id(const Recorder* recorder);
    std::optional<std::string> current_id();

    std::mutex recorder_lock;
    std::unique_ptr<Recorder> recorder;  // none: attached but not recorded
    // What the session shows now, as output that draws it on a blank terminal; a recording
    // started in a running session writes it first, through the same masking as its output.
    // Set and called under `recorder_lock`: an output thread that feeds the screen under that
    // lock as well can add nothing between the picture and the recording's next chunk.
    std::function<std::string()> first_frame;
    std::atomic<std::uint32_t> size{0};

  private:
    std::mutex id_lock_;
    std::optional<std::string> id_;
};

// The output step of one chunk of raw output bytes, on the session's output thread.
void record_output(Slot& slot, std::string_view chunk);
// The same for a caller that holds the slot's `recorder_lock`; `at_start` stamps the chunk with
// the recording's time 0 (a picture of the screen as the recording began).
void record_output_locked(Slot& slot, std::string_view chunk, bool at_start = false);

struct Finished {
    std::string id;  // the last part's id
    bool kept = true;
};
// Ends the slot's recording: writes what the filters still hold, closes the file, and deletes a
// part without events. None when no recording was running.
std::optional<Finished> finish_slot(Slot& slot);

namespace testing {
// The part size limit of recorders started from now on (0 restores 64 MiB).
void set_part_limit(std::uint64_t bytes);
}  // namespace testing

}  // namespace klv::session_recording
