#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <variant>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "operations/incidents/commands/incident_commands.hpp"
#include "operations/worker_pool.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_stream.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::commands::incidents {
namespace {

using Time = time::Clock::time_point;

constexpr std::chrono::milliseconds kCollectLimit{std::chrono::seconds{75}};
std::atomic<std::int64_t> g_collect_limit_ms{kCollectLimit.count()};

// Made on first use rather than by a static initialiser at every start of the executable.
const std::vector<std::string>& policy_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    return keys;
}

std::unexpected<DomainError> refuse(std::string field, std::string_view message) {
    return std::unexpected(DomainError::validation(std::move(field), message));
}

std::int64_t epoch_ms(Time t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Host {
    std::string id;
    std::expected<models::Server, DomainError> server;
};

// One server's run of the script: its output kept whole (it is small and bounded: at most 200
// lines a source), and the local time at which its clock section closed.
cross_host::HostResult collect_host(const Host& host, const std::string& script,
                                    const child_cancel::Flag& flag, clock::Clock& clock,
                                    std::int64_t from_ms, std::int64_t to_ms) {
    if (!host.server) return cross_host::failure(host.id, host.server.error().message());
    std::string output;
    std::string errors;
    std::optional<std::int64_t> mark;
    const auto sink = [&](remote_stream::Stream stream, std::string_view text) {
        if (stream == remote_stream::Stream::err) {
            errors.append(text);
            return;
        }
        // The marker may straddle two pieces; look back by its length.
        constexpr std::string_view kMarker = "@@DONE clock ";
        const std::size_t from =
            output.size() > kMarker.size() ? output.size() - kMarker.size() : 0;
        output.append(text);
        if (!mark && output.find(kMarker, from) != std::string::npos) mark = clock.wall_ms();
    };
    remote_stream::StreamOptions options;
    options.limit = std::chrono::milliseconds(g_collect_limit_ms.load());
    auto ran = remote_stream::run_streaming(*host.server, ssh_manager::RunMode::script, script,
                                            flag, options, sink);
    if (!ran) return cross_host::failure(host.id, ran.error().display());
    return cross_host::read_host(host.id, output, errors, mark, from_ms, to_ms);
}

}  // namespace

std::expected<cross_host::CrossHostView, DomainError> cross_host_collect(
    AppState& state, clock::Clock& clock, const std::string& run_id,
    const std::vector<std::string>& server_ids, const std::string& from_text,
    const std::string& to_text) {
    KLV_TRY(require_unlocked(state));
    KLV_TRY(remote::validate_run_id(run_id));
    const Time now = clock.wall_now();
    const auto from = rfc3339::parse(from_text);
    if (!from) return refuse("from", "the start is not a valid time");
    auto to = rfc3339::parse(to_text);
    if (!to) return refuse("to", "the end is not a valid time");
    if (*to > now) to = now;
    if (!(*from < *to))
        return refuse("to", "the end must be after the start, and the start in the past");
    if (*to - *from > std::chrono::seconds(cross_host::kWindowLimitSeconds))
        return refuse("from", fmt::format("the window can be at most {} days",
                                          cross_host::kWindowLimitSeconds / 86400));
    const auto chosen = KLV_TRY(cross_host::servers(server_ids));

    std::vector<Host> hosts;
    hosts.reserve(chosen.size());
    for (const auto& id : chosen) {
        auto event = audit_log::AuditEvent(audit_log::AuditAction::kRemoteRun)
                         .with_server(id)
                         .with_detail("cross-host timeline");
        hosts.push_back(Host{id, audit_log::denied_only(
                                     std::move(event), connect_server::connect_server(
                                                           state, id, policy_keys(),
                                                           connect_server::GrantCapability::any))});
    }

    auto held = remote_stream::hold(run_id);
    if (!held) return refuse("runId", remote::kRunInProgressMessage);
    const std::string script = cross_host::script(*from, *to, clock.wall_now());
    const std::int64_t from_ms = epoch_ms(*from);
    const std::int64_t to_ms = epoch_ms(*to);
    const child_cancel::Flag flag = held->flag();
    auto results = worker_pool::run_bounded(hosts, cross_host::kServerLimit, [&](const Host& h) {
        return collect_host(h, script, flag, clock, from_ms, to_ms);
    });
    held.reset();

    std::vector<cross_host::HostReport> reports;
    std::vector<klv::incidents::IncidentEvent> events;
    for (auto& r : results) {
        reports.push_back(std::move(r.report));
        for (auto& e : r.events)
            events.push_back(std::move(e));
    }
    redaction::wait_for_preload();
    auto db = state.db.lock();
    for (const auto& report : reports) {
        auto local = KLV_TRY(klv::incidents::window_events(*db, report.server_id, *from, *to));
        for (auto& e : local)
            events.push_back(std::move(e));
    }
    return cross_host::view(*from, *to, std::move(reports), events);
}

namespace testing {
void set_collect_limit(std::chrono::milliseconds limit) {
    g_collect_limit_ms = limit.count();
}
void reset_collect_limit() {
    set_collect_limit(kCollectLimit);
}
}  // namespace testing

}  // namespace klv::commands::incidents
