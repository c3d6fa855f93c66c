// The monitor's passes: servers (with the health checks inside), then TLS checks; and AppHost.

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/priority.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "network/commands/check_commands.hpp"
#include "network/tls_checks/tls_checks.hpp"
#include "operations/alerts/alert_words.hpp"
#include "operations/alerts/health_samples.hpp"
#include "operations/health/checks/health_checks.hpp"
#include "operations/health/fired.hpp"
#include "operations/health/health_state.hpp"
#include "operations/health/monitor/monitor.hpp"
#include "operations/worker_pool.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "policy/effective.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"
#include "sync/engine/signals.hpp"

namespace klv::health_monitor {

namespace {

using operations::alerts::OperatorAlert;
using K = CheckOutcome::Kind;

constexpr std::string_view kTlsCertificate = "tls_certificate";
constexpr std::string_view kCheckFailed = "check_failed";
constexpr std::int64_t kMinGapSecs = 90;

std::string rfc3339(clock::Wall::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
}

settings::AppSettings read_settings(database::Connection& c) {
    auto loaded = database::load_settings(c);
    return loaded ? std::move(*loaded) : settings::AppSettings{};
}

std::int64_t continuity_gap(const settings::AppSettings& s) {
    if (!s.background_health_enabled) return kMinGapSecs;
    return std::max<std::int64_t>(kMinGapSecs, 2 * std::int64_t(s.background_health_interval_secs));
}

Result<std::vector<std::string>> monitored_ids(database::Connection& c) {
    auto stmt = c.prepare(
        "SELECT id FROM servers s WHERE EXISTS (\n"
        "            SELECT 1 FROM alert_rules r\n"
        "            WHERE r.enabled = 1 AND (r.server_id IS NULL OR r.server_id = s.id)\n"
        "              AND r.metric NOT IN (?1, ?2)\n"
        "         ) AND EXISTS (\n"
        "            SELECT 1 FROM json_each(s.protocols_json) WHERE value = 'ssh'\n"
        "         ) ORDER BY name COLLATE NOCASE, id");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, kTlsCertificate); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, kCheckFailed); !b) return std::unexpected(b.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ids.push_back(stmt->column_text(0));
    }
    return ids;
}

bool any_health_check(database::Connection& c) {
    return c.query_int64("SELECT EXISTS(SELECT 1 FROM health_checks)").value_or(0) != 0;
}

// The whole seconds from `at` to `now`; none when `at` does not parse.
std::optional<std::int64_t> age_secs(std::string_view at, clock::Wall::time_point now) {
    auto when = rfc3339::parse(at);
    if (!when) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *when).count();
}

OperatorAlert built(std::string rule_id, std::string server_id, std::string metric, double value,
                    double threshold, std::string message, clock::Wall::time_point now) {
    OperatorAlert a;
    a.id = uuid_v4();
    a.rule_id = std::move(rule_id);
    a.server_id = std::move(server_id);
    a.metric = std::move(metric);
    a.value = value;
    a.threshold = threshold;
    a.message = std::move(message);
    a.fired_at = rfc3339(now);
    a.count = 1;
    return a;
}

// The failed checks of the outage that ended: the count the open unreachable alert last said.
Result<std::uint32_t> outage_checks(database::Connection& c, const std::string& rule_id,
                                    const std::string& server_id) {
    auto stmt = KLV_TRY(
        c.prepare("SELECT value FROM operator_alerts WHERE rule_id=?1 AND server_id=?2 AND "
                  "metric='host_unreachable' ORDER BY COALESCE(last_seen_at, fired_at) DESC "
                  "LIMIT 1"));
    KLV_TRY(stmt.bind(1, rule_id));
    KLV_TRY(stmt.bind(2, server_id));
    if (!KLV_TRY(stmt.step())) return 0u;
    const double value = stmt.column_double(0);
    return value >= 0 && value < 4e9 ? std::uint32_t(value) : 0u;
}

