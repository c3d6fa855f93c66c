#include "files/commands/file_ops.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "files/access/server_ops.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/commands/commands.hpp"
#include "files/local/file_event.hpp"
#include "files/local/local_paths.hpp"
#include "models/record.hpp"
#include "os/shell.hpp"
#include "store/redaction/redaction.hpp"
#include "transfers/commands/transfer_commands.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::commands::files {

namespace {

using audit_log::AuditAction;
using sftp_client::SftpClient;
using sftp_client::SftpError;
using sftp_client::SftpResult;
using sftp_client::SftpStatus;
using Runner = TransferManager::ShellRunner;
using Done = std::expected<void, DomainError>;

std::mutex limits_lock;
FileOpLimits limits_value;

FileOpLimits limits() {
    std::lock_guard lock(limits_lock);
    return limits_value;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/'))
        s.remove_suffix(1);
    return s;
}

DomainError remote(std::string_view message) {
    return DomainError::remote(message);
}

// A shell fallback's verdict: exit 0 is done, anything else its error output as the message.
Done script_verdict(const Result<ssh_manager::RemoteRun>& run) {
    if (!run) return std::unexpected(connect_server::remote_error(run.error()));
    if (run->success) return {};
    const auto err = utf8::trim(run->stderr_text);
    if (!err.empty()) return std::unexpected(remote(err));
    return std::unexpected(
        remote(fmt::format("the remote command exited with status {}", run->exit_code)));
}

// An SFTP failure under its context, explained by the session, redacted.
DomainError sftp_error(sftp_manager::SftpSession& session, std::string_view context,
                       SftpError error) {
    auto explained = session.explain(std::move(error));
    return remote(redaction::redact(fmt::format("{}: {}", context, explained.display())));
}

// Opens an SFTP session over the route: the session, nothing when the server is served by shell
// commands, or the failure under the context.
std::expected<std::optional<sftp_manager::SftpSession>, DomainError> open_session(
    const FileRoute& route, std::string_view context, std::uint64_t budget_ms) {
    auto opened = sftp_manager::open_transport(route, child_cancel::make_flag(),
                                               sftp_manager::shutting_down());
    if (!opened)
        return std::unexpected(remote(fmt::format("{}: {}", context, opened.error().display())));
    if (*opened) (*opened)->extend_deadline(budget_ms);
    return std::move(*opened);
}

// Runs `work(client)` in the session and closes it; a failure under the context.
template <class Work>
Done in_session(sftp_manager::SftpSession& session, std::string_view context, Work&& work) {
    SftpStatus status = std::forward<Work>(work)(session.client());
    if (!status) {
        auto error = sftp_error(session, context, std::move(status.error()));
        session.close();
        return std::unexpected(std::move(error));
    }
    session.close();
    return {};
}

bool has_marker(std::string_view output, std::string_view marker) {
    std::size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const auto line =
            output.substr(start, end == std::string_view::npos ? output.npos : end - start);
        if (utf8::trim(line) == marker) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

bool run_broke(const ssh_manager::RemoteRun& run) {
    return run.interrupted || run.exit_code == 255 ||
           sftp_client::is_connection_failure(run.stderr_text);
}

bool is_home_form(std::string_view p) {
    return p == "~" || p.starts_with("~/");
}

std::string expand_home_form(std::string_view path, std::string_view home) {
    if (path == "~") return std::string(home);
    if (path.starts_with("~/")) {
        std::string_view rest = path.substr(1);
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (rest.empty()) return std::string(home);
        return sftp_client::remote_join(home, rest);
    }
    return std::string(path);
}

// ---- sftp_create ----

Done create_over_sftp(sftp_manager::SftpSession& session, std::string_view path, bool folder,
                      std::string_view context) {
    return in_session(session, context, [&](SftpClient& client) -> SftpStatus {
        auto absolute = sftp_manager::resolve_path(client, path);
        if (!absolute) return std::unexpected(std::move(absolute.error()));
        SftpStatus made = folder ? client.mkdir(*absolute, std::nullopt)
                                 : client.create_new_file(*absolute, 0666);
        if (made) return {};
        if (made.error().is_status(sftp_client::kNoSuchFile)) return made;
        return std::unexpected(sftp_manager::explain_existing(client, *absolute, made.error()));
    });
}

Done create(AppState& state, TransferManager& transfers, std::string_view server_id,
            std::string_view path, bool folder) {
    if (utf8::trim(path).empty() || has_control(path))
        return std::unexpected(DomainError::validation(
            "path", "a new file or folder needs a name without control characters"));
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.sftp"},
                                                         connect_server::GrantCapability::files));
    const std::string context = fmt::format("cannot create {}", path);
    return transfers.with_file_route(
        server, [&](const FileRoute& route, const Runner& runner) -> Done {
            auto session = KLV_TRY(open_session(route, context, file_op_limits().short_session_ms));
            if (session) return create_over_sftp(*session, path, folder, context);
            if (auto home = transfer_manager::check_remote_home_prefix(path); !home)
                return std::unexpected(connect_server::remote_error(home.error()));
            return script_verdict(runner(create_script(path, folder)));
        });
}

