#include "transfers/transfer_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/sftp_manager.hpp"
#include "ssh/ssh_args.hpp"
#include "store/redaction/redaction.hpp"
#include "transfers/paths/paths.hpp"

namespace klv {

namespace {

constexpr std::size_t kSlotsPerServer = 3;
constexpr std::size_t kKeptFinished = 200;

bool blank(std::string_view s) {
    return utf8::is_blank(s);
}

std::string kept_note(const Resume& part) {
    return fmt::format("the partial file {} was kept, so Retry continues from it", part.part_path);
}

}  // namespace

TransferManager::TransferManager(std::optional<std::filesystem::path> control_dir)
    : control_dir_(std::move(control_dir)),
      launch_job_([](TransferManager& m, const QueuedTransfer& q) { return m.launch(q); }),
      master_check_(&TransferManager::master_answers_check) {}

TransferManager::~TransferManager() {
    shutdown();
}

void TransferManager::shutdown() {
    std::map<std::string, TransferProcess> taken_processes;
    {
        std::lock_guard g(processes_lock);
        taken_processes.swap(processes);
    }
    std::map<std::string, SftpWorker> taken_workers;
    {
        std::lock_guard g(workers_lock);
        taken_workers.swap(workers);
    }
    for (auto& [id, worker] : taken_workers)
        if (worker.cancel) worker.cancel->store(true);
    const std::string now = time::store_now();
    std::vector<std::string> local_parts;
    {
        std::lock_guard jg(jobs_lock);
        std::deque<QueuedTransfer> taken_queue;
        {
            std::lock_guard qg(queue_lock);
            taken_queue.swap(queue);
        }
        std::lock_guard cg(launch_cancels_lock);
        for (auto& [id, job] : jobs) {
            if (!is_active(job.status)) continue;
            if (job.status == "running" && !taken_processes.contains(id) &&
                !taken_workers.contains(id))
                launch_cancels.insert(id);
            job.status = "cancelled";
            job.ended_at = now;
        }
        for (auto& [id, job] : jobs)
            if (auto part = std::exchange(job.part, std::nullopt);
                part && job.direction == "download")
                local_parts.push_back(part->part_path);
        for (auto& entry : taken_queue)
            if (auto part = std::exchange(entry.request.part, std::nullopt);
                part && entry.request.direction == TransferDirection::download)
                local_parts.push_back(part->part_path);
    }
    std::error_code ec;
    for (const auto& path : local_parts)
        std::filesystem::remove(path, ec);
    for (auto& [id, process] : taken_processes) {
        auto staging = std::exchange(process.staging, std::nullopt);
        stop_process(process);
        if (staging)
            if (const auto* local = std::get_if<Staging::Local>(&staging->where))
                std::filesystem::remove(local->part, ec);
    }
    for (auto& [id, worker] : taken_workers)
        if (worker.thread.joinable()) worker.thread.detach();
    // The idle sessions end before the masters they run over.
    sessions_.close();
    std::map<std::string, MasterProcess> taken_masters;
    {
        std::lock_guard g(masters_lock_);
        masters_closed_ = true;
        taken_masters.swap(masters_);
    }
    for (auto& [id, master] : taken_masters)
        teardown_master(std::move(master), true);
    if (control_dir_) std::filesystem::remove_all(*control_dir_, ec);
    wake_->closed.store(true);
    wake_->notify();
}

void TransferManager::set_self(const std::shared_ptr<TransferManager>& self) {
    std::lock_guard g(self_lock_);
    if (self_.expired()) self_ = self;
}

Result<TransferJob> TransferManager::start(const models::Server& server, TransferRequest request) {
    if (request.server_id != server.id)
        return fail("transfer server_id does not match selected server");
    if (blank(request.source) || blank(request.destination))
        return fail("transfer source and destination are required");
    if (request.recursive && request.verify)
        return fail("the SHA-256 check is for single files; turn off Recursive or the check");
    const bool download = request.direction == TransferDirection::download;
    if (download)
        KLV_TRY(transfer_manager::check_download_source(request.source, request.recursive));
    const std::string& remote = download ? request.source : request.destination;
    if (const auto info = sftp_manager::transport_info(server.id); info && info->first) {
        if (auto operand = ssh_manager::scp_remote_operand(server, remote); !operand)
            return fail(operand.error());
    }
    KLV_TRY(transfer_manager::check_remote_home_prefix(remote));

    TransferJob job;
    job.id = uuid_v4();
    job.server_id = server.id;
    job.direction = download ? "download" : "upload";
    job.source = request.source;
    job.destination = request.destination;
    job.recursive = request.recursive;
    job.status = "queued";
    job.transferred_bytes = 0;
    job.started_at = time::store_now();
    job.verify = request.verify;
    job.listed = request.listed;
    job.within = request.within;
    QueuedTransfer entry{job.id, server, std::move(request)};

    bool now = false;
    {
        std::lock_guard jg(jobs_lock);
        std::lock_guard qg(queue_lock);
        const bool waiting = std::any_of(queue.begin(), queue.end(),
                                         [&](const auto& q) { return q.server.id == server.id; });
        if (running_on(jobs, server.id) < kSlotsPerServer && !waiting) {
            job.status = "running";
            now = true;
        } else {
            queue.push_back(entry);
        }
        jobs.insert_or_assign(job.id, job);
    }
    if (now) {
        if (auto launched = launch_job_(*this, entry); !launched) {
            {
                std::lock_guard jg(jobs_lock);
                jobs.erase(job.id);
            }
            std::lock_guard cg(launch_cancels_lock);
            launch_cancels.erase(job.id);
            return std::unexpected(launched.error());
        }
    }
    std::lock_guard jg(jobs_lock);
    if (const auto it = jobs.find(job.id); it != jobs.end()) return it->second;
    return job;
}

void TransferManager::dispatch() {
    std::vector<QueuedTransfer> claimed;
    {
        std::lock_guard jg(jobs_lock);
        std::lock_guard qg(queue_lock);
        std::map<std::string, std::size_t> running;
        for (const auto& [id, job] : jobs)
            if (job.status == "running") ++running[job.server_id];
        // One walk, oldest first; entries that stay keep their order and are not moved when
        // nothing before them left the queue.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            auto& entry = queue[i];
            auto& count = running[entry.server.id];
            const auto it = jobs.find(entry.id);
            if (count < kSlotsPerServer && it != jobs.end() && it->second.status == "queued") {
                it->second.status = "running";
                ++count;
                claimed.push_back(std::move(entry));
            } else if (count >= kSlotsPerServer) {
                if (kept != i) queue[kept] = std::move(entry);
                ++kept;
            }
        }
        queue.erase(queue.begin() + std::ptrdiff_t(kept), queue.end());
    }
    if (claimed.empty()) return;
    std::shared_ptr<TransferManager> self;
    {
        std::lock_guard g(self_lock_);
        self = self_.lock();
    }
    for (auto& entry : claimed) {
        if (!self) {
            launch_claimed(std::move(entry));
            continue;
        }
        const std::string id = entry.id;
        auto part = entry.request.part;
        auto thread = threads::spawn(
            "klv-transfer-launch",
            [self, entry = std::make_shared<QueuedTransfer>(std::move(entry))]() mutable {
                self->launch_claimed(std::move(*entry));
            });
        if (!thread) {
            launch_failed(id,
                          Error(fmt::format("cannot start the transfer: {}",
                                            thread.error().chain().back().message)),
                          std::move(part));
            continue;
        }
        thread->detach();
    }
}

