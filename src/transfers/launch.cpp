// The launch of a job that was given a slot: SFTP over the server's master when the server has
// the subsystem, else an scp child with a probe of the destination, a hidden part file, and its
// registration where refresh watches it to its end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/sftp_manager.hpp"
#include "os/shell.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/remote_run.hpp"
#include "transfers/paths/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
    return utf8::to_lossy(path.string());
}

// The folder part of a remote destination without a trailing "/".
std::string remote_folder_of(std::string_view destination) {
    const auto slash = destination.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(destination.substr(0, slash));
}

// Watches an scp child for its end without reaping it, so that the transfer watcher and waits
// refresh at once; then nudges them every 10 ms until refresh has taken the record (its stderr
// reader reaches the end just after the exit), for at most the stderr grace. Ends on its own.
void watch_child_end(pid_t pid, const std::shared_ptr<TransferWake>& wake,
                     const std::shared_ptr<std::atomic<bool>>& stop) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    auto thread = threads::spawn("klv-scp-end", [fd, wake, stop] {
        pollfd p{fd, POLLIN, 0};
        bool ended = false;
        while (!stop->load()) {
            const int r = ::poll(&p, 1, 200);
            if (r > 0) {
                ended = true;
                break;
            }
            if (r < 0 && errno != EINTR) break;
        }
        ::close(fd);
        for (int i = 0; ended && i < 220 && !stop->load(); ++i) {
            wake->notify();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    if (thread)
        thread->detach();
    else
        ::close(fd);
}

}  // namespace

namespace transfer_manager {

std::string replaceable_by_rename() {
    return "{ ! [ -L \"$t\" ] && { ! [ -e \"$t\" ] || { [ -O \"$t\" ] && s=$(stat -c '%g %h' -- "
           "\"$t\" 2>/dev/null || stat -f '%g %l' -- \"$t\" 2>/dev/null) && [ \"${s#* }\" = 1 ] "
           "&& case \" $(id -G) \" in *\" ${s% *} \"*) true ;; *) false ;; esac && case $(ls -ld "
           "-- \"$t\" 2>/dev/null) in ??????????[+@]*) false ;; *) true ;; esac && { [ \"$(uname "
           "-s 2>/dev/null)\" != Linux ] || { { x=$(getfattr -d -m - -- \"$t\" 2>/dev/null) || "
           "x=$(python3 -c '" +
           std::string(kXattrProgram) +
           "' \"$t\" 2>/dev/null); } && [ \"$(printf '%s\\n' \"$x\" | grep -c -v -e '^# file: ' "
           "-e '^security\\.selinux=' -e '^$')\" = 0 ]; }; }; }; }; }";
}

std::string upload_probe_script(std::string_view destination, std::string_view name) {
    const std::string dest = remote_shell_path(destination);
    const std::string target = remote_shell_path(inside(destination, name));
    std::string first;
    if (destination.ends_with('/')) {
        first = fmt::format("d={}; t={}", dest, target);
    } else {
        first = fmt::format("if [ -d {0} ]; then echo '{1}'; d={0}; t={2}; else d={3}; t={0}; fi",
                            dest, kIsDir, target, remote_shell_path(remote_folder_of(destination)));
    }
    return fmt::format(
        "{}; if [ -d \"$t\" ]; then echo '{}'; fi; if [ ! -w \"$d\" ]; then echo '{}'; fi; if ! "
        "{}; then echo '{}'; fi",
        first, kTargetIsDir, kDirNotWritable, replaceable_by_rename(), kWriteThrough);
}

std::string inside_check_script(std::string_view within, std::string_view target) {
    while (within.size() > 1 && within.ends_with('/'))
        within.remove_suffix(1);
    const auto refuse = [](const std::string& text) {
        return fmt::format("printf '%s\\n' {} >&2; exit 3", shell::quote(text));
    };
    const std::string prefix = within == "/" ? "/" : std::string(within) + "/";
    if (!target.starts_with(prefix) || target.size() == prefix.size())
        return refuse(fmt::format("left alone: {} is not inside {}", target, within)) + "\n";
    const std::string_view relative = target.substr(prefix.size());
    std::string script;
    for (std::size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
        const std::string step(relative.substr(0, slash));
        const std::string path = remote_shell_path(prefix + step);
        if (slash == std::string_view::npos) {
            script += fmt::format(
                "if [ -L {} ]; then {}; fi\n", path,
                refuse(fmt::format("left alone: {} is a symbolic link on the server now", step)));
            break;
        }
        script += fmt::format(
            "if [ -L {0} ]; then {1}; elif [ ! -d {0} ]; then {2}; fi\n", path,
            refuse(fmt::format("left alone: {} is a symbolic link on the server now", step)),
            refuse(fmt::format("left alone: {} is no longer a folder on the server", step)));
    }
    return script;
}

std::string final_move_script(std::string_view part, std::string_view target) {
    const std::string copy = "{ cat -- \"$p\" > \"$t\" && rm -f -- \"$p\"; exit; }";
    const std::string py = std::string(kXattrProgram);
    const std::string sed =
        "sed -n -e 's/^\\(security\\.selinux=\"\\)[^:\"]*:[^:\"]*:/\\1/' -e "
        "'/^security\\.selinux=/p'";
    const std::string lp = "{ lp=$(getfattr -d -m - -- \"$p\" 2>/dev/null) || lp=$(python3 -c '" +
                           py + "' \"$p\" 2>/dev/null); }";
    const std::string lt = "{ lt=$(getfattr -d -m - -- \"$t\" 2>/dev/null) || lt=$(python3 -c '" +
                           py + "' \"$t\" 2>/dev/null); }";
    const std::string labels = "{ [ \"$(uname -s 2>/dev/null)\" != Linux ] || { " + lp + " && " +
                               lt + " && [ \"$(printf '%s\\n' \"$lp\" | " + sed +
                               ")\" = \"$(printf '%s\\n' \"$lt\" | " + sed + ")\" ]; }; }";
    return "p=" + remote_shell_path(part) + "; t=" + remote_shell_path(target) +
           "; if [ -d \"$t\" ]; then printf '%s is a folder and cannot be replaced\\n' \"$t\" >&2; "
           "exit 1; fi; " +
           replaceable_by_rename() + " || " + copy + "; if [ -f \"$t\" ]; then { " + labels +
           " && g=$(stat -c %g -- \"$t\" 2>/dev/null || stat -f %g -- \"$t\" 2>/dev/null) && "
           "chgrp -- \"$g\" \"$p\" 2>/dev/null && m=$(stat -c %a -- \"$t\" 2>/dev/null || stat -f "
           "%Lp -- \"$t\" 2>/dev/null) && chmod -- \"$m\" \"$p\"; } || " +
           copy + "; fi; mv -f -- \"$p\" \"$t\"";
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    text = utf8::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (~std::uint64_t(0) - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::vector<std::string>> scp_arguments(const models::Server& server,
                                               const std::optional<fs::path>& socket,
                                               bool recursive) {
    auto args = KLV_TRY(ssh_manager::base_opts_for(server, server.route));
    args.push_back("-q");
    if (const auto version = ssh_manager::openssh_client_version(); version && version->first >= 9)
        args.push_back("-O");
    if (socket) {
        args.insert(args.end(), {"-o", "ControlPath=" + path_text(*socket), "-o",
                                 "ControlMaster=no", "-o", "BatchMode=yes"});
    } else {
        args.insert(args.end(), {"-o", ssh_manager::batch_mode_for(server, false)});
    }
    args.push_back("-P");
    args.push_back(std::to_string(server.port));
    if (recursive) args.push_back("-r");
    KLV_TRY(ssh_manager::push_key_args(server, args));
    return args;
}

}  // namespace transfer_manager

std::string TransferManager::remote_staging(std::string_view target, std::string_view id) {
    std::string_view trimmed = target;
    while (trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    std::string_view base =
        trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
    std::string mapped;
    if (base.empty()) {
        mapped = "upload";
    } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(base.data());
        const std::int32_t length = std::int32_t(base.size());
        for (std::int32_t i = 0; i < length;) {
            const std::int32_t start = i;
            UChar32 c = 0;
            U8_NEXT(bytes, i, length, c);
            const bool ascii_kept =
                c >= 0 && c < 0x80 && (std::isalnum(int(c)) || std::strchr("+,-.@_", int(c)));
            const bool unicode_kept =
                c >= 0x80 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                              u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
            if (c >= 0 && (ascii_kept || unicode_kept))
                mapped.append(base.substr(std::size_t(start), std::size_t(i - start)));
            else
                mapped += '_';
        }
    }
    const std::string name = transfer_manager::part_file_name(mapped, id);
    const auto slash = target.rfind('/');
    if (slash == std::string_view::npos) return name;
    return std::string(target.substr(0, slash)) + "/" + name;
}

std::optional<std::uint64_t> TransferManager::remote_file_size(
    const models::Server& server, const std::optional<fs::path>& socket, std::string_view path) {
    const std::string p = transfer_manager::remote_shell_path(path);
    const std::string script = fmt::format("stat -c %s -- {0} 2>/dev/null || stat -f %z -- {0}", p);
    auto run = socket ? run_control_script(server, *socket, script)
                      : ssh_manager::run_script_unattended(server, script);
    if (!run || !run->success) return std::nullopt;
    return transfer_manager::parse_size(run->stdout_text);
}

std::vector<RemoteProbe> TransferManager::pending_remote_probes(
    std::map<std::string, TransferProcess>& table, const std::map<std::string, TransferJob>& jobs,
    clock::Mono::time_point now) {
    std::vector<RemoteProbe> due;
    for (auto& [id, process] : table) {
        const auto it = jobs.find(id);
        if (it == jobs.end()) continue;
        const auto& job = it->second;
        if (job.direction != "upload" || job.status != "running") continue;
        if (!job.total_bytes || *job.total_bytes == 0) continue;
        if (process.probe_running || !process.progress_path) continue;
        if (process.last_probe &&
            (*process.last_probe > now || now - *process.last_probe < std::chrono::seconds(2)))
            continue;
        process.probe_running = true;
        process.last_probe = now;
        due.push_back({id, process.server, process.control_socket, *process.progress_path});
    }
    return due;
}

void TransferManager::discard_staging(Staging staging, const models::Server& server,
                                      std::optional<fs::path> socket) {
    if (const auto* local = std::get_if<Staging::Local>(&staging.where)) {
        std::error_code ec;
        fs::remove(local->part, ec);
        return;
    }
    const std::string part = std::get<Staging::Remote>(staging.where).part;
    std::weak_ptr<TransferManager> weak;
    {
        std::lock_guard g(self_lock_);
        weak = self_;
    }
    TransferManager* unshared = weak.expired() ? this : nullptr;
    auto remove = [weak, unshared, server, socket, part] {
        auto manager = weak.lock();
        TransferManager* m = manager ? manager.get() : unshared;
        if (!m) return;
        auto run =
            m->run_on(server, socket, "rm -f -- " + transfer_manager::remote_shell_path(part));
        if (!run || !run->success)
            startup_report::warn(fmt::format(
                "transfers: could not remove the partial upload {} on server {}", part, server.id));
    };
    auto thread = threads::spawn("klv-part-remove", remove);
    if (thread)
        thread->detach();
    else
        remove();
}

void TransferManager::stop_process(TransferProcess& process) {
    if (process.end_watch) process.end_watch->store(true);
    if (process.child && !process.exit_seen && !process.child->reaped())
        process_group::kill_and_reap(*process.child);
    process.stderr_reader.reset();
}

void TransferManager::abandon(const std::string& id, TransferProcess process) {
    const models::Server server = process.server;
    const auto socket = process.control_socket;
    stop_process(process);
    if (auto staging = std::exchange(process.staging, std::nullopt))
        discard_staging(std::move(*staging), server, socket);
    std::lock_guard jg(jobs_lock);
    if (const auto it = jobs.find(id); it != jobs.end()) mark_cancelled(it->second);
}

Status TransferManager::launch(const QueuedTransfer& entry) {
    const auto& server = entry.server;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> key;
    if (control_dir_) {
        if (auto made = transfer_manager::connection_key(server))
            key = std::move(*made);
        else
            startup_report::warn(fmt::format(
                "transfers: persistent SSH master unavailable for server {}, using a direct "
                "connection: {}",
                server.id, made.error().display()));
    }
    // A session that the server's last job left open over the same master serves this one: its
    // ssh still runs, so the master it goes through does too.
    if (key)
        if (auto idle = idle_session(server, *key)) {
            const fs::path socket = idle->second.socket;
            return hand_to_worker(entry, socket, cancel, std::move(idle->first),
                                  std::move(idle->second));
        }
    auto lease = key ? job_master(server, *key) : std::nullopt;
    const auto open = [&] {
        const FileRoute route{server, server.route,
                              lease ? std::optional<fs::path>(lease->socket) : std::nullopt};
        return sftp_manager::open_transport(route, cancel, sftp_manager::shutting_down());
    };
    auto opened = open();
    if (!opened && lease && lease->unchecked && retest_master(server.id)) {
        // The master was not checked, having answered a moment ago, and it has gone since: a new
        // one is made, as the check would have made it, and the session opened over that.
        lease = job_master(server, *key);
        opened = open();
    }
    std::optional<fs::path> socket;
    std::optional<transfer_manager::SessionOwner> owner;
    if (lease) {
        socket = lease->socket;
        owner =
            transfer_manager::SessionOwner{server.id, lease->key, lease->socket, lease->generation};
    }
    if (!opened) return std::unexpected(opened.error());
    if (*opened)
        return hand_to_worker(entry, socket, cancel, std::move(**opened), std::move(owner));
    return launch_scp(entry, socket);
}

Status TransferManager::launch_scp(const QueuedTransfer& entry,
                                   const std::optional<fs::path>& socket) {
    const auto& server = entry.server;
    const auto& request = entry.request;
    const bool upload = request.direction == TransferDirection::upload;
    if (request.part) {
        // scp cannot continue an SFTP attempt's part file: it starts again from 0.
        if (upload) {
            discard_remote_part(server, socket, request.part->part_path);
        } else {
            std::error_code ec;
            fs::remove(request.part->part_path, ec);
        }
    }

    std::optional<Staging> staging;
    std::optional<std::string> progress_path;
    std::optional<std::uint64_t> total;
    bool written_through = false;
    if (!request.recursive && !upload) {
        fs::path target = request.destination;
        std::error_code ec;
        if (fs::is_directory(target, ec)) {
            auto name = KLV_TRY(transfer_manager::local_name_on(request.source));
            target /= name;
        }
        const std::string name = target.filename().string();
        if (name.empty() || !utf8::is_valid(name))
            return fail("the local destination has no file name");
        const fs::path part =
            target.parent_path() / transfer_manager::part_file_name(name, entry.id);
        staging = Staging{Staging::Local{part, target}};
        progress_path = path_text(part);
        total = remote_file_size(server, socket, request.source);
    } else if (!request.recursive) {
        const std::string name = fs::path(request.source).filename().string();
        if (name.empty() || !utf8::is_valid(name)) return fail("the local source has no file name");
        auto probe = KLV_TRY(run_on(
            server, socket, transfer_manager::upload_probe_script(request.destination, name)));
        if (!probe.success)
            return fail(fmt::format("cannot inspect the remote destination {}: {}",
                                    request.destination, utf8::trim(probe.stderr_text)));
        bool is_dir = request.destination.ends_with('/');
        bool target_is_dir = false, unstaged = false, write_through = false;
        std::string_view out = probe.stdout_text;
        while (!out.empty()) {
            const auto nl = out.find('\n');
            std::string_view line = out.substr(0, nl);
            out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
            while (line.ends_with('\r'))
                line.remove_suffix(1);
            if (line == transfer_manager::kIsDir) is_dir = true;
            if (line == transfer_manager::kTargetIsDir) target_is_dir = true;
            if (line == transfer_manager::kDirNotWritable) unstaged = true;
            if (line == transfer_manager::kWriteThrough) unstaged = write_through = true;
        }
        const std::string target =
            is_dir ? transfer_manager::inside(request.destination, name) : request.destination;
        if (target_is_dir)
            return fail(fmt::format("{} is a folder and cannot be replaced by a file", target));
        written_through = write_through;
        std::string inside_check;
        if (request.within) {
            // scp writes through whatever its path meets: the way is checked before it starts
            // and again before its part is moved into place, and a target it would have to
            // rewrite in place is left alone.
            inside_check = transfer_manager::inside_check_script(*request.within, target);
            auto checked = KLV_TRY(run_on(server, socket, inside_check));
            if (!checked.success) return fail(std::string(utf8::trim(checked.stderr_text)));
            if (unstaged)
                return fail(fmt::format(
                    "left alone: {} cannot be replaced here without writing into it in place",
                    target));
        }
        if (!unstaged) {
            const std::string part = remote_staging(target, entry.id);
            staging = Staging{Staging::Remote{part, target, std::move(inside_check)}};
            if (socket) progress_path = part;
        }
        total = local_file_size(request.source);
    }

    auto args = KLV_TRY(transfer_manager::scp_arguments(server, socket, request.recursive));
    if (upload) {
        args.push_back(ssh_manager::scp_local_operand(request.source));
        const std::string remote =
            staging ? std::get<Staging::Remote>(staging->where).part : request.destination;
        auto operand = ssh_manager::scp_remote_operand(server, remote);
        if (!operand) return fail(operand.error());
        args.push_back(*operand);
    } else {
        KLV_TRY(transfer_manager::check_download_source(request.source, request.recursive));
        auto operand = ssh_manager::scp_remote_operand(server, request.source);
        if (!operand) return fail(operand.error());
        args.push_back(*operand);
        args.push_back(ssh_manager::scp_local_operand(
            staging ? fs::path(path_text(std::get<Staging::Local>(staging->where).part))
                    : fs::path(request.destination)));
    }
    auto discard_on_error = [&](Status status) -> Status {
        if (!status && staging) discard_staging(std::move(*staging), server, socket);
        return status;
    };

    if (staging)
        if (const auto* local = std::get_if<Staging::Local>(&staging->where)) {
            // Whatever lies at the part name goes, and the part is made here, empty and never
            // through a link, so that scp writes into a new file of ours.
            if (::unlink(local->part.c_str()) != 0 && errno != ENOENT)
                return fail(fmt::format("cannot prepare the partial file {}: {}",
                                        local->part.string(), std::strerror(errno)));
            const int fd = ::open(local->part.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0)
                return fail(fmt::format("cannot create the partial file {}: {}",
                                        local->part.string(), std::strerror(errno)));
            ::close(fd);
        }

    TransferProcess process;
    process.server = server;
    process.control_socket = socket;
    process.progress_path = progress_path;
    process.write_through = written_through;
    if (socket) {
        std::vector<std::string> argv{"scp"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = ssh_manager::spawn_piped(argv);
        if (!child) return discard_on_error(std::unexpected(child.error()));
        child->stdin_fd = ssh_manager::Fd();
        child->stdout_fd = ssh_manager::Fd();
        process.child.emplace(std::move(child->child));
        if (child->stderr_fd.get() < 0) {
            process_group::kill_and_reap(*process.child);
            return discard_on_error(fail("failed to capture scp stderr"));
        }
        auto reader = ssh_manager::collect_reader(child->stderr_fd.release());
        if (!reader) {
            process_group::kill_and_reap(*process.child);
            return discard_on_error(fail("failed to capture scp stderr"));
        }
        process.stderr_reader.emplace(std::move(*reader));
    } else {
        auto command = ssh_manager::wrap_for(server, server.route, "scp", args, false);
        if (!command) return discard_on_error(std::unexpected(command.error()));
        auto prompted = ssh_manager::spawn_with_prompts(std::move(*command), server, false);
        if (!prompted) return discard_on_error(std::unexpected(prompted.error()));
        prompted->child.stdin_fd = ssh_manager::Fd();
        prompted->child.stdout_fd = ssh_manager::Fd();
        process.child.emplace(std::move(prompted->child.child));
        process.prompt_guard = std::move(prompted->guard);
        if (prompted->child.stderr_fd.get() < 0) {
            process_group::kill_and_reap(*process.child);
            return discard_on_error(fail("failed to capture scp stderr"));
        }
        auto reader = ssh_manager::collect_reader(prompted->child.stderr_fd.release());
        if (!reader) {
            process_group::kill_and_reap(*process.child);
            return discard_on_error(fail("failed to capture scp stderr"));
        }
        process.stderr_reader.emplace(std::move(*reader));
    }
    process.staging = std::move(staging);
    process.end_watch = std::make_shared<std::atomic<bool>>(false);
    watch_child_end(process.child->pid(), wake_, process.end_watch);

    std::unique_lock pg(processes_lock);
    std::unique_lock jg(jobs_lock);
    bool cancelled_meanwhile = false;
    {
        std::lock_guard cg(launch_cancels_lock);
        cancelled_meanwhile = launch_cancels.erase(entry.id) > 0;
    }
    if (cancelled_meanwhile) {
        jg.unlock();
        pg.unlock();
        abandon(entry.id, std::move(process));
        return {};
    }
    if (const auto it = jobs.find(entry.id); it != jobs.end()) {
        it->second.total_bytes = total;
        it->second.progress_percent = total ? std::optional<double>(0.0) : std::nullopt;
        it->second.transport = "scp";
    }
    processes.insert_or_assign(entry.id, std::move(process));
    return {};
}

}  // namespace klv
