#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/local/file_event.hpp"
#include "files/local/transfer_request.hpp"
#include "files/sync/commands.hpp"
#include "files/sync/folder_sync.hpp"
#include "operations/hosts/remote_permissions.hpp"
#include "os/shell.hpp"
#include "os/user_paths.hpp"
#include "transfers/commands/transfer_commands.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::folder_sync {

namespace {

bool good_plan_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> utc_stamp(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    const long year = static_cast<long>(tm.tm_year) + 1900;
    if (year < 1970 || year > 9999) return std::nullopt;
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y%m%d%H%M.%S", &tm) == 0) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::string_view direction_text(Direction direction) {
    switch (direction) {
        case Direction::upload:
            return "upload";
        case Direction::download:
            return "download";
        case Direction::both:
            return "two-way";
    }
    return "upload";
}

std::vector<std::string> RunRequest::folders_to_create(Action action) const {
    std::set<std::string> folders;
    for (const auto& item : items) {
        if (item.action != action) continue;
        if (item.is_dir) folders.insert(item.path);
        for (auto slash = item.path.find('/'); slash != std::string::npos;
             slash = item.path.find('/', slash + 1))
            folders.insert(item.path.substr(0, slash));
    }
    return {folders.begin(), folders.end()};
}

std::vector<Item> RunRequest::deletions() const {
    std::vector<Item> out;
    for (const auto& item : items)
        if (item.action == Action::delete_local || item.action == Action::delete_remote)
            out.push_back(item);
    std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) {
        const auto depth = [](const Item& i) {
            return std::count(i.path.begin(), i.path.end(), '/');
        };
        if (a.is_dir != b.is_dir) return !a.is_dir;
        return depth(a) > depth(b);
    });
    return out;
}

void RunOutcome::fail(std::string_view path, std::string_view message) {
    ++failed_count;
    if (failed.size() < kMaxListed) failed.push_back(fmt::format("{}: {}", path, message));
}

void RunOutcome::keep(std::string_view path) {
    ++kept_count;
    if (kept.size() < kMaxListed) kept.emplace_back(path);
}

std::optional<std::string> plan_refusal(const RunRequest& plan) {
    if (auto root = check_remote_root(plan.remote); !root) return root.error().display();
    if (plan.mirror && plan.direction == Direction::both)
        return std::string("Mirror works in one direction only");
    if (plan.items.empty()) return std::string("nothing to synchronize");
    if (plan.items.size() > kMaxPlanItems) return std::string("too many entries");
    std::unordered_set<std::string_view> seen;
    bool deletes_remote = false;
    for (const auto& item : plan.items) {
        const auto quoted = remote_permissions::quoted_literal(item.path);
        if (!good_plan_path(item.path))
            return fmt::format("{} is not a path inside the synchronized folders", quoted);
        if (!seen.insert(item.path).second) return fmt::format("{} is planned twice", quoted);
        const auto d = plan.direction;
        switch (item.action) {
            case Action::download:
                if (d != Direction::download && d != Direction::both)
                    return fmt::format("{} cannot be downloaded in this synchronization", quoted);
                break;
            case Action::upload:
                if (d != Direction::upload && d != Direction::both)
                    return fmt::format("{} cannot be uploaded in this synchronization", quoted);
                break;
            case Action::delete_local:
                if (!plan.mirror || d != Direction::download)
                    return fmt::format("{} cannot be deleted in this synchronization", quoted);
                break;
            case Action::delete_remote:
                if (!plan.mirror || d != Direction::upload)
                    return fmt::format("{} cannot be deleted in this synchronization", quoted);
                deletes_remote = true;
                break;
        }
    }
    if (deletes_remote) {
        const auto root = without_trailing_slashes(plan.remote);
        if (root.empty() || root == "~")
            return std::string("Mirror does not delete in / or the home folder on the server");
    }
    return std::nullopt;
}

