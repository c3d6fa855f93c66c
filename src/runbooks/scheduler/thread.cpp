#include "runbooks/scheduler/thread.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "operations/alerts/maintenance.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "runbooks/cron/cron.hpp"
#include "runbooks/scheduler/claims.hpp"

namespace klv::runbook_scheduler {
namespace {

using namespace std::chrono;
using runbook_schedules::CatchUp;
using runbook_schedules::RunbookSchedule;

constexpr std::string_view kApprovalRequired = "approval_required";

std::atomic<std::size_t> g_loops_ended{0};

// The loops still running: stop() waits for them, since a loop's pass reads the application's
// states, which go right after the stop.
struct Live {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t loops = 0;
    // The claims of the loops that run, woken by stop().
    std::vector<std::shared_ptr<Claims>> claims;
};
Live& live() {
    static auto* l = new Live();
    return *l;
}
constexpr auto kStopWait = std::chrono::seconds(5);

std::atomic<bool>& stopping() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

// Each schedule whose stored time was moved back is said once per process.
bool first_move_back(const std::string& id) {
    static auto* mutex = new std::mutex();
    static auto* said = new std::set<std::string>();
    std::lock_guard lock(*mutex);
    return said->insert(id).second;
}

std::vector<RunbookSchedule> read_enabled(SharedDatabase& db) {
    auto c = db.lock();
    auto rows = runbook_schedules::enabled(*c);
    if (!rows) return {};
    return std::move(*rows);
}

bool is_approval_denial(const Denial& denial) {
    if (denial.error.code() != "policy.denied") return false;
    auto it = denial.error.context().find("policy");
    return it != denial.error.context().end() && it->second == "execution.runbook_approval";
}

}  // namespace

Pass pass(SchedulerHost& host, Claims& claims, SharedDatabase& db, clock::Clock& clock) {
    Pass out;
    const auto now = clock.wall_now();
    const auto now_s = floor<seconds>(now);
    const auto active = claims.active_copy();
    const bool locked = host.is_locked();
    bool changed = false;
    std::vector<ScheduleNotice> notices;
    std::vector<std::string> reapproval;
    {
        auto c = db.lock();
        auto rows = runbook_schedules::enabled(*c);
        const std::vector<RunbookSchedule> schedules =
            rows ? std::move(*rows) : std::vector<RunbookSchedule>();
        for (const auto& s : schedules) {
            auto cron = runbook_schedules::parse_cron(s.cron);
            if (!cron) continue;
            const auto next_at = runbook_schedules::next_after(*cron, now_s);
            const std::optional<std::string> next =
                next_at ? std::optional(stamp(*next_at)) : std::nullopt;
            const auto stored = s.next_run_at ? rfc3339::parse(*s.next_run_at)
                                              : std::optional<system_clock::time_point>();
            if (!stored) {
                (void)runbook_schedules::set_next_run(*c, s.id, next);
                changed = true;
                continue;
            }
            if (now < *stored) {
                // A clock that ran ahead and was set back (or a restored snapshot) leaves a time
                // no save could have stored: later than the expression's next one.
                if (next_at && *stored > *next_at) {
                    (void)runbook_schedules::set_next_run(*c, s.id, next);
                    changed = true;
                    if (first_move_back(s.id))
                        startup_report::warn(fmt::format(
                            "runbook scheduler: schedule {} was due at {}, after its next cron "
                            "time {}; moved back",
                            s.id, *s.next_run_at, *next));
                }
                continue;
            }
            const auto late = now - *stored;
            std::optional<std::string> missed;
            if (locked && s.catch_up == CatchUp::run_once) continue;
            if (locked)
                missed = "Kelvantrim was locked at the scheduled time";
            else if (late > seconds(120) && s.catch_up == CatchUp::skip)
                missed = "Kelvantrim was not running at the scheduled time";
            else if (active.contains(s.id))
                missed = "the previous run of this schedule was still running";
            (void)runbook_schedules::set_next_run(*c, s.id, next);
            changed = true;
            if (missed) {
                record_outcome_without_run(*c, s, "schedule", now, "missed", *missed);
                continue;
            }
            if (stopping().load()) continue;
            if (!claims.claim(s.id)) {
                record_outcome_without_run(*c, s, "schedule", now, "missed",
                                           "another run of this schedule (Run now) was still "
                                           "running");
                continue;
            }
            auto prepared = prepare(host, *c, s, "schedule", now);
            if (!prepared) {
                claims.release(s.id);
                const Denial& denial = prepared.error();
                record_outcome_without_run(*c, s, "schedule", now, "denied", denial.reason);
                if (is_approval_denial(denial)) {
                    (void)runbook_schedules::record_last(*c, s.id, stamp(now), kApprovalRequired,
                                                         denial.reason);
                    if (s.last_status != kApprovalRequired) reapproval.push_back(s.runbook_name);
                } else {
                    notices.push_back({s.id, s.runbook_name, "denied", denial.reason});
                }
                continue;
            }
            PreparedRun run = std::move(*prepared);
            std::vector<models::Server> go;
            for (auto& server : run.targets) {
                std::optional<std::string> window;
                if (auto windows = maintenance::active_for(*c, server.id, now)) {
                    for (const auto& w : *windows)
                        if (w.pause_runbooks) {
                            window = w.name;
                            break;
                        }
                }
                if (window)
                    run.paused.emplace_back(std::move(server), std::move(*window));
                else
                    go.push_back(std::move(server));
            }
            run.targets = std::move(go);
            out.runs.push_back(std::move(run));
        }
    }
    if (!reapproval.empty())
        notices.push_back({std::string(kApprovalRequired),
                           fmt::format("{}", fmt::join(reapproval, "\", \"")), "needs re-approval",
                           "its runs are blocked until the plan is approved again; edit the "
                           "schedule and save it to request approval"});
    if (!host.is_locked())
        for (const auto& n : notices)
            host.notify(n);
    if (changed) host.changed();

    std::optional<system_clock::time_point> earliest;
    for (const auto& s : read_enabled(db)) {
        if (!s.next_run_at) continue;
        auto at = rfc3339::parse(*s.next_run_at);
        if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    const auto again = clock.wall_now();
    if (earliest && *earliest > again) {
        auto d = duration_cast<milliseconds>(*earliest - again);
        out.wait = std::clamp(d, milliseconds(1000), milliseconds(60'000));
    }
    return out;
}

Status spawn(RunContext context) {
    if (!context.claims) return fail("the runbook scheduler has no claims");
    const std::shared_ptr<Claims> claims = context.claims;
    {
        std::lock_guard lock(live().mutex);
        ++live().loops;
        live().claims.push_back(claims);
    }
    const auto ended = [claims] {
        std::lock_guard lock(live().mutex);
        --live().loops;
        if (auto it = std::ranges::find(live().claims, claims); it != live().claims.end())
            live().claims.erase(it);
        live().ended.notify_all();
    };
    auto started = threads::spawn("runbook-scheduler", [context = std::move(context), ended] {
        while (!stopping().load()) {
            auto result = pass(*context.host, *context.claims, context.state->db, *context.clock);
            if (stopping().load()) {
                for (const auto& run : result.runs)
                    context.claims->release(run.schedule_id);
                break;
            }
            for (auto& run : result.runs)
                spawn_worker(context, std::move(run));
            (void)context.claims->wait_for_wake(result.wait, *context.clock);
        }
        g_loops_ended.fetch_add(1);
        ended();
    });
    if (!started) {
        ended();
        return std::unexpected(started.error());
    }
    started->detach();
    return {};
}

void stop() {
    stopping().store(true);
    std::vector<std::shared_ptr<Claims>> waiting;
    {
        std::lock_guard lock(live().mutex);
        waiting = live().claims;
    }
    for (const auto& claims : waiting)
        claims->wake();
    // A pass under way finishes its step first; one held up longer (the database busy behind a
    // long write) is not waited for beyond a moment, so that quitting never hangs on it.
    std::unique_lock lock(live().mutex);
    if (!live().ended.wait_for(lock, kStopWait, [] { return live().loops == 0; }))
        startup_report::warn("the runbook scheduler did not finish its pass before exit");
}

namespace testing {
void reset_stop() {
    stopping().store(false);
}
std::size_t loops_ended() {
    return g_loops_ended.load();
}
}  // namespace testing

}  // namespace klv::runbook_scheduler
