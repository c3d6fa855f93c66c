#include "operations/incidents/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "operations/incidents/events.hpp"
#include "policy/catalog/rfc3339.hpp"

namespace klv::incidents {

namespace {

using std::chrono::seconds;
using Time = time::Clock::time_point;

constexpr std::int64_t kRowLimit = 500;
constexpr std::size_t kHealthEventLimit = 200;
constexpr const char* kSampleColumns =
    "sampled_at, cpu_percent, mem_percent, max_disk_percent, failed_services";

// The audited actions that say something about a server's course. What an agent typed into a
// terminal counts as much as what it ran through run_command.
constexpr const char* kAuditActions[] = {
    "service.action",    "remote.run",       "runbook.step", "runbook.schedule.run",
    "runbook.alert_run", "multi_host.run",   "file.upload",  "file.delete",
    "file.rename",       "file.copy",        "file.create",  "transfer.chmod",
    "terminal.open",     "host_key.replace", "server.save",  "ai_control.command",
    "ai_control.input"};

template <class T>
Outcome<T> internal(Result<T> r) {
    if (!r) return std::unexpected(DomainError::internal(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

Status alert_events(sqlite::Connection& c, const std::string& s, const std::string& lower,
                    const std::string& upper, Time start, Time end,
                    std::vector<IncidentEvent>& out) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT id, metric, message, fired_at, acknowledged_at, count, last_seen_at\n"
                  "         FROM operator_alerts\n"
                  "         WHERE server_id = ?1\n"
                  "           AND ((fired_at >= ?2 AND fired_at < ?3)\n"
                  "             OR (acknowledged_at >= ?2 AND acknowledged_at < ?3)\n"
                  "             OR (last_seen_at >= ?2 AND last_seen_at < ?3))\n"
                  "         ORDER BY fired_at LIMIT ?4"));
    KLV_TRY(stmt.bind(1, s));
    KLV_TRY(stmt.bind(2, lower));
    KLV_TRY(stmt.bind(3, upper));
    KLV_TRY(stmt.bind(4, kRowLimit));
    while (KLV_TRY(stmt.step())) {
        const std::string id = stmt.column_text(0);
        const bool recovered = stmt.column_view(1) == "host_recovered";
        const std::string message = stmt.column_text(2);
        const std::int64_t count = stmt.column_int64(5);
        if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
            return fail("operator alert count out of range");
        if (!stmt.is_null(6))
            if (auto t = within(stmt.column_view(6), start, end))
                out.push_back(reference("alert", "repeat:" + id, *t, s, id,
                                        fmt::format("{} (\u00d7{})", message, count), "fail"));
        if (auto t = within(stmt.column_view(3), start, end))
            out.push_back(
                reference("alert", "alert:" + id, *t, s, id, message, recovered ? "ok" : "fail"));
        if (!stmt.is_null(4) && !recovered)
            if (auto t = within(stmt.column_view(4), start, end))
                out.push_back(
                    reference("alert_ack", "ack:" + id, *t, s, id, message, std::nullopt));
    }
    return {};
}

std::string percent(double v) {
    return fmt::format("{:.0f}", v);
}

Status health_events(sqlite::Connection& c, const std::string& s, const std::string& lower,
                     const std::string& upper, Time start, Time end,
                     std::vector<IncidentEvent>& out) {
    std::optional<std::string> level;
    std::uint32_t failed = 0;
    {
        auto stmt = KLV_TRY(c.prepare(std::string("SELECT ") + kSampleColumns +
                                      " FROM health_history WHERE server_id = ?1 AND sampled_at "
                                      "< ?2\n                 ORDER BY sampled_at DESC LIMIT 1"));
        KLV_TRY(stmt.bind(1, s));
        KLV_TRY(stmt.bind(2, lower));
        if (KLV_TRY(stmt.step())) {
            const HealthSample base = KLV_TRY(sample_row(stmt));
            level = std::string(health_level(base));
            failed = base.failed_services;
        }
    }
    auto stmt = KLV_TRY(c.prepare(std::string("SELECT ") + kSampleColumns +
                                  " FROM health_history\n"
                                  "         WHERE server_id = ?1 AND sampled_at >= ?2 AND "
                                  "sampled_at < ?3\n         ORDER BY sampled_at"));
    KLV_TRY(stmt.bind(1, s));
    KLV_TRY(stmt.bind(2, lower));
    KLV_TRY(stmt.bind(3, upper));
    std::size_t made = 0;
    while (made < kHealthEventLimit && KLV_TRY(stmt.step())) {
        const HealthSample sample = KLV_TRY(sample_row(stmt));
        const auto t = within(sample.sampled_at, start, end);
        if (!t) continue;
        const std::string now_level(health_level(sample));
        if (level ? *level != now_level : now_level != "healthy") {
            out.push_back(reference(
                "health", fmt::format("health:{}:{}", s, sample.sampled_at), *t, s, std::nullopt,
                fmt::format("{} · CPU {}% · memory {}% · disk {}%", now_level,
                            percent(sample.cpu_percent), percent(sample.mem_percent),
                            percent(sample.max_disk_percent)),
                now_level));
            ++made;
        }
        if (sample.failed_services != failed) {
            out.push_back(
                reference("services", fmt::format("services:{}:{}", s, sample.sampled_at), *t, s,
                          std::nullopt,
                          fmt::format("failed services {} → {}", failed, sample.failed_services),
                          sample.failed_services > failed ? "fail" : "ok"));
            ++made;
        }
        level = now_level;
        failed = sample.failed_services;
    }
    return {};
}

Status runbook_events(sqlite::Connection& c, const std::string& s, const std::string& lower,
                      const std::string& upper, Time start, Time end,
                      std::vector<IncidentEvent>& out) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT r.id, r.started_at, r.status, COALESCE(b.name, r.runbook_id)\n"
                  "         FROM runbook_runs r LEFT JOIN runbooks b ON b.id = r.runbook_id\n"
                  "         WHERE r.server_id = ?1 AND r.started_at >= ?2 AND r.started_at < ?3\n"
                  "         ORDER BY r.started_at LIMIT ?4"));
    KLV_TRY(stmt.bind(1, s));
    KLV_TRY(stmt.bind(2, lower));
    KLV_TRY(stmt.bind(3, upper));
    KLV_TRY(stmt.bind(4, kRowLimit));
    while (KLV_TRY(stmt.step())) {
        const auto t = within(stmt.column_view(1), start, end);
        if (!t) continue;
        const std::string id = stmt.column_text(0);
        const std::string status = stmt.column_text(2);
        out.push_back(reference("runbook", "runbook:" + id, *t, s, id,
                                fmt::format("{}: {}", stmt.column_text(3), status), status));
    }
    return {};
}