// The recovery alerts of a server that answered again.
// `failed_before` is the monitor's count of the checks that failed in a row before this one; after
// a restart it knows none, and the unreachable alert's own count stands in.
Result<std::vector<OperatorAlert>> recoveries(database::Connection& c, const std::string& server_id,
                                              clock::Wall::time_point now,
                                              std::uint32_t failed_before) {
    std::vector<OperatorAlert> out;
    auto rules = operations::alerts::reachability_rules(c, server_id);
    if (!rules) return std::unexpected(rules.error());
    for (const auto& rule : *rules) {
        auto last = operations::alerts::last_reachability_alert(c, rule.id, server_id);
        if (!last) return std::unexpected(last.error());
        if (!*last || (*last)->metric != "host_unreachable") continue;
        const std::int64_t down =
            std::max<std::int64_t>(0, age_secs((*last)->fired_at, now).value_or(0));
        const std::uint32_t failed =
            failed_before > 0 ? failed_before : KLV_TRY(outage_checks(c, rule.id, server_id));
        const std::string name = KLV_TRY(alert_words::server_name(c, server_id));
        auto alert = built(rule.id, server_id, "host_recovered", double(down), rule.threshold,
                           redaction::redact(alert_words::say({.metric = "host_recovered",
                                                               .threshold = rule.threshold,
                                                               .value = double(down),
                                                               .server = name,
                                                               .failed_checks = failed})),
                           now);
        alert.acknowledged_at = alert.fired_at;
        auto stored = operations::alerts::record_alert(c, alert, now);
        if (!stored) return std::unexpected(stored.error());
        out.push_back(std::move(*stored));
    }
    return out;
}

Result<std::vector<OperatorAlert>> unreachable_alerts(database::Connection& c,
                                                      const std::string& server_id,
                                                      std::uint32_t failures,
                                                      const std::string& why,
                                                      clock::Wall::time_point now) {
    std::vector<OperatorAlert> out;
    auto rules = operations::alerts::reachability_rules(c, server_id);
    if (!rules) return std::unexpected(rules.error());
    for (const auto& rule : *rules) {
        if (rule.threshold > double(failures)) continue;
        auto last = operations::alerts::last_reachability_alert(c, rule.id, server_id);
        if (!last) return std::unexpected(last.error());
        if (*last && (*last)->metric == "host_unreachable") {
            const std::string& seen = (*last)->seen.empty() ? (*last)->fired_at : (*last)->seen;
            if (auto age = age_secs(seen, now); age && *age < std::int64_t(rule.cooldown_seconds))
                continue;
        }
        const std::string name = KLV_TRY(alert_words::server_name(c, server_id));
        const std::string message = alert_words::say({.metric = "host_unreachable",
                                                      .threshold = rule.threshold,
                                                      .value = double(failures),
                                                      .server = name,
                                                      .detail = why});
        auto alert = built(rule.id, server_id, "host_unreachable", double(failures), rule.threshold,
                           redaction::redact(message), now);
        auto stored = operations::alerts::record_alert(c, alert, now);
        if (!stored) return std::unexpected(stored.error());
        out.push_back(std::move(*stored));
    }
    return out;
}

// Alerts acknowledged since they were held are not handed on late.
void drop_acknowledged(database::Connection& c, std::vector<AlertGroup>& groups) {
    std::set<std::string> acknowledged;
    auto stmt = c.prepare(
        "SELECT id FROM operator_alerts WHERE acknowledged_at IS NOT NULL AND id IN "
        "(SELECT value FROM json_each(?1))");
    if (stmt) {
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& g : groups)
            for (const auto& a : g.alerts)
                ids.push_back(a.id);
        if (stmt->bind(1, ids.dump())) {
            while (stmt->step().value_or(false))
                acknowledged.insert(stmt->column_text(0));
        }
    }
    for (auto& g : groups)
        std::erase_if(g.alerts,
                      [&](const OperatorAlert& a) { return acknowledged.contains(a.id); });
    std::erase_if(groups, [](const AlertGroup& g) { return g.alerts.empty(); });
}