// ---- sftp_duplicate ----

Done duplicate_over_sftp(const FileRoute& route, std::string_view from, std::string_view to) {
    const std::string context = fmt::format("cannot duplicate {}", from);
    auto session = KLV_TRY(open_session(route, context, file_op_limits().duplicate_session_ms));
    if (!session)
        return std::unexpected(remote(
            fmt::format("{}: the host runs neither a POSIX shell nor an SFTP subsystem", context)));
    return in_session(*session, context, [&](SftpClient& client) -> SftpStatus {
        auto source = sftp_manager::resolve_path(client, from);
        if (!source) return std::unexpected(std::move(source.error()));
        auto target = sftp_manager::resolve_path(client, to);
        if (!target) return std::unexpected(std::move(target.error()));
        KLV_TRY(sftp_manager::refuse_self_copy(*source, *target));
        return sftp_manager::sftp_duplicate(client, *source, *target, 0,
                                            {sftp_manager::shutting_down().get(), nullptr});
    });
}

Done self_copy(std::string_view from, std::string_view to) {
    if (auto refused = sftp_manager::refuse_self_copy(from, to); !refused)
        return std::unexpected(remote(refused.error().display()));
    return {};
}

}  // namespace

std::expected<void, DomainError> duplicate_on(TransferManager& transfers,
                                              const models::Server& server,
                                              std::string_view from_given,
                                              std::string_view to_given) {
    const auto limit = file_op_limits().duplicate_shell;
    return transfers.with_file_route_bounded(
        server, sftp_manager::shutting_down(), limit,
        [&](const FileRoute& route, const Runner& runner) -> Done {
            KLV_TRY(self_copy(from_given, to_given));
            std::string from(from_given);
            std::string to(to_given);
            if (is_home_form(from) || is_home_form(to)) {
                auto run = runner(home_script());
                if (!run) return std::unexpected(connect_server::remote_error(run.error()));
                auto home = sftp_manager::parse_home(run->stdout_text);
                if (!home) {
                    if (run_broke(*run))
                        return std::unexpected(connect_server::remote_error(
                            sftp_manager::shell_failure(run->output(), kHomeContext)));
                    return duplicate_over_sftp(route, from_given, to_given);
                }
                from = expand_home_form(from, *home);
                to = expand_home_form(to, *home);
                KLV_TRY(self_copy(from, to));
            }
            auto run = runner(duplicate_script(from, to));
            if (!run) return std::unexpected(connect_server::remote_error(run.error()));
            if (has_marker(run->stdout_text, kDuplicateMarker)) {
                if (run->interrupted)
                    return std::unexpected(connect_server::remote_error(
                        sftp_manager::shell_failure(run->output(), "cannot duplicate")));
                if (run->exit_code == 0) return {};
                if (run->exit_code == kTargetExists)
                    return std::unexpected(remote(fmt::format("{} already exists", to)));
                const auto err = utf8::trim(run->stderr_text);
                if (!err.empty()) return std::unexpected(remote(err));
                return std::unexpected(
                    remote(fmt::format("cp exited with status {}", run->exit_code)));
            }
            if (run_broke(*run))
                return std::unexpected(connect_server::remote_error(
                    sftp_manager::shell_failure(run->output(), "cannot duplicate")));
            // The login shell did not run the script: copy through SFTP instead.
            return duplicate_over_sftp(route, from_given, to_given);
        });
}

