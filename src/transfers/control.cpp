// What the transfer commands ask of the manager: cancel, wait for a job's end, the retry checks,
// and a remote file's mode.
#include <utility>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "files/access/sftp_manager.hpp"
#include "store/redaction/redaction.hpp"
#include "transfers/paths/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {

void TransferManager::cancel(const std::string& id) {
    std::optional<TransferProcess> process;
    {
        std::lock_guard pg(processes_lock);
        std::lock_guard wg(workers_lock);
        std::lock_guard jg(jobs_lock);
        if (auto node = processes.extract(id)) process = std::move(node.mapped());
        std::optional<SftpWorker> worker;
        if (auto node = workers.extract(id)) worker = std::move(node.mapped());
        const auto it = jobs.find(id);
        if (worker) {
            if (worker->cancel) worker->cancel->store(true);
            if (it != jobs.end()) mark_cancelled(it->second);
        } else if (!process && it != jobs.end()) {
            auto& job = it->second;
            if (job.status == "running") {
                std::lock_guard cg(launch_cancels_lock);
                launch_cancels.insert(id);
            } else if (job.status == "queued") {
                std::lock_guard qg(queue_lock);
                const auto q = std::find_if(queue.begin(), queue.end(),
                                            [&](const auto& e) { return e.id == id; });
                if (q != queue.end()) {
                    job.part = std::move(q->request.part);
                    job.error = job.part ? std::optional<std::string>(
                                               fmt::format("the partial file {} was kept, so Retry "
                                                           "continues from it",
                                                           job.part->part_path))
                                         : std::nullopt;
                    queue.erase(q);
                }
                job.status = "cancelled";
                job.ended_at = time::store_now();
            }
        }
    }
    if (process) abandon(id, std::move(*process));
    // Waits on this job look again at once.
    wake_->notify();
}

Status TransferManager::wait(const std::string& id) {
    for (;;) {
        // Read before the refresh, so that an end signalled while it runs cuts the pause.
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(wake_->lock);
            seen = wake_->generation;
        }
        refresh();
        TransferJob job;
        {
            std::lock_guard jg(jobs_lock);
            const auto it = jobs.find(id);
            if (it == jobs.end()) return fail("the transfer is no longer tracked");
            job = it->second;
        }
        if (job.status == "completed") return {};
        if (job.status == "cancelled") return fail("the transfer was cancelled");
        if (job.status == "failed") return fail(job.error.value_or("the transfer failed"));
        // A worker's or a child's end wakes the pause early.
        std::unique_lock lock(wake_->lock);
        clock_->wait_for(wake_->changed, lock, std::chrono::milliseconds(250),
                         [&] { return wake_->generation != seen; });
    }
}

Result<TransferJob*> TransferManager::retryable(std::map<std::string, TransferJob>& table,
                                                const std::string& id) {
    const auto it = table.find(id);
    if (it == table.end())
        return fail(fmt::format("transfer {} is no longer in the transfer list", id));
    if (it->second.status == "failed" || it->second.status == "cancelled") return &it->second;
    return fail(fmt::format("only a failed or cancelled transfer can be retried (this one is {})",
                            it->second.status));
}

void TransferManager::restore_retry(TransferJob job) {
    std::lock_guard jg(jobs_lock);
    if (!jobs.contains(job.id)) jobs.emplace(job.id, std::move(job));
}

Status TransferManager::chmod(const models::Server& server, std::string_view path,
                              std::string_view mode) {
    const auto parsed = KLV_TRY(sftp_manager::parse_mode(mode));
    KLV_TRY(transfer_manager::check_remote_home_prefix(path));
    const std::string command =
        fmt::format("chmod -- {} {}", mode, transfer_manager::remote_shell_path(path));
    const std::string label = fmt::format("cannot change the permissions of {}", path);
    const auto socket = master_or_direct_with(server, false);
    const FileRoute route{server, server.route, socket};
    auto opened = sftp_manager::open_transport(route, sftp_manager::shutting_down(),
                                               sftp_manager::shutting_down());
    if (!opened) return fail(fmt::format("{}: {}", label, opened.error().display()));
    if (*opened) {
        auto& session = **opened;
        session.extend_deadline(sftp_manager::kOperationBudgetMs);
        auto resolved = sftp_manager::resolve_path(session.client(), path);
        sftp_client::SftpStatus changed =
            resolved ? session.client().set_permissions(*resolved, parsed)
                     : sftp_client::SftpStatus(std::unexpected(resolved.error()));
        if (!changed) {
            auto explained = session.explain(changed.error());
            session.close();
            return fail(redaction::redact(fmt::format("{}: {}", label, explained.display())));
        }
        session.close();
        return {};
    }
    auto run = KLV_TRY(with_file_route(
        server, [&](const FileRoute&, const ShellRunner& runner) { return runner(command); }));
    if (run.success) return {};
    const std::string err(utf8::trim(run.stderr_text));
    return fail(redaction::redact(
        err.empty() ? fmt::format("ssh chmod exited with status {}", run.exit_code) : err));
}

}  // namespace klv
