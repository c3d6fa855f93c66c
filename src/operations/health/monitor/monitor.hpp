#pragma once
// The background health monitor: one thread ("health-monitor") that probes every server an alert
// rule covers on the monitor's interval, with back-off for servers that keep failing, stores
// their samples so the rules fire, raises host-unreachable and recovery alerts, tells a device
// that is itself offline from servers that are down, runs the saved health checks and TLS checks
// when they are due, and hands every batch of fired alerts on at the end of its pass.
//
// What the monitor remembers between passes lives in the process's one Tracker, never on disk.
// Lock order: the database lock before the Tracker lock; never the other way round.
//
// Module klv_health_monitor (src/operations/health/monitor/): the background health monitor
// (`monitor.hpp`); the operator dashboard (`dashboard.hpp`); the commands `health_monitor_status`
// and `operator_dashboard_summary` (`commands.hpp`).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/state_registry.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "operations/health/collector/health_snapshot.hpp"
#include "operations/health/wake.hpp"
#include "os/process_group.hpp"
#include "ssh/remote_run.hpp"

namespace klv::health_monitor {

enum class MonitorState { off, paused, no_rules, running };
enum class TrackState { pending, ok, failing, unreachable, denied };

inline constexpr std::chrono::seconds kInitialInterval{60};
inline constexpr std::chrono::seconds kIdleSleep{15};
inline constexpr std::chrono::seconds kLongestSleep{15};
inline constexpr std::chrono::seconds kShortestSleep{1};
inline constexpr std::chrono::seconds kBackoffFloorCeiling{900};
inline constexpr std::uint32_t kMaxDoublings = 16;
inline constexpr std::size_t kReasonLimit = 240;
inline constexpr std::size_t kWorkers = 6;
inline constexpr std::chrono::seconds kProbeLimit{45};
inline constexpr std::chrono::seconds kOfflineProbeLimit{3};
inline constexpr std::size_t kOfflineLeastServers = 2;
inline constexpr std::size_t kHeldAlertsLimit = 500;
inline constexpr std::int64_t kTlsDueSecs = 21600;

struct HostTrack {
    TrackState state = TrackState::pending;
    std::uint32_t consecutive_failures = 0;
    std::optional<clock::Wall::time_point> last_checked_at;
    std::optional<clock::Wall::time_point> last_success_at;
    clock::Mono::time_point next_due{};
    std::optional<std::string> last_error;
};

// The result of checking one server.
struct CheckOutcome {
    enum class Kind { Ok, Unreachable, Failed, Denied, Skipped };
    Kind kind = Kind::Skipped;
    health_collector::HealthSnapshot snapshot;  // Ok
    std::string reason;                         // Unreachable, Failed, Denied

    static CheckOutcome ok(health_collector::HealthSnapshot s) {
        return {Kind::Ok, std::move(s), {}};
    }
    static CheckOutcome unreachable(std::string r) { return {Kind::Unreachable, {}, std::move(r)}; }
    static CheckOutcome failed(std::string r) { return {Kind::Failed, {}, std::move(r)}; }
    static CheckOutcome denied(std::string r) { return {Kind::Denied, {}, std::move(r)}; }
    static CheckOutcome skipped() { return {}; }
};

// The alerts raised for one server or one check in a pass, sorted by `order` when batched.
struct AlertGroup {
    std::size_t order = 0;
    std::string name;
    std::vector<operations::alerts::OperatorAlert> alerts;
};

// The duration until the next check after `failures` failed checks in a row.
std::chrono::seconds backoff(std::chrono::seconds base, std::uint32_t failures);

class Tracker {
  public:
    std::mutex mutex;
    MonitorState state = MonitorState::off;
    std::chrono::seconds interval = kInitialInterval;
    std::map<std::string, HostTrack> hosts;
    std::optional<clock::Wall::time_point> last_pass_at;
    bool offline = false;
    // When the pass first judged the device offline, while `offline` holds.
    std::optional<clock::Wall::time_point> offline_since;
    // Alerts fired in passes that found the workspace locked at their delivery step, handed on
    // at the first later pass that delivers; the oldest go first beyond kHeldAlertsLimit.
    std::vector<AlertGroup> held;

