#pragma once
// The multi-host run engine: one command over SSH on a list of saved servers, all at once or in
// rolling batches, a bounded number of hosts in flight, an optional read-only health check after
// each batch, a failure limit, a pause for a person's decision after a batch with failures, and
// cancellation. It owns the control registry through which resume and cancel reach a run, and
// reports every step through the caller's progress sink; the final state is the caller's to
// store.
//
// Threads: execute runs on the caller's thread (never the event loop); hosts run on the worker
// pool ("worker-pool"), which hands every result back to the run's thread, the only one that
// writes into the run. The registry mutex is held only to look up, insert or remove an entry or
// to set a flag; neither it nor the database lock is held while hosts run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/command_output.hpp"
#include "models/server.hpp"
#include "operations/multi_host/request.hpp"
#include "operations/multi_host_runs.hpp"
#include "operations/rolling.hpp"
#include "os/process_group.hpp"

namespace klv::multi_host {

// The flags of one active run, shared by the run and the commands that steer it.
struct Control {
    child_cancel::Flag cancel = child_cancel::make_flag();  // set once, never cleared
    std::atomic<bool> paused{false};  // only while the run waits for a decision
    std::atomic<bool> resume{false};  // the decision to go on

    // Wakes the run's waits at once (resume and cancel call it after setting their flag).
    void notify();
    // Raises the cancel flag and wakes the run.
    void request_cancel();

    std::mutex wait_mutex;
    std::condition_variable wake;
};

using Controls = std::map<std::string, std::shared_ptr<Control>, std::less<>>;

// The registry, locked for as long as the guard lives.
struct ControlRegistry {
    std::unique_lock<std::mutex> lock;
    Controls& runs;
};
ControlRegistry control_registry();

// Raises the cancel flag of every active run (the application's exit); how many there were.
std::size_t cancel_all_runs();

// One command on one server, the outcome as the run keeps it (before bounding).
using HostCommand = std::function<models::CommandOutput(
    const models::Server&, std::string_view command, const child_cancel::Flag& cancel,
    std::chrono::seconds limit)>;

struct EngineOptions {
    std::chrono::seconds command_limit{90};     // each command and each health check
    std::chrono::seconds decision_limit{1800};  // the longest pause for a decision
    HostCommand run_host;                       // empty: over the SSH launcher
};

// Stores and shows one state of the run; `results_json` is the results as written once by the
// record layer. A failure is dropped by every report but the first.
using Progress =
    std::function<Status(const operations::MultiHostRun& run, std::string_view results_json)>;

// The whole run: the engine's checks, the registration of the run id, the first report (whose
// failure ends the run before any host is contacted), the batches. The final state is returned,
// not reported.
Result<operations::MultiHostRun> execute(const MultiHostRequest& request,
                                         const std::vector<models::Server>& servers,
                                         const Progress& on_progress,
                                         clock::Clock& clock = clock::system(),
                                         const EngineOptions& options = {});

// A fresh run: "running", both times now, a queued placeholder per server.
operations::MultiHostRun new_run(std::string id, std::string command,
                                 const std::vector<models::Server>& servers,
                                 const std::vector<rolling::Batch>& batches, bool rolling,
                                 const clock::Clock& clock);

// Runs `work` for every server on the worker pool, at most `concurrency` at once; a fault inside
// the work becomes that host's "multi-host worker panicked". Results in server order.
std::vector<models::CommandOutput> run_on_hosts(
    std::span<const models::Server> servers, std::size_t concurrency,
    const std::function<models::CommandOutput(const models::Server&)>& work);

// The command on every host of one batch, then the health check on those whose command
// succeeded; one result per host in batch order.
std::vector<operations::MultiHostResult> run_batch(std::span<const models::Server> servers,
                                                   const MultiHostRequest& request,
                                                   Control& control, const EngineOptions& options);

// Drives the batches and leaves the final status and end time in the run.
void roll(
    const std::optional<rolling::Rolling>& plan, const std::vector<models::Server>& servers,
    const std::vector<rolling::Batch>& batches, Control& control, operations::MultiHostRun& run,
    const Progress& on_progress,
    const std::function<std::vector<operations::MultiHostResult>(std::span<const models::Server>)>&
        batch_runner,
    clock::Clock& clock, std::chrono::seconds decision_limit);

// Sets the status and the end time and reports the run; a failure of the sink is dropped.
void report(operations::MultiHostRun& run, std::string_view status, const Progress& on_progress,
            const clock::Clock& clock);

// The output of a host that did not run: the message (redacted) on stderr, exit code -1.
models::CommandOutput failed_output(std::string_view message);
models::CommandOutput failed_output(const Error& error);

// The run as its event carries it, `results_json` standing for its results.
std::string run_json(const operations::MultiHostRun& run, std::string_view results_json);

inline constexpr std::string_view kActiveMessage = "multi-host run_id is already active";
inline constexpr std::string_view kPanicMessage = "multi-host worker panicked";
inline constexpr std::string_view kPausedTooLong =
    "not run: the run stayed paused for 30 minutes without a decision";

}  // namespace klv::multi_host