void drop_empty(std::vector<AlertGroup>& groups) {
    std::erase_if(groups, [](const AlertGroup& g) { return g.alerts.empty(); });
}

// The held alerts (before this pass's) and then `groups`: runbooks for this pass's only,
// delivery for both.
void hand_on(MonitorHost& host, std::vector<AlertGroup> groups) {
    std::vector<AlertGroup> held;
    {
        Tracker& t = tracker();
        std::lock_guard lock(t.mutex);
        held.swap(t.held);
    }
    if (!held.empty()) {
        {
            auto db = host.db().lock();
            drop_acknowledged(*db, held);
        }
        if (auto b = batch(std::move(held))) host.deliver(b->first, b->second);
    }
    std::vector<OperatorAlert> all;
    for (const auto& g : groups)
        all.insert(all.end(), g.alerts.begin(), g.alerts.end());
    if (!all.empty()) host.run_linked_runbooks(all);
    if (auto b = batch(std::move(groups))) host.deliver(b->first, b->second);
}

void set_state(MonitorHost& host, MonitorState next, bool clear_hosts = false) {
    bool was_different = false;
    {
        Tracker& t = tracker();
        std::lock_guard lock(t.mutex);
        was_different = t.state != next;
        t.state = next;
        if (clear_hosts) t.hosts.clear();
    }
    if (was_different) host.changed(false);
}

}  // namespace

