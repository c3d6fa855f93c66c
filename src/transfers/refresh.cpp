// One step of every job: the counters of SFTP workers and scp children read into their jobs, the
// results of those that ended collected, finished part files moved onto their targets, and the
// queued jobs that now have a slot started.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"
#include "transfers/paths/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {

namespace fs = std::filesystem;

namespace {

constexpr auto kStderrGrace = std::chrono::seconds(2);

double percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0.0;
    return double(std::min(done, total)) / double(total) * 100.0;
}

std::string exit_text(const process_group::ExitStatus& status) {
    if (status.term_signal != 0) return fmt::format("signal: {}", status.term_signal);
    return fmt::format("exit status: {}", status.exit_code);
}

struct FinishedTransfer {
    std::string id;
    std::optional<std::string> failure;
    std::optional<Staging> staging;
    models::Server server;
    std::optional<fs::path> control_socket;
    bool write_through = false;
};

// Whether a reader has reached the end of its stream; its result is kept on the record.
bool reader_finished(TransferProcess& process) {
    if (!process.stderr_reader || process.stderr_result) return true;
    if (auto got = process.stderr_reader->wait_for(std::chrono::milliseconds(0))) {
        process.stderr_result = std::move(*got);
        process.stderr_reader.reset();
        return true;
    }
    return false;
}

}  // namespace