    // With `mutex` held, as every member function below. Returns the failure count after the
    // update; 0 for an id without an entry.
    std::uint32_t record(std::string_view id, const CheckOutcome& outcome,
                         clock::Mono::time_point pass_start, clock::Wall::time_point now);
    // Ids due at `pass_start`, earliest first, ties in id order.
    std::vector<std::string> due(clock::Mono::time_point pass_start) const;
    // Takes a new base interval: every next check moves to no later than the new schedule.
    void apply_interval(std::chrono::seconds interval, clock::Mono::time_point pass_start);
    // Keeps exactly the monitored ids, adding new entries due at `pass_start`.
    void track(const std::vector<std::string>& ids, clock::Mono::time_point pass_start);
    // The thread's sleep after a running pass.
    std::chrono::seconds sleep_after(clock::Mono::time_point now) const;
    // Adds groups to `held`, dropping the oldest alerts beyond the limit (with a WARN).
    void hold(std::vector<AlertGroup> groups);
};

// The process's one Tracker, made on first use and never destroyed.
Tracker& tracker();

// The last non-blank line of `text`, trimmed, redacted, at most 240 characters ("…" after 239).
std::string reason(std::string_view text);
// The alerts of one recorded check, or none after the WARN for its error.
std::vector<operations::alerts::OperatorAlert> logged(
    Result<std::vector<operations::alerts::OperatorAlert>> recorded, std::string_view server_id);
// Whether a TCP connection to the first or second address of host:port succeeds within `limit`.
bool endpoint_reachable(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds limit);
// The host (without IPv6 brackets) and port an origin names; none when it is not valid.
std::optional<std::pair<std::string, std::uint16_t>> origin_endpoint(
    const std::optional<std::string>& origin);

// A label ("server", or "{n} servers") and all the groups' alerts in group order; none without
// groups.
std::optional<std::pair<std::string, std::vector<operations::alerts::OperatorAlert>>> batch(
    std::vector<AlertGroup> groups);
// The connection note of a finished probe run, or none when the run reached the server.
std::optional<std::string> ssh_connect_failure(const ssh_manager::RemoteRun& run);
// "59 s", "1 min", "1 h", "1 h 1 min".
std::string downtime_text(std::int64_t seconds);

// What the monitor needs of the application. AppHost is the one implementation; tests drive
// the passes through a fake.
class MonitorHost {
  public:
    virtual ~MonitorHost() = default;
    virtual CheckOutcome check(const models::Server& server) = 0;
    // Starts the delivery and returns at once.
    virtual void deliver(const std::string& label,
                         const std::vector<operations::alerts::OperatorAlert>& alerts) = 0;
    virtual bool paused() = 0;
    virtual void changed(bool alerts) = 0;
    virtual void run_linked_runbooks(
        const std::vector<operations::alerts::OperatorAlert>& alerts) = 0;
    virtual SharedDatabase& db() = 0;
    virtual clock::Clock& clock() = 0;
    // The account service's origin for offline detection.
    virtual std::optional<std::string> account_origin() = 0;
};

// One server pass (with the health-check pass inside it); returns the sleep.
std::chrono::seconds pass(MonitorHost& host, clock::Mono::time_point pass_start);
// The health-check pass: whether any check produced a result; appends its groups.
bool run_checks(MonitorHost& host, std::size_t servers_checked, std::vector<AlertGroup>& groups);
// The TLS pass, with its own delivery.
void tls_pass(MonitorHost& host);

// The host over the state registry.
class AppHost final : public MonitorHost {
  public:
    AppHost(const dispatch::StateRegistry& registry, AppState& state, clock::Clock& clock)
        : registry_(&registry), state_(&state), clock_(&clock) {}
    CheckOutcome check(const models::Server& server) override;
    void deliver(const std::string& label,
                 const std::vector<operations::alerts::OperatorAlert>& alerts) override;
    bool paused() override;
    void changed(bool alerts) override;
    void run_linked_runbooks(const std::vector<operations::alerts::OperatorAlert>& alerts) override;
    SharedDatabase& db() override { return state_->db; }
    clock::Clock& clock() override { return *clock_; }
    std::optional<std::string> account_origin() override;