std::string mkdir_script(std::string_view folder, const std::vector<std::string>& folders) {
    std::string script = prologue(folder);
    script += link_check();
    // One mkdir per slice, of the folders whose way holds no link (each folder's own name too:
    // the uploads go into it).
    for (std::size_t i = 0; i < folders.size(); i += kPerLine) {
        script += "set --;";
        for (std::size_t j = i; j < std::min(folders.size(), i + kPerLine); ++j)
            script += fmt::format(" klv_linked {} {} || set -- \"$@\" {};", j,
                                  shell::quote(folders[j] + "/"), words({folders[j]}));
        script += " [ $# -eq 0 ] || mkdir -p -- \"$@\" || exit 1\n";
    }
    script += end_line();
    return script;
}

std::string remote_times_script(std::string_view folder,
                                const std::vector<std::pair<std::string, std::int64_t>>& times) {
    std::string script = prologue(folder);
    script += link_check();
    script += "TZ=UTC0; export TZ\n";
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto& [path, seconds] = times[i];
        if (const auto stamp = utc_stamp(seconds))
            script += fmt::format(
                "if klv_linked {} {}; then echo {}; else touch -c -t {} -- {} 2>/dev/null || "
                "echo {}; fi\n",
                i, shell::quote(path), kFailedMarker, *stamp, words({path}), kFailedMarker);
        else
            script += fmt::format("echo {}\n", kFailedMarker);
    }
    script += end_line();
    return script;
}

std::string deletion_script(std::string_view folder, const std::vector<Item>& items) {
    std::string script = prologue(folder);
    script += home_check();
    script += link_check();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // printf, not echo: some shells' echo reads backslashes in the path.
        const auto kept = shell::quote(fmt::format("{} {}", kKeptMarker, item.path));
        const auto act =
            item.is_dir ? fmt::format("rmdir -- {} 2>/dev/null || printf '%s\\n' {}",
                                      words({item.path}), kept)
                        : fmt::format("rm -f -- {} || printf '%s\\n' {}", words({item.path}), kept);
        script += fmt::format("if klv_linked {} {}; then :; else {}; fi\n", i,
                              shell::quote(item.path), act);
    }
    script += end_line();
    return script;
}

bool set_local_time(const std::filesystem::path& path, std::int64_t seconds) {
    if (seconds < 0) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(seconds), 0}};
        ok = ::futimens(fd, times) == 0;
    }
    ::close(fd);
    return ok;
}

bool is_copy(const Item& item) {
    return !item.is_dir && (item.action == Action::upload || item.action == Action::download);
}

}  // namespace klv::folder_sync

