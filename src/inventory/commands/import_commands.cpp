// Inventory import and the servers exchange file: the import sources, the preview of a chosen
// file or of the tailnet, the recording of an import as a batch with its undo, the merge of
// imported metadata into a server that exists, the export of chosen servers into an exchange
// file, and the servers file the application was asked to open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/outcome.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/group_commands.hpp"
#include "inventory/commands/import_batch.hpp"
#include "inventory/commands/import_commands.hpp"
#include "inventory/commands/opened_servers_file.hpp"
#include "inventory/commands/server_commands.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/import/klvservers.hpp"
#include "inventory/import/preview.hpp"
#include "models/text_rules.hpp"
#include "network/vpn.hpp"
#include "os/shell.hpp"
#include "os/user_paths.hpp"
#include "policy/effective.hpp"
#include "store/redaction/redaction.hpp"
#include "store/sqlite.hpp"
#include "sync/engine/signals.hpp"

namespace klv::commands::imports {

namespace ii = commands::servers::inventory_import;
namespace kv = ii::klvservers;

// One local file the page can offer for import.
struct InventorySource {
    ii::InventoryFormat kind = ii::InventoryFormat::ssh_config;
    std::string path;

    bool operator==(const InventorySource&) const = default;
};

// What an import proposes for a server that is already in the inventory.
struct ImportedMetadata {
    std::string name;
    std::vector<std::string> tags;
    std::optional<std::string> group_name;
    std::string notes;

    bool operator==(const ImportedMetadata&) const = default;
};

}  // namespace klv::commands::imports

template <>
struct klv::records::Schema<klv::commands::imports::InventorySource> {
    using R = klv::commands::imports::InventorySource;
    static constexpr std::string_view name = "InventorySource";
    static constexpr auto fields = std::tuple{field("kind", &R::kind), field("path", &R::path)};
};

template <>
struct klv::records::Schema<klv::commands::imports::ImportedMetadata> {
    using R = klv::commands::imports::ImportedMetadata;
    static constexpr std::string_view name = "ImportedMetadata";
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired), field("tags", &R::tags, kRequired),
                   field("group_name", &R::group_name), field("notes", &R::notes, kRequired)};
};

