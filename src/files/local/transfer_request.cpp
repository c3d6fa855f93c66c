#include "files/local/transfer_request.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/utf8.hpp"
#include "files/local/local_paths.hpp"
#include "os/shell.hpp"
#include "os/user_paths.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::commands::files {

namespace fs = std::filesystem;

namespace {

std::string as_text(const fs::path& path) {
    return platform::ordinary_path(utf8::to_lossy(path.native())).native();
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(platform::ordinary_path(path), ec);
}

std::expected<TransferRequest, DomainError> checked_upload(TransferRequest request) {
    const std::string source = expand_home(request.source);
    std::expected<fs::path, std::string> checked;
    if (is_folder(source)) {
        if (!request.recursive)
            return std::unexpected(DomainError::validation(
                "source", "the local source is a folder; turn on Recursive to upload it"));
        checked = user_paths::checked_tree(source, user_paths::Access::read);
    } else {
        // A file, or nothing yet: the read check refuses a missing source ("the file does not
        // exist") rather than letting the job fail later.
        request.recursive = false;
        checked = user_paths::checked_path(source, std::nullopt, user_paths::Access::read);
    }
    if (!checked) return std::unexpected(DomainError::validation("source", checked.error()));
    request.source = as_text(*checked);
    return request;
}

std::expected<TransferRequest, DomainError> checked_download(TransferRequest request) {
    if (auto ok = transfer_manager::check_download_source(request.source, request.recursive); !ok)
        return std::unexpected(DomainError::validation("source", ok.error().display()));
    std::string target = expand_home(request.destination);
    const bool into_folder = is_folder(target);
    if (into_folder) {
        auto name = transfer_manager::local_name_on(request.source);
        if (!name)
            return std::unexpected(DomainError::validation("source", name.error().display()));
        target = as_text(platform::ordinary_path(target) / *name);
    }
    fs::path chosen;
    if (request.recursive) {
        auto checked = user_paths::checked_tree(target, user_paths::Access::write);
        if (!checked)
            return std::unexpected(DomainError::validation("destination", checked.error()));
        chosen = into_folder && checked->has_parent_path() ? checked->parent_path() : *checked;
    } else {
        auto checked = user_paths::checked_path(target, std::nullopt, user_paths::Access::write);
        if (!checked)
            return std::unexpected(DomainError::validation("destination", checked.error()));
        chosen = *checked;
    }
    request.destination = as_text(chosen);
    return request;
}

}  // namespace

std::expected<TransferRequest, DomainError> checked_transfer_request(TransferRequest request) {
    if (request.direction == TransferDirection::upload) return checked_upload(std::move(request));
    return checked_download(std::move(request));
}

}  // namespace klv::commands::files