void TransferManager::launch_claimed(QueuedTransfer entry) {
    if (auto launched = launch_job_(*this, entry); !launched)
        launch_failed(entry.id, launched.error(), entry.request.part);
}

void TransferManager::launch_failed(const std::string& id, const Error& error,
                                    std::optional<Resume> part) {
    std::lock_guard jg(jobs_lock);
    bool was_cancelled = false;
    {
        std::lock_guard cg(launch_cancels_lock);
        was_cancelled = launch_cancels.erase(id) > 0;
    }
    const auto it = jobs.find(id);
    if (it == jobs.end()) return;
    auto& job = it->second;
    job.ended_at = time::store_now();
    std::optional<std::string> note;
    if (part) note = kept_note(*part);
    job.part = std::move(part);
    if (was_cancelled) {
        job.status = "cancelled";
        job.error = note;
        return;
    }
    job.status = "failed";
    const std::string message = redaction::redact(error.message());
    job.error = note ? fmt::format("{} ({})", message, *note) : message;
}

void TransferManager::note_launch_cancel(const std::string& id) {
    std::lock_guard cg(launch_cancels_lock);
    launch_cancels.insert(id);
}

std::vector<TransferJob> TransferManager::snapshot() const {
    std::vector<TransferJob> copies;
    std::lock_guard jg(jobs_lock);
    std::vector<const TransferJob*> order;
    order.reserve(jobs.size());
    for (const auto& [id, job] : jobs)
        order.push_back(&job);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->started_at > b->started_at; });
    copies.reserve(order.size());
    for (const auto* job : order)
        copies.push_back(*job);
    return copies;
}

