#include "terminal/history/history.hpp"

#include <limits>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"
#include "store/sqlite.hpp"
#include "terminal/history/patterns/inline_secrets.hpp"

namespace klv::terminal_history {
namespace {

// Unicode scalar values of valid text (an ill-formed byte counts as one).
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len, ++n)
        (void)utf8::decode_at(text, i, len);
    return n;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
        const char32_t c = utf8::decode_at(text, i, len);
        if (c < 32 || (c >= 127 && c <= 159)) return true;
    }
    return false;
}

}  // namespace

Status validate_server_id(std::string_view server_id) {
    if (utf8::is_blank(server_id) || char_count(server_id) > kMaxServerIdChars)
        return fail(std::string(kServerIdMessage));
    return {};
}

std::optional<std::string> keepable_line(std::string_view line) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const std::string_view trimmed = utf8::trim_end(line);
    if (trimmed.empty() || char_count(trimmed) > kMaxCommandChars || has_control(trimmed) ||
        !utf8::is_valid(trimmed))
        return std::nullopt;
    if (redaction::contains_known_secret(trimmed) || looks_like_inline_secret(trimmed))
        return std::nullopt;
    return std::string(trimmed);
}

Result<TerminalHistoryEntry> row_to_entry(const sqlite::Row& row) {
    TerminalHistoryEntry entry;
    entry.command = KLV_TRY(row.text_at(0, "command"));
    auto count = KLV_TRY(row.optional_integer_at(1, "use_count"));
    if (!count || *count < 0 || *count > std::numeric_limits<std::uint32_t>::max())
        return fail("column use_count is not a use count");
    entry.count = static_cast<std::uint32_t>(*count);
    auto last_used = KLV_TRY(row.optional_integer_at(2, "last_used"));
    if (!last_used) return fail("column last_used is not a time");
    entry.last_used = *last_used;
    return entry;
}

Result<TerminalHistoryEntry> store_line(database::Connection& c, std::string_view server_id,
                                        std::string_view line, std::int64_t now_ms) {
    auto tx = KLV_TRY(sqlite::Transaction::begin(c));
    {
        auto upsert = KLV_TRY(
            c.prepare("INSERT INTO terminal_history (server_id, command, use_count, last_used) "
                      "VALUES (?1, ?2, 1, ?3) ON CONFLICT(server_id, command) DO UPDATE SET "
                      "use_count = use_count + 1, last_used = max(last_used, excluded.last_used)"));
        KLV_TRY(upsert.bind(1, server_id));
        KLV_TRY(upsert.bind(2, line));
        KLV_TRY(upsert.bind(3, now_ms));
        KLV_TRY(upsert.run());
    }
    {
        auto cap =
            KLV_TRY(c.prepare("DELETE FROM terminal_history WHERE server_id = ?1 AND rowid NOT IN "
                              "(SELECT rowid FROM terminal_history WHERE server_id = ?1 "
                              "ORDER BY last_used DESC, use_count DESC LIMIT ?2)"));
        KLV_TRY(cap.bind(1, server_id));
        KLV_TRY(cap.bind(2, kLinesPerServer));
        KLV_TRY(cap.run());
    }
    TerminalHistoryEntry entry;
    {
        auto read =
            KLV_TRY(c.prepare("SELECT command, use_count, last_used FROM terminal_history "
                              "WHERE server_id = ?1 AND command = ?2"));
        KLV_TRY(read.bind(1, server_id));
        KLV_TRY(read.bind(2, line));
        if (!KLV_TRY(read.step())) return fail("the recorded command line was not found again");
        entry = KLV_TRY(row_to_entry(read.row()));
    }
    KLV_TRY(tx.commit());
    return entry;
}

Result<std::vector<TerminalHistoryEntry>> recent_lines(database::Connection& c,
                                                       std::string_view server_id) {
    auto query = KLV_TRY(
        c.prepare("SELECT command, use_count, last_used FROM terminal_history WHERE server_id = ?1 "
                  "ORDER BY last_used DESC, use_count DESC LIMIT ?2"));
    KLV_TRY(query.bind(1, server_id));
    KLV_TRY(query.bind(2, kLinesPerServer));
    std::vector<TerminalHistoryEntry> out;
    while (KLV_TRY(query.step())) {
        auto entry = KLV_TRY(row_to_entry(query.row()));
        if (!redaction::contains_known_secret(entry.command)) out.push_back(std::move(entry));
    }
    return out;
}

Result<std::uint64_t> clear_lines(database::Connection& c,
                                  const std::optional<std::string>& server_id) {
    if (!server_id) {
        auto all = KLV_TRY(c.prepare("DELETE FROM terminal_history"));
        KLV_TRY(all.run());
        return static_cast<std::uint64_t>(all.changes());
    }
    auto one = KLV_TRY(c.prepare("DELETE FROM terminal_history WHERE server_id = ?1"));
    KLV_TRY(one.bind(1, *server_id));
    KLV_TRY(one.run());
    return static_cast<std::uint64_t>(one.changes());
}

}  // namespace klv::terminal_history
