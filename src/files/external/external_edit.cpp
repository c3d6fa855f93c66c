#include "files/external/external_edit.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/export.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/ascii.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "os/process_group.hpp"
#include "store/settings/settings_store.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::external_edit {

namespace fs = std::filesystem;

namespace {

std::mutex& opener_lock() {
    static std::mutex lock;
    return lock;
}
FileOpener& opener_slot() {
    static FileOpener opener;
    return opener;
}

// Programs, installers, scripts and links a desktop would run rather than show.
constexpr std::array<std::string_view, 85> kRefused = {
    "exe",          "com",         "bat",        "cmd",         "scr",
    "pif",          "cpl",         "msc",        "msi",         "msp",
    "mst",          "msix",        "msixbundle", "appx",        "appxbundle",
    "appinstaller", "application", "appref-ms",  "gadget",      "hta",
    "jar",          "js",          "jse",        "vbs",         "vbe",
    "wsf",          "wsh",         "wsc",        "ps1",         "psm1",
    "psd1",         "reg",         "lnk",        "url",         "website",
    "scf",          "inf",         "chm",        "hlp",         "settingcontent-ms",
    "library-ms",   "search-ms",   "diagcab",    "xll",         "xbap",
    "iso",          "img",         "vhd",        "vhdx",        "dll",
    "sys",          "py",          "pyw",        "pyc",         "pyz",
    "pyzw",         "pl",          "rb",         "app",         "command",
    "tool",         "terminal",    "pkg",        "mpkg",        "dmg",
    "workflow",     "scpt",        "scptd",      "applescript", "webloc",
    "inetloc",      "fileloc",     "prefpane",   "jnlp",        "desktop",
    "appimage",     "run",         "deb",        "rpm",         "flatpakref",
    "snap",         "sh",          "bash",       "ahk",         "au3"};

}  // namespace

void set_file_opener(FileOpener opener) {
    std::lock_guard lock(opener_lock());
    opener_slot() = std::move(opener);
}

bool refused_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot + 1);
    return std::any_of(kRefused.begin(), kRefused.end(),
                       [&](std::string_view r) { return ascii::iequals(r, ext); });
}

Status launch(const fs::path& file, const std::optional<std::string>& editor) {
    if (editor) {
        auto child = process_group::spawn({*editor, file.string()});
        if (!child) {
            // The system's reason, without the spawn's own words around it.
            const auto& chain = child.error().chain();
            return fail(
                fmt::format("{} could not be started: {}", *editor,
                            chain.size() > 1 ? chain.back().message : child.error().message()));
        }
        // The editor outlives nothing of ours and is not stopped at exit; this thread only
        // collects its exit so that no zombie stays.
        auto owned = std::make_shared<process_group::Child>(std::move(*child));
        auto waiter = threads::spawn("klv-editor-wait", [owned] { (void)owned->wait(); });
        if (waiter)
            waiter->detach();
        else
            startup_report::warn("external editing: cannot wait for the editor: " +
                                 waiter.error().display());
        return {};
    }
    std::error_code ec;
    (void)fs::status(file, ec);
    if (ec) return fail(fmt::format("the default app could not be opened: {}", ec.message()));
    FileOpener opener;
    {
        std::lock_guard lock(opener_lock());
        opener = opener_slot();
    }
    if (!opener) return fail("the default app could not be opened: no desktop opener is available");
    if (auto opened = opener(file); !opened)
        return fail(
            fmt::format("the default app could not be opened: {}", opened.error().message()));
    return {};
}

void emit(const ExternalEdits& edits) {
    (void)dispatch::page_events::emit(kEvent, edits.list());
}

namespace {

using namespace std::chrono_literals;

void watch_copies(std::shared_ptr<ExternalEdits> edits, std::shared_ptr<AppState> state,
                  std::shared_ptr<TransferManager> transfers) {
    for (;;) {
        edits->clock().sleep_for(1s);
        if (require_unlocked(*state)) {
            for (const auto& id : edits->poll()) {
                auto job = edits->begin(id, false);
                if (!job) continue;
                emit(*edits);
                auto outcome = commands::files::upload_copy(*state, *transfers, *job, false);
                edits->finish(id, outcome);
                emit(*edits);
            }
        }
        if (!edits->empty()) continue;
        edits->running.store(false);
        if (edits->empty()) return;
        // A watch came in while the flag was down: go on, unless its open started a watcher.
        if (edits->running.exchange(true)) return;
    }
}

}  // namespace

void ensure_poller(std::shared_ptr<ExternalEdits> edits, std::shared_ptr<AppState> state,
                   std::shared_ptr<TransferManager> transfers) {
    if (edits->running.exchange(true)) return;
    auto thread = threads::spawn(
        "klv-external-edit", [edits, state, transfers] { watch_copies(edits, state, transfers); });
    if (thread) {
        thread->detach();
        return;
    }
    edits->running.store(false);
    startup_report::warn("external editing: cannot start the watcher: " + thread.error().display());
}

