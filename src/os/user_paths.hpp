#pragma once
// Safety checks for local files and folders whose paths come from the web page (imports,
// exports, the local side of transfers and folder sync). They refuse relative paths, ".."
// segments, the application's own folders, credential stores and system folders, and, for
// writing, shell start-up and autostart files; links are resolved so that none can smuggle a
// protected location past the check. A check never changes the file system.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::user_paths {

enum class Access { read, write };

using Roots = std::vector<std::filesystem::path>;

// The file path the caller must use, or the message saying why the path is refused.
// `extensions` are lower case, without the dot.
std::expected<std::filesystem::path, std::string> checked_path(
    std::string_view path, const std::optional<std::vector<std::string>>& extensions,
    Access access);
// The same against roots the caller computed once with roots_for (many paths checked in a row).
std::expected<std::filesystem::path, std::string> checked_path(
    std::string_view path, const std::optional<std::vector<std::string>>& extensions, Access access,
    const Roots& roots);
// The folder path the caller must use (for writing, possibly one still to be created).
std::expected<std::filesystem::path, std::string> checked_tree(std::string_view path,
                                                               Access access);

// The application's folder of SSH key files (the synced keys; one of the sensitive roots).
std::filesystem::path keys_folder();

// Folders never read or written, followed by their canonical aliases.
Roots sensitive_roots();
// Files and folders through which a written file could run code at the next login, followed by
// their canonical aliases.
Roots write_protected_roots();
// The roots a check for `access` refuses (the sensitive ones, and for writing also the
// write-protected ones), each followed by its canonical alias.
Roots roots_for(Access access);
// The list followed by the canonical alias of each root that has one (duplicates kept).
Roots with_canonical_aliases(const Roots& roots);

// The path as a list of normalised text components ("/" for the root).
std::vector<std::string> comparable(const std::filesystem::path& path);
// True when `root`'s components lead `path`'s (equal paths count).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace klv::user_paths
