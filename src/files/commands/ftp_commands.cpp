#include "files/commands/ftp_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/ftp_listing.hpp"
#include "files/access/ftp_ops.hpp"
#include "files/local/file_event.hpp"
#include "files/local/local_paths.hpp"
#include "inventory/commands/secret_managers.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/remote_stream.hpp"

namespace klv::commands::files {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;

bool is_control(char32_t c) {
    return c < 32 || (c >= 127 && c <= 159);
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        if (is_control(utf8::decode_at(text, i, length))) return true;
        i += std::max<std::size_t>(length, 1);
    }
    return false;
}

// An operation's failure for the page: the plain-FTP refusal as its validation error, anything
// else as remote.operation_failed.
template <class T>
std::expected<T, DomainError> ftp_err(const ftp_manager::FtpProfile& profile, Result<T> outcome) {
    if (!outcome && ftp_manager::has_code(outcome.error(), ftp_manager::kTlsRefused))
        return std::unexpected(plain_refusal(profile));
    return connect_server::remote_err(std::move(outcome));
}

// The frame of a changing command after its event is built: the server loaded for file access
// under `keys`, its FTP profile, then `work(profile)`; the event records the outcome, with
// " · unencrypted" when a run went without TLS.
template <class Work>
std::expected<void, DomainError> changing(AppState& state, AuditEvent event,
                                          std::string_view server_id,
                                          const std::vector<std::string>& keys, bool allow_plain,
                                          Work&& work) {
    std::optional<ftp_manager::FtpProfile> profile;
    auto result = [&]() -> std::expected<void, DomainError> {
        auto server = KLV_TRY(connect_server::connect_server(
            state, server_id, keys, connect_server::GrantCapability::files));
        profile = KLV_TRY(ftp_profile(state, server, allow_plain));
        return std::forward<Work>(work)(*profile);
    }();
    if (profile && profile->ran_plain) event.detail = event.detail.value_or("") + " · unencrypted";
    return audit_log::observe(std::move(event), std::move(result));
}

bool flag(const std::optional<bool>& value) {
    return value.value_or(false);
}

// The copy's cancel flag, registered under its run id while it runs (none without an id).
std::expected<std::optional<remote_stream::Registration>, DomainError> hold_copy(
    std::optional<std::string_view> run_id) {
    if (!run_id) return std::optional<remote_stream::Registration>();
    KLV_TRY(remote::validate_run_id(*run_id));
    auto held = remote_stream::hold(*run_id);
    if (!held)
        return std::unexpected(
            DomainError::validation("runId", "a run with this id is already in progress"));
    return held;
}

child_cancel::Flag flag_of(const std::optional<remote_stream::Registration>& held) {
    return held ? held->flag() : child_cancel::Flag();
}

}  // namespace

std::expected<ftp_manager::FtpProfile, DomainError> ftp_profile(AppState& state,
                                                                const models::Server& server,
                                                                bool allow_plain) {
    if (std::find(server.protocols.begin(), server.protocols.end(), "ftp") ==
        server.protocols.end())
        return std::unexpected(DomainError::validation("server", kFtpNotEnabled));
    ftp_manager::FtpProfile profile;
    profile.server = server;
    profile.allow_plain = allow_plain;
    SharedDatabase* db = &state.db;
    profile.password = [db](const models::Server& s) {
        return secret_managers::server_password(*db, s);
    };
    return profile;
}

DomainError plain_refusal(const ftp_manager::FtpProfile& profile) {
    return DomainError::validation(
        "allowPlain",
        fmt::format(
            "{}:{} does not offer encrypted FTP (AUTH TLS): the user name, the password and "
            "the files would cross the network unencrypted",
            profile.server.host, ftp_manager::ftp_port(profile)));
}

std::expected<ftp_manager::FtpListing, DomainError> ftp_list(AppState& state,
                                                             std::string_view server_id,
                                                             std::string_view path,
                                                             bool allow_plain) {
    KLV_TRY(require_unlocked(state));
    AuditEvent event(AuditAction::kPolicyDenied);
    event.server_id = std::string(server_id);
    event.target = std::string(path);
    event.detail = "ftp_list";
    auto result = [&]() -> std::expected<ftp_manager::FtpListing, DomainError> {
        auto server = KLV_TRY(connect_server::connect_server(
            state, server_id, {"protocols.ftp"}, connect_server::GrantCapability::files));
        auto profile = KLV_TRY(ftp_profile(state, server, allow_plain));
        return ftp_err(profile, ftp_manager::list_folder(profile, path));
    }();
    return audit_log::denied_only(std::move(event), std::move(result));
}

