#include "operations/alerts/maintenance.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/group_defaults.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::maintenance {

namespace {

using std::chrono::seconds;

constexpr std::size_t kNameLimit = 120;
constexpr std::size_t kFolderLimit = 512;
constexpr std::int64_t kOnceLimitSeconds = 31 * 86400;
constexpr std::uint32_t kWeekMinutes = 10080;

std::string stored_time(time::Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool once_active(const OnceSchedule& once, time::Clock::time_point now) {
    const auto start = rfc3339::parse(once.starts_at);
    const auto end = rfc3339::parse(once.ends_at);
    return start && end && *start <= now && now < *end;
}

// Monday 1 to Sunday 7 of a day counted from 1970-01-01, a Thursday.
unsigned weekday_of(std::int64_t day) {
    const std::int64_t from_monday = ((day + 3) % 7 + 7) % 7;
    return unsigned(from_monday) + 1;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool weekly_active(const WeeklySchedule& weekly, time::Clock::time_point now,
                   const local_time::Zone& zone) {
    const auto minute_of_day = parse_clock_time(weekly.start_time);
    if (!minute_of_day) return false;
    const auto now_s = std::chrono::floor<seconds>(now);
    const std::int64_t local_now = local_time::to_local(zone, now_s).since_epoch.count();
    const std::int64_t today = floor_div(local_now, 86400);
    const std::int64_t last_back = weekly.duration_minutes / 1440 + 1;
    for (std::int64_t back = 0; back <= last_back; ++back) {
        const std::int64_t day = today - back;
        if (std::find(weekly.weekdays.begin(), weekly.weekdays.end(), weekday_of(day)) ==
            weekly.weekdays.end())
            continue;
        const local_time::LocalSeconds local{seconds(day * 86400 + *minute_of_day * 60)};
        const auto occurs = local_time::from_local(zone, local);
        local_time::Instant start;
        if (occurs.kind == local_time::Occurrence::Kind::never) {
            // In a gap the start moves later by the jump: read with the offset of the day before.
            const local_time::Instant day_before(local.since_epoch - std::chrono::hours(24));
            start =
                local_time::Instant(local.since_epoch - local_time::offset_at(zone, day_before));
        } else {
            start = occurs.first;
        }
        const auto end = start + std::chrono::minutes(weekly.duration_minutes);
        if (start <= now && now < end) return true;
    }
    return false;
}

Result<std::optional<std::string>> folder_of(sqlite::Connection& c, std::string_view server_id) {
    auto stmt = KLV_TRY(c.prepare("SELECT group_name FROM servers WHERE id = ?1"));
    KLV_TRY(stmt.bind(1, server_id));
    if (!KLV_TRY(stmt.step())) return std::optional<std::string>();
    return stmt.column_optional_text(0);
}

// The trimmed name, or the refusal.
Result<std::string> checked_name(std::string_view raw) {
    const std::string_view name = utf8::trim(raw);
    std::size_t count = 0;
    bool control = false;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t length = 0;
        const char32_t c = utf8::decode_at(name, i, length);
        i += length ? length : 1;
        ++count;
        if (is_control(c)) control = true;
    }
    if (name.empty() || count > kNameLimit || control)
        return fail(
            fmt::format("the name must be a single line of 1 to {} characters", kNameLimit));
    return std::string(name);
}

Result<WindowSchedule> checked_schedule(const WindowSchedule& schedule,
                                        time::Clock::time_point now) {
    if (const auto* once = std::get_if<OnceSchedule>(&schedule)) {
        const auto start = rfc3339::parse(once->starts_at);
        const auto end = rfc3339::parse(once->ends_at);
        if (!start || !end) return fail("the start and end must be dates and times");
        if (!(*end > *start) || *end - *start > seconds(kOnceLimitSeconds))
            return fail("the end must come after the start, at most 31 days later");
        if (!(*end > now)) return fail("the window has already ended");
        return WindowSchedule(OnceSchedule{stored_time(*start), stored_time(*end)});
    }
    const auto& weekly = std::get<WeeklySchedule>(schedule);
    std::vector<std::uint32_t> days = weekly.weekdays;
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    if (days.empty() || days.front() < 1 || days.back() > 7)
        return fail("choose at least one weekday, 1 (Monday) to 7 (Sunday)");
    const auto minute = parse_clock_time(utf8::trim(weekly.start_time));
    if (!minute) return fail("the start time must be HH:MM");
    if (weekly.duration_minutes < 1 || weekly.duration_minutes > kWeekMinutes)
        return fail("the duration must be 1 minute to 7 days");
    return WindowSchedule(WeeklySchedule{std::move(days),
                                         fmt::format("{:02}:{:02}", *minute / 60, *minute % 60),
                                         weekly.duration_minutes});
}

}  // namespace

std::optional<int> parse_clock_time(std::string_view text) {
    auto number = [&](std::size_t& i, int limit) -> std::optional<int> {
        const std::size_t first = i;
        int v = 0;
        while (i < text.size() && i - first < 2 && text[i] >= '0' && text[i] <= '9')
            v = v * 10 + (text[i++] - '0');
        if (i == first || v > limit) return std::nullopt;
        return v;
    };
    std::size_t i = 0;
    const auto hours = number(i, 23);
    if (!hours || i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    const auto minutes = number(i, 59);
    if (!minutes || i != text.size()) return std::nullopt;
    return *hours * 60 + *minutes;
}

Result<std::vector<MaintenanceWindow>> list(sqlite::Connection& c) {
    auto stmt = KLV_TRY(c.prepare(
        "SELECT id,name,server_id,group_path,schedule_json,pause_runbooks,created_at,updated_at\n"
        "         FROM maintenance_windows ORDER BY created_at DESC, id"));
    std::vector<MaintenanceWindow> out;
    while (KLV_TRY(stmt.step())) {
        auto schedule = records::read<WindowSchedule>(stmt.column_view(4));
        if (!schedule) continue;
        out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_optional_text(2),
                       stmt.column_optional_text(3), std::move(*schedule),
                       stmt.column_int64(5) != 0, stmt.column_text(6), stmt.column_text(7), false});
    }
    return out;
}

