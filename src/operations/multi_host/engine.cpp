#include "operations/multi_host/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/startup_report/startup_report.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "operations/bounded_output.hpp"
#include "operations/worker_pool.hpp"
#include "ssh/remote_run.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::multi_host {
namespace {

using operations::MultiHostResult;
using operations::MultiHostRun;
using operations::Pending;

constexpr std::chrono::milliseconds kSlice{100};

struct Registry {
    std::mutex mutex;
    Controls runs;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string now_text(const clock::Clock& clock) {
    return time::format_rfc3339(clock.wall_now(), time::Fraction::kAuto, time::Offset::kPlusZero);
}

models::CommandOutput over_ssh(const models::Server& server, std::string_view command,
                               const child_cancel::Flag& cancel, std::chrono::seconds limit) {
    auto ran = ssh_manager::run_remote_cancellable(server, command, cancel, limit);
    if (!ran) return failed_output(ran.error());
    // Only a stopped run or ssh's own failure is read strictly; any other run's streams (up to
    // 4 MiB each) move on without a copy.
    if (ran->interrupted || ran->exit_code == 255) {
        auto strict = ssh_manager::strict_outcome(*ran);
        if (!strict) return failed_output(strict.error());
        return std::move(*strict);
    }
    return std::move(*ran).output();
}

// The pass of one command over the hosts: a host not yet started when the cancel flag is up is
// not contacted.
std::vector<models::CommandOutput> pass(std::span<const models::Server> servers,
                                        std::string_view command, Control& control,
                                        std::size_t concurrency, const EngineOptions& options) {
    const HostCommand& run = options.run_host ? options.run_host : HostCommand(over_ssh);
    return run_on_hosts(servers, concurrency, [&](const models::Server& server) {
        if (control.cancel->load()) return failed_output("not run: cancelled");
        return operations::bounded_command_output(
            run(server, command, control.cancel, options.command_limit));
    });
}

// Waits on the run's condition variable in slices of at most 100 ms until `done` or `deadline`.
// Returns whether `done` was seen.
bool wait_for(Control& control, clock::Clock& clock, clock::Mono::time_point deadline,
              const std::function<bool()>& done) {
    std::unique_lock lock(control.wait_mutex);
    for (;;) {
        if (done()) return true;
        const auto now = clock.now();
        if (now >= deadline) return false;
        const auto slice = std::min<clock::Mono::duration>(deadline - now, kSlice);
        clock.wait_until(control.wake, lock, now + slice, done);
    }
}

}  // namespace

void Control::notify() {
    std::lock_guard lock(wait_mutex);
    wake.notify_all();
}

void Control::request_cancel() {
    cancel->store(true);
    notify();
}

ControlRegistry control_registry() {
    auto& r = registry();
    return ControlRegistry{std::unique_lock(r.mutex), r.runs};
}

std::size_t cancel_all_runs() {
    std::vector<std::shared_ptr<Control>> active;
    {
        auto reg = control_registry();
        for (const auto& [id, control] : reg.runs)
            active.push_back(control);
    }
    for (const auto& control : active)
        control->request_cancel();
    return active.size();
}

models::CommandOutput failed_output(std::string_view message) {
    return {"", redaction::redact(message), -1, false};
}

models::CommandOutput failed_output(const Error& error) {
    return failed_output(error.display());
}

std::string run_json(const MultiHostRun& run, std::string_view results_json) {
    std::string out;
    out.reserve(results_json.size() + run.command.size() + 160);
    out.append("{\"id\":");
    records::write_to(out, run.id);
    out.append(",\"command\":");
    records::write_to(out, run.command);
    out.append(",\"status\":");
    records::write_to(out, run.status);
    out.append(",\"started_at\":");
    records::write_to(out, run.started_at);
    out.append(",\"ended_at\":");
    records::write_to(out, run.ended_at);
    out.append(",\"results\":");
    out.append(results_json);
    out.push_back('}');
    return out;
}

MultiHostRun new_run(std::string id, std::string command,
                     const std::vector<models::Server>& servers,
                     const std::vector<rolling::Batch>& batches, bool rolling,
                     const clock::Clock& clock) {
    MultiHostRun run;
    run.id = std::move(id);
    run.command = std::move(command);
    run.status = "running";
    run.started_at = now_text(clock);
    run.ended_at = run.started_at;
    run.results.reserve(servers.size());
    for (const auto& server : servers)
        run.results.push_back({server.id, server.name, server.environment, failed_output(""),
                               std::nullopt, std::nullopt, Pending::queued});
    if (rolling) {
        for (std::size_t b = 0; b < batches.size(); ++b)
            for (std::size_t i = batches[b].first; i < batches[b].second; ++i)
                run.results[i].batch = static_cast<std::uint32_t>(b + 1);
    }
    return run;
}

std::vector<models::CommandOutput> run_on_hosts(
    std::span<const models::Server> servers, std::size_t concurrency,
    const std::function<models::CommandOutput(const models::Server&)>& work) {
    return worker_pool::run_bounded(servers, concurrency, [&](const models::Server& server) {
        try {
            return work(server);
        } catch (const std::exception& e) {
            startup_report::error(redaction::redact_now(
                fmt::format("multi-host worker on {}: {}", server.id, e.what())));
        } catch (...) {
            startup_report::error(redaction::redact_now(
                fmt::format("multi-host worker on {}: unknown fault", server.id)));
        }
        return failed_output(kPanicMessage);
    });
}

std::vector<MultiHostResult> run_batch(std::span<const models::Server> servers,
                                       const MultiHostRequest& request, Control& control,
                                       const EngineOptions& options) {
    auto outputs = pass(servers, request.command, control, request.concurrency, options);
    std::vector<MultiHostResult> results;
    results.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
        results.push_back({servers[i].id, servers[i].name, servers[i].environment,
                           std::move(outputs[i]), std::nullopt, std::nullopt, std::nullopt});
    if (request.health_check) {
        std::vector<models::Server> healthy;
        std::vector<std::size_t> where;
        for (std::size_t i = 0; i < servers.size(); ++i)
            if (results[i].output.success) {
                healthy.push_back(servers[i]);
                where.push_back(i);
            }
        auto health = pass(healthy, *request.health_check, control, request.concurrency, options);
        for (std::size_t k = 0; k < where.size(); ++k)
            results[where[k]].health = std::move(health[k]);
    }
    return results;
}

void report(MultiHostRun& run, std::string_view status, const Progress& on_progress,
            const clock::Clock& clock) {
    run.status = std::string(status);
    run.ended_at = now_text(clock);
    const std::string json = records::write(run.results);
    (void)on_progress(run, json);
}

void roll(const std::optional<rolling::Rolling>& plan, const std::vector<models::Server>& servers,
          const std::vector<rolling::Batch>& batches, Control& control, MultiHostRun& run,
          const Progress& on_progress,
          const std::function<std::vector<MultiHostResult>(std::span<const models::Server>)>&
              batch_runner,
          clock::Clock& clock, std::chrono::seconds decision_limit) {
    const std::size_t n = servers.size();
    std::optional<std::size_t> limit;
    std::chrono::seconds between{0};
    if (plan) {
        if (plan->max_failure_percent) {
            const std::size_t share =
                std::max<std::size_t>(1, (n * *plan->max_failure_percent + 99) / 100);
            limit = plan->max_failures ? std::min<std::size_t>(share, *plan->max_failures) : share;
        } else if (plan->max_failures) {
            limit = *plan->max_failures;
        }
        between = std::chrono::seconds(plan->pause_seconds);
    }
    std::size_t failed = 0;
    std::string end_message = "not run: cancelled";
    bool stopped = false;
    bool timed_out = false;
    const auto cancelled = [&] { return control.cancel->load(); };

    for (std::size_t b = 0; b < batches.size(); ++b) {
        if (cancelled()) break;
        const auto [start, end] = batches[b];
        for (std::size_t i = start; i < end; ++i)
            run.results[i].pending = Pending::running;
        report(run, "running", on_progress, clock);

        auto results =
            batch_runner(std::span<const models::Server>(servers).subspan(start, end - start));
        std::size_t batch_failed = 0;
        for (std::size_t i = start; i < end; ++i) {
            auto& slot = run.results[i];
            const auto batch_number = slot.batch;
            slot = std::move(results[i - start]);
            slot.batch = batch_number;
            if (!operations::succeeded(slot)) ++batch_failed;
        }
        failed += batch_failed;

        if (b + 1 == batches.size() || cancelled()) break;
        if (limit && failed >= *limit) {
            end_message = fmt::format("not run: stopped after {} failed host(s)", failed);
            stopped = true;
            break;
        }
        if (batch_failed > 0) {
            control.resume.store(false);
            control.paused.store(true);
            report(run, "paused", on_progress, clock);
            const bool decided = wait_for(control, clock, clock.now() + decision_limit,
                                          [&] { return cancelled() || control.resume.load(); });
            control.paused.store(false);
            if (!decided) {
                end_message = std::string(kPausedTooLong);
                timed_out = true;
                break;
            }
        } else {
            report(run, "running", on_progress, clock);
            (void)wait_for(control, clock, clock.now() + between, cancelled);
        }
    }

    for (auto& result : run.results) {
        if (!result.pending) continue;
        result.pending.reset();
        result.output = failed_output(end_message);
    }
    std::size_t ok = 0;
    for (const auto& result : run.results)
        if (operations::succeeded(result)) ++ok;
    if (cancelled() || timed_out)
        run.status = "cancelled";
    else if (stopped)
        run.status = "stopped";
    else if (ok == run.results.size())
        run.status = "success";
    else if (ok == 0)
        run.status = "failed";
    else
        run.status = "partial";
    run.ended_at = now_text(clock);
}

Result<MultiHostRun> execute(const MultiHostRequest& request,
                             const std::vector<models::Server>& servers,
                             const Progress& on_progress, clock::Clock& clock,
                             const EngineOptions& options) {
    if (auto refused = engine_refusal(request, servers)) return fail(std::move(*refused));
    const std::string id = request.run_id ? *request.run_id : uuid_v4();

    auto control = std::make_shared<Control>();
    {
        auto reg = control_registry();
        if (reg.runs.contains(id)) return fail(std::string(kActiveMessage));
        reg.runs.emplace(id, control);
    }
    // The entry goes with the run, however it ends.
    struct Entry {
        const std::string& id;
        ~Entry() {
            auto reg = control_registry();
            reg.runs.erase(id);
        }
    } entry{id};
    auto registration = child_cancel::register_flag(control->cancel);

    std::optional<rolling::BatchSize> size;
    if (request.rolling) size = request.rolling->batch;
    const auto batches = rolling::batches(size, servers.size());
    MultiHostRun run =
        new_run(id, request.command, servers, batches, request.rolling.has_value(), clock);
    {
        const std::string json = records::write(run.results);
        if (auto stored = on_progress(run, json); !stored) return std::unexpected(stored.error());
    }
    roll(
        request.rolling, servers, batches, *control, run, on_progress,
        [&](std::span<const models::Server> batch) {
            return run_batch(batch, request, *control, options);
        },
        clock, options.decision_limit);
    return run;
}

}  // namespace klv::multi_host
