#include "operations/health/monitor/monitor.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "account/http/origin.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/backoff.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "operations/health/wake.hpp"
#include "operations/health/within.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::health_monitor {

namespace {

std::string rfc3339(clock::Wall::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The first `n` Unicode scalar values of UTF-8 text, or none when it has no more than `n`.
std::optional<std::string_view> first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (count == n) return s.substr(0, i);
        ++count;
    }
    return std::nullopt;
}

}  // namespace

std::chrono::seconds backoff(std::chrono::seconds base, std::uint32_t failures) {
    // The first failure keeps the interval; each later one doubles it, up to the ceiling (or the
    // interval itself when that is longer).
    const std::uint32_t doublings = failures < 2 ? 0 : std::min(failures - 1, kMaxDoublings);
    return Backoff<std::chrono::seconds>::base({base, std::max(base, kBackoffFloorCeiling)},
                                               doublings);
}

std::uint32_t Tracker::record(std::string_view id, const CheckOutcome& outcome,
                              clock::Mono::time_point pass_start, clock::Wall::time_point now) {
    auto it = hosts.find(std::string(id));
    if (it == hosts.end()) return 0;
    HostTrack& h = it->second;
    using K = CheckOutcome::Kind;
    const auto bump = [](std::uint32_t n) {
        return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
    };
    switch (outcome.kind) {
        case K::Ok:
            h.consecutive_failures = 0;
            h.state = TrackState::ok;
            h.last_success_at = now;
            h.last_error.reset();
            break;
        case K::Unreachable:
        case K::Failed:
            h.consecutive_failures = bump(h.consecutive_failures);
            h.state = outcome.kind == K::Failed ? TrackState::failing : TrackState::unreachable;
            h.last_error = outcome.reason;
            break;
        case K::Denied:
            h.consecutive_failures = 0;
            h.state = TrackState::denied;
            h.last_error = outcome.reason;
            break;
        case K::Skipped:
            h.next_due = pass_start;
            return h.consecutive_failures;
    }
    h.last_checked_at = now;
    h.next_due = pass_start + backoff(interval, h.consecutive_failures);
    return h.consecutive_failures;
}

std::vector<std::string> Tracker::due(clock::Mono::time_point pass_start) const {
    std::vector<std::pair<clock::Mono::time_point, std::string>> due;
    for (const auto& [id, h] : hosts)
        if (h.next_due <= pass_start) due.emplace_back(h.next_due, id);
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ids;
    ids.reserve(due.size());
    for (auto& d : due)
        ids.push_back(std::move(d.second));
    return ids;
}

void Tracker::apply_interval(std::chrono::seconds next, clock::Mono::time_point pass_start) {
    if (next == interval) return;
    interval = next;
    for (auto& [id, h] : hosts)
        h.next_due = std::min(h.next_due, pass_start + backoff(interval, h.consecutive_failures));
}

void Tracker::track(const std::vector<std::string>& ids, clock::Mono::time_point pass_start) {
    std::map<std::string, HostTrack> kept;
    for (const auto& id : ids) {
        auto it = hosts.find(id);
        if (it != hosts.end()) {
            kept.emplace(id, std::move(it->second));
        } else {
            HostTrack fresh;
            fresh.next_due = pass_start;
            kept.emplace(id, std::move(fresh));
        }
    }
    hosts = std::move(kept);
}

std::chrono::seconds Tracker::sleep_after(clock::Mono::time_point now) const {
    if (hosts.empty()) return kIdleSleep;
    auto earliest = hosts.begin()->second.next_due;
    for (const auto& [id, h] : hosts)
        earliest = std::min(earliest, h.next_due);
    if (earliest <= now) return kShortestSleep;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(earliest - now);
    if (left < kShortestSleep) return kShortestSleep;
    if (left > kLongestSleep) return kLongestSleep;
    return left;
}