namespace {

Done duplicate(AppState& state, TransferManager& transfers, std::string_view server_id,
               std::string_view from, std::string_view to) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.sftp"},
                                                         connect_server::GrantCapability::files));
    return duplicate_on(transfers, server, from, to);
}

// ---- sftp_rename ----

SftpStatus folder_refusal(std::string_view target) {
    return std::unexpected(
        SftpError::message(fmt::format("{} is a folder and cannot be replaced", target)));
}

SftpStatus rename_in(SftpClient& client, std::string_view from_given, std::string_view to_given,
                     bool overwrite) {
    auto from_r = sftp_manager::resolve_path(client, from_given);
    if (!from_r) return std::unexpected(std::move(from_r.error()));
    auto to_r = sftp_manager::resolve_path(client, to_given);
    if (!to_r) return std::unexpected(std::move(to_r.error()));
    const std::string& from = *from_r;
    const std::string& to = *to_r;
    auto there = client.lstat(to);
    if (!there) {
        if (!there.error().is_status(sftp_client::kNoSuchFile))
            return std::unexpected(std::move(there.error()));
        auto moved = client.rename(from, to);
        if (!moved)
            return std::unexpected(sftp_manager::explain_existing(client, to, moved.error()));
        return {};
    }
    if (sftp_manager::case_only_rename(from, to)) {
        if (auto last = sftp_client::remote_basename(to)) {
            auto entries = client.read_dir(sftp_manager::remote_parent(to));
            if (!entries) return std::unexpected(std::move(entries.error()));
            bool exact = false;
            for (const auto& e : *entries)
                exact = exact || e.name == *last;
            if (!exact) {
                // The filesystem ignores case: the "existing" target is the source itself.
                if (client.has_extension(sftp_client::kPosixRename))
                    return client.posix_rename(from, to);
                return client.rename(from, to);
            }
        }
    }
    if (!overwrite)
        return std::unexpected(SftpError::message(fmt::format("{} already exists", to)));
    if (there->is_dir()) return folder_refusal(to);
    if (there->is_link()) {
        auto followed = client.stat(to);
        if (followed && followed->is_dir()) return folder_refusal(to);
        if (!followed && followed.error().is_interruption())
            return std::unexpected(std::move(followed.error()));
    }
    return sftp_manager::replace_file(client, from, to);
}

Done rename(AppState& state, TransferManager& transfers, std::string_view server_id,
            std::string_view from, std::string_view to, bool overwrite) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.sftp"},
                                                         connect_server::GrantCapability::files));
    const std::string context = fmt::format("cannot rename {}", from);
    return transfers.with_file_route(
        server, [&](const FileRoute& route, const Runner& runner) -> Done {
            auto session = KLV_TRY(open_session(route, context, file_op_limits().short_session_ms));
            if (session)
                return in_session(*session, context, [&](SftpClient& client) {
                    return rename_in(client, from, to, overwrite);
                });
            for (const auto path : {from, to})
                if (auto home = transfer_manager::check_remote_home_prefix(path); !home)
                    return std::unexpected(connect_server::remote_error(home.error()));
            return script_verdict(runner(rename_script(from, to, overwrite)));
        });
}

// ---- sftp_delete ----

// The home folder as sftp_home finds it, made canonical; nothing when it cannot be read.
SftpResult<std::optional<std::string>> canonical_home(SftpClient& client) {
    auto start = client.realpath();
    if (!start) {
        if (start.error().is_interruption()) return std::unexpected(std::move(start.error()));
        return std::optional<std::string>();
    }
    auto home = sftp_manager::normalize_home(*start);
    if (!home) return std::optional<std::string>();
    auto canonical = client.realpath(*home);
    if (!canonical) {
        if (canonical.error().is_interruption())
            return std::unexpected(std::move(canonical.error()));
        return std::optional<std::string>(std::move(*home));
    }
    return std::optional<std::string>(std::move(*canonical));
}

// Whether `path` names the home folder: its parent made canonical, joined with its last name.
SftpResult<bool> names_home(SftpClient& client, std::string_view path, std::string_view home) {
    const auto last = sftp_client::remote_basename(path);
    if (!last) return false;
    auto parent = client.realpath(sftp_manager::remote_parent(path));
    if (!parent) {
        if (parent.error().is_interruption()) return std::unexpected(std::move(parent.error()));
        return false;  // no parent, no home folder under it
    }
    return sftp_client::remote_join(*parent, *last) == home;
}

