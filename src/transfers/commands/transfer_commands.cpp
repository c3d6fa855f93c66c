#include "transfers/commands/transfer_commands.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "files/local/transfer_request.hpp"

namespace klv::commands::transfers {

using audit_log::AuditAction;
using audit_log::AuditEvent;

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 500ms;

std::atomic<bool> TRANSFER_WATCHER_RUNNING{false};

std::vector<std::string> policy_keys(TransferDirection direction) {
    return {"protocols.sftp",
            direction == TransferDirection::upload ? "transfers.upload" : "transfers.download"};
}

std::string target_of(const TransferRequest& request) {
    return fmt::format("{} \u2192 {}", request.source, request.destination);
}

void send(const std::vector<TransferJob>& jobs) {
    (void)dispatch::page_events::emit(kEvent, jobs);
}

// The watcher: an event at most every 500 ms while anything is active; a wake in between (a
// worker or an scp child ended) refreshes at once, so freed slots fill before the next event.
void watch(std::weak_ptr<TransferManager> weak, std::shared_ptr<TransferWake> wake,
           clock::Clock* clock) {
    auto last_event = clock->now();
    // The wakes a refresh has yet to see: read before each refresh, so that an end signalled
    // while one runs wakes the next wait at once.
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(wake->lock);
        seen = wake->generation;
    }
    for (;;) {
        const auto deadline = last_event + kTick;
        bool early = false;
        {
            std::unique_lock lock(wake->lock);
            clock->wait_until(wake->changed, lock, deadline,
                              [&] { return wake->generation != seen || wake->closed.load(); });
            early = clock->now() < deadline;
            seen = wake->generation;
        }
        auto manager = weak.lock();
        if (!manager || wake->closed.load()) {
            TRANSFER_WATCHER_RUNNING.store(false);
            return;
        }
        if (early) {
            manager->refresh();
            continue;
        }
        const auto jobs = emit_transfer_jobs(*manager);
        last_event = clock->now();
        if (any_active(jobs)) continue;
        TRANSFER_WATCHER_RUNNING.store(false);
        if (!any_active(current_transfer_jobs(*manager))) return;
        // A job started during the hand-over: this watcher goes on unless another took over.
        if (TRANSFER_WATCHER_RUNNING.exchange(true)) return;
    }
}

TransferRequest retry_request(const TransferJob& job) {
    TransferRequest request{
        job.server_id,
        job.direction == "upload" ? TransferDirection::upload : TransferDirection::download,
        job.source,
        job.destination,
        job.recursive,
        job.verify,
        job.part};
    request.within = job.within;
    return request;
}

}  // namespace

std::vector<TransferJob> current_transfer_jobs(TransferManager& manager) {
    manager.refresh();
    return listed_jobs(manager.snapshot());
}

std::vector<TransferJob> listed_jobs(std::vector<TransferJob> jobs) {
    std::erase_if(jobs, [](const TransferJob& job) { return !job.listed; });
    return jobs;
}

std::vector<TransferJob> emit_transfer_jobs(TransferManager& manager) {
    auto jobs = current_transfer_jobs(manager);
    send(jobs);
    return jobs;
}

bool any_active(const std::vector<TransferJob>& jobs) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const auto& job) { return TransferManager::is_active(job.status); });
}

void track_transfers(TransferManager& manager) {
    (void)emit_transfer_jobs(manager);
    ensure_transfer_watcher(manager);
}

void ensure_transfer_watcher(TransferManager& manager) {
    if (TRANSFER_WATCHER_RUNNING.exchange(true)) return;
    std::weak_ptr<TransferManager> weak = manager.shared_self();
    auto thread = threads::spawn(
        "klv-transfer-watch",
        [weak, wake = manager.wake(), clock = &manager.clock()] { watch(weak, wake, clock); });
    if (!thread) {
        TRANSFER_WATCHER_RUNNING.store(false);
        startup_report::warn("transfers: cannot start the transfer watcher: " +
                             thread.error().display());
        return;
    }
    thread->detach();
}