namespace klv::commands::files {

namespace {

using folder_sync::Action;
using folder_sync::Item;
using folder_sync::Reply;
using folder_sync::RunOutcome;

DomainError reply_error(const Error& error) {
    return connect_server::remote_error(error);
}

std::expected<void, DomainError> run_checked_script(
    TransferManager& transfers, const models::Server& server, const child_cancel::Flag& cancel,
    const std::string& script, std::string_view step, std::string_view folder) {
    auto run = KLV_TRY(sync_script(transfers, server, cancel, script));
    const Reply reply{run.stdout_text, run.stderr_text, run.exit_code};
    if (auto done = folder_sync::check_done(reply, step, folder); !done)
        return std::unexpected(reply_error(done.error()));
    return {};
}

// A step's script run to its end: the lines between the markers.
std::expected<std::vector<std::string>, DomainError> run_step_lines(
    TransferManager& transfers, const models::Server& server, const child_cancel::Flag& cancel,
    const std::string& script, std::string_view step, std::string_view folder) {
    auto run = KLV_TRY(sync_script(transfers, server, cancel, script));
    const Reply reply{run.stdout_text, run.stderr_text, run.exit_code};
    auto lines = folder_sync::finished(reply, step, folder);
    if (!lines) return std::unexpected(reply_error(lines.error()));
    return std::vector<std::string>(lines->begin(), lines->end());
}

// The linked folder of the way to `path` (a folder of `linked`, or one below it), if any.
std::optional<std::string> linked_parent(const std::map<std::string, std::string>& linked,
                                         std::string_view path) {
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
        if (const auto it = linked.find(std::string(path.substr(0, slash))); it != linked.end())
            return it->second;
    if (const auto it = linked.find(std::string(path)); it != linked.end()) return it->second;
    return std::nullopt;
}

std::string error_text(int code) {
    return std::strerror(code);
}

std::expected<void, DomainError> make_local_folders(const std::filesystem::path& root,
                                                    const std::vector<std::string>& folders) {
    for (const auto& relative : folders) {
        const auto reason = [&]() -> std::optional<std::string> {
            auto target = folder_sync::local_target(root, relative);
            if (!target) return target.error().display();
            struct stat st {};
            if (::lstat(target->c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) return std::nullopt;
                return std::string("something that is not a folder has this name");
            }
            if (auto checked =
                    user_paths::checked_tree(folder_sync::text(*target), user_paths::Access::write);
                !checked)
                return checked.error();
            if (::mkdir(target->c_str(), 0777) != 0) {
                const int code = errno;
                if (code == EEXIST && ::lstat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    return std::nullopt;
                return fmt::format("could not create the folder: {}", error_text(code));
            }
            return std::nullopt;
        }();
        if (reason)
            return std::unexpected(
                DomainError::validation("request", fmt::format("{}: {}", relative, *reason)));
    }
    return {};
}

struct InFlight {
    Item item;
    std::optional<std::int64_t> mtime;
};

std::optional<std::int64_t> local_mtime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // Truncated toward zero.
    if (sec < 0 && st.st_mtim.tv_nsec > 0) return sec + 1;
    return sec;
}

void delete_locally(const std::filesystem::path& root, const std::vector<Item>& items,
                    RunOutcome& out) {
    for (const auto& item : items) {
        std::string target_text = item.path;
        const auto result = [&]() -> std::expected<void, std::string> {
            auto target = folder_sync::local_target(root, item.path);
            if (!target) return std::unexpected(target.error().display());
            target_text = folder_sync::text(*target);
            struct stat st {};
            if (::lstat(target->c_str(), &st) != 0)
                return std::unexpected(fmt::format("cannot read it: {}", error_text(errno)));
            if (item.is_dir) {
                if (!S_ISDIR(st.st_mode))
                    return std::unexpected(std::string("it is no longer a folder"));
                auto checked = user_paths::checked_tree(target_text, user_paths::Access::write);
                if (!checked) return std::unexpected(checked.error());
                if (::rmdir(target->c_str()) != 0)
                    return std::unexpected(fmt::format("kept: {}", error_text(errno)));
                return {};
            }
            if (!S_ISREG(st.st_mode))
                return std::unexpected(std::string("it is no longer a regular file"));
            auto checked =
                user_paths::checked_path(target_text, std::nullopt, user_paths::Access::write);
            if (!checked) return std::unexpected(checked.error());
            if (::unlink(target->c_str()) != 0)
                return std::unexpected(fmt::format("could not delete it: {}", error_text(errno)));
            return {};
        }();
        std::expected<void, DomainError> audited;
        if (result) {
            ++out.deleted;
        } else {
            out.keep(item.path);
            audited = std::unexpected(DomainError::validation("path", result.error()));
        }
        audit_log::AuditEvent event(audit_log::AuditAction::kFileDelete);
        event.target = target_text;
        event.detail = "local · sync";
        (void)audit_log::observe(std::move(event), std::move(audited));
    }
}

void delete_on_server(TransferManager& transfers, const models::Server& server,
                      const folder_sync::RunRequest& plan, const std::vector<Item>& items,
                      const child_cancel::Flag& cancel, RunOutcome& out) {
    const auto kept = [&]() -> std::expected<folder_sync::DeletionReply, DomainError> {
        auto run = KLV_TRY(sync_script(transfers, server, cancel,
                                       folder_sync::deletion_script(plan.remote, items)));
        auto reply = folder_sync::deletion_reply(
            Reply{run.stdout_text, run.stderr_text, run.exit_code}, plan.remote);
        if (!reply) return std::unexpected(reply_error(reply.error()));
        return std::move(*reply);
    }();
    if (!kept) out.deletion_error = kept.error().message();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        std::expected<void, DomainError> result;
        if (!kept) {
            result = std::unexpected(kept.error());
        } else if (const auto link = kept->linked.find(i); link != kept->linked.end()) {
            const auto reason = folder_sync::linked_reason(link->second);
            out.fail(item.path, reason);
            result = std::unexpected(DomainError::remote(reason));
        } else if (kept->kept.contains(item.path)) {
            out.keep(item.path);
            result = std::unexpected(DomainError::remote("not deleted"));
        } else {
            ++out.deleted;
        }
        auto event = file_event(audit_log::AuditAction::kFileDelete, server.id,
                                transfer_manager::inside(plan.remote, item.path), "sftp · sync");
        (void)audit_log::observe(std::move(event), std::move(result));
    }
}

}  // namespace