void stop_at_exit(ExternalEdits& edits, const fs::path& unsent) {
    for (const auto& kept : edits.clear_at_exit(unsent))
        startup_report::warn(fmt::format("external editing: unsent changes of {} on {} kept at {}",
                                         kept.path, kept.server_id, kept.file.string()));
}

}  // namespace klv::external_edit

namespace klv::commands::files {

namespace fs = std::filesystem;
using audit_log::AuditAction;
using audit_log::AuditEvent;
using external_edit::EditOutcome;
using remote_text::TextVersion;

namespace {

const std::vector<std::string> kUploadKeys = {"protocols.sftp", "transfers.download",
                                              "transfers.upload"};

std::expected<AppSettings, DomainError> read_settings(AppState& state) {
    auto db = state.db.lock();
    auto settings = database::load_settings(*db);
    if (!settings) return std::unexpected(DomainError::internal(settings.error()));
    return std::move(*settings);
}

std::string error_message(const DomainError& error) {
    return error.message();
}

}  // namespace

std::expected<FetchedCopy, DomainError> fetch_for_edit(AppState& state, TransferManager& transfers,
                                                       const models::Server& server,
                                                       std::string_view path) {
    const std::uint64_t limit = KLV_TRY(editor_open_limit(state));
    const std::uint64_t mib = limit / 1'048'576;
    const auto too_large = [&] {
        return std::unexpected(DomainError::validation(
            "path",
            fmt::format("{} is larger than the {} MiB Settings \u2192 Editor opens", path, mib)));
    };
    const auto stat = KLV_TRY(editable_stat(transfers, server, path));
    if (stat.size && *stat.size > limit) return too_large();
    auto bytes = KLV_TRY(fetch_remote(transfers, server, path));
    if (bytes.size() > limit) return too_large();
    TextVersion version{bytes.size(), stat.modified, remote_text::sha256_hex(bytes)};
    return FetchedCopy{std::move(bytes), std::move(version)};
}

EditOutcome upload_copy(AppState& state, TransferManager& transfers, const external_edit::Job& job,
                        bool overwrite) {
    using namespace external_edit;
    const auto stamp = stamp_of(job.file);
    if (stamp && stamp->size > kUploadCap)
        return Failed{"the copy is larger than the 64 MiB an editor saves", stamp};
    std::string bytes;
    {
        std::ifstream in(job.file, std::ios::binary);
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::error_code ec(errno, std::generic_category());
            return Failed{fmt::format("the local copy could not be read: {}", ec.message()), stamp};
        }
    }
    if (!overwrite && remote_text::sha256_hex(bytes) == job.base.sha256)
        return Synced{job.base, stamp, false};
    auto event =
        AuditEvent(AuditAction::kFileUpload)
            .with_server(job.server_id)
            .with_target(job.path)
            .with_detail(fmt::format("sftp \u00b7 external editor \u00b7 {} bytes", bytes.size()));
    auto saved = [&]() -> std::expected<remote_text::TextSave, DomainError> {
        KLV_TRY(require_unlocked(state));
        auto server = KLV_TRY(connect_server::connect_server(
            state, job.server_id, kUploadKeys, connect_server::GrantCapability::files));
        return save_text(state, transfers, server, job.path, bytes, job.base, overwrite);
    }();
    if (saved && std::holds_alternative<remote_text::SaveConflict>(*saved)) return Conflict{};
    audit_log::writer::emit(audit_log::with_result(std::move(event), saved));
    if (!saved) return Failed{error_message(saved.error()), stamp};
    return Synced{std::get<remote_text::SaveDone>(*saved).version, stamp, true};
}

