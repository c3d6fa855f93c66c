#pragma once
// Maintenance windows: planned work on one server or on every server of a folder, once between
// two instants or weekly at a local clock time. While a window covers a server, its alerts carry
// the window and, when it says so, scheduled runbooks hold back. The caller holds the database
// lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/local_time/local_time.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "store/sqlite.hpp"

namespace klv::maintenance {

struct OnceSchedule {
    std::string starts_at;
    std::string ends_at;
    bool operator==(const OnceSchedule&) const = default;
};

struct WeeklySchedule {
    std::vector<std::uint32_t> weekdays;  // 1 (Monday) to 7 (Sunday)
    std::string start_time;               // "HH:MM" on the local clock
    std::uint32_t duration_minutes = 0;
    bool operator==(const WeeklySchedule&) const = default;
};

using WindowSchedule = std::variant<OnceSchedule, WeeklySchedule>;

struct MaintenanceWindow {
    std::string id;
    std::string name;
    std::optional<std::string> server_id;
    std::optional<std::string> group_path;
    WindowSchedule schedule;
    bool pause_runbooks = false;
    std::string created_at;
    std::string updated_at;
    bool active = false;  // computed, never stored
    bool operator==(const MaintenanceWindow&) const = default;
};

struct MaintenanceWindowInput {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> server_id;
    std::optional<std::string> group_path;
    WindowSchedule schedule;
    bool pause_runbooks = false;
    bool operator==(const MaintenanceWindowInput&) const = default;
};

// Every window whose schedule reads, newest first (`active` false); a row whose schedule does not
// read is left out.
Result<std::vector<MaintenanceWindow>> list(sqlite::Connection& c);
// Whether the schedule covers the instant; weekly schedules are read in `zone`. Never fails: a
// time that does not read makes the window inactive.
bool is_active(const WindowSchedule& schedule, time::Clock::time_point now,
               const local_time::Zone& zone);
// The windows that cover the server and are active at `now` (in the local zone), in list order.
Result<std::vector<MaintenanceWindow>> active_for(sqlite::Connection& c, std::string_view server_id,
                                                  time::Clock::time_point now);
Status delete_window(sqlite::Connection& c, std::string_view id);
// Deletes the one-off windows that ended before the cutoff.
Status prune_ended(sqlite::Connection& c, time::Clock::time_point cutoff);
// Checks, normalises, upserts and reads back the window (`active` false). `now` serves every check
// and both stored times. The error's message is the refusal's text or the store's failure. The
// caller waits for the redaction preload before it takes the lock.
Result<MaintenanceWindow> save(sqlite::Connection& c, const MaintenanceWindowInput& input,
                               time::Clock::time_point now);

// "HH:MM" (one or two digits each) as minutes after midnight.
std::optional<int> parse_clock_time(std::string_view text);

}  // namespace klv::maintenance

template <>
struct klv::records::Schema<klv::maintenance::OnceSchedule> {
    using R = klv::maintenance::OnceSchedule;
    static constexpr std::string_view name = "OnceSchedule";
    static constexpr auto fields = std::tuple{field("starts_at", &R::starts_at, kRequired),
                                              field("ends_at", &R::ends_at, kRequired)};
};

template <>
struct klv::records::Schema<klv::maintenance::WeeklySchedule> {
    using R = klv::maintenance::WeeklySchedule;
    static constexpr std::string_view name = "WeeklySchedule";
    static constexpr auto fields = std::tuple{
        field("weekdays", &R::weekdays, kRequired), field("start_time", &R::start_time, kRequired),
        field("duration_minutes", &R::duration_minutes, kRequired)};
};

template <>
struct klv::records::Union<klv::maintenance::WindowSchedule> {
    static constexpr std::string_view name = "WindowSchedule";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array names = {std::string_view("once"), std::string_view("weekly")};
};

template <>
struct klv::records::Schema<klv::maintenance::MaintenanceWindow> {
    using R = klv::maintenance::MaintenanceWindow;
    static constexpr std::string_view name = "MaintenanceWindow";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired),
                   field("name", &R::name, kRequired),
                   field("server_id", &R::server_id),
                   field("group_path", &R::group_path),
                   field("schedule", &R::schedule, kRequired),
                   field("pause_runbooks", &R::pause_runbooks, kRequired),
                   field("created_at", &R::created_at, kRequired),
                   field("updated_at", &R::updated_at, kRequired),
                   field("active", &R::active, kRequired)};
};

template <>
struct klv::records::Schema<klv::maintenance::MaintenanceWindowInput> {
    using R = klv::maintenance::MaintenanceWindowInput;
    static constexpr std::string_view name = "MaintenanceWindowInput";
    static constexpr auto fields =
        std::tuple{field("id", &R::id),
                   field("name", &R::name, kRequired),
                   field("server_id", &R::server_id),
                   field("group_path", &R::group_path),
                   field("schedule", &R::schedule, kRequired),
                   field("pause_runbooks", &R::pause_runbooks, kRequired)};
};
