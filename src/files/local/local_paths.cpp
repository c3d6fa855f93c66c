#include "files/local/local_paths.hpp"

#include "base/utf8.hpp"
#include "os/shell.hpp"
#include "os/user_paths.hpp"

namespace klv::commands::files {

namespace fs = std::filesystem;

std::string expand_home(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    const auto home = platform::home_dir();
    if (!home) return std::string(path);
    const fs::path joined = *home / fs::path(std::string(path.substr(path == "~" ? 1 : 2)));
    return utf8::to_lossy(joined.native());
}

std::expected<fs::path, DomainError> transfer_local_path(std::string_view path, bool write) {
    return transfer_local_path(
        path, write,
        user_paths::roots_for(write ? user_paths::Access::write : user_paths::Access::read));
}

std::expected<fs::path, DomainError> transfer_local_path(std::string_view path, bool write,
                                                         const user_paths::Roots& roots) {
    auto checked = user_paths::checked_path(
        path, std::nullopt, write ? user_paths::Access::write : user_paths::Access::read, roots);
    if (!checked) return std::unexpected(DomainError::validation("local_path", checked.error()));
    return std::move(*checked);
}

}  // namespace klv::commands::files