  private:
    const dispatch::StateRegistry* registry_;
    AppState* state_;
    clock::Clock* clock_;
};

// The monitor's runner for one probe: the script over the server's route in script mode,
// unattended, watching `cancel`, with the probe limit; the connection note goes to `note`.
Result<ssh_manager::RemoteRun> runner(const models::Server& server, std::string_view script,
                                      const child_cancel::Flag& cancel,
                                      std::optional<std::string>& note);

// A cancel flag of work in flight, registered with the process's child-cancel registry and
// with the monitor's own list, which stop() raises before the process-wide cancel runs.
class InFlight {
  public:
    InFlight();
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    const child_cancel::Flag& flag() const { return flag_; }

  private:
    child_cancel::Flag flag_;
    child_cancel::Registration registration_;
};

// Whether stop() or request_stop() has been called since the last spawn.
bool stopping();

// Starts the thread once; the registry and the clock must outlive it (until stop()). The
// registry's WakeCell is the one the monitor waits on; without one it does not start.
Status spawn(const dispatch::StateRegistry& registry, clock::Clock& clock = clock::system());
// Raises the stop flag and every cancel flag in flight, and ends the wait, without joining.
void request_stop();
// request_stop(), then joins the thread.
void stop();
// Cycles completed since spawn.
std::uint64_t passes();

// The settings stage that wakes the monitor (through `cell`) after a save.
void register_reactions(std::shared_ptr<WakeCell> cell);

struct HostStatus {
    std::string server_id;
    TrackState state = TrackState::pending;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_checked_at;
    std::optional<std::string> last_success_at;
    std::optional<std::string> next_check_at;
    std::optional<std::string> last_error;
    bool operator==(const HostStatus&) const = default;
};

struct MonitorStatus {
    MonitorState state = MonitorState::off;
    std::uint64_t interval_secs = 60;
    std::optional<std::string> last_pass_at;
    std::vector<HostStatus> hosts;
    std::optional<std::string> device_offline_since;
    bool operator==(const MonitorStatus&) const = default;
};

// What health_monitor_status answers; takes only the Tracker lock.
MonitorStatus status(const clock::Clock& clock);

namespace testing {
// A shorter probe limit than 45 s; the texts stay the same.
void set_probe_limit(std::optional<std::chrono::milliseconds> limit);
// Puts the Tracker back to its start, and the stop flag when no thread runs.
void reset();
}  // namespace testing

}  // namespace klv::health_monitor

template <>
struct klv::records::Enum<klv::health_monitor::MonitorState> {
    using E = klv::health_monitor::MonitorState;
    static constexpr std::string_view name = "MonitorState";
    static constexpr std::array values = {std::pair{E::off, std::string_view("off")},
                                          std::pair{E::paused, std::string_view("paused")},
                                          std::pair{E::no_rules, std::string_view("no_rules")},
                                          std::pair{E::running, std::string_view("running")}};
};
template <>
struct klv::records::Enum<klv::health_monitor::TrackState> {
    using E = klv::health_monitor::TrackState;
    static constexpr std::string_view name = "TrackState";
    static constexpr std::array values = {
        std::pair{E::pending, std::string_view("pending")},
        std::pair{E::ok, std::string_view("ok")},
        std::pair{E::failing, std::string_view("failing")},
        std::pair{E::unreachable, std::string_view("unreachable")},
        std::pair{E::denied, std::string_view("denied")}};
};
template <>
struct klv::records::Schema<klv::health_monitor::HostStatus> {
    using R = klv::health_monitor::HostStatus;
    static constexpr std::string_view name = "HostStatus";
    static constexpr auto fields =
        std::tuple{field("server_id", &R::server_id, kRequired),
                   field("state", &R::state, kRequired),
                   field("consecutive_failures", &R::consecutive_failures, kRequired),
                   field("last_checked_at", &R::last_checked_at, kRequired),
                   field("last_success_at", &R::last_success_at, kRequired),
                   field("next_check_at", &R::next_check_at, kRequired),
                   field("last_error", &R::last_error, kRequired)};
};
template <>
struct klv::records::Schema<klv::health_monitor::MonitorStatus> {
    using R = klv::health_monitor::MonitorStatus;
    static constexpr std::string_view name = "MonitorStatus";
    static constexpr auto fields = std::tuple{
        field("state", &R::state, kRequired), field("interval_secs", &R::interval_secs, kRequired),
        field("last_pass_at", &R::last_pass_at, kRequired), field("hosts", &R::hosts, kRequired),
        field("device_offline_since", &R::device_offline_since, kRequired)};
};