std::expected<void, DomainError> ftp_create(AppState& state, std::string_view server_id,
                                            std::string_view path, bool folder, bool allow_plain) {
    KLV_TRY(require_unlocked(state));
    auto event = file_event(AuditAction::kFileCreate, server_id, path,
                            folder ? "ftp · folder" : "ftp · file");
    if (utf8::trim(path).empty() || has_control(path))
        return audit_log::observe(
            std::move(event),
            std::expected<void, DomainError>(
                std::unexpect,
                DomainError::validation(
                    "path", "a new file or folder needs a name without control characters")));
    return changing(state, std::move(event), server_id, {"protocols.ftp"}, allow_plain,
                    [&](const ftp_manager::FtpProfile& p) {
                        return ftp_err(p, ftp_manager::create(p, path, folder));
                    });
}

std::expected<void, DomainError> ftp_upload(AppState& state, std::string_view server_id,
                                            std::string_view local_path,
                                            std::string_view remote_dir, bool allow_plain,
                                            std::optional<std::string_view> run_id) {
    KLV_TRY(require_unlocked(state));
    const auto held = KLV_TRY(hold_copy(run_id));
    auto event = file_event(AuditAction::kFileUpload, server_id, remote_dir, "ftp", local_path);
    return changing(state, std::move(event), server_id, {"protocols.ftp", "transfers.upload"},
                    allow_plain,
                    [&](const ftp_manager::FtpProfile& p) -> std::expected<void, DomainError> {
                        const auto local = KLV_TRY(transfer_local_path(local_path, false));
                        return ftp_err(p, ftp_manager::upload(p, local, remote_dir, flag_of(held)));
                    });
}

std::expected<void, DomainError> ftp_download(AppState& state, std::string_view server_id,
                                              std::string_view remote_path,
                                              std::string_view local_path, bool allow_plain,
                                              std::optional<std::string_view> run_id) {
    KLV_TRY(require_unlocked(state));
    const auto held = KLV_TRY(hold_copy(run_id));
    auto event = file_event(AuditAction::kFileDownload, server_id, remote_path, "ftp", local_path);
    return changing(
        state, std::move(event), server_id, {"protocols.ftp", "transfers.download"}, allow_plain,
        [&](const ftp_manager::FtpProfile& p) -> std::expected<void, DomainError> {
            const auto local = KLV_TRY(transfer_local_path(local_path, true));
            return ftp_err(p, ftp_manager::download(p, remote_path, local, flag_of(held)));
        });
}

std::expected<bool, DomainError> ftp_cancel(std::string_view run_id) {
    KLV_TRY(remote::validate_run_id(run_id));
    return remote_stream::cancel(run_id);
}

std::expected<void, DomainError> ftp_duplicate(AppState& state, std::string_view server_id,
                                               std::string_view from, std::string_view to,
                                               bool allow_plain) {
    KLV_TRY(require_unlocked(state));
    auto event =
        file_event(AuditAction::kFileCopy, server_id, fmt::format("{} → {}", from, to), "ftp");
    return changing(state, std::move(event), server_id, {"protocols.ftp"}, allow_plain,
                    [&](const ftp_manager::FtpProfile& p) {
                        return ftp_err(p, ftp_manager::duplicate(p, from, to));
                    });
}

std::expected<void, DomainError> ftp_rename(AppState& state, std::string_view server_id,
                                            std::string_view from, std::string_view to,
                                            bool overwrite, bool allow_plain) {
    KLV_TRY(require_unlocked(state));
    auto event =
        file_event(AuditAction::kFileRename, server_id, fmt::format("{} → {}", from, to), "ftp");
    return changing(state, std::move(event), server_id, {"protocols.ftp"}, allow_plain,
                    [&](const ftp_manager::FtpProfile& p) {
                        return ftp_err(p, ftp_manager::rename(p, from, to, overwrite));
                    });
}

