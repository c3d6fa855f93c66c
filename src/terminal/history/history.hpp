#pragma once
// The per-server history of the command lines typed in terminals: which lines may be kept (never
// one that carries a secret), the table logic of table `terminal_history` and the entry the page
// sees. The start-up purge of lines holding a known secret runs with the other persisted-secret
// scrubs (app/preload/recovery.cpp).
//
// Module klv_terminal_history (src/terminal/history/): the per-server command history of the
// terminals (`terminal_history::TerminalHistoryEntry`, `validate_server_id`, `keepable_line`,
// `row_to_entry`, `store_line` with the 500-line cap in the same transaction, `recent_lines`,
// `clear_lines`) and its commands (`commands::history`: `terminal_history_record` on an injected
// clock, `terminal_history_list`, `terminal_history_clear`, `history_validation`); the start-up
// purge of lines holding a known secret stays with the other scrubs in `app/preload/recovery.cpp`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/database.hpp"

namespace klv::terminal_history {

// One remembered command as the page sees it.
struct TerminalHistoryEntry {
    std::string command;
    std::uint32_t count = 0;     // how often it was used
    std::int64_t last_used = 0;  // Unix milliseconds (UTC) of the latest use
    bool operator==(const TerminalHistoryEntry&) const = default;
};

// The lines each server keeps, most recent first.
inline constexpr std::int64_t kLinesPerServer = 500;
// The longest line kept, in Unicode scalar values.
inline constexpr std::size_t kMaxCommandChars = 1024;
inline constexpr std::size_t kMaxServerIdChars = 128;
inline constexpr std::string_view kServerIdMessage = "server id must be 1-128 characters";

// Valid when the id holds a character other than white space and has at most 128 characters
// (counted as Unicode scalar values, as SQLite's length() counts them, over the untrimmed id).
Status validate_server_id(std::string_view server_id);

// The line as it would be kept (trailing white space removed), or none when it may not be kept:
// empty, starting with a space or a tab, blank, longer than 1024 characters, holding a control
// character, a secret registered with the redactor or an inline secret.
std::optional<std::string> keepable_line(std::string_view line);

// A row of the columns (command, use_count, last_used), in that order.
Result<TerminalHistoryEntry> row_to_entry(const sqlite::Row& row);

// In one transaction: the line counted once more at `now_ms` (its time never moves backwards),
// the server's history cut to its 500 most recent lines, and the line read back.
Result<TerminalHistoryEntry> store_line(database::Connection& c, std::string_view server_id,
                                        std::string_view line, std::int64_t now_ms);
// The server's 500 most recent lines, the more used first on equal times; lines holding a
// registered secret are left out (their rows stay).
Result<std::vector<TerminalHistoryEntry>> recent_lines(database::Connection& c,
                                                       std::string_view server_id);
// Deletes the server's lines, or every server's without an id; the number of rows deleted.
Result<std::uint64_t> clear_lines(database::Connection& c,
                                  const std::optional<std::string>& server_id);

}  // namespace klv::terminal_history

template <>
struct klv::records::Schema<klv::terminal_history::TerminalHistoryEntry> {
    using T = klv::terminal_history::TerminalHistoryEntry;
    static constexpr std::string_view name = "TerminalHistoryEntry";
    static constexpr auto fields =
        std::tuple{records::field("command", &T::command), records::field("count", &T::count),
                   records::field("last_used", &T::last_used)};
};
