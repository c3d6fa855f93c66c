// The SFTP worker: one job's copy over its own session through the transfer engine, what is
// kept of its part files when it fails, the put-back of a file a failed replace moved aside, and
// the SHA-256 check of a copied file, both sides hashed at once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/startup_report/startup_report.hpp"
#include "base/ascii.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/access/transfer.hpp"
#include "ssh/remote_run.hpp"
#include "store/redaction/redaction.hpp"
#include "transfers/paths/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {

namespace fs = std::filesystem;
using sftp_client::SftpError;

namespace {

constexpr std::uint64_t kRestoreBudgetMs = 20'000;
constexpr std::chrono::seconds kRemoteHashLimit{3600};
constexpr std::size_t kHashBlock = 64 * 1024;

std::string trimmed(std::string_view text) {
    return std::string(utf8::trim(text));
}

void warn_part_left(const std::string& part, const std::string& server_id) {
    startup_report::warn(fmt::format(
        "transfers: could not remove the partial upload {} on server {}", part, server_id));
}

bool keeps_resume(const SftpError& error, bool cancelled) {
    if (cancelled) return false;
    if (error.is_fatal()) return true;
    return error.kind() == SftpError::Kind::stopped && error.text() == sftp_manager::kTimeLimit;
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

namespace transfer_manager {

std::expected<std::string, std::string> local_sha256(const fs::path& path,
                                                     const std::atomic<bool>* cancel) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return std::unexpected(std::string("cannot start SHA-256"));
    }
    std::vector<unsigned char> block(kHashBlock);
    for (;;) {
        if (cancel && cancel->load()) {
            ::close(fd);
            return std::unexpected(std::string("the comparison was cancelled"));
        }
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), std::size_t(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string sha256_script(std::string_view path) {
    return fmt::format(
        "p={}; if command -v sha256sum >/dev/null 2>&1; then h=$(sha256sum < \"$p\") || exit; "
        "elif command -v shasum >/dev/null 2>&1; then h=$(shasum -a 256 < \"$p\") || exit; "
        "else echo 'the server has neither sha256sum nor shasum' >&2; exit 3; fi; "
        "printf '{}%s\\n' \"$h\"",
        remote_shell_path(path), kShaMarker);
}

}  // namespace transfer_manager

void TransferManager::discard_remote_part(const models::Server& server,
                                          const std::optional<fs::path>& socket,
                                          const std::string& part) {
    if (sftp_manager::shutting_down()->load()) return;
    const FileRoute route{server, server.route, socket};
    auto opened = sftp_manager::open_transport(route, std::make_shared<std::atomic<bool>>(false),
                                               sftp_manager::shutting_down());
    std::optional<std::string> failure;
    if (!opened) {
        failure = fmt::format("cannot remove the partial upload: {}", opened.error().display());
    } else if (*opened) {
        auto& session = **opened;
        session.extend_deadline(kRestoreBudgetMs);
        auto removed = session.client().remove(part);
        if (!removed && !removed.error().is_status(sftp_client::kNoSuchFile))
            failure = redaction::redact(fmt::format("cannot remove the partial upload: {}",
                                                    session.explain(removed.error()).display()));
        session.close();
    } else {
        auto run = run_on(server, socket,
                          fmt::format("rm -f -- {}", transfer_manager::remote_shell_path(part)));
        if (!run)
            failure = run.error().display();
        else if (!run->success)
            failure = trimmed(run->stderr_text);
    }
    if (failure) warn_part_left(part, server.id);
}

std::expected<Check, SftpJobError> TransferManager::verify_copy(
    const models::Server& server, const std::optional<fs::path>& socket, const std::string& remote,
    const fs::path& local, const std::shared_ptr<std::atomic<bool>>& cancel) {
    using LocalOutcome = std::expected<std::string, std::string>;
    auto local_result = std::make_shared<std::promise<LocalOutcome>>();
    auto local_future = local_result->get_future();
    auto hasher = threads::spawn("klv-sha256", [local_result, local, cancel] {
        try {
            auto digest = transfer_manager::local_sha256(local, cancel.get());
            if (!digest)
                local_result->set_value(std::unexpected(
                    fmt::format("cannot read {}: {}", local.string(), digest.error())));
            else
                local_result->set_value(std::move(*digest));
        } catch (...) {
            local_result->set_value(std::unexpected(std::string("hashing the local copy stopped")));
        }
    });
    const std::string script = transfer_manager::sha256_script(remote);
    Result<ssh_manager::RemoteRun> run = fail("the remote SHA-256 was not run");
    if (socket) {
        if (auto args = transfer_manager::multiplexed_exec_args(server, *socket); !args)
            run = std::unexpected(args.error());
        else
            run = ssh_manager::run_prepared_supervised({"ssh", *args, std::nullopt}, script, cancel,
                                                       kRemoteHashLimit);
    } else {
        run = ssh_manager::run_remote_with(server, server.route, ssh_manager::RunMode::script,
                                           script, cancel, kRemoteHashLimit);
    }
    LocalOutcome local_digest = std::unexpected(std::string("hashing the local copy stopped"));
    if (hasher) {
        hasher->join();
        local_digest = local_future.get();
    }

    std::expected<std::string, std::string> remote_digest =
        std::unexpected(std::string("the server did not report a SHA-256 (it may have no shell)"));
    if (!run) {
        remote_digest = std::unexpected(redaction::redact(run.error().display()));
    } else if (run->interrupted && !cancel->load()) {
        remote_digest =
            std::unexpected(std::string("hashing the server's copy took longer than 60 minutes"));
    } else {
        bool found = false;
        std::string_view out = run->stdout_text;
        while (!out.empty()) {
            const auto nl = out.find('\n');
            std::string_view line = out.substr(0, nl);
            out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
            if (!line.starts_with(transfer_manager::kShaMarker)) continue;
            line.remove_prefix(transfer_manager::kShaMarker.size());
            const bool bounded =
                line.size() == 64 ||
                (line.size() > 64 && (line[64] == ' ' || line[64] == '\t' || line[64] == '\r'));
            if (bounded && all_hex(line.substr(0, 64)) && run->success) {
                remote_digest = ascii::to_lower(line.substr(0, 64));
                found = true;
            }
            break;
        }
        if (!found) {
            const std::string err = redaction::redact(trimmed(run->stderr_text));
            if (!err.empty()) remote_digest = std::unexpected(err);
        }
    }
    if (local_digest && remote_digest) {
        if (*local_digest == *remote_digest) return Check{Check::Kind::verified, *local_digest};
        return std::unexpected(SftpJobError{
            fmt::format("the copies differ: SHA-256 {} on this computer, {} on the server; both "
                        "files were kept as they are",
                        *local_digest, *remote_digest),
            std::nullopt, std::nullopt, false});
    }
    if (cancel->load()) return Check{Check::Kind::not_checked, "the check was cancelled"};
    return Check{Check::Kind::not_checked,
                 !local_digest ? local_digest.error() : remote_digest.error()};
}

SftpJobResult TransferManager::launch_sftp(SftpTask task) {
    using namespace sftp_manager::transfer;
    auto& session = *task.session;
    const bool upload_job = task.request.direction == TransferDirection::upload;
    Request request{task.request.source, task.request.destination, task.request.recursive,
                    task.job_id, task.request.part};
    if (upload_job) request.within = task.request.within;
    const Counters counters{task.cancel.get(), task.transferred.get(), task.total.get()};
    auto copied = upload_job ? upload(session.client(), request, counters)
                             : download(session.client(), request, counters);
    if (copied) {
        // A session that served its job to the end waits for the server's next job; a cancel
        // that came meanwhile ends it with the job.
        if (task.owner && !task.cancel->load() && session.reusable())
            keep_session(std::move(*task.owner), std::move(session));
        else
            session.close();
        if (!task.request.verify || task.request.recursive || !*copied) return Check{};
        // An upload's final path is the resolved one; a download's source as given names the
        // same file to the server's shell.
        const std::string remote = upload_job ? **copied : task.request.source;
        const fs::path local = upload_job ? fs::path(task.request.source) : fs::path(**copied);
        auto checked = verify_copy(task.server, task.control_socket, remote, local, task.cancel);
        if (!checked) return checked.error();
        return *checked;
    }

    TransferFailure failure = std::move(copied.error());
    SftpError error = session.explain(std::move(failure.error));
    session.close();
    const bool cancelled = task.cancel->load();

    std::optional<Resume> kept;
    if (failure.resume && keeps_resume(error, cancelled)) {
        kept = std::move(failure.resume);
    } else if (failure.remote_part) {
        discard_remote_part(task.server, task.control_socket, *failure.remote_part);
    } else if (failure.resume) {
        std::error_code ec;
        if (upload_job)
            discard_remote_part(task.server, task.control_socket, failure.resume->part_path);
        else
            fs::remove(failure.resume->part_path, ec);
    }

    std::string message = error.display();
    const bool stranded = error.kind() == SftpError::Kind::stranded;
    if (const auto* detail = error.stranded_detail();
        stranded && detail && !sftp_manager::shutting_down()->load()) {
        const FileRoute route{task.server, task.server.route, task.control_socket};
        const std::string cause = detail->error.display();
        const std::string put_back =
            fmt::format("{}; the original {} was put back and the new file is kept at {}", cause,
                        detail->target, detail->new_file);
        auto opened = sftp_manager::open_transport(
            route, std::make_shared<std::atomic<bool>>(false), sftp_manager::shutting_down());
        if (!opened) {
            startup_report::warn(fmt::format("transfers: cannot restore the original file: {}",
                                             opened.error().display()));
        } else if (*opened) {
            auto& fresh = **opened;
            fresh.extend_deadline(kRestoreBudgetMs);
            if (fresh.client().rename(detail->kept, detail->target)) message = put_back;
            fresh.close();
        } else {
            const std::string t = transfer_manager::remote_shell_path(detail->target);
            auto run = run_on(task.server, task.control_socket,
                              fmt::format("[ ! -e {0} ] && [ ! -L {0} ] && mv -- {1} {0}", t,
                                          transfer_manager::remote_shell_path(detail->kept)));
            if (run && run->success) message = put_back;
        }
    }
    return SftpJobError{redaction::redact(message), std::move(failure.target_in_place),
                        std::move(kept), stranded};
}

Status TransferManager::hand_to_worker(const QueuedTransfer& entry,
                                       const std::optional<fs::path>& socket,
                                       const std::shared_ptr<std::atomic<bool>>& cancel,
                                       sftp_manager::SftpSession session,
                                       std::optional<transfer_manager::SessionOwner> owner) {
    constexpr std::uint64_t kSixHoursMs = 21'600'000;
    session.rearm(cancel, kSixHoursMs);
    SftpWorker worker;
    worker.session_pid = session.pid().value_or(0);
    worker.cancel = cancel;
    worker.transferred = std::make_shared<std::atomic<std::uint64_t>>(0);
    worker.total = std::make_shared<std::atomic<std::uint64_t>>(kTotalUnknown);
    worker.slot = std::make_shared<WorkerSlot>();
    SftpTask task{entry.id,
                  entry.server,
                  entry.request,
                  socket,
                  std::make_shared<sftp_manager::SftpSession>(std::move(session)),
                  worker.cancel,
                  worker.transferred,
                  worker.total,
                  std::move(owner)};
    auto session_handle = task.session;
    // A shared manager is reached through a weak reference, so that a worker left running at
    // exit never touches one that is gone; a manager nobody shares outlives its calls.
    std::weak_ptr<TransferManager> weak;
    {
        std::lock_guard g(self_lock_);
        weak = self_;
    }
    TransferManager* unshared = weak.expired() ? this : nullptr;
    auto thread = threads::spawn(
        "klv-sftp-transfer", [weak, unshared, slot = worker.slot, wake = wake_,
                              task = std::make_shared<SftpTask>(std::move(task))]() mutable {
            SftpJobResult result = SftpJobError{std::string(sftp_manager::kClosing), {}, {}, false};
            try {
                auto manager = weak.lock();
                TransferManager* m = manager ? manager.get() : unshared;
                if (m) result = m->launch_sftp(std::move(*task));
            } catch (...) {
                result = SftpJobError{"the transfer worker stopped unexpectedly", {}, {}, false};
            }
            task.reset();
            {
                std::lock_guard g(slot->lock);
                slot->result = std::move(result);
            }
            slot->done.store(true);
            wake->notify();
        });
    if (!thread) {
        session_handle->close();
        return fail(
            fmt::format("cannot start the transfer: {}", thread.error().chain().back().message));
    }
    session_handle.reset();
    worker.thread = std::move(*thread);

    std::lock_guard wg(workers_lock);
    std::lock_guard jg(jobs_lock);
    bool cancelled_meanwhile = false;
    {
        std::lock_guard cg(launch_cancels_lock);
        cancelled_meanwhile = launch_cancels.erase(entry.id) > 0;
    }
    const auto it = jobs.find(entry.id);
    if (it == jobs.end()) {
        worker.cancel->store(true);
        return {};
    }
    it->second.transport = "sftp";
    if (cancelled_meanwhile) {
        worker.cancel->store(true);
        mark_cancelled(it->second);
        return {};
    }
    workers.insert_or_assign(entry.id, std::move(worker));
    return {};
}

}  // namespace klv