std::expected<void, DomainError> ftp_delete(AppState& state, std::string_view server_id,
                                            std::string_view remote_path, bool allow_plain) {
    KLV_TRY(require_unlocked(state));
    auto event = file_event(AuditAction::kFileDelete, server_id, remote_path, "ftp");
    return changing(state, std::move(event), server_id, {"protocols.ftp"}, allow_plain,
                    [&](const ftp_manager::FtpProfile& p) {
                        return ftp_err(p, ftp_manager::remove(p, remote_path));
                    });
}

std::expected<void, DomainError> ftp_chmod(AppState& state, std::string_view server_id,
                                           std::string_view remote_path, std::string_view mode,
                                           bool allow_plain) {
    KLV_TRY(require_unlocked(state));
    auto event = AuditEvent(AuditAction::kTransferChmod)
                     .with_server(server_id)
                     .with_target(remote_path)
                     .with_detail(fmt::format("ftp · mode {}", mode));
    return changing(state, std::move(event), server_id, {"protocols.ftp"}, allow_plain,
                    [&](const ftp_manager::FtpProfile& p) {
                        return ftp_err(p, ftp_manager::chmod(p, remote_path, mode));
                    });
}

void register_ftp_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    using Plain = Arg<"allow_plain", std::optional<bool>>;
    table.add_blocking("ftp_list", [](AppState& state, Arg<"server_id", std::string> id,
                                      Arg<"path", std::string> path, Plain plain) {
        return ftp_list(state, *id, *path, flag(*plain));
    });
    table.add_blocking("ftp_create",
                       [](AppState& state, Arg<"server_id", std::string> id,
                          Arg<"path", std::string> path, Arg<"folder", bool> folder, Plain plain) {
                           return ftp_create(state, *id, *path, *folder, flag(*plain));
                       });
    using RunId = Arg<"run_id", std::optional<std::string>>;
    const auto id_of = [](const std::optional<std::string>& run_id) {
        return run_id ? std::optional<std::string_view>(*run_id) : std::nullopt;
    };
    table.add_blocking(
        "ftp_upload", [id_of](AppState& state, Arg<"server_id", std::string> id,
                              Arg<"local_path", std::string> local,
                              Arg<"remote_dir", std::string> dir, Plain plain, RunId run_id) {
            return ftp_upload(state, *id, *local, *dir, flag(*plain), id_of(*run_id));
        });
    table.add_blocking(
        "ftp_download", [id_of](AppState& state, Arg<"server_id", std::string> id,
                                Arg<"remote_path", std::string> remote,
                                Arg<"local_path", std::string> local, Plain plain, RunId run_id) {
            return ftp_download(state, *id, *remote, *local, flag(*plain), id_of(*run_id));
        });
    // Only raises the copy's flag, so it answers whatever else runs.
    table.add_synchronous("ftp_cancel",
                          [](Arg<"run_id", std::string> run_id) { return ftp_cancel(*run_id); });
    table.add_blocking("ftp_duplicate",
                       [](AppState& state, Arg<"server_id", std::string> id,
                          Arg<"from", std::string> from, Arg<"to", std::string> to, Plain plain) {
                           return ftp_duplicate(state, *id, *from, *to, flag(*plain));
                       });
    table.add_blocking(
        "ftp_rename", [](AppState& state, Arg<"server_id", std::string> id,
                         Arg<"from", std::string> from, Arg<"to", std::string> to,
                         Arg<"overwrite", std::optional<bool>> overwrite, Plain plain) {
            return ftp_rename(state, *id, *from, *to, flag(*overwrite), flag(*plain));
        });
    table.add_blocking("ftp_delete", [](AppState& state, Arg<"server_id", std::string> id,
                                        Arg<"remote_path", std::string> remote, Plain plain) {
        return ftp_delete(state, *id, *remote, flag(*plain));
    });
    table.add_blocking("ftp_chmod", [](AppState& state, Arg<"server_id", std::string> id,
                                       Arg<"remote_path", std::string> remote,
                                       Arg<"mode", std::string> mode, Plain plain) {
        return ftp_chmod(state, *id, *remote, *mode, flag(*plain));
    });
}

}  // namespace klv::commands::files