std::expected<folder_sync::RunOutcome, DomainError> run_folder_sync(
    TransferManager& transfers, clock::Clock& clock, const models::Server& server,
    const std::filesystem::path& local_root, const folder_sync::RunRequest& plan,
    const child_cancel::Flag& cancel) {
    using namespace std::chrono_literals;
    RunOutcome out;
    const auto deletions = plan.deletions();
    const bool deletes_remote = std::any_of(deletions.begin(), deletions.end(), [](const Item& i) {
        return i.action == Action::delete_remote;
    });

    // Phase 1: nothing is changed in a folder that is /, the home folder or holds it.
    if (deletes_remote) {
        const std::string script = folder_sync::prologue(plan.remote) +
                                   std::string(folder_sync::home_check()) + folder_sync::end_line();
        KLV_TRY(
            run_checked_script(transfers, server, cancel, script, "check the folder", plan.remote));
    }
    // Phase 2: the server folders that uploads need, in one script; a folder whose way holds a
    // link is neither made nor written into.
    std::map<std::string, std::string> linked_folders;
    if (const auto folders = plan.folders_to_create(Action::upload); !folders.empty()) {
        const auto lines = KLV_TRY(run_step_lines(transfers, server, cancel,
                                                  folder_sync::mkdir_script(plan.remote, folders),
                                                  "create folders", plan.remote));
        const std::vector<std::string_view> views(lines.begin(), lines.end());
        for (const auto& [index, parent] : folder_sync::linked_entries(views))
            if (index < folders.size())
                linked_folders.emplace(folders[index], folder_sync::linked_reason(parent));
    }
    // Phase 3: the local folders that downloads need.
    KLV_TRY(make_local_folders(local_root, plan.folders_to_create(Action::download)));

    // Phase 4: the copies as transfer jobs, at most 32 in flight.
    std::vector<const Item*> copies;
    for (const auto& item : plan.items)
        if (folder_sync::is_copy(item)) copies.push_back(&item);
    std::map<std::string, InFlight> table;
    std::vector<std::pair<std::string, std::int64_t>> server_times;
    std::vector<std::pair<std::filesystem::path, std::int64_t>> local_times;
    std::size_t next = 0;
    const auto& closing = sftp_manager::shutting_down();
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(transfers.wake()->lock);
        seen = transfers.wake()->generation;
    }
    while (true) {
        if (!out.cancelled && ((cancel && cancel->load()) || (closing && closing->load()))) {
            out.cancelled = true;
            for (const auto& [id, job] : table)
                transfers.cancel(id);
        }
        if (!out.cancelled) {
            bool started = false;
            while (table.size() < folder_sync::kInFlight && next < copies.size()) {
                const Item& item = *copies[next++];
                if (item.action == Action::upload)
                    if (const auto reason = linked_parent(linked_folders, item.path)) {
                        out.fail(item.path, *reason);
                        continue;
                    }
                auto target = folder_sync::local_target(local_root, item.path);
                if (!target) {
                    out.fail(item.path, target.error().display());
                    continue;
                }
                const auto local_text = folder_sync::text(*target);
                const auto remote_path = transfer_manager::inside(plan.remote, item.path);
                const bool up = item.action == Action::upload;
                TransferRequest request;
                request.server_id = server.id;
                request.direction = up ? TransferDirection::upload : TransferDirection::download;
                request.source = up ? local_text : remote_path;
                request.destination = up ? remote_path : local_text;
                // The copy itself checks, as it writes, that it stays inside the server folder.
                if (up) request.within = plan.remote;
                const auto mtime = up ? local_mtime(*target) : item.mtime;
                auto checked = checked_transfer_request(std::move(request));
                if (!checked) {
                    out.fail(item.path, checked.error().message());
                    continue;
                }
                auto job = transfers.start(server, std::move(*checked));
                if (!job) {
                    out.fail(item.path, connect_server::remote_error(job.error()).message());
                    continue;
                }
                table.emplace(job->id, InFlight{item, mtime});
                started = true;
            }
            if (started) commands::transfers::track_transfers(transfers);
        }
        if (table.empty()) break;
        // The pass waits 500 ms, or less when a job's end wakes the manager: a freed slot is
        // filled at once.
        {
            const auto& wake = transfers.wake();
            std::unique_lock lock(wake->lock);
            clock.wait_for(wake->changed, lock, 500ms, [&] { return wake->generation != seen; });
        }
        {
            // Read before the refresh, so that an end signalled while it runs cuts the next pause.
            std::lock_guard lock(transfers.wake()->lock);
            seen = transfers.wake()->generation;
        }
        transfers.refresh();
        std::map<std::string, TransferJob> jobs;
        for (auto& job : transfers.snapshot())
            jobs.emplace(job.id, std::move(job));
        for (auto it = table.begin(); it != table.end();) {
            const auto& [id, flight] = *it;
            const auto job = jobs.find(id);
            if (job == jobs.end()) {
                out.fail(flight.item.path, "the transfer is no longer listed");
            } else if (job->second.status == "queued" || job->second.status == "running") {
                ++it;
                continue;
            } else if (job->second.status == "completed") {
                ++out.copied;
                if (!flight.mtime) {
                    ++out.times_not_kept;
                } else if (flight.item.action == Action::download) {
                    if (auto target = folder_sync::local_target(local_root, flight.item.path))
                        local_times.emplace_back(std::move(*target), *flight.mtime);
                } else {
                    server_times.emplace_back(flight.item.path, *flight.mtime);
                }
            } else {
                out.fail(flight.item.path, job->second.error.value_or(job->second.status));
            }
            it = table.erase(it);
        }
    }
    out.not_started = copies.size() - next;

    // Phase 5: the copies' times; a cancel of the run does not cut this short.
    if (!server_times.empty()) {
        const auto fresh = std::make_shared<std::atomic<bool>>(false);
        auto run = sync_script(transfers, server, fresh,
                               folder_sync::remote_times_script(plan.remote, server_times));
        std::optional<std::vector<std::string_view>> lines;
        if (run) {
            if (auto done =
                    folder_sync::finished(Reply{run->stdout_text, run->stderr_text, run->exit_code},
                                          "set the times", plan.remote))
                lines = std::move(*done);
        }
        // A copy whose folder became a link after it was put in place was copied inside the
        // folder: the link is left alone and only the time is not kept (its line says so).
        if (!lines)
            out.times_not_kept += server_times.size();
        else
            out.times_not_kept += static_cast<std::uint64_t>(
                std::count(lines->begin(), lines->end(), folder_sync::kFailedMarker));
    }
    for (const auto& [path, seconds] : local_times)
        if (!folder_sync::set_local_time(path, seconds)) ++out.times_not_kept;

    // Phase 6: deletions, only after every copy succeeded.
    if (deletions.empty()) return out;
    if (out.cancelled || out.failed_count > 0 || out.not_started > 0) {
        out.deletions_skipped = true;
        return out;
    }
    if (plan.direction == folder_sync::Direction::download)
        delete_locally(local_root, deletions, out);
    else if (plan.direction == folder_sync::Direction::upload)
        delete_on_server(transfers, server, plan, deletions, cancel, out);
    return out;
}

}  // namespace klv::commands::files
