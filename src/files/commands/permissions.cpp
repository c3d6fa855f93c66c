#include "files/commands/permissions.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "files/access/sftp_manager.hpp"
#include "models/environment.hpp"
#include "os/shell.hpp"
#include "transfers/paths/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::remote_permissions {

namespace {

template <class F>
void each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        f(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.starts_with('-')) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '$' || c == '-' || c == '.' || c == '_' ||
                        c == '@';
        if (!ok) return false;
    }
    return true;
}

// The whole tree of "/" (after its trailing slashes) or any path with "." or "..".
bool names_everything(std::string_view path) {
    while (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.empty()) return true;
    bool dotted = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto part =
            path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part == "." || part == "..") dotted = true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return dotted;
}

std::optional<std::string> opt_nonempty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace

std::string probe_script(std::string_view path) {
    const auto p = transfer_manager::remote_shell_path(path);
    return fmt::format(
        "echo \"KLV_UID $(id -u)\"; if stat -c %f / >/dev/null 2>&1; then "
        "o=$(stat -c '%U\t%G' -- {0}); else o=$(stat -f '%Su\t%Sg' -- {0}); fi && "
        "echo \"KLV_OWNER $o\"",
        p);
}

std::optional<PermissionsProbe> parse_probe(const models::CommandOutput& run) {
    std::optional<std::string> uid;
    std::optional<std::string> owner_line;
    each_line(run.stdout_text, [&](std::string_view line) {
        if (line.starts_with("KLV_UID ")) uid = std::string(utf8::trim(line.substr(8)));
        if (line.starts_with("KLV_OWNER ")) {
            auto rest = line.substr(10);
            while (rest.ends_with('\r'))
                rest.remove_suffix(1);
            owner_line = std::string(rest);
        }
    });
    PermissionsProbe probe;
    if (!uid) {
        if (run.exit_code == 255 || sftp_client::is_connection_failure(run.stderr_text))
            return std::nullopt;
        return probe;  // no usable shell
    }
    probe.shell = true;
    probe.root = *uid == "0";
    if (owner_line) {
        const auto tab = owner_line->find('\t');
        if (tab != std::string::npos) {
            probe.owner = opt_nonempty(std::string_view(*owner_line).substr(0, tab));
            probe.group = opt_nonempty(std::string_view(*owner_line).substr(tab + 1));
        }
    }
    return probe;
}