namespace klv::commands::imports {

namespace {

using Preview = std::expected<ii::ImportPreview, DomainError>;

constexpr std::size_t kMaxExportIds = kv::k_max_servers;
// One byte more than an inventory may hold tells a file that is too large.
constexpr std::size_t kReadCap = ii::k_max_input_bytes + 1;

std::optional<std::filesystem::path> ssh_folder() {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return *home / ".ssh";
}

// ---- sources and previews ------------------------------------------------------------------

std::vector<InventorySource> sources() {
    std::vector<InventorySource> out;
    auto folder = ssh_folder();
    if (!folder) return out;
    const std::filesystem::path config = *folder / "config";
    struct stat st {};
    if (::stat(config.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out.push_back({ii::InventoryFormat::ssh_config, utf8::to_lossy(config.string())});
    return out;
}

}  // namespace

std::expected<std::string, DomainError> read_inventory_file(const std::filesystem::path& path) {
    auto refused = [](std::string message) {
        return std::unexpected(DomainError::validation("path", message));
    };
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return refused(fmt::format("inventory file: {}", std::strerror(errno)));
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refused(fmt::format("inventory file: {}", std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return refused("the path is not a regular file");
    std::string bytes(kReadCap, '\0');
    std::size_t have = 0;
    while (have < kReadCap) {
        const ssize_t n = ::read(fd, bytes.data() + have, kReadCap - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(fmt::format("inventory file: {}", std::strerror(errno)));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > ii::k_max_input_bytes) return refused("inventory file: larger than the 4 MiB limit");
    bytes.resize(have);
    return bytes;
}

Preview preview_file(const std::string& path) {
    auto checked = user_paths::checked_path(path, std::nullopt, user_paths::Access::read);
    if (!checked) return std::unexpected(DomainError::validation("path", checked.error()));
    auto bytes = KLV_TRY(read_inventory_file(*checked));
    // The name the user chose decides the reader: a link named x.klvservers is an exchange file.
    auto read = commands::servers::is_servers_file(path) ? kv::read(bytes, ssh_folder())
                                                         : ii::preview(bytes);
    if (!read) return std::unexpected(DomainError::validation("file", read.error()));
    return std::move(*read);
}

namespace {

Preview preview_tailnet() {
    Result<std::string> status;
    try {
        status = vpn::tailscale_status_json();
    } catch (const std::exception& e) {
        return std::unexpected(DomainError::internal(e));
    }
    if (!status) return std::unexpected(DomainError::remote(status.error().message()));
    auto read = ii::preview(*status);
    if (!read) return std::unexpected(DomainError::validation("tailscale", read.error()));
    if (read->format != ii::InventoryFormat::tailscale)
        return std::unexpected(
            DomainError::remote("tailscale status did not print a Tailscale status"));
    return std::move(*read);
}

// ---- export --------------------------------------------------------------------------------

// The permission bits of a new document: 0666 less the process's umask, read without changing
// it (umask(2) would, for a moment, for every thread).
mode_t document_mode() {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            break;
        }
    }
    return 0666 & ~mask;
}

}  // namespace

std::expected<ExportResult, DomainError> export_servers(AppState& state,
                                                        const std::vector<std::string>& ids,
                                                        const std::string& path) {
    if (ids.empty() || ids.size() > kMaxExportIds)
        return std::unexpected(DomainError::validation(
            "server_ids", fmt::format("a file holds 1 to {} servers", kMaxExportIds)));
    auto checked = user_paths::checked_path(path, std::vector<std::string>{"klvservers"},
                                            user_paths::Access::write);
    if (!checked) return std::unexpected(DomainError::validation("path", checked.error()));
    // Never wait for the redactor's preload while holding the database.
    redaction::wait_for_preload();
    ExportResult result;
    std::string bytes;
    {
        auto c = state.db.lock();
        KLV_TRY(policy::require_policy(*c, "data.workspace_export"));
        // One read transaction: every profile and route seen at one moment, and the file lock
        // taken once rather than for each of the thousands of reads.
        auto snapshot = sqlite::Transaction::begin(*c);
        if (!snapshot) return std::unexpected(DomainError::internal(snapshot.error()));
        kv::Export run(*c, ids);
        for (const auto& id : ids)
            if (auto added = run.add(id); !added)
                return std::unexpected(DomainError::internal(added.error()));
        result = {run.exported, run.bastions, run.managed, run.unsupported};
        if (run.exported > 0 && run.exported + run.bastions <= kv::k_max_servers)
            bytes = kv::write_file(run.servers());
    }
    if (result.exported == 0)
        return std::unexpected(DomainError::validation(
            "server_ids",
            "none of these servers can be shared in a file: servers an organization manages, and "
            "servers with only FTP, AnyDesk or serial access, stay out"));
    if (result.exported + result.bastions > kv::k_max_servers)
        return std::unexpected(DomainError::validation(
            "server_ids",
            fmt::format("with their bastions these are more than the {} servers a file holds",
                        kv::k_max_servers)));
    if (auto written = write_document(*checked, bytes); !written)
        return std::unexpected(DomainError::internal(written.error()));
    return result;
}

namespace {

// ---- batches and the metadata merge --------------------------------------------------------

void merge(models::ServerInput& input, const ImportedMetadata& imported,
           const std::optional<std::string>& group) {
    const std::string_view name = models::text::trim(imported.name);
    if (!name.empty()) input.name = std::string(name);
    if (group) input.group_name = group;
    for (const auto& tag : imported.tags)
        if (std::find(input.tags.begin(), input.tags.end(), tag) == input.tags.end())
            input.tags.push_back(tag);
    const std::string_view fresh = models::text::trim(imported.notes);
    // The stored notes without their trailing white space.
    const std::string_view stored = input.notes ? std::string_view(*input.notes) : "";
    const std::string_view core = models::text::trim(stored);
    const std::string_view old =
        core.empty()
            ? std::string_view()
            : stored.substr(0, static_cast<std::size_t>(core.data() - stored.data()) + core.size());
    if (fresh.empty() || old.find(fresh) != std::string_view::npos) return;
    std::string merged;
    if (!old.empty()) {
        merged.assign(old);
        merged += "\n\n";
    }
    merged += fresh;
    input.notes = std::move(merged);
}

std::expected<void, DomainError> update_server(AppState& state, sync_worker::Worker* worker,
                                               const std::string& id,
                                               const ImportedMetadata& imported) {
    std::optional<std::string> group;
    if (imported.group_name) {
        std::string normal = klv::group_defaults::normalize_path(*imported.group_name);
        if (!normal.empty()) {
            if (auto problem = klv::group_defaults::validate_path(normal))
                return std::unexpected(DomainError::validation("group_name", *problem));
            group = std::move(normal);
        }
    }
    return identities::refile_server(
        state.db, worker, id, [&](models::ServerInput& input) { merge(input, imported, group); });
}

}  // namespace

Status write_document(const std::filesystem::path& path, std::string_view bytes) {
    return files::write_file_atomically(path, bytes, document_mode());
}

void register_commands(dispatch::CommandTable& table) {
    table.add("inventory_import_sources",
              [](AppState& state) -> std::expected<std::vector<InventorySource>, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return sources();
              });
    table.add("inventory_import_preview",
              [](AppState& state, dispatch::Arg<"path", std::string> path) -> Preview {
                  KLV_TRY(require_unlocked(state));
                  return preview_file(*path);
              });
    table.add_blocking("inventory_import_tailscale", [](AppState& state) -> Preview {
        KLV_TRY(require_unlocked(state));
        return preview_tailnet();
    });
    table.add(
        "servers_export",
        [](AppState& state, dispatch::Arg<"server_ids", std::vector<std::string>> ids,
           dispatch::Arg<"path", std::string> path) -> std::expected<ExportResult, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event =
                audit_log::AuditEvent(audit_log::AuditAction::kServerExport).with_target(*path);
            auto result = export_servers(state, *ids, *path);
            if (result)
                event.detail = fmt::format(
                    "{} servers and {} bastions; left out: {} managed, {} unsupported",
                    result->exported, result->bastions, result->managed, result->unsupported);
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add("servers_file_take",
              [](AppState& state) -> std::expected<std::optional<std::string>, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return commands::servers::OPENED_SERVERS_FILE.take();
              });
    table.add(
        "inventory_import_record",
        [](AppState& state, dispatch::Arg<"format", ii::InventoryFormat> format,
           dispatch::Arg<"server_ids", std::vector<std::string>> ids)
            -> std::expected<std::string, DomainError> {
            KLV_TRY(require_unlocked(state));
            const std::string batch_id = uuid_v4();
            auto event =
                audit_log::AuditEvent(audit_log::AuditAction::kServerImport).with_target(batch_id);
            auto recorded = commands::servers::import_batch::record(state.db, batch_id, *ids);
            std::expected<std::string, DomainError> result =
                recorded ? std::expected<std::string, DomainError>(recorded->batch_id)
                         : std::unexpected(recorded.error());
            if (recorded)
                event.detail =
                    fmt::format("{} servers from {}", recorded->servers, ii::source(*format));
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add_blocking(
        "inventory_import_undo",
        [](AppState& state, dispatch::AppHandle app, dispatch::Arg<"batch_id", std::string> batch)
            -> std::expected<commands::servers::import_batch::UndoReport, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kServerImportUndo)
                             .with_target(*batch);
            auto* worker = sync_worker::registered(*app.states);
            auto remove = [&state, worker](const std::string& server_id) {
                auto removal = audit_log::AuditEvent(audit_log::AuditAction::kServerDelete)
                                   .with_server(server_id)
                                   .with_detail("undo of an inventory import");
                return audit_log::observe(
                    std::move(removal), commands::servers::remove_server(state, worker, server_id));
            };
            auto report = commands::servers::import_batch::undo(state.db, *batch, remove);
            if (report)
                event.detail = fmt::format("removed {}, kept {} changed since, {} not removed",
                                           report->removed, report->kept, report->failed);
            audit_log::writer::emit(audit_log::with_result(std::move(event), report));
            return report;
        });
    table.add_blocking(
        "server_import_update",
        [](AppState& state, dispatch::AppHandle app, dispatch::Arg<"id", std::string> id,
           dispatch::Arg<"metadata", ImportedMetadata> metadata)
            -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kServerSave)
                             .with_server(*id)
                             .with_detail("metadata updated by an inventory import");
            return audit_log::observe(
                std::move(event),
                update_server(state, sync_worker::registered(*app.states), *id, *metadata));
        });
}

}  // namespace klv::commands::imports
