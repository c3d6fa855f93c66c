#pragma once
// Text handling applied before anything reaches the audit log: the cleaning of one free text
// (known secrets masked, line continuations joined, control characters blanked, inline secrets
// cut off, length capped), the raw cap applied when an event is queued, the summary that stores
// a shell command line as the programs it runs, and two helpers for audit targets.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::audit_log {

// Mirror of the setting `audit_full_command_text`: when on, command lines are stored whole.
inline std::atomic<bool> FULL_COMMAND_TEXT{false};

namespace text {

inline constexpr std::size_t kRawCap = 65536;

std::optional<std::string> clean_text(const std::optional<std::string>& text, std::size_t limit);
std::optional<std::string> cap_raw(std::optional<std::string> text);
std::string join_continuations(std::string_view text);

// The number of Unicode scalar values (an invalid byte counts as one).
std::size_t char_count(std::string_view text);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace text

namespace summary {

enum class Operator { pipe, pipe_err, or_, and_, background, sequence };

struct Segment {
    std::vector<std::string> words;
    std::optional<Operator> before;
};

// The simple commands of a command line, as a shell would split them into words.
std::vector<Segment> segments(std::string_view command_line);
// "sudo systemctl (2 args)"-style summary of a command line; empty when nothing runs.
std::string summarize(std::string_view command_line);

}  // namespace summary

namespace targets {

std::optional<std::string> webhook_host(std::string_view url);
std::string resource_uri(std::string_view uri);

}  // namespace targets

}  // namespace klv::audit_log