namespace testing {
bool watcher_running() {
    return TRANSFER_WATCHER_RUNNING.load();
}
}  // namespace testing

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "transfer_start",
        [](AppState& state, TransferManager& manager,
           dispatch::Arg<"request", TransferRequest> request)
            -> std::expected<TransferJob, DomainError> {
            KLV_TRY(require_unlocked(state));
            const TransferRequest& r = *request;
            auto event =
                AuditEvent(AuditAction::kTransferStart)
                    .with_server(r.server_id)
                    .with_target(target_of(r))
                    .with_detail(r.direction == TransferDirection::upload ? "upload" : "download");
            auto result = [&]() -> std::expected<TransferJob, DomainError> {
                auto server = KLV_TRY(
                    connect_server::connect_server(state, r.server_id, policy_keys(r.direction),
                                                   connect_server::GrantCapability::files));
                auto checked = KLV_TRY(files::checked_transfer_request(r));
                auto job =
                    KLV_TRY(connect_server::remote_err(manager.start(server, std::move(checked))));
                track_transfers(manager);
                return job;
            }();
            return audit_log::observe(std::move(event), std::move(result));
        });

    table.add_blocking(
        "transfer_retry",
        [](AppState& state, TransferManager& manager,
           dispatch::Arg<"id", std::string> id) -> std::expected<TransferJob, DomainError> {
            KLV_TRY(require_unlocked(state));
            std::optional<TransferRequest> retry;
            std::string refusal;
            {
                std::lock_guard g(manager.jobs_lock);
                if (auto job = TransferManager::retryable(manager.jobs, *id))
                    retry = retry_request(**job);
                else
                    refusal = job.error().message();
            }
            auto event = AuditEvent(AuditAction::kTransferStart);
            if (retry)
                event = std::move(event)
                            .with_server(retry->server_id)
                            .with_target(target_of(*retry))
                            .with_detail(retry->direction == TransferDirection::upload
                                             ? "upload \u00b7 retry"
                                             : "download \u00b7 retry");
            else
                event = std::move(event).with_target(*id).with_detail("retry");
            auto result = [&]() -> std::expected<TransferJob, DomainError> {
                if (!retry) return std::unexpected(DomainError::validation("id", refusal));
                TransferJob old;
                {
                    std::lock_guard g(manager.jobs_lock);
                    auto job = TransferManager::retryable(manager.jobs, *id);
                    if (!job)
                        return std::unexpected(
                            DomainError::validation("id", job.error().message()));
                    old = **job;
                    manager.jobs.erase(*id);
                }
                auto checked = files::checked_transfer_request(*retry);
                if (!checked) {
                    manager.restore_retry(std::move(old));
                    return std::unexpected(checked.error());
                }
                auto server = connect_server::connect_server(
                    state, retry->server_id, policy_keys(retry->direction),
                    connect_server::GrantCapability::files);
                if (!server) {
                    manager.restore_retry(std::move(old));
                    return std::unexpected(server.error());
                }
                auto job = manager.start(*server, std::move(*checked));
                if (!job) {
                    manager.restore_retry(std::move(old));
                    return std::unexpected(connect_server::remote_error(job.error()));
                }
                track_transfers(manager);
                return std::move(*job);
            }();
            return audit_log::observe(std::move(event), std::move(result));
        });

    // Stops a child and removes a part file, so it answers from the waiting lane whatever the
    // pool does; its list goes out without a refresh, so the event shows the cancel at once.
    table.add_blocking("transfer_cancel",
                       [](TransferManager& manager, dispatch::Arg<"id", std::string> id) {
                           manager.cancel(*id);
                           send(listed_jobs(manager.snapshot()));
                       });

    table.add_blocking("transfer_wait",
                       [](AppState& state, TransferManager& manager,
                          dispatch::Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           return connect_server::remote_err(manager.wait(*id));
                       });

    // Its refresh may run a final move on a server.
    table.add_blocking("transfer_jobs_list",
                       [](TransferManager& manager) { return current_transfer_jobs(manager); });

    table.add_blocking(
        "transfer_chmod",
        [](AppState& state, TransferManager& manager, dispatch::Arg<"server_id", std::string> id,
           dispatch::Arg<"remote_path", std::string> path,
           dispatch::Arg<"mode", std::string> mode) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kTransferChmod)
                             .with_server(*id)
                             .with_target(*path)
                             .with_detail("mode " + *mode);
            auto result = [&]() -> std::expected<void, DomainError> {
                auto server = KLV_TRY(connect_server::connect_server(
                    state, *id, {"protocols.sftp"}, connect_server::GrantCapability::files));
                return connect_server::remote_err(manager.chmod(server, *path, *mode));
            }();
            return audit_log::observe(std::move(event), std::move(result));
        });

    table.add("transfer_multiplexing",
              [](TransferManager& manager) { return manager.control_dir().has_value(); });
}

}  // namespace klv::commands::transfers