Status audit_events(sqlite::Connection& c, const std::string& s, const std::string& lower,
                    const std::string& upper, Time start, Time end,
                    std::vector<IncidentEvent>& out) {
    std::string sql =
        "SELECT id, occurred_at, action, outcome, target, detail, count FROM audit_log\n"
        "         WHERE server_id = ? AND occurred_at >= ? AND occurred_at < ? AND action IN (";
    for (std::size_t k = 0; k < std::size(kAuditActions); ++k)
        sql += k ? ",?" : "?";
    sql += fmt::format(")\n         ORDER BY occurred_at LIMIT {}", kRowLimit);
    auto stmt = KLV_TRY(c.prepare(sql));
    KLV_TRY(stmt.bind(1, s));
    KLV_TRY(stmt.bind(2, lower));
    KLV_TRY(stmt.bind(3, upper));
    int index = 4;
    for (const char* action : kAuditActions)
        KLV_TRY(stmt.bind(index++, action));
    while (KLV_TRY(stmt.step())) {
        const auto t = within(stmt.column_view(1), start, end);
        if (!t) continue;
        std::string summary;
        for (int col : {4, 5}) {
            if (stmt.is_null(col) || stmt.column_view(col).empty()) continue;
            if (!summary.empty()) summary += " · ";
            summary += stmt.column_view(col);
        }
        const std::int64_t count = stmt.column_int64(6);
        if (count >= 2) summary += fmt::format(" ×{}", count);
        out.push_back(reference("audit", "audit:" + stmt.column_text(0), *t, s, stmt.column_text(2),
                                std::move(summary), stmt.column_text(3)));
    }
    return {};
}

std::int64_t millis_of(std::string_view at) {
    const auto t = rfc3339::parse(at);
    if (!t) return std::numeric_limits<std::int64_t>::max();
    return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

bool written_for_incident(std::string_view kind) {
    return kind == "note" || kind == "status" || kind == "evidence" || kind == "diagnosis";
}

}  // namespace

Window window_of(const Incident& incident, Time now) {
    Window w;
    const auto started = rfc3339::parse(incident.started_at);
    w.start = (started ? *started : now) - seconds(1800);
    w.end = now;
    if (incident.resolved_at)
        if (const auto resolved = rfc3339::parse(*incident.resolved_at))
            w.end = std::min(*resolved + seconds(900), now);
    return w;
}

std::string_view health_level(const HealthSample& s) {
    if (s.max_disk_percent >= 95 || s.mem_percent >= 95 || s.cpu_percent >= 95 ||
        s.failed_services != 0)
        return "critical";
    if (s.max_disk_percent >= 85 || s.mem_percent >= 85 || s.cpu_percent >= 80) return "warning";
    return "healthy";
}