Done delete_over_sftp(sftp_manager::SftpSession& session, const std::vector<std::string>& paths) {
    constexpr std::string_view context = "cannot delete";
    auto& client = session.client();
    auto fatal = [&](SftpError error) {
        auto e = sftp_error(session, context, std::move(error));
        session.close();
        return std::unexpected(std::move(e));
    };
    std::vector<std::string> failures;
    std::vector<std::optional<std::string>> resolved;
    auto home = canonical_home(client);
    if (!home) return fatal(std::move(home.error()));
    // Every path is checked before anything is deleted.
    for (const auto& given : paths) {
        auto absolute = sftp_manager::resolve_path(client, without_trailing_slashes(given));
        if (!absolute) {
            if (absolute.error().is_interruption()) return fatal(std::move(absolute.error()));
            failures.push_back(fmt::format("{}: {}", given, absolute.error().display()));
            resolved.emplace_back();
            continue;
        }
        if (*home) {
            auto hit = names_home(client, *absolute, **home);
            if (!hit) return fatal(std::move(hit.error()));
            if (*hit) {
                session.close();
                return std::unexpected(remote(refusal_text(given)));
            }
        }
        resolved.emplace_back(std::move(*absolute));
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!resolved[i]) continue;
        auto removed = sftp_manager::remove_tree(client, *resolved[i], 0);
        if (removed) continue;
        if (removed.error().is_interruption()) return fatal(std::move(removed.error()));
        failures.push_back(fmt::format("{}: {}", paths[i], removed.error().display()));
    }
    session.close();
    if (failures.empty()) return {};
    std::string joined;
    for (const auto& f : failures)
        joined += (joined.empty() ? "" : "; ") + f;
    return std::unexpected(remote(redaction::redact(fmt::format("{}: {}", context, joined))));
}

Done delete_over_shell(const Runner& runner, const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (auto home = transfer_manager::check_remote_home_prefix(path); !home)
            return std::unexpected(connect_server::remote_error(home.error()));
    auto run = runner(delete_script(paths));
    if (run && !run->success) {
        // The home test names the refused path by its index.
        const std::string marker = std::string(kHomeRefusedMarker) + " ";
        const auto at = run->stdout_text.find(marker);
        if (at != std::string::npos) {
            const auto index =
                std::strtoull(run->stdout_text.c_str() + at + marker.size(), nullptr, 10);
            if (index < paths.size()) return std::unexpected(remote(refusal_text(paths[index])));
        }
    }
    return script_verdict(run);
}

}  // namespace

std::expected<void, DomainError> delete_on(TransferManager& transfers, const models::Server& server,
                                           const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (auto refused = refused_deletion(path)) return std::unexpected(remote(*refused));
    return transfers.with_file_route(
        server, [&](const FileRoute& route, const Runner& runner) -> Done {
            auto session =
                KLV_TRY(open_session(route, "cannot delete", file_op_limits().delete_session_ms));
            if (session) return delete_over_sftp(*session, paths);
            return delete_over_shell(runner, paths);
        });
}

namespace {

Done delete_paths(AppState& state, TransferManager& transfers, std::string_view server_id,
                  const std::vector<std::string>& paths) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.sftp"},
                                                         connect_server::GrantCapability::files));
    return delete_on(transfers, server, paths);
}

// ---- sftp_download, sftp_upload ----

Done transfer(AppState& state, TransferManager& transfers, std::string_view server_id,
              const char* policy_key, TransferRequest request, std::string_view local_path,
              bool write) {
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, {"protocols.sftp", policy_key}, connect_server::GrantCapability::files));
    auto local = KLV_TRY(transfer_local_path(local_path, write));
    request.server_id = server.id;
    if (write)
        request.destination = local.string();
    else
        request.source = local.string();
    return run_basic_transfer(transfers, server, std::move(request));
}

}  // namespace

FileOpLimits file_op_limits() {
    return limits();
}

