#pragma once
// Stored runbook schedules: the record every schedule command returns and the scheduler works
// from, and the rows of runbook_schedules read and written on the caller's locked connection.
// Nothing here validates, switches a schedule on or off by itself or wakes anybody; the callers do.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "operations/rolling.hpp"
#include "store/database.hpp"

namespace klv::runbook_schedules {

// What a schedule does about runs that came due while the application was not running.
enum class CatchUp { skip, run_once };

struct RunbookSchedule {
    std::string id;
    std::string runbook_id;
    std::string runbook_name;  // joined: the local runbook's name, "" without one
    std::optional<std::string> runbook_version_id;
    std::optional<std::uint32_t> runbook_version;  // joined: the pinned version's number
    std::optional<std::uint32_t> latest_version;   // joined: the runbook's highest number
    std::vector<std::string> server_ids;
    std::string cron;
    std::map<std::string, std::string> variables;
    bool enabled = false;
    bool allow_unattended_confirmations = false;
    bool allow_production = false;
    CatchUp catch_up = CatchUp::skip;
    std::optional<rolling::Rolling> rolling;
    std::string plan_hash;
    std::optional<std::string> disabled_reason;
    std::optional<std::string> last_run_at;
    std::optional<std::string> last_status;
    std::optional<std::string> last_detail;
    std::optional<std::string> next_run_at;
    std::string created_at;
    std::string updated_at;

    bool operator==(const RunbookSchedule&) const = default;
};

// The reason a schedule was switched off because its runbook no longer hashes to the review.
inline constexpr std::string_view kRunbookChanged = "runbook_changed";

// The stored text of a rolling plan: compact, keys in alphabetical order.
std::string stored_rolling(const rolling::Rolling& plan);

Result<RunbookSchedule> row_to_schedule(const sqlite::Row& row);

// Inserts the schedule or updates the row of its id; an update keeps the row's creation time
// and last run whatever the record holds. The joined fields are never written.
Status upsert(database::Connection& c, const RunbookSchedule& schedule);
// Oldest first.
Result<std::vector<RunbookSchedule>> list(database::Connection& c);
Result<std::optional<RunbookSchedule>> find(database::Connection& c, std::string_view id);
// A missing schedule is an error.
Result<RunbookSchedule> get(database::Connection& c, std::string_view id);
// The schedules of one runbook, in no particular order.
Result<std::vector<RunbookSchedule>> of_runbook(database::Connection& c,
                                                std::string_view runbook_id);
// Those switched on, in no particular order.
Result<std::vector<RunbookSchedule>> enabled(database::Connection& c);
// Writes all four columns; none clears one.
Status set_enabled(database::Connection& c, std::string_view id, bool on,
                   const std::optional<std::string>& disabled_reason,
                   const std::optional<std::string>& next_run_at, std::string_view updated_at);
Status set_next_run(database::Connection& c, std::string_view id,
                    const std::optional<std::string>& next_run_at);
Status record_last(database::Connection& c, std::string_view id, std::string_view last_run_at,
                   std::string_view status, const std::optional<std::string>& detail);

}  // namespace klv::runbook_schedules

template <>
struct klv::records::Enum<klv::runbook_schedules::CatchUp> {
    using E = klv::runbook_schedules::CatchUp;
    static constexpr std::string_view name = "CatchUp";
    static constexpr std::array values = {std::pair{E::skip, std::string_view("skip")},
                                          std::pair{E::run_once, std::string_view("run_once")}};
};

template <>
struct klv::records::Schema<klv::runbook_schedules::RunbookSchedule> {
    using R = klv::runbook_schedules::RunbookSchedule;
    static constexpr std::string_view name = "RunbookSchedule";
    static constexpr auto fields =
        std::tuple{field("id", &R::id),
                   field("runbook_id", &R::runbook_id),
                   field("runbook_name", &R::runbook_name),
                   field("runbook_version_id", &R::runbook_version_id),
                   field("runbook_version", &R::runbook_version),
                   field("latest_version", &R::latest_version),
                   field("server_ids", &R::server_ids),
                   field("cron", &R::cron),
                   field("variables", &R::variables),
                   field("enabled", &R::enabled),
                   field("allow_unattended_confirmations", &R::allow_unattended_confirmations),
                   field("allow_production", &R::allow_production),
                   field("catch_up", &R::catch_up),
                   field("rolling", &R::rolling),
                   field("plan_hash", &R::plan_hash),
                   field("disabled_reason", &R::disabled_reason),
                   field("last_run_at", &R::last_run_at),
                   field("last_status", &R::last_status),
                   field("last_detail", &R::last_detail),
                   field("next_run_at", &R::next_run_at),
                   field("created_at", &R::created_at),
                   field("updated_at", &R::updated_at)};
};