Result<HealthSample> sample_row(const sqlite::Statement& row) {
    HealthSample s;
    s.sampled_at = row.column_text(0);
    s.cpu_percent = row.column_double(1);
    s.mem_percent = row.column_double(2);
    s.max_disk_percent = row.column_double(3);
    const std::int64_t failed = row.column_int64(4);
    if (failed < 0 || failed > std::numeric_limits<std::uint32_t>::max())
        return fail("health sample failed_services out of range");
    s.failed_services = std::uint32_t(failed);
    return s;
}

std::pair<std::string, std::string> text_bounds(Time start, Time end) {
    auto plain = [](Time t) {
        std::string text = time::format_rfc3339(t, time::Fraction::kNone, time::Offset::kZ);
        if (text.ends_with('Z')) text.pop_back();
        return text;
    };
    return {plain(start), plain(end + seconds(1))};
}

std::optional<Time> within(std::string_view text, Time start, Time end) {
    const auto t = rfc3339::parse(text);
    if (!t || *t < start || *t > end) return std::nullopt;
    return t;
}

Outcome<std::vector<IncidentEvent>> window_events(sqlite::Connection& c, std::string_view server_id,
                                                  Time start, Time end) {
    const auto [lower, upper] = text_bounds(start, end);
    const std::string s(server_id);
    std::vector<IncidentEvent> out;
    KLV_TRY(internal(alert_events(c, s, lower, upper, start, end, out)));
    KLV_TRY(internal(health_events(c, s, lower, upper, start, end, out)));
    KLV_TRY(internal(runbook_events(c, s, lower, upper, start, end, out)));
    KLV_TRY(internal(audit_events(c, s, lower, upper, start, end, out)));
    return out;
}

Outcome<bool> collect(sqlite::Connection& c, const Incident& incident, Time now) {
    const Window w = window_of(incident, now);
    std::vector<IncidentEvent> all;
    for (const auto& server : incident.server_ids) {
        auto more = KLV_TRY(window_events(c, server, w.start, w.end));
        std::move(more.begin(), more.end(), std::back_inserter(all));
    }
    return put_events(c, incident.id, all);
}

int kind_rank(std::string_view kind) {
    static constexpr std::string_view kRanked[] = {"health",    "services",  "alert", "evidence",
                                                   "diagnosis", "alert_ack", "audit", "runbook",
                                                   "status",    "note"};
    for (int k = 0; k < int(std::size(kRanked)); ++k)
        if (kRanked[k] == kind) return k;
    return int(std::size(kRanked));
}

std::tuple<std::int64_t, int, std::string_view> sort_key(const IncidentEvent& e) {
    return {millis_of(e.at), kind_rank(e.kind), e.id};
}

std::vector<TimelineEntry> timeline(const std::vector<IncidentEvent>& events) {
    struct Keyed {
        std::tuple<std::int64_t, int, std::string_view> key;
        const IncidentEvent* event;
    };
    std::vector<Keyed> kept;
    std::unordered_set<std::string_view> seen;
    for (const auto& e : events)
        if (seen.insert(e.id).second) kept.push_back({sort_key(e), &e});
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::map<std::string_view, std::int64_t> offsets;
    for (const auto& k : kept)
        if (k.event->server_id && k.event->clock_offset_ms)
            offsets[*k.event->server_id] = *k.event->clock_offset_ms;
    std::vector<TimelineEntry> out;
    out.reserve(kept.size());
    for (const auto& k : kept) {
        const IncidentEvent& e = *k.event;
        TimelineEntry t{e.id,      e.kind,    e.at,     e.server_id,       e.ref_id,
                        e.summary, e.verdict, e.author, e.clock_offset_ms, std::nullopt};
        if (e.server_id) {
            const auto it = offsets.find(*e.server_id);
            // An offset below 2 s either way is within what the measurement can tell.
            if (it != offsets.end() && (it->second >= 2000 || it->second <= -2000))
                t.server_clock_offset_ms = it->second;
        }
        out.push_back(std::move(t));
    }
    return out;
}

bool snapshot_before(const IncidentEvent& a, const IncidentEvent& b) {
    const bool mine_a = written_for_incident(a.kind), mine_b = written_for_incident(b.kind);
    if (mine_a != mine_b) return mine_a;
    return sort_key(a) < sort_key(b);
}

Outcome<IncidentDetail> detail(sqlite::Connection& c, std::string_view incident_id, Time now) {
    Incident incident = KLV_TRY(get(c, incident_id));
    KLV_TRY(collect(c, incident, now));
    const auto stored = KLV_TRY(events(c, incident_id));
    return IncidentDetail{std::move(incident), timeline(stored)};
}

}  // namespace klv::incidents