void Tracker::hold(std::vector<AlertGroup> groups) {
    for (auto& g : groups)
        if (!g.alerts.empty()) held.push_back(std::move(g));
    std::size_t total = 0;
    for (const auto& g : held)
        total += g.alerts.size();
    std::size_t dropped = 0;
    while (total > kHeldAlertsLimit && !held.empty()) {
        auto& oldest = held.front().alerts;
        const std::size_t take = std::min(oldest.size(), total - kHeldAlertsLimit);
        oldest.erase(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(take));
        total -= take;
        dropped += take;
        if (oldest.empty()) held.erase(held.begin());
    }
    if (dropped > 0)
        startup_report::warn(fmt::format(
            "health monitor: {} alerts fired while the workspace was locked will not be "
            "delivered: more than {} were waiting",
            dropped, kHeldAlertsLimit));
}

Tracker& tracker() {
    static auto* t = new Tracker;
    return *t;
}

std::string reason(std::string_view text) {
    std::string_view last;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim(line).empty()) last = line;
    }
    std::string out = redaction::redact(trim(last));
    if (auto head = first_chars(out, kReasonLimit - 1); head && first_chars(out, kReasonLimit))
        return std::string(*head) + "\u2026";
    return out;
}

std::vector<operations::alerts::OperatorAlert> logged(
    Result<std::vector<operations::alerts::OperatorAlert>> recorded, std::string_view server_id) {
    if (recorded) return std::move(*recorded);
    startup_report::warn(fmt::format("health monitor: could not record the check of server {}: {}",
                                     server_id, redaction::redact(recorded.error().display())));
    return {};
}

namespace {

bool connect_within(const addrinfo& a, std::chrono::milliseconds limit) {
    const int fd =
        ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool endpoint_reachable(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds limit) {
    auto answer = within(limit, [host, port, limit] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
            return false;
        bool ok = false;
        int tried = 0;
        for (addrinfo* a = found; a && tried < 2 && !ok; a = a->ai_next, ++tried)
            ok = connect_within(*a, limit);
        ::freeaddrinfo(found);
        return ok;
    });
    return answer.value_or(false);
}

std::optional<std::pair<std::string, std::uint16_t>> origin_endpoint(
    const std::optional<std::string>& origin) {
    if (!origin) return std::nullopt;
    auto valid = http::validated_origin(*origin);
    if (!valid) return std::nullopt;
    std::string_view rest = *valid;
    const auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = rest.substr(0, scheme_end);
    rest.remove_prefix(scheme_end + 3);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view host;
    std::string_view port_text;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    std::uint16_t port = 0;
    if (!port_text.empty()) {
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0)
            return std::nullopt;
    } else if (scheme == "https") {
        port = 443;
    } else if (scheme == "http") {
        port = 80;
    } else {
        return std::nullopt;
    }
    return std::pair{std::string(host), port};
}

std::optional<std::pair<std::string, std::vector<operations::alerts::OperatorAlert>>> batch(
    std::vector<AlertGroup> groups) {
    if (groups.empty()) return std::nullopt;
    std::stable_sort(groups.begin(), groups.end(),
                     [](const AlertGroup& a, const AlertGroup& b) { return a.order < b.order; });
    std::vector<std::string> ids;
    std::vector<operations::alerts::OperatorAlert> alerts;
    for (auto& g : groups)
        for (auto& a : g.alerts) {
            ids.push_back(a.server_id);
            alerts.push_back(std::move(a));
        }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string label =
        ids.size() == 1 ? groups.front().name : fmt::format("{} servers", ids.size());
    return std::pair{std::move(label), std::move(alerts)};
}

namespace {
constexpr std::string_view kCancelledNotice = "Remote command cancelled by operator.";
constexpr std::string_view kTimeoutNotice = "Remote command exceeded its execution timeout.";
constexpr std::string_view kDeliveryNotice = "Kelvantrim could not deliver the full command to ssh";
}  // namespace

std::optional<std::string> ssh_connect_failure(const ssh_manager::RemoteRun& run) {
    bool timed_out = false;
    std::string detail;
    std::string_view text = run.stderr_text;
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::string_view t = trim(line);
        if (t == kTimeoutNotice) timed_out = true;
        if (t == kCancelledNotice || t == kTimeoutNotice || t.starts_with(kDeliveryNotice))
            continue;
        if (!first) detail += '\n';
        detail += line;
        first = false;
    }
    timed_out = timed_out && run.interrupted;
    if (run.exit_code == 255 && !timed_out) {
        if (trim(detail).empty()) return std::string("ssh could not connect");
        return detail;
    }
    if (timed_out) return fmt::format("no answer within {} seconds", kProbeLimit.count());
    return std::nullopt;
}