bool is_active(const WindowSchedule& schedule, time::Clock::time_point now,
               const local_time::Zone& zone) {
    if (const auto* once = std::get_if<OnceSchedule>(&schedule)) return once_active(*once, now);
    return weekly_active(std::get<WeeklySchedule>(schedule), now, zone);
}

Result<std::vector<MaintenanceWindow>> active_for(sqlite::Connection& c, std::string_view server_id,
                                                  time::Clock::time_point now) {
    if (server_id.empty()) return std::vector<MaintenanceWindow>{};
    const auto folder = KLV_TRY(folder_of(c, server_id));
    const std::string path = folder ? group_defaults::normalize_path(*folder) : std::string();
    auto windows = KLV_TRY(list(c));
    const local_time::Zone& zone = local_time::local_zone();
    std::vector<MaintenanceWindow> out;
    for (auto& w : windows) {
        const bool covers =
            (w.server_id && *w.server_id == server_id) ||
            (!path.empty() && w.group_path && group_defaults::is_within(path, *w.group_path));
        if (covers && is_active(w.schedule, now, zone)) out.push_back(std::move(w));
    }
    return out;
}

Status delete_window(sqlite::Connection& c, std::string_view id) {
    auto stmt = KLV_TRY(c.prepare("DELETE FROM maintenance_windows WHERE id = ?1"));
    KLV_TRY(stmt.bind(1, id));
    return stmt.run();
}

Status prune_ended(sqlite::Connection& c, time::Clock::time_point cutoff) {
    const auto windows = KLV_TRY(list(c));
    for (const auto& w : windows) {
        const auto* once = std::get_if<OnceSchedule>(&w.schedule);
        if (!once) continue;
        const auto end = rfc3339::parse(once->ends_at);
        if (end && *end < cutoff) KLV_TRY(delete_window(c, w.id));
    }
    return {};
}

Result<MaintenanceWindow> save(sqlite::Connection& c, const MaintenanceWindowInput& input,
                               time::Clock::time_point now) {
    const std::string name = KLV_TRY(checked_name(input.name));

    std::optional<std::string> group;
    if (input.group_path) group = group_defaults::normalize_path(*input.group_path);
    if (input.server_id.has_value() == input.group_path.has_value())
        return fail("choose either one server or one folder");
    if (group) {
        if (auto refused = group_defaults::validate_path(*group)) return fail(*refused);
        std::size_t count = 0;
        for (std::size_t i = 0; i < group->size(); ++i)
            if ((static_cast<unsigned char>((*group)[i]) & 0xC0) != 0x80) ++count;
        if (count > kFolderLimit) return fail("the folder path is too long");
    } else {
        auto stmt = KLV_TRY(c.prepare("SELECT EXISTS(SELECT 1 FROM servers WHERE id = ?1)"));
        KLV_TRY(stmt.bind(1, *input.server_id));
        KLV_TRY(stmt.step());
        if (stmt.column_int64(0) == 0) return fail("the server does not exist");
    }

    const WindowSchedule schedule = KLV_TRY(checked_schedule(input.schedule, now));
    const std::string id = input.id ? *input.id : uuid_v4();
    const std::string stored_name = redaction::redact_now(name);
    const std::string at = stored_time(now);

    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO maintenance_windows\n"
        "            (id, name, server_id, group_path, schedule_json, pause_runbooks, created_at,\n"
        "             updated_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)\n"
        "         ON CONFLICT(id) DO UPDATE SET\n"
        "            name = excluded.name, server_id = excluded.server_id,\n"
        "            group_path = excluded.group_path, schedule_json = excluded.schedule_json,\n"
        "            pause_runbooks = excluded.pause_runbooks, updated_at = excluded.updated_at"));
    KLV_TRY(stmt.bind(1, id));
    KLV_TRY(stmt.bind(2, stored_name));
    KLV_TRY(stmt.bind(3, group ? std::optional<std::string>() : input.server_id));
    KLV_TRY(stmt.bind(4, group));
    KLV_TRY(stmt.bind(5, records::write(schedule)));
    KLV_TRY(stmt.bind(6, input.pause_runbooks ? 1 : 0));
    KLV_TRY(stmt.bind(7, at));
    KLV_TRY(stmt.run());

    auto windows = KLV_TRY(list(c));
    for (auto& w : windows)
        if (w.id == id) return std::move(w);
    return fail("the maintenance window was not saved");
}

}  // namespace klv::maintenance
