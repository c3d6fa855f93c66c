#pragma once
// The plain text of a recording: its output rebuilt line by line by a small line model that
// follows the cursor moves and erasures shells use on one line (carriage return, backspace, tab,
// cursor right, left and column, erase in line), drops every other control sequence, never wraps,
// and stops at a bound with the line "[output truncated]". The whole text is masked at the end,
// so a known secret split across output events is masked too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "recording/library.hpp"

namespace klv::session_recording {

inline constexpr std::size_t kPlainTextLimit = 134217728;  // 128 MiB
inline constexpr std::string_view kTruncatedLine = "[output truncated]\n";

class PlainText {
  public:
    // `header_width` from 1 to 4,095 is the screen width; any other value gives 4,096.
    PlainText(std::uint32_t header_width, std::size_t limit);

    // Room for a text of about `bytes`, so that a long text is not copied as it grows.
    void reserve(std::size_t bytes);
    // Feeds the characters of one output event. Runs of printable ASCII, most of any output, are
    // written at once, and a control sequence's parameters are read without decoding.
    void feed(std::string_view text);
    // The finished text (not yet masked): the last line flushed, the truncation line added.
    std::string finish() &&;

    // Writes one character at the cursor.
    void put(char32_t c);
    // Appends the current line, trailing white space removed.
    void flush_line();
    bool truncated() const { return truncated_; }

  private:
    // Where the reader is in a control sequence, as `Escape` tells it.
    enum class State : std::uint8_t { kGround, kEscape, kIntermediate, kCsi, kOsc, kOscEscape };

    void put_ascii(std::string_view run);
    void check_bound();
    void control_sequence(char final_char);

    std::string output_;
    std::u32string line_;
    std::string parameters_;
    std::size_t column_ = 0;
    std::size_t width_;
    std::size_t limit_;
    bool truncated_ = false;
    State state_ = State::kGround;
};

// The plain text of parsed events with the bound given.
std::string plain_text(const ParsedRecording& parsed, std::size_t limit = kPlainTextLimit);
Result<std::string> read_plain_text(const std::filesystem::path& folder, std::string_view id);

}  // namespace klv::session_recording