std::string count_script(std::string_view path) {
    return fmt::format("find {} -xdev ! -type l 2>/dev/null | head -n {} | wc -l",
                       transfer_manager::remote_shell_path(path), kCountCap);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    text = utf8::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = std::uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::string> change_refusal(const PermissionChange& change) {
    if (auto checked = check_path(change.path); !checked) return checked.error().message();
    if (change.recursive && names_everything(change.path))
        return "refusing to change everything under / at once; pick a folder inside it";
    if (change.mode && !sftp_manager::parse_mode(*change.mode))
        return "chmod mode must be a 3- or 4-digit octal value";
    if (!change.mode && !change.owner && !change.group) return "nothing to change";
    if (change.owner && !valid_name(*change.owner))
        return fmt::format("{} is not a valid owner name or id", quoted_literal(*change.owner));
    if (change.group && !valid_name(*change.group))
        return fmt::format("{} is not a valid group name or id", quoted_literal(*change.group));
    return std::nullopt;
}

namespace {

// The body of one `find -exec sh -c` batch: $1 is the chosen folder, the rest its entries.
constexpr std::string_view kCheckedBatch =
    "r=$1; shift; s=0; for f do a=$r; rest=; bad=; case $f in \"$r\"/*) rest=${{f#\"$r\"/}};; "
    "esac; while :; do case $rest in */*) ;; *) break;; esac; a=$a/${{rest%%/*}}; "
    "rest=${{rest#*/}}; if [ -h \"$a\" ]; then bad=$a; break; fi; done; if [ -n \"$bad\" ]; "
    "then printf '%s: left alone: %s is a symbolic link now\\n' \"$f\" \"$bad\" >&2; s=1; "
    "else {} \"$f\" || s=1; fi; done; exit $s";

}  // namespace

std::string checked_batch(std::string_view command) {
    return fmt::format(fmt::runtime(kCheckedBatch), command);
}

std::string change_script(const PermissionChange& change) {
    const auto p = transfer_manager::remote_shell_path(change.path);
    std::string_view trimmed = change.path;
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    const auto top = transfer_manager::remote_shell_path(trimmed);
    std::vector<std::string> commands;
    // -h: the entry itself changes, never what a link at its name points to.
    if (change.owner && change.group)
        commands.push_back("chown -h -- " + shell::quote(*change.owner + ":" + *change.group));
    else if (change.owner)
        commands.push_back("chown -h -- " + shell::quote(*change.owner));
    else if (change.group)
        commands.push_back("chgrp -h -- " + shell::quote(*change.group));
    if (change.mode) commands.push_back("chmod -- " + *change.mode);
    std::string script;
    if (change.owner || change.group)
        script = "[ \"$(id -u)\" = 0 ] || { echo 'KLV_ERR not_root'; exit 3; }\n";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i) script += " && ";
        if (change.recursive)
            // Each batch checks every entry's folders below the chosen one right before it
            // changes the entry: a folder swapped for a link since find read it leaves the
            // entry alone rather than changing what the link leads to.
            script += fmt::format("find {} -xdev -depth ! -type l -exec sh -c {} sh {} {{}} +", p,
                                  shell::quote(checked_batch(commands[i])), top);
        else
            script += commands[i] + " " + p;
    }
    return script;
}

std::string change_detail(const PermissionChange& change) {
    std::vector<std::string> parts;
    if (change.mode) parts.push_back("mode " + *change.mode);
    if (change.owner) parts.push_back("owner " + *change.owner);
    if (change.group) parts.push_back("group " + *change.group);
    if (change.recursive) parts.push_back("recursive");
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : " · ") + part;
    return out;
}

}  // namespace klv::remote_permissions

namespace klv::commands::files {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using remote_permissions::PermissionChange;
using remote_permissions::PermissionsProbe;

std::mutex limits_lock;
PermissionLimits limits_value;

PermissionLimits limits() {
    std::lock_guard lock(limits_lock);
    return limits_value;
}

AuditEvent denial(std::string_view server_id, std::string_view path, std::string_view command) {
    AuditEvent event(AuditAction::kPolicyDenied);
    event.server_id = std::string(server_id);
    event.target = std::string(path);
    event.detail = std::string(command);
    return event;
}

std::expected<void, DomainError> checked_path(std::string_view path, std::string field) {
    if (auto ok = remote_permissions::check_path(path); !ok)
        return std::unexpected(DomainError::validation(std::move(field), ok.error().message()));
    return {};
}

std::expected<models::Server, DomainError> connect(AppState& state, std::string_view server_id) {
    return connect_server::connect_server(state, server_id, {"protocols.sftp"},
                                          connect_server::GrantCapability::files);
}

std::expected<PermissionsProbe, DomainError> probe(AppState& state, TransferManager& transfers,
                                                   std::string_view server_id,
                                                   std::string_view path) {
    KLV_TRY(checked_path(path, "path"));
    auto server = KLV_TRY(connect(state, server_id));
    return transfers.with_file_route(
        server,
        [&](const FileRoute&, const TransferManager::ShellRunner& runner)
            -> std::expected<PermissionsProbe, DomainError> {
            auto run = runner(remote_permissions::probe_script(path));
            if (!run) return std::unexpected(connect_server::remote_error(run.error()));
            const auto output = run->output();
            if (auto parsed = remote_permissions::parse_probe(output)) return *parsed;
            return std::unexpected(connect_server::remote_error(
                remote_permissions::failure(output, "cannot read the owner")));
        });
}

}  // namespace