std::chrono::seconds pass(MonitorHost& host, clock::Mono::time_point pass_start) {
    clock::Clock& clock = host.clock();
    if (host.paused()) {
        set_state(host, MonitorState::paused);
        return kIdleSleep;
    }
    Tracker& t = tracker();
    std::vector<models::Server> probes;
    MonitorState previous = MonitorState::off;
    {
        auto db = host.db().lock();
        const auto settings = read_settings(*db);
        std::unique_lock lock(t.mutex);
        t.apply_interval(std::chrono::seconds(settings.background_health_interval_secs),
                         pass_start);
        if (!settings.background_health_enabled) {
            lock.unlock();
            set_state(host, MonitorState::off, true);
            return kIdleSleep;
        }
        auto ids = monitored_ids(*db);
        if (!ids) {
            startup_report::warn(fmt::format("health monitor: could not read the alert rules: {}",
                                             redaction::redact(ids.error().display())));
            return kIdleSleep;
        }
        t.track(*ids, pass_start);
        if (ids->empty() && !any_health_check(*db)) {
            lock.unlock();
            set_state(host, MonitorState::no_rules);
            return kIdleSleep;
        }
        previous = t.state;
        t.state = MonitorState::running;
        const auto view = policy::current(*db);
        const auto now = clock.wall_now();
        for (const auto& id : t.due(pass_start)) {
            auto server = database::get_server(*db, id);
            if (!server) {
                t.record(id, CheckOutcome::failed(reason(server.error().display())), pass_start,
                         now);
                continue;
            }
            auto allowed = policy::require_connect_under(view, *db, *server, {"protocols.ssh"},
                                                         policy::GrantCapability::Any);
            if (!allowed) {
                t.record(id, CheckOutcome::denied(reason(allowed.error().message())), pass_start,
                         now);
                continue;
            }
            probes.push_back(std::move(*server));
        }
    }

    std::size_t checked = 0;
    struct Unreachable {
        std::size_t order;
        std::uint32_t failures;
        std::string why;
    };
    std::vector<Unreachable> unreachable;
    std::vector<AlertGroup> groups;
    if (!probes.empty()) {
        worker_pool::for_each_bounded(
            probes, kWorkers,
            [&host](const models::Server& server) {
                // Each probe is a full ssh login, and a pass runs several at once: the workers
                // end with the pass, and the results are recorded on the pass's own thread, which
                // keeps its priority while it holds the store.
                priority::run_below_the_window();
                if (host.paused() || stopping()) return CheckOutcome::skipped();
                return host.check(server);
            },
            [&](std::size_t index, CheckOutcome outcome) {
                if (stopping()) return;
                const auto& server = probes[index];
                if (outcome.kind != K::Skipped) ++checked;
                const auto now = clock.wall_now();
                std::uint32_t failures = 0;
                std::uint32_t failed_before = 0;
                {
                    std::lock_guard lock(t.mutex);
                    if (auto it = t.hosts.find(server.id); it != t.hosts.end())
                        failed_before = it->second.consecutive_failures;
                    failures = t.record(server.id, outcome, pass_start, now);
                }
                if (outcome.kind == K::Unreachable) {
                    unreachable.push_back({index, failures, outcome.reason});
                    return;
                }
                if (outcome.kind != K::Ok) {
                    groups.push_back({index, server.name, {}});
                    return;
                }
                auto db = host.db().lock();
                const auto settings = read_settings(*db);
                auto result = [&]() -> Result<std::vector<OperatorAlert>> {
                    auto fired = operations::alerts::record_health(*db, server.id, outcome.snapshot,
                                                                   continuity_gap(settings), clock);
                    if (!fired) return fired;
                    auto back = recoveries(*db, server.id, now, failed_before);
                    if (!back) return std::unexpected(back.error());
                    fired->insert(fired->end(), back->begin(), back->end());
                    return fired;
                }();
                groups.push_back({index, server.name, logged(std::move(result), server.id)});
            });
    }
    if (stopping()) return kIdleSleep;

    // A device that is itself offline: every checked server unreachable, and the account service
    // too. Without a usable origin there is nothing to tell the two apart by, so the device
    // counts as online and each server's own alerts are raised.
    bool offline = false;
    if (checked >= kOfflineLeastServers && unreachable.size() == checked) {
        if (auto endpoint = origin_endpoint(host.account_origin()))
            offline = !endpoint_reachable(
                endpoint->first, endpoint->second,
                std::chrono::duration_cast<std::chrono::milliseconds>(kOfflineProbeLimit));
    }

    bool any_check_result = false;
    if (!offline) {
        auto db = host.db().lock();
        const auto now = clock.wall_now();
        for (const auto& u : unreachable) {
            const auto& server = probes[u.order];
            groups.push_back(
                {u.order, server.name,
                 logged(unreachable_alerts(*db, server.id, u.failures, u.why, now), server.id)});
        }
    }
    if (!offline && !stopping()) any_check_result = run_checks(host, probes.size(), groups);
    if (stopping()) return kIdleSleep;

    drop_empty(groups);
    const bool alerts_flag = !groups.empty();
    for (auto& g : groups)
        std::erase_if(g.alerts,
                      [](const OperatorAlert& a) { return a.maintenance_window_id.has_value(); });
    drop_empty(groups);

    if (host.paused()) {
        std::lock_guard lock(t.mutex);
        t.hold(std::move(groups));
    } else {
        std::optional<OperatorAlert> device_offline;
        {
            std::lock_guard lock(t.mutex);
            if (offline && !t.offline) {
                t.offline = true;
                t.offline_since = clock.wall_now();
                device_offline = built(
                    "health_monitor:device_offline", "", "device_offline", double(checked), 0,
                    fmt::format("none of the {} monitored servers could be reached: this device "
                                "seems to be offline",
                                checked),
                    clock.wall_now());
            } else if (!offline && checked > 0) {
                t.offline = false;
                t.offline_since.reset();
            }
        }
        if (device_offline) host.deliver("This device", {*device_offline});
        hand_on(host, std::move(groups));
    }

    std::chrono::seconds sleep;
    {
        std::lock_guard lock(t.mutex);
        if (!probes.empty() || any_check_result) t.last_pass_at = clock.wall_now();
        sleep = t.sleep_after(clock.now());
    }
    if (!(probes.empty() && !any_check_result && previous == MonitorState::running))
        host.changed(alerts_flag);
    return sleep;
}

