#pragma once
// The local pane of the file browser: one folder of this computer listed with the chain of its
// parents, a folder created, files and folders deleted (a tree walked through folder descriptors,
// so that no link swapped in meanwhile is ever followed), the names of a download that already
// exist, and a text export written owner-only with every known secret masked.
//
// Module klv_file_local (src/files/local/): the local side of transfers and the local pane
// (`commands::files`, `local_files`): `file_event` (`file_event.hpp`), `expand_home` ("~" and "~/…"
// against `platform::home_dir`), `transfer_local_path` (`checked_path` for reading or writing,
// refusals on "local_path"; a form against roots computed once), `checked_transfer_request`
// (`transfer_request.hpp`); the local pane (`local_pane.hpp`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::local_files {

// One entry, its metadata read without following links; `link_target_dir` only for a link,
// whether its target, followed once, is a folder.
struct LocalEntry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::string permissions;
    std::optional<std::int64_t> modified;
    std::optional<bool> link_target_dir;
    bool hidden = false;

    bool operator==(const LocalEntry&) const = default;
};

// The canonical folder, every folder from "/" down to it, and its entries in reading order.
struct LocalListing {
    std::string path;
    std::vector<std::string> ancestors;
    std::vector<LocalEntry> entries;

    bool operator==(const LocalListing&) const = default;
};

inline constexpr std::size_t kMaxConflictNames = 10'000;
inline constexpr std::size_t kMaxTextExport = 16 * 1024 * 1024;

// The folder at `path` (the home folder when absent or blank).
std::expected<LocalListing, DomainError> list(const std::optional<std::string>& path);
std::expected<void, DomainError> create_folder(std::string_view path);
// In order, each audited; the first failure ends it.
std::expected<void, DomainError> delete_paths(const std::vector<std::string>& paths);
std::expected<std::vector<std::string>, DomainError> download_conflicts(
    std::string_view directory, const std::vector<std::string>& names);
std::expected<void, DomainError> save_text_file(AppState& state, std::string_view path,
                                                std::string_view content);

// Removes the folder and everything in it through descriptors: each level opened with
// O_NOFOLLOW | O_DIRECTORY under its parent, each name removed with unlinkat, so that a folder
// swapped for a link meanwhile is removed as a link and never followed.
Status remove_tree(const std::filesystem::path& folder);

}  // namespace klv::local_files

namespace klv::commands::files {
// local_list, local_create_folder, local_delete, local_download_conflicts, save_text_file.
void register_local_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::files

template <>
struct klv::records::Schema<klv::local_files::LocalEntry> {
    using R = klv::local_files::LocalEntry;
    static constexpr std::string_view name = "LocalEntry";
    static constexpr auto fields =
        std::tuple{field("name", &R::name),
                   field("is_dir", &R::is_dir),
                   field("size", &R::size),
                   field("permissions", &R::permissions),
                   field("modified", &R::modified),
                   field("link_target_dir", &R::link_target_dir, kOmitDefault),
                   field("hidden", &R::hidden)};
};

template <>
struct klv::records::Schema<klv::local_files::LocalListing> {
    using R = klv::local_files::LocalListing;
    static constexpr std::string_view name = "LocalListing";
    static constexpr auto fields = std::tuple{
        field("path", &R::path), field("ancestors", &R::ancestors), field("entries", &R::entries)};
};