namespace {

using dispatch::AppHandle;
using dispatch::Arg;
using external_edit::WatchInfo;

std::shared_ptr<ExternalEdits> edits_of(const AppHandle& app) {
    return app.states->get<ExternalEdits>();
}

std::expected<WatchInfo, DomainError> open_external(AppHandle app, AppState& state,
                                                    TransferManager& transfers,
                                                    ExternalEdits& edits,
                                                    const std::string& server_id,
                                                    const std::string& path, bool with_editor) {
    KLV_TRY(require_unlocked(state));
    std::optional<std::string> editor;
    if (with_editor) {
        auto configured = KLV_TRY(read_settings(state)).external_editor_path;
        if (!configured || utf8::trim(*configured).empty())
            return std::unexpected(
                DomainError::validation("external_editor_path", external_edit::kNoEditor));
        editor = std::move(*configured);
    }
    auto name = transfer_manager::local_name_on(path);
    if (!name) return std::unexpected(DomainError::validation("path", name.error().message()));
    if (!editor && external_edit::refused_extension(*name))
        return std::unexpected(DomainError::validation(
            "path", fmt::format("{} could run as a program in its default app; choose an editor "
                                "in Settings \u2192 Editor to open it",
                                *name)));
    if (auto existing = edits.find(server_id, path)) {
        if (auto launched = external_edit::launch(existing->second, editor); !launched)
            return std::unexpected(DomainError::validation("editor", launched.error().message()));
        return std::move(existing->first);
    }
    auto event = AuditEvent(AuditAction::kFileDownload)
                     .with_server(server_id)
                     .with_target(path)
                     .with_detail("sftp \u00b7 external editor");
    auto result = [&]() -> std::expected<WatchInfo, DomainError> {
        auto server = KLV_TRY(connect_server::connect_server(
            state, server_id, kUploadKeys, connect_server::GrantCapability::files));
        auto fetched = KLV_TRY(fetch_for_edit(state, transfers, server, path));
        auto info = edits.add(server_id, path, *name, fetched.bytes, fetched.version);
        if (!info)
            return std::unexpected(DomainError::validation(
                "path", fmt::format("{} could not be copied to this computer: {}", *name,
                                    info.error().message())));
        if (auto launched = external_edit::launch(info->local_path, editor); !launched) {
            edits.stop(info->id);
            return std::unexpected(DomainError::validation("editor", launched.error().message()));
        }
        return std::move(*info);
    }();
    result = audit_log::observe(std::move(event), std::move(result));
    if (result) {
        external_edit::emit(edits);
        external_edit::ensure_poller(edits_of(app), app.states->get<AppState>(),
                                     app.states->get<TransferManager>());
    }
    return result;
}

EditOutcome reload_copy(AppState& state, TransferManager& transfers,
                        const external_edit::Job& job) {
    using namespace external_edit;
    auto event = AuditEvent(AuditAction::kFileDownload)
                     .with_server(job.server_id)
                     .with_target(job.path)
                     .with_detail("sftp \u00b7 external editor");
    std::optional<Stamp> stamp;
    auto result = [&]() -> std::expected<TextVersion, DomainError> {
        KLV_TRY(require_unlocked(state));
        auto server = KLV_TRY(connect_server::connect_server(
            state, job.server_id, {"protocols.sftp", "transfers.download"},
            connect_server::GrantCapability::files));
        auto fetched = KLV_TRY(fetch_for_edit(state, transfers, server, job.path));
        auto written = audit_log::export_file::write_private_file(job.file, fetched.bytes);
        stamp = stamp_of(job.file);
        if (!written)
            return std::unexpected(DomainError::validation(
                "path", fmt::format("the local copy could not be replaced: {}",
                                    written.error().message())));
        return std::move(fetched.version);
    }();
    if (!stamp) stamp = stamp_of(job.file);
    auto observed = audit_log::observe(std::move(event), std::move(result));
    if (!observed) return Failed{error_message(observed.error()), stamp};
    return Synced{std::move(*observed), stamp, false};
}

}  // namespace

void register_external_edit_commands(dispatch::CommandTable& table) {
    table.add_blocking("sftp_external_open",
                       [](AppHandle app, AppState& state, TransferManager& transfers,
                          ExternalEdits& edits, Arg<"server_id", std::string> server_id,
                          Arg<"path", std::string> path, Arg<"with_editor", bool> with_editor) {
                           return open_external(app, state, transfers, edits, *server_id, *path,
                                                *with_editor);
                       });
    table.add("external_edits_list",
              [](AppState& state,
                 ExternalEdits& edits) -> std::expected<std::vector<WatchInfo>, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return edits.list();
              });
    table.add_blocking(
        "external_edit_resolve",
        [](AppState& state, TransferManager& transfers, ExternalEdits& edits,
           Arg<"id", std::string> id,
           Arg<"action", external_edit::Resolve> action) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto job = edits.begin(*id, true);
            if (!job)
                return std::unexpected(DomainError::validation("id", external_edit::kNotWaiting));
            external_edit::emit(edits);
            EditOutcome outcome;
            switch (*action) {
                case external_edit::Resolve::overwrite:
                    outcome = upload_copy(state, transfers, *job, true);
                    break;
                case external_edit::Resolve::retry:
                    outcome = upload_copy(state, transfers, *job, false);
                    break;
                case external_edit::Resolve::reload:
                    outcome = reload_copy(state, transfers, *job);
                    break;
            }
            edits.finish(*id, outcome);
            external_edit::emit(edits);
            return {};
        });
    table.add("external_edit_stop",
              [](AppState& state, ExternalEdits& edits,
                 Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  edits.stop(*id);
                  external_edit::emit(edits);
                  return {};
              });
}

}  // namespace klv::commands::files