bool run_checks(MonitorHost& host, std::size_t servers_checked, std::vector<AlertGroup>& groups) {
    Tracker& t = tracker();
    std::chrono::seconds interval;
    {
        std::lock_guard lock(t.mutex);
        interval = t.interval;
    }
    std::vector<health_checks::HealthCheck> due;
    {
        auto db = host.db().lock();
        const auto now = host.clock().wall_now();
        auto checks = health_checks::select(*db, "", std::nullopt);
        if (!checks) {
            startup_report::warn("health monitor: could not read the custom checks: " +
                                 redaction::redact(checks.error().display()));
        } else {
            for (auto& [check, newest] : *checks) {
                const auto age = newest ? age_secs(*newest, now) : std::nullopt;
                if (!age || *age >= interval.count()) due.push_back(std::move(check));
            }
        }
    }
    if (due.empty()) return false;
    bool any = false;
    worker_pool::for_each_bounded(
        due, kWorkers,
        [&host](
            const health_checks::HealthCheck& check) -> std::optional<health_checks::CheckResult> {
            if (host.paused() || stopping()) return std::nullopt;
            try {
                InFlight flight;
                return health_checks::execute(host.db(), check, true, flight.flag());
            } catch (...) {
                return health_checks::CheckResult{rfc3339(host.clock().wall_now()), false,
                                                  std::nullopt, "the check stopped unexpectedly"};
            }
        },
        [&](std::size_t index, std::optional<health_checks::CheckResult> result) {
            if (!result || stopping()) return;
            any = true;
            const auto& check = due[index];
            AlertGroup group{servers_checked + index, check.server_name, {}};
            auto db = host.db().lock();
            auto recorded = health_checks::record(*db, check, *result, host.clock().wall_now());
            if (recorded)
                group.alerts = std::move(*recorded);
            else
                startup_report::warn("health monitor: could not record check " + check.id + ": " +
                                     redaction::redact(recorded.error().display()));
            groups.push_back(std::move(group));
        });
    return any;
}

void tls_pass(MonitorHost& host) {
    if (host.paused() || stopping()) return;
    struct Prepared {
        tls_checks::TlsCheck check;
        models::Server server;
        std::optional<std::string> why;
    };
    std::vector<Prepared> items;
    {
        auto db = host.db().lock();
        if (!read_settings(*db).background_health_enabled) return;
        const auto now = host.clock().wall_now();
        auto checks = tls_checks::list(*db);
        if (!checks) {
            startup_report::warn("health monitor: could not read the TLS checks: " +
                                 redaction::redact(checks.error().display()));
            return;
        }
        const auto view = policy::current(*db);
        for (auto& check : *checks) {
            if (check.checked_at) {
                const auto age = age_secs(*check.checked_at, now);
                if (age && *age < kTlsDueSecs) continue;
            }
            auto server = database::get_server(*db, check.server_id);
            if (!server) continue;
            std::optional<std::string> why;
            if (check.from_server) {
                if (!tls_checks::has_ssh(server->protocols)) {
                    why = "this server has no SSH profile to run the check from";
                } else {
                    // A server an organisation grant provides needs a valid grant for this
                    // check as for every other connection the monitor makes.
                    auto allowed = policy::require_connect_under(
                        view, *db, *server, {"protocols.ssh", "execution.remote_commands"},
                        policy::GrantCapability::Any);
                    if (!allowed) why = reason(allowed.error().message());
                }
            }
            items.push_back({std::move(check), std::move(*server), std::move(why)});
        }
    }
    std::vector<AlertGroup> groups;
    if (!items.empty()) {
        worker_pool::for_each_bounded(
            items, kWorkers,
            [&host](const Prepared& item) -> std::optional<network_tools::TlsResult> {
                if (host.paused() || stopping()) return std::nullopt;
                if (item.why) return network_tools::TlsResult::failed(*item.why);
                try {
                    if (item.check.from_server) {
                        if (auto keys =
                                sync_worker::ensure_server_key_files(host.db(), item.server);
                            !keys)
                            return network_tools::TlsResult::failed(reason(keys.error()));
                    }
                    InFlight flight;
                    auto result = commands::network::run_tls_check(
                        item.check,
                        item.check.from_server ? std::optional(item.server) : std::nullopt,
                        flight.flag(), true);
                    if (flight.flag()->load()) return std::nullopt;
                    return result;
                } catch (...) {
                    return network_tools::TlsResult::failed("the TLS check stopped unexpectedly");
                }
            },
            [&](std::size_t index, std::optional<network_tools::TlsResult> result) {
                if (!result || stopping()) return;
                const auto& item = items[index];
                std::vector<OperatorAlert> alerts;
                {
                    auto db = host.db().lock();
                    alerts = logged(
                        tls_checks::record(*db, item.check.id, *result, host.clock().wall_now()),
                        item.check.server_id);
                }
                std::size_t key = index;
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (items[i].check.server_id == item.check.server_id) {
                        key = i;
                        break;
                    }
                auto group = std::find_if(groups.begin(), groups.end(),
                                          [key](const AlertGroup& g) { return g.order == key; });
                if (group == groups.end()) {
                    groups.push_back({key, item.server.name, {}});
                    group = groups.end() - 1;
                }
                group->alerts.insert(group->alerts.end(), alerts.begin(), alerts.end());
            });
    }
    if (stopping()) return;
    drop_empty(groups);
    const bool any = !groups.empty();
    if (host.paused()) {
        {
            Tracker& t = tracker();
            std::lock_guard lock(t.mutex);
            t.hold(std::move(groups));
        }
        host.changed(any);
        return;
    }
    hand_on(host, std::move(groups));
    host.changed(any);
}

