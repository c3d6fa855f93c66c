#pragma once
// Pieces of the import and exchange-file commands that other code and the tests reach.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "inventory/import/preview.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::imports {

// The reply of servers_export: the servers written and the servers left out, by reason.
struct ExportResult {
    std::uint64_t exported = 0;     // requested servers written
    std::uint64_t bastions = 0;     // written only because a route needs them
    std::uint64_t managed = 0;      // left out: an organisation manages them
    std::uint64_t unsupported = 0;  // left out: the file cannot carry them

    bool operator==(const ExportResult&) const = default;
};

// servers_export after the lock check, without its audit event.
std::expected<ExportResult, DomainError> export_servers(AppState& state,
                                                        const std::vector<std::string>& ids,
                                                        const std::string& path);

// The bytes of an inventory file at a checked path, at most one byte over the 4 MiB limit. The
// path may have been swapped since its check: it is opened without blocking (a FIFO would wait
// for a writer) and without following a link, and must be a regular file. Refusals are
// validation errors on `path`.
std::expected<std::string, DomainError> read_inventory_file(const std::filesystem::path& path);

// inventory_import_preview after the lock check.
std::expected<servers::inventory_import::ImportPreview, DomainError> preview_file(
    const std::string& path);

// Replaces `path` with a document holding `bytes`, as any editor would save one: a temporary file
// beside it (created exclusively, never through a link, mode 0666 less the umask), flushed and
// renamed over the target. A failure removes the temporary file and leaves the old file alone.
Status write_document(const std::filesystem::path& path, std::string_view bytes);

}  // namespace klv::commands::imports

template <>
struct klv::records::Schema<klv::commands::imports::ExportResult> {
    using R = klv::commands::imports::ExportResult;
    static constexpr std::string_view name = "ExportResult";
    static constexpr auto fields =
        std::tuple{field("exported", &R::exported), field("bastions", &R::bastions),
                   field("managed", &R::managed), field("unsupported", &R::unsupported)};
};
