#include "operations/incidents/events.hpp"

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "audit_log/text.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "operations/diagnostics/clock.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::incidents {

namespace {

// The instants the clock's time points can hold (about the years 1678 to 2262).
constexpr std::int64_t kFirstMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(time::Clock::duration::min()).count();
constexpr std::int64_t kLastMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(time::Clock::duration::max()).count();

template <class T>
Outcome<T> internal(Result<T> r) {
    if (!r) return std::unexpected(DomainError::internal(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

bool is_note_control(char32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

std::string clean_note(std::string_view raw) {
    const std::string masked = redaction::redact_now(utf8::to_lossy(raw));
    std::string kept;
    kept.reserve(masked.size());
    for (std::size_t i = 0, len = 0; i < masked.size(); i += len) {
        if (masked[i] == '\r' && i + 1 < masked.size() && masked[i + 1] == '\n') {
            len = 1;  // the line feed that follows is kept on its own
            continue;
        }
        const char32_t c = utf8::decode_at(masked, i, len);
        if (!is_note_control(c)) kept.append(masked, i, len);
    }
    std::string out = redaction::redact_now(utf8::trim(kept));
    if (audit_log::text::char_count(out) > kNoteLimit) {
        std::size_t i = 0, len = 0;
        for (std::size_t n = 0; n + 1 < kNoteLimit && i < out.size(); ++n, i += len)
            utf8::decode_at(out, i, len);
        out.resize(i);
        out += "\u2026";
    }
    return out;
}

Status insert_row(sqlite::Connection& c, std::string_view incident_id, const IncidentEvent& e,
                  const std::string& summary) {
    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO incident_events\n"
        "             (incident_id, id, kind, at, server_id, ref_id, summary, verdict, author, "
        "clock_offset_ms)\n"
        "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)"));
    KLV_TRY(stmt.bind(1, incident_id));
    KLV_TRY(stmt.bind(2, e.id));
    KLV_TRY(stmt.bind(3, e.kind));
    KLV_TRY(stmt.bind(4, e.at));
    KLV_TRY(stmt.bind(5, e.server_id));
    KLV_TRY(stmt.bind(6, e.ref_id));
    KLV_TRY(stmt.bind(7, summary));
    KLV_TRY(stmt.bind(8, e.verdict));
    KLV_TRY(stmt.bind(9, stored_author(e.author)));
    if (e.clock_offset_ms)
        KLV_TRY(stmt.bind(10, *e.clock_offset_ms));
    else
        KLV_TRY(stmt.bind(10, std::nullopt));
    KLV_TRY(stmt.run());
    return {};
}

Result<bool> put_row(sqlite::Connection& c, std::string_view incident_id, const IncidentEvent& e,
                     std::int64_t& room) {
    const std::string summary = stored_summary(e.kind, e.summary);
    {
        auto stmt = KLV_TRY(c.prepare(
            "UPDATE incident_events SET at = ?3, summary = ?4, verdict = ?5\n"
            "         WHERE incident_id = ?1 AND id = ?2 AND (at <> ?3 OR summary <> ?4 OR verdict "
            "IS NOT ?5)"));
        KLV_TRY(stmt.bind(1, incident_id));
        KLV_TRY(stmt.bind(2, e.id));
        KLV_TRY(stmt.bind(3, e.at));
        KLV_TRY(stmt.bind(4, summary));
        KLV_TRY(stmt.bind(5, e.verdict));
        KLV_TRY(stmt.run());
        if (sqlite3_changes(c.handle()) > 0) return true;
    }
    {
        auto stmt = KLV_TRY(c.prepare(
            "SELECT EXISTS(SELECT 1 FROM incident_events WHERE incident_id = ?1 AND id = ?2)"));
        KLV_TRY(stmt.bind(1, incident_id));
        KLV_TRY(stmt.bind(2, e.id));
        KLV_TRY(stmt.step());
        if (stmt.column_int64(0) != 0) return false;
    }
    if (room <= 0) return false;
    KLV_TRY(insert_row(c, incident_id, e, summary));
    --room;
    return true;
}

// What a stored event's update compares: its time, summary and verdict, by id.
struct StoredRow {
    std::string at;
    std::string summary;
    std::optional<std::string> verdict;
};

Result<std::unordered_map<std::string, StoredRow>> stored_rows(sqlite::Connection& c,
                                                               std::string_view incident_id) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT id, at, summary, verdict FROM incident_events WHERE incident_id = ?1"));
    KLV_TRY(stmt.bind(1, incident_id));
    std::unordered_map<std::string, StoredRow> out;
    while (KLV_TRY(stmt.step()))
        out.emplace(stmt.column_text(0), StoredRow{stmt.column_text(1), stmt.column_text(2),
                                                   stmt.column_optional_text(3)});
    return out;
}

// The events in order against the stored rows read once: a gathering of many servers hands over
// tens of thousands of events, most of them either stored unchanged or past the cap, and neither
// needs a statement of its own (nor, past the cap, its summary cleaned).
Result<bool> put_rows(sqlite::Connection& c, std::string_view incident_id,
                      const std::vector<IncidentEvent>& list) {
    auto stored = KLV_TRY(stored_rows(c, incident_id));
    const auto held = static_cast<std::int64_t>(stored.size());
    std::int64_t room = held > kEventLimit ? 0 : kEventLimit - held;
    bool changed = false;
    for (const auto& e : list) {
        const auto found = stored.find(e.id);
        if (found == stored.end() && room <= 0) continue;
        std::string summary = stored_summary(e.kind, e.summary);
        if (found == stored.end()) {
            KLV_TRY(insert_row(c, incident_id, e, summary));
            --room;
            stored.emplace(e.id, StoredRow{e.at, std::move(summary), e.verdict});
            changed = true;
            continue;
        }
        StoredRow& row = found->second;
        if (row.at == e.at && row.summary == summary && row.verdict == e.verdict) continue;
        auto stmt =
            KLV_TRY(c.prepare("UPDATE incident_events SET at = ?3, summary = ?4, verdict = ?5\n"
                              "         WHERE incident_id = ?1 AND id = ?2"));
        KLV_TRY(stmt.bind(1, incident_id));
        KLV_TRY(stmt.bind(2, e.id));
        KLV_TRY(stmt.bind(3, e.at));
        KLV_TRY(stmt.bind(4, summary));
        KLV_TRY(stmt.bind(5, e.verdict));
        KLV_TRY(stmt.run());
        row = StoredRow{e.at, std::move(summary), e.verdict};
        changed = true;
    }
    return changed;
}

Result<std::vector<IncidentEvent>> read_rows(sqlite::Connection& c, std::string_view incident_id) {
    auto stmt = KLV_TRY(c.prepare(
        "SELECT id, kind, at, server_id, ref_id, summary, verdict, author, clock_offset_ms\n"
        "         FROM incident_events WHERE incident_id = ?1"));
    KLV_TRY(stmt.bind(1, incident_id));
    std::vector<IncidentEvent> out;
    while (KLV_TRY(stmt.step())) {
        IncidentEvent e;
        e.id = stmt.column_text(0);
        e.kind = stmt.column_text(1);
        e.at = stmt.column_text(2);
        e.server_id = stmt.column_optional_text(3);
        e.ref_id = stmt.column_optional_text(4);
        e.summary = stmt.column_text(5);
        e.verdict = stmt.column_optional_text(6);
        e.author = stmt.column_optional_text(7);
        if (!stmt.is_null(8)) e.clock_offset_ms = stmt.column_int64(8);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::string stamp(time::Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kMillis, time::Offset::kZ);
}

IncidentEvent local_event(std::string kind, time::Clock::time_point at, std::string summary) {
    IncidentEvent e;
    e.id = uuid_v4();
    e.kind = std::move(kind);
    e.at = stamp(at);
    e.summary = std::move(summary);
    return e;
}

IncidentEvent reference(std::string kind, std::string id, time::Clock::time_point at,
                        std::string server_id, std::optional<std::string> ref_id,
                        std::string summary, std::optional<std::string> verdict) {
    IncidentEvent e;
    e.id = std::move(id);
    e.kind = std::move(kind);
    e.at = stamp(at);
    e.server_id = std::move(server_id);
    e.ref_id = std::move(ref_id);
    e.summary = std::move(summary);
    e.verdict = std::move(verdict);
    return e;
}

time::Clock::time_point time_of_ms(std::int64_t ms, time::Clock::time_point now) {
    if (ms < kFirstMs || ms > kLastMs) return now;
    return time::Clock::time_point(
        std::chrono::duration_cast<time::Clock::duration>(std::chrono::milliseconds(ms)));
}

std::string_view label(diagnostic_recipes::Outcome outcome) {
    switch (outcome) {
        case diagnostic_recipes::Outcome::cause:
            return "cause";
        case diagnostic_recipes::Outcome::healthy:
            return "healthy";
        case diagnostic_recipes::Outcome::inconclusive:
            break;
    }
    return "inconclusive";
}

std::vector<IncidentEvent> recipe_events(const RecipeRecord& record, time::Clock::time_point now) {
    std::vector<IncidentEvent> out;
    std::optional<std::int64_t> latest;
    for (const auto& ev : record.evidence) {
        const std::string word(diagnostic_recipes::verdict_name(ev.verdict));
        std::string summary(utf8::trim(ev.detail));
        if (summary.empty())
            summary = ev.reason ? fmt::format("{} ({})", word,
                                              diagnostic_recipes::reason_name(*ev.reason))
                                : word;
        IncidentEvent e = local_event("evidence", time_of_ms(ev.at_ms, now), std::move(summary));
        e.server_id = record.server_id;
        e.ref_id = fmt::format("{}/{}", record.recipe, ev.probe);
        e.verdict = word;
        if (ev.probe == "clock_offset" && ev.exit_code == 0) {
            std::int64_t offset = 0;
            const auto remote = diagnostic_recipes::catalog::remote_epoch_ms(ev.output);
            if (remote && !__builtin_sub_overflow(*remote, ev.at_ms, &offset))
                e.clock_offset_ms = offset;
        }
        out.push_back(std::move(e));
        latest = latest ? std::max(*latest, ev.at_ms) : ev.at_ms;
    }
    const std::string outcome(label(record.outcome));
    const bool caused = !record.causes.empty();
    const std::string headline = caused ? record.causes.front().id : outcome;
    const std::string detail = caused ? record.causes.front().detail : std::string();
    std::string summary = fmt::format(
        "{}{}: {}", record.recipe,
        record.target.empty() ? std::string() : fmt::format(" ({})", record.target), detail);
    while (summary.ends_with(": "))
        summary.resize(summary.size() - 2);
    IncidentEvent d =
        local_event("diagnosis", latest ? time_of_ms(*latest, now) : now, std::move(summary));
    d.server_id = record.server_id;
    d.ref_id = fmt::format("{}/{}", record.recipe, headline);
    d.verdict = outcome;
    out.push_back(std::move(d));
    return out;
}

std::string stored_summary(std::string_view kind, std::string_view summary) {
    if (kind == "note") return clean_note(summary);
    return audit_log::text::clean_text(std::string(summary), kSummaryLimit).value_or("");
}

std::optional<std::string> stored_author(const std::optional<std::string>& author) {
    auto cleaned = audit_log::text::clean_text(author, kAuthorLimit);
    if (cleaned && cleaned->empty()) cleaned.reset();
    return cleaned;
}

Outcome<bool> put_event(sqlite::Connection& c, std::string_view incident_id,
                        const IncidentEvent& event, std::int64_t& room) {
    return internal(put_row(c, incident_id, event, room));
}

Outcome<bool> put_events(sqlite::Connection& c, std::string_view incident_id,
                         const std::vector<IncidentEvent>& list) {
    return internal(put_rows(c, incident_id, list));
}

Outcome<std::vector<IncidentEvent>> events(sqlite::Connection& c, std::string_view incident_id) {
    return internal(read_rows(c, incident_id));
}

}  // namespace klv::incidents