// ---- AppHost -------------------------------------------------------------------------------

CheckOutcome AppHost::check(const models::Server& server) {
    if (auto keys = sync_worker::ensure_server_key_files(state_->db, server); !keys)
        return CheckOutcome::failed(reason(keys.error()));
    auto health = registry_->get<HealthState>();
    if (!health) return CheckOutcome::failed("the health collection is not ready yet");
    InFlight flight;
    std::optional<std::string> note;
    auto snapshot = health->collect(server, [&](std::string_view script) {
        return runner(server, script, flight.flag(), note);
    });
    if (flight.flag()->load()) return CheckOutcome::skipped();
    if (note) return CheckOutcome::unreachable(reason(*note));
    if (!snapshot) return CheckOutcome::failed(reason(snapshot.error().display()));
    return CheckOutcome::ok(std::move(*snapshot));
}

void AppHost::deliver(const std::string& label, const std::vector<OperatorAlert>& alerts) {
    fired_alerts::Batch b;
    b.source = fired_alerts::Source::monitor;
    b.label = label;
    b.alerts = alerts;
    {
        auto db = state_->db.lock();
        auto s = database::load_settings(*db);
        b.desktop_notifications = s ? s->desktop_notifications_enabled : false;
    }
    fired_alerts::hand_off(dispatch::AppHandle{registry_}, b,
                           {.runbooks = false, .delivery = true});
}

bool AppHost::paused() {
    return !require_unlocked(*state_);
}

void AppHost::changed(bool alerts) {
    (void)dispatch::page_events::emit("health-monitor-changed");
    if (alerts) (void)dispatch::page_events::emit("operator-alerts-changed");
}

void AppHost::run_linked_runbooks(const std::vector<OperatorAlert>& alerts) {
    fired_alerts::Batch b;
    b.source = fired_alerts::Source::monitor;
    b.alerts = alerts;
    fired_alerts::hand_off(dispatch::AppHandle{registry_}, b,
                           {.runbooks = true, .delivery = false});
}

std::optional<std::string> AppHost::account_origin() {
    return account::control_plane_origin();
}

}  // namespace klv::health_monitor