std::optional<std::string> refused_deletion(std::string_view path) {
    const auto p = without_trailing_slashes(path);
    bool refused = p.empty();
    refused =
        refused || (p.size() == 3 && p[0] == '/' &&
                    ((p[1] >= 'a' && p[1] <= 'z') || (p[1] >= 'A' && p[1] <= 'Z')) && p[2] == ':');
    refused = refused || (p.starts_with('~') && p.find('/') == std::string_view::npos);
    for (std::size_t start = 0; !refused && start <= p.size();) {
        const auto end = p.find('/', start);
        const auto part = p.substr(start, end == std::string_view::npos ? p.npos : end - start);
        refused = part == "." || part == "..";
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (refused) return refusal_text(path);
    return std::nullopt;
}

std::string refusal_text(std::string_view path) {
    return fmt::format("refusing to delete {}: it is a filesystem root or the home folder",
                       records::quote_text(path));
}

std::string create_script(std::string_view path, bool folder) {
    const auto word = transfer_manager::remote_shell_path(path);
    if (folder) return "mkdir -- " + word;
    return "set -C; : > " + word;
}

std::string rename_script(std::string_view from, std::string_view to, bool overwrite) {
    const auto f = transfer_manager::remote_shell_path(from);
    const auto t = transfer_manager::remote_shell_path(to);
    std::string guard;
    if (sftp_manager::case_only_rename(from, to))
        guard = fmt::format(" && ! {{ [ {0} -ef {1} ] && [ ! -L {0} ] && [ ! -L {1} ]; }}", f, t);
    if (overwrite)
        return fmt::format(
            "if [ -d {1} ]{2}; then printf '%s is a folder and cannot be "
            "replaced\\n' {1} >&2; exit 1; fi; mv -f -- {0} {1}",
            f, t, guard);
    return fmt::format(
        "if {{ [ -e {1} ] || [ -L {1} ]; }}{2}; then printf '%s already "
        "exists\\n' {1} >&2; exit 1; fi; mv -- {0} {1}",
        f, t, guard);
}

std::string delete_script(const std::vector<std::string>& paths) {
    std::vector<std::string> words;
    words.reserve(paths.size());
    for (const auto& p : paths)
        words.push_back(transfer_manager::remote_shell_path(without_trailing_slashes(p)));
    // The home folder as sftp_home finds it, canonical; a path names it when its parent, made
    // canonical, joined with its last name is that folder (a link to it is only a link).
    std::string script =
        "unset CDPATH\n"
        "if [ -n \"${HOME:-}\" ]; then h=$HOME; else h=$(pwd); fi\n"
        "h=$(cd -- \"$h\" 2>/dev/null && pwd -P) || h=\n"
        "k() { [ -n \"$h\" ] || return 1; n=${1##*/}; case $1 in */*) d=${1%/*}; "
        "[ -n \"$d\" ] || d=/;; *) d=.;; esac; "
        "c=$(cd -- \"$d\" 2>/dev/null && pwd -P) || return 1; [ \"${c%/}/$n\" = \"$h\" ]; }\n";
    for (std::size_t i = 0; i < words.size(); ++i)
        script +=
            fmt::format("k {} && {{ echo '{} {}'; exit 18; }}\n", words[i], kHomeRefusedMarker, i);
    script += "s=0\n";
    for (std::size_t i = 0; i < words.size(); i += kDeleteBatch) {
        script += "rm -rf --";
        for (std::size_t j = i; j < std::min(words.size(), i + kDeleteBatch); ++j)
            script += " " + words[j];
        script += " || s=1\n";
    }
    script += "exit $s\n";
    return script;
}

std::string duplicate_script(std::string_view from, std::string_view to) {
    const auto f = shell::quote(from);
    const auto t = shell::quote(to);
    const auto contents = shell::quote(std::string(from) + "/.");
    const auto into = shell::quote(std::string(to) + "/");
    return fmt::format(
        "echo '{0}'; if {{ [ -e {2} ] || [ -L {2} ]; }}; then exit 17; fi; "
        "if [ -d {1} ] && [ ! -L {1} ]; then "
        "mkdir -- {2} || {{ if [ -e {2} ] || [ -L {2} ]; then exit 17; fi; exit 1; }}; "
        "cp -PpR -- {3} {4}; "
        "elif cp --version >/dev/null 2>&1; then cp -PpRT -- {1} {2}; "
        "else cp -PpR -- {1} {2}; fi",
        kDuplicateMarker, f, t, contents, into);
}

std::expected<void, DomainError> run_basic_transfer(TransferManager& transfers,
                                                    const models::Server& server,
                                                    TransferRequest request) {
    auto job = KLV_TRY(connect_server::remote_err(transfers.start(server, std::move(request))));
    commands::transfers::track_transfers(transfers);
    return connect_server::remote_err(transfers.wait(job.id));
}

std::expected<void, DomainError> run_basic_transfer(dispatch::AppHandle app, AppState&,
                                                    const models::Server& server,
                                                    TransferRequest request) {
    auto transfers = app.states ? app.states->get<TransferManager>() : nullptr;
    if (!transfers)
        return std::unexpected(DomainError::internal("the transfer queue is not ready"));
    return run_basic_transfer(*transfers, server, std::move(request));
}

void register_file_ops(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "sftp_create",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path, Arg<"folder", bool> folder) -> Done {
            KLV_TRY(require_unlocked(state));
            auto event = file_event(AuditAction::kFileCreate, *server_id, *path,
                                    *folder ? "sftp · folder" : "sftp · file");
            return audit_log::observe(std::move(event),
                                      create(state, transfers, *server_id, *path, *folder));
        });
    table.add_blocking(
        "sftp_duplicate",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"from", std::string> from, Arg<"to", std::string> to) -> Done {
            KLV_TRY(require_unlocked(state));
            auto event = file_event(AuditAction::kFileCopy, *server_id,
                                    fmt::format("{} → {}", *from, *to), "sftp");
            return audit_log::observe(std::move(event),
                                      duplicate(state, transfers, *server_id, *from, *to));
        });
    table.add_blocking(
        "sftp_rename",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"from", std::string> from, Arg<"to", std::string> to,
           Arg<"overwrite", std::optional<bool>> overwrite) -> Done {
            KLV_TRY(require_unlocked(state));
            auto event = file_event(AuditAction::kFileRename, *server_id,
                                    fmt::format("{} → {}", *from, *to), "sftp");
            return audit_log::observe(std::move(event), rename(state, transfers, *server_id, *from,
                                                               *to, overwrite->value_or(false)));
        });
    table.add_blocking(
        "sftp_delete",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"remote_paths", std::vector<std::string>> paths) -> Done {
            KLV_TRY(require_unlocked(state));
            if (paths->empty())
                return std::unexpected(
                    DomainError::validation("remote_paths", "choose at least one item to delete"));
            auto result = delete_paths(state, transfers, *server_id, *paths);
            for (const auto& path : *paths)
                audit_log::writer::emit(audit_log::with_result(
                    file_event(AuditAction::kFileDelete, *server_id, path, "sftp"), result));
            return result;
        });
    table.add_blocking(
        "sftp_download",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"remote_path", std::string> remote_path,
           Arg<"local_path", std::string> local_path) -> Done {
            KLV_TRY(require_unlocked(state));
            auto event = file_event(AuditAction::kFileDownload, *server_id, *remote_path, "sftp",
                                    *local_path);
            TransferRequest request;
            request.direction = TransferDirection::download;
            request.source = *remote_path;
            return audit_log::observe(std::move(event),
                                      transfer(state, transfers, *server_id, "transfers.download",
                                               std::move(request), *local_path, true));
        });
    table.add_blocking(
        "sftp_upload",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"local_path", std::string> local_path, Arg<"remote_dir", std::string> remote_dir,
           Arg<"remote_name", std::optional<std::string>>) -> Done {
            KLV_TRY(require_unlocked(state));
            auto event =
                file_event(AuditAction::kFileUpload, *server_id, *remote_dir, "sftp", *local_path);
            TransferRequest request;
            request.direction = TransferDirection::upload;
            // The file goes into the folder under its own name.
            request.destination = std::string(without_trailing_slashes(*remote_dir)) + "/";
            // What it replaces there is replaced, never written through a link.
            request.within = *remote_dir;
            return audit_log::observe(std::move(event),
                                      transfer(state, transfers, *server_id, "transfers.upload",
                                               std::move(request), *local_path, false));
        });
}

namespace testing {
void set_file_op_limits(const FileOpLimits& limits) {
    std::lock_guard lock(limits_lock);
    limits_value = limits;
}
}  // namespace testing

}  // namespace klv::commands::files