std::expected<std::uint64_t, DomainError> count_on(TransferManager& transfers,
                                                   const models::Server& server,
                                                   std::string_view path) {
    return transfers.with_file_route_bounded(
        server, sftp_manager::shutting_down(), limits().count,
        [&](const FileRoute&, const TransferManager::ShellRunner& runner)
            -> std::expected<std::uint64_t, DomainError> {
            auto run = runner(remote_permissions::count_script(path));
            if (!run) return std::unexpected(connect_server::remote_error(run.error()));
            const auto output = run->output();
            if (run->interrupted)
                return std::unexpected(connect_server::remote_error(
                    remote_permissions::failure(output, "counting the entries took too long")));
            if (auto n = remote_permissions::parse_count(run->stdout_text)) return *n;
            return std::unexpected(connect_server::remote_error(
                remote_permissions::failure(output, "cannot count the entries")));
        });
}

std::expected<void, DomainError> change_on(TransferManager& transfers, const models::Server& server,
                                           const PermissionChange& change) {
    return transfers.with_file_route_bounded(
        server, sftp_manager::shutting_down(), limits().change,
        [&](const FileRoute&,
            const TransferManager::ShellRunner& runner) -> std::expected<void, DomainError> {
            auto run = runner(remote_permissions::change_script(change));
            if (!run) return std::unexpected(connect_server::remote_error(run.error()));
            if (auto verdict =
                    remote_permissions::outcome(run->output(), run->interrupted, change.path);
                !verdict)
                return std::unexpected(connect_server::remote_error(verdict.error()));
            return {};
        });
}

namespace {

std::expected<std::uint64_t, DomainError> count(AppState& state, TransferManager& transfers,
                                                std::string_view server_id, std::string_view path) {
    KLV_TRY(checked_path(path, "path"));
    auto server = KLV_TRY(connect(state, server_id));
    return count_on(transfers, server, path);
}

std::expected<void, DomainError> apply(AppState& state, TransferManager& transfers,
                                       std::string_view server_id, const PermissionChange& change) {
    if (auto refused = remote_permissions::change_refusal(change))
        return std::unexpected(DomainError::validation("change", *refused));
    auto server = KLV_TRY(connect(state, server_id));
    const bool risky = change.recursive || change.owner || change.group;
    if (environment::is_production(server.environment) && risky && !change.production_confirmed)
        return std::unexpected(DomainError::validation(
            "production_confirmed", "this is a production server: confirm the change first"));
    if (!risky && change.mode) {
        if (auto changed = transfers.chmod(server, change.path, *change.mode); !changed)
            return std::unexpected(connect_server::remote_error(changed.error()));
        return {};
    }
    return change_on(transfers, server, change);
}

}  // namespace

void register_permissions(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "sftp_permissions_probe",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path) -> std::expected<PermissionsProbe, DomainError> {
            KLV_TRY(require_unlocked(state));
            return audit_log::denied_only(denial(*server_id, *path, "sftp_permissions_probe"),
                                          probe(state, transfers, *server_id, *path));
        });
    table.add_blocking(
        "sftp_permissions_count",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path) -> std::expected<std::uint64_t, DomainError> {
            KLV_TRY(require_unlocked(state));
            return audit_log::denied_only(denial(*server_id, *path, "sftp_permissions_count"),
                                          count(state, transfers, *server_id, *path));
        });
    table.add_blocking(
        "sftp_permissions_apply",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"change", PermissionChange> change) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            AuditEvent event(AuditAction::kTransferChmod);
            event.server_id = *server_id;
            event.target = change->path;
            event.detail = remote_permissions::change_detail(*change);
            return audit_log::observe(std::move(event),
                                      apply(state, transfers, *server_id, *change));
        });
}

namespace testing {
void set_permission_limits(const PermissionLimits& limits) {
    std::lock_guard lock(limits_lock);
    limits_value = limits;
}
}  // namespace testing

}  // namespace klv::commands::files