void TransferManager::mark_cancelled(TransferJob& job) {
    if (job.status != "running") return;
    job.status = "cancelled";
    job.ended_at = time::store_now();
    if (job.recursive)
        job.error = fmt::format("files already copied to {} were left in place", job.destination);
}

std::size_t TransferManager::running_on(const std::map<std::string, TransferJob>& table,
                                        const std::string& server_id) {
    return std::size_t(std::count_if(table.begin(), table.end(), [&](const auto& e) {
        return e.second.server_id == server_id && e.second.status == "running";
    }));
}

bool TransferManager::is_active(std::string_view status) {
    return status == "queued" || status == "running";
}

void TransferManager::prune_finished(std::map<std::string, TransferJob>& table) {
    std::vector<const TransferJob*> candidates;
    for (const auto& [id, job] : table)
        if (!is_active(job.status) && !job.part) candidates.push_back(&job);
    if (candidates.size() <= kKeptFinished) return;
    std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
        const std::string ea = a->ended_at.value_or(""), eb = b->ended_at.value_or("");
        if (ea != eb) return ea < eb;
        if (a->started_at != b->started_at) return a->started_at < b->started_at;
        return a->id < b->id;
    });
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < candidates.size() - kKeptFinished; ++i)
        gone.push_back(candidates[i]->id);
    for (const auto& id : gone)
        table.erase(id);
}

std::optional<std::uint64_t> TransferManager::local_file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::uint64_t(st.st_size);
}

std::string TransferManager::take_finished_stderr(TransferProcess& process) {
    std::optional<Result<ssh_manager::BoundedRead>> got = std::move(process.stderr_result);
    process.stderr_result.reset();
    if (!got && process.stderr_reader)
        got = process.stderr_reader->wait_for(std::chrono::milliseconds(0));
    process.stderr_reader.reset();
    if (!got) return {};
    if (!*got) return fmt::format("failed to read scp stderr: {}", got->error().display());
    return ssh_manager::captured_text(**got, "scp stderr");
}

void TransferWake::notify() {
    {
        std::lock_guard g(lock);
        ++generation;
    }
    changed.notify_all();
}

std::shared_ptr<TransferManager> TransferManager::shared_self() {
    std::lock_guard g(self_lock_);
    if (auto self = self_.lock()) return self;
    // A manager that nobody shares (a test's own) lives as long as its caller keeps it.
    return std::shared_ptr<TransferManager>(std::shared_ptr<void>(), this);
}

}  // namespace klv