std::string downtime_text(std::int64_t d) {
    if (d < 60) return fmt::format("{} s", d);
    if (d < 3600) return fmt::format("{} min", d / 60);
    const std::int64_t h = d / 3600;
    const std::int64_t r = d % 3600;
    if (r < 60) return fmt::format("{} h", h);
    return fmt::format("{} h {} min", h, r / 60);
}

MonitorStatus status(const clock::Clock& clock) {
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    const auto mono = clock.now();
    const auto wall = clock.wall_now();
    MonitorStatus s;
    s.state = t.state;
    s.interval_secs = static_cast<std::uint64_t>(t.interval.count());
    if (t.last_pass_at) s.last_pass_at = rfc3339(*t.last_pass_at);
    if (t.offline && t.offline_since) s.device_offline_since = rfc3339(*t.offline_since);
    for (const auto& [id, h] : t.hosts) {
        HostStatus row;
        row.server_id = id;
        row.state = h.state;
        row.consecutive_failures = h.consecutive_failures;
        if (h.last_checked_at) row.last_checked_at = rfc3339(*h.last_checked_at);
        if (h.last_success_at) row.last_success_at = rfc3339(*h.last_success_at);
        if (t.state == MonitorState::running) {
            const auto left = h.next_due > mono ? h.next_due - mono : clock::Mono::duration{0};
            const auto left_wall = std::chrono::duration_cast<clock::Wall::duration>(left);
            if (wall <= clock::Wall::time_point::max() - left_wall)
                row.next_check_at = rfc3339(wall + left_wall);
        }
        row.last_error = h.last_error;
        s.hosts.push_back(std::move(row));
    }
    return s;
}

// ---- work in flight and the thread ---------------------------------------------------------

namespace {

struct Thread {
    std::mutex mutex;
    bool stopping = false;
    clock::Clock* clock = &clock::system();
    std::optional<std::thread> thread;
    // The TLS pass runs beside the server passes (monitor thread only, but for the flag): a
    // certificate check that takes its whole limit never holds up a health pass.
    std::optional<std::thread> tls;
    std::atomic<bool> tls_running{false};
    std::atomic<std::uint64_t> passes{0};
    std::vector<child_cancel::Flag> in_flight;
    // The registered wake cell, held from spawn until the next spawn.
    std::shared_ptr<WakeCell> wake;
};

Thread& monitor_thread() {
    static auto* t = new Thread;
    return *t;
}

std::atomic<bool> g_stopping{false};
std::atomic<std::int64_t> g_probe_limit_ms{-1};

// Step 4 of the loop: waits on the wake cell for `d` at most; a wake during the pass ends it at
// once, and the flag is cleared after.
void wait_for_wake(WakeCell& cell, clock::Clock& clock, std::chrono::seconds d) {
    cell.wait(clock, d, [] { return g_stopping.load(); });
}

// Starts a TLS pass on a thread of its own, unless the last one is still at work; the one that
// finished is joined first.
void start_tls_pass(const dispatch::StateRegistry& registry, std::shared_ptr<AppState> state,
                    clock::Clock& clock) {
    Thread& t = monitor_thread();
    if (t.tls_running.load()) return;
    if (t.tls && t.tls->joinable()) t.tls->join();
    t.tls.reset();
    t.tls_running = true;
    auto thread = threads::spawn("health-tls", [&registry, state, &clock] {
        AppHost host(registry, *state, clock);
        tls_pass(host);
        monitor_thread().tls_running = false;
    });
    if (!thread) {
        t.tls_running = false;
        startup_report::warn("health monitor: could not start the TLS pass: " +
                             thread.error().message());
        return;
    }
    t.tls = std::move(*thread);
}

void join_tls_pass() {
    Thread& t = monitor_thread();
    if (t.tls && t.tls->joinable()) t.tls->join();
    t.tls.reset();
    t.tls_running = false;
}

void run(const dispatch::StateRegistry& registry, std::shared_ptr<WakeCell> cell) {
    Thread& t = monitor_thread();
    clock::Clock& clock = *t.clock;
    bool preloaded = false;
    while (!stopping()) {
        auto state = registry.get<AppState>();
        if (!state) {
            wait_for_wake(*cell, clock, kIdleSleep);
            continue;
        }
        if (!preloaded) {
            // So that no pass holds the database lock while the redactor waits for the preload.
            redaction::wait_for_preload();
            preloaded = true;
        }
        AppHost host(registry, *state, clock);
        const auto start = clock.now();
        const auto sleep = pass(host, start);
        if (stopping()) break;
        start_tls_pass(registry, state, clock);
        t.passes.fetch_add(1);
        if (stopping()) break;
        wait_for_wake(*cell, clock, sleep);
    }
    join_tls_pass();
}

}  // namespace

