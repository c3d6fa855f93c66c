#pragma once
// Searching a server folder tree for names, for text inside files, or both: one shell script
// over the server's master (or directly), bounded in time and in hits, and stopped by the run id
// the page chose. It needs a POSIX shell and `find`, not the SFTP subsystem.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "ssh/remote_search.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::files {

// The longest name pattern or text, in characters.
inline constexpr std::size_t kSearchPatternChars = 256;
// The ssh run's limit, and the one the server-side `timeout` gets when it has one.
inline constexpr std::chrono::seconds kSearchLimit{120};
inline constexpr int kSearchServerLimitSeconds = 130;

// The request's own checks: at least one condition, each pattern short and on one line.
std::expected<void, DomainError> check_search_patterns(const remote_search::SearchRequest& request);

// The name as `find -iname` takes it: a name without "*", "?" or "[" matches anywhere in the
// entry's name (backslashes doubled so they match themselves); otherwise it is a glob as typed.
std::string search_name_pattern(std::string_view name);

// The script for "exec /bin/sh -s": the marker, the folder entered, a low-priority prefix, the
// find pipeline (no entry whose path holds a line feed, content only in regular files of at most
// `open_limit` bytes), 501 lines at most, each as "d " or "f " and the path.
std::string search_script(const remote_search::SearchRequest& request, std::uint64_t open_limit);

// sftp_search, sftp_search_cancel. `limit` is the ssh run's time limit.
void register_search_commands(dispatch::CommandTable& table,
                              std::chrono::seconds limit = kSearchLimit);

}  // namespace klv::commands::files