void TransferManager::refresh() {
    // Phase 1: SFTP workers. A result is taken only from a worker whose done flag is set, so the
    // join below never waits; a worker whose job vanished is told to stop and let go.
    {
        std::lock_guard wg(workers_lock);
        std::lock_guard jg(jobs_lock);
        std::vector<std::string> ended;
        std::vector<std::string> orphaned;
        for (auto& [id, worker] : workers) {
            const auto it = jobs.find(id);
            if (it == jobs.end()) {
                orphaned.push_back(id);
                continue;
            }
            auto& job = it->second;
            std::uint64_t done = worker.transferred ? worker.transferred->load() : 0;
            const std::uint64_t total = worker.total ? worker.total->load() : kTotalUnknown;
            if (total != kTotalUnknown) {
                job.total_bytes = total;
                done = std::min(done, total);
                job.progress_percent = percent_of(done, total);
            }
            job.transferred_bytes = done;
            if (worker.slot && worker.slot->done.load()) ended.push_back(id);
        }
        for (const auto& id : orphaned) {
            auto node = workers.extract(id);
            if (node.mapped().cancel) node.mapped().cancel->store(true);
            // The record's end detaches a thread that still runs; its result is dropped.
        }
        std::lock_guard cg(launch_cancels_lock);
        const std::string now = time::store_now();
        for (const auto& id : ended) {
            auto node = workers.extract(id);
            if (!node) continue;
            launch_cancels.erase(id);
            SftpWorker worker = std::move(node.mapped());
            const bool cancelled = worker.cancel && worker.cancel->load();
            if (worker.thread.joinable()) worker.thread.join();
            SftpJobResult result =
                SftpJobError{"the transfer worker stopped unexpectedly", {}, {}, false};
            {
                std::lock_guard g(worker.slot->lock);
                if (worker.slot->result) result = std::move(*worker.slot->result);
            }
            const auto it = jobs.find(id);
            if (it == jobs.end() || it->second.status != "running") continue;
            auto& job = it->second;
            job.ended_at = now;
            if (const auto* check = std::get_if<Check>(&result)) {
                job.status = "completed";
                if (job.total_bytes) job.transferred_bytes = job.total_bytes;
                job.progress_percent = 100.0;
                if (check->kind == Check::Kind::verified) job.sha256 = check->text;
                if (check->kind == Check::Kind::not_checked)
                    job.error = "SHA-256 not checked: " + check->text;
                continue;
            }
            auto& e = std::get<SftpJobError>(result);
            std::optional<std::string> detail;
            if (e.overwritten)
                detail =
                    fmt::format("the remote file {} may be partially overwritten", *e.overwritten);
            else if (e.part)
                detail = fmt::format("the partial file {} was kept, so Retry continues from it",
                                     e.part->part_path);
            job.part = std::move(e.part);
            if (cancelled) {
                mark_cancelled(job);
                if (e.stranded)
                    job.error = e.message;
                else if (detail)
                    job.error = detail;
                continue;
            }
            job.status = "failed";
            if (detail)
                job.error = fmt::format("{} ({})", e.message, *detail);
            else if (job.recursive)
                job.error = fmt::format("{} (files already copied to {} were left in place)",
                                        e.message, job.destination);
            else
                job.error = e.message;
        }
        prune_finished(jobs);
    }

    // Phase 2: size probes of upload part files, run with no lock held.
    std::vector<RemoteProbe> probes;
    {
        std::lock_guard pg(processes_lock);
        std::lock_guard jg(jobs_lock);
        probes = pending_remote_probes(processes, jobs, clock_->now());
    }
    std::vector<std::pair<std::string, std::uint64_t>> sizes;
    for (const auto& probe : probes)
        if (auto size = remote_file_size(probe.server, probe.control_socket, probe.part))
            sizes.emplace_back(probe.id, *size);

    // Phase 3: scp children.
    std::vector<FinishedTransfer> finished;
    {
        std::lock_guard pg(processes_lock);
        std::lock_guard jg(jobs_lock);
        for (const auto& probe : probes)
            if (const auto it = processes.find(probe.id); it != processes.end())
                it->second.probe_running = false;
        for (const auto& [id, size] : sizes) {
            const auto it = jobs.find(id);
            if (it == jobs.end() || it->second.status != "running") continue;
            auto& job = it->second;
            if (!job.total_bytes || *job.total_bytes == 0) continue;
            job.transferred_bytes = std::min(size, *job.total_bytes);
            job.progress_percent = percent_of(size, *job.total_bytes);
        }
        std::vector<std::string> ids;
        for (const auto& [id, process] : processes)
            ids.push_back(id);
        for (const auto& id : ids) {
            const auto pit = processes.find(id);
            const auto jit = jobs.find(id);
            if (pit == processes.end() || jit == jobs.end()) continue;
            auto& process = pit->second;
            auto& job = jit->second;
            if (job.direction == "download" && process.progress_path)
                if (auto size = local_file_size(*process.progress_path);
                    size && job.total_bytes && *job.total_bytes != 0) {
                    job.transferred_bytes = std::min(*size, *job.total_bytes);
                    job.progress_percent = percent_of(*size, *job.total_bytes);
                }
            std::optional<std::string> failure;
            bool done = false;
            if (!process.exit_seen) {
                if (!process.child) {
                    failure = "the scp process is missing";
                    done = true;
                } else if (auto polled = process.child->try_wait(); !polled) {
                    process_group::kill_and_reap(*process.child);
                    const std::string err(utf8::trim(take_finished_stderr(process)));
                    failure = err.empty() ? polled.error().display()
                                          : fmt::format("{}; {}", polled.error().display(), err);
                    done = true;
                } else if (!*polled) {
                    continue;
                } else {
                    process.exit_seen.emplace(**polled, clock_->now());
                }
            }
            if (!done) {
                if (!reader_finished(process) &&
                    clock_->now() - process.exit_seen->second < kStderrGrace)
                    continue;
                const std::string err(utf8::trim(take_finished_stderr(process)));
                const auto& status = process.exit_seen->first;
                if (status.term_signal != 0 || status.exit_code != 0)
                    failure = err.empty() ? "scp exited with status " + exit_text(status) : err;
            }
            if (process.end_watch) process.end_watch->store(true);
            auto node = processes.extract(pit);
            auto& taken = node.mapped();
            const bool write_through = taken.write_through;
            finished.push_back({id, std::move(failure), std::move(taken.staging), taken.server,
                                taken.control_socket, write_through});
        }
        for (auto it = processes.begin(); it != processes.end();) {
            const auto jit = jobs.find(it->first);
            if (jit == jobs.end() || jit->second.status != "running") {
                stop_process(it->second);
                it = processes.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Phase 4: final moves, with no lock held.
    for (auto& f : finished) {
        if (!f.staging) continue;
        if (f.failure) {
            discard_staging(std::move(*f.staging), f.server, f.control_socket);
            continue;
        }
        if (const auto* local = std::get_if<Staging::Local>(&f.staging->where)) {
            if (::rename(local->part.c_str(), local->target.c_str()) != 0) {
                f.failure = fmt::format("the download finished but could not be moved to {}: {}",
                                        local->target.string(), std::strerror(errno));
                discard_staging(std::move(*f.staging), f.server, f.control_socket);
            }
            continue;
        }
        const auto& remote = std::get<Staging::Remote>(f.staging->where);
        const auto socket = master_or_direct_with(f.server, false);
        auto run = run_multiplexed_on(
            f.server, socket,
            remote.inside_check + transfer_manager::final_move_script(remote.part, remote.target));
        std::optional<std::string> detail;
        if (!run)
            detail = run.error().display();
        else if (!run->success)
            detail = std::string(utf8::trim(run->stderr_text));
        if (detail) {
            f.failure = fmt::format("the upload finished but could not be moved to {}: {}",
                                    remote.target, *detail);
            discard_staging(std::move(*f.staging), f.server, f.control_socket);
        }
    }

    // Phase 5: job results.
    if (!finished.empty()) {
        std::lock_guard jg(jobs_lock);
        std::lock_guard cg(launch_cancels_lock);
        const std::string now = time::store_now();
        for (auto& f : finished) {
            launch_cancels.erase(f.id);
            const auto it = jobs.find(f.id);
            if (it == jobs.end()) continue;
            auto& job = it->second;
            job.ended_at = now;
            if (f.failure) {
                job.status = "failed";
                std::string note;
                if (job.recursive)
                    note = fmt::format("files already copied to {} were left in place",
                                       job.destination);
                else if (f.write_through)
                    // scp wrote straight onto the existing target, so a failure may have left
                    // it half written.
                    note = fmt::format(
                        "the remote file {} may be partially overwritten; scp "
                        "cannot resume: Retry starts again from 0",
                        job.destination);
                else
                    note = "scp cannot resume: Retry starts again from 0";
                job.error = redaction::redact(fmt::format("{} ({})", *f.failure, note));
                continue;
            }
            job.status = "completed";
            job.transferred_bytes = job.total_bytes;
            job.progress_percent = job.total_bytes ? std::optional<double>(100.0) : std::nullopt;
            if (job.verify)
                job.error =
                    "SHA-256 not checked: this server has no SFTP subsystem, and scp transfers "
                    "are not checked";
        }
        prune_finished(jobs);
    }

    // Phase 6: queued jobs into the freed slots.
    dispatch();
}

}  // namespace klv