InFlight::InFlight()
    : flag_(child_cancel::make_flag()), registration_(child_cancel::register_flag(flag_)) {
    Thread& t = monitor_thread();
    std::lock_guard lock(t.mutex);
    if (t.stopping) flag_->store(true);
    t.in_flight.push_back(flag_);
}

InFlight::~InFlight() {
    Thread& t = monitor_thread();
    std::lock_guard lock(t.mutex);
    std::erase(t.in_flight, flag_);
}

bool stopping() {
    return g_stopping.load();
}

Result<ssh_manager::RemoteRun> runner(const models::Server& server, std::string_view script,
                                      const child_cancel::Flag& cancel,
                                      std::optional<std::string>& note) {
    std::chrono::seconds limit = kProbeLimit;
    const std::int64_t shorter = g_probe_limit_ms.load();
    // The launcher counts whole seconds; a shortened test limit is rounded up to one.
    if (shorter >= 0)
        limit = std::max<std::chrono::seconds>(
            std::chrono::seconds(1),
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(shorter)));
    auto run = ssh_manager::run_remote_with(server, server.route, ssh_manager::RunMode::script,
                                            script, cancel, limit, {.unattended = true});
    if (!run) return run;
    note = ssh_connect_failure(*run);
    return run;
}

Status spawn(const dispatch::StateRegistry& registry, clock::Clock& clock) {
    Thread& t = monitor_thread();
    std::lock_guard lock(t.mutex);
    if (t.thread) return {};
    auto cell = registry.get<WakeCell>();
    if (!cell) return fail("the health monitor's wake cell is not registered");
    t.stopping = false;
    g_stopping = false;
    t.clock = &clock;
    t.passes = 0;
    t.wake = cell;
    auto thread = threads::spawn("health-monitor", [&registry, cell] { run(registry, cell); });
    if (!thread) return std::unexpected(thread.error());
    t.thread = std::move(*thread);
    return {};
}

void request_stop() {
    Thread& t = monitor_thread();
    {
        std::lock_guard lock(t.mutex);
        t.stopping = true;
        g_stopping = true;
        for (const auto& f : t.in_flight)
            f->store(true);
    }
    std::shared_ptr<WakeCell> cell;
    {
        std::lock_guard lock(t.mutex);
        cell = t.wake;
    }
    if (cell) cell->interrupt();
}

void stop() {
    request_stop();
    Thread& t = monitor_thread();
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(t.mutex);
        thread.swap(t.thread);
    }
    if (thread && thread->joinable()) thread->join();
}

std::uint64_t passes() {
    return monitor_thread().passes.load();
}

void register_reactions(std::shared_ptr<WakeCell> cell) {
    commands::settings::add_reaction(
        commands::settings::Saved::health_monitor, "health monitor",
        [cell = std::move(cell)](const settings::AppSettings&) { cell->wake(); });
}

namespace testing {

void set_probe_limit(std::optional<std::chrono::milliseconds> limit) {
    g_probe_limit_ms = limit ? limit->count() : -1;
}

void reset() {
    {
        Thread& m = monitor_thread();
        std::lock_guard lock(m.mutex);
        if (!m.thread) {
            m.stopping = false;
            g_stopping = false;
        }
    }
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    t.state = MonitorState::off;
    t.interval = kInitialInterval;
    t.hosts.clear();
    t.last_pass_at.reset();
    t.offline = false;
    t.offline_since.reset();
    t.held.clear();
}

}  // namespace testing

}  // namespace klv::health_monitor
