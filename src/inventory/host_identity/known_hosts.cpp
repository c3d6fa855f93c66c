#include "inventory/host_identity/known_hosts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/app_info.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "inventory/host_identity/store.hpp"

namespace klv::host_identity {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_path;  // guarded by g_mutex

Error errno_error(std::string message, int err) {
    return Error::from_errno(std::move(message), err);
}

// Opens one of the store's files as init() accepts it: no link, a regular file of the effective
// user, writable, within the size limit, and narrowed to 0600 through the open descriptor.
Status check_store_file(const std::filesystem::path& file, bool create) {
    auto opened = detail::open_checked(file, O_RDWR | (create ? O_CREAT : 0));
    if (!opened) {
        const auto* link = opened.error().find("errno");
        if (!create && link && link->code == ENOENT) return {};
        return std::unexpected(
            opened.error().context(create ? "failed to create Kelvantrim known_hosts file"
                                          : "failed to open Kelvantrim known_hosts.removed"));
    }
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error("failed to create Kelvantrim known_hosts file", err));
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kKnownHostsLimit) {
        ::close(fd);
        return std::unexpected(Error(std::string(kLimitMessage)));
    }
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error("failed to restrict Kelvantrim known_hosts", err));
    }
    ::close(fd);
    return {};
}

}  // namespace

Status init(const std::filesystem::path& known_hosts) {
    std::error_code ec;
    if (known_hosts.has_parent_path()) {
        std::filesystem::create_directories(known_hosts.parent_path(), ec);
        if (ec)
            return std::unexpected(
                Error::from_error_code("failed to create known_hosts directory", ec));
    }
    KLV_TRY(check_store_file(known_hosts, true));
    KLV_TRY(check_store_file(removed_path(known_hosts), false));
    std::lock_guard lock(g_mutex);
    if (g_path)
        return std::unexpected(Error("Kelvantrim known_hosts path was already initialized"));
    g_path = known_hosts;
    return {};
}

std::optional<std::filesystem::path> known_hosts_path() {
    std::lock_guard lock(g_mutex);
    return g_path;
}

void testing::forget_path() {
    std::lock_guard lock(g_mutex);
    g_path.reset();
}

Result<Migration> migrate_legacy_known_hosts(const std::filesystem::path& app_data_dir) {
    namespace fs = std::filesystem;
    const fs::path target = app_data_dir / "known_hosts";
    std::error_code ec;
    if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec)
        return Migration::NothingToDo;
    if (!app_data_dir.has_parent_path() || app_data_dir.parent_path() == app_data_dir)
        return Migration::NothingToDo;
    const fs::path source =
        app_data_dir.parent_path() / std::string(app_info::kLegacyAppId) / "known_hosts";
    ec.clear();
    if (!fs::is_regular_file(source, ec)) return Migration::NothingToDo;
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec)
        return std::unexpected(Error::from_error_code(
            "failed to read the size of the legacy Kelvantrim known_hosts", ec));
    if (size == 0) return Migration::NothingToDo;
    if (size > host_identity::kKnownHostsLimit)
        return std::unexpected(
            Error("legacy Kelvantrim known_hosts exceeds the 8 MiB safety limit"));
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return std::unexpected(
            Error::from_error_code("failed to create current app data directory", ec));
    std::string content;
    {
        std::ifstream in(source, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (!in || !buffer)
            return std::unexpected(Error("failed to read the legacy Kelvantrim known_hosts"));
        content = std::move(buffer).str();
    }
    if (content.size() > host_identity::kKnownHostsLimit)
        return std::unexpected(
            Error("legacy Kelvantrim known_hosts exceeds the 8 MiB safety limit"));
    // Private like the store it becomes, and whole or not at all.
    if (auto written = files::write_file_atomically(target, content, 0600); !written)
        return std::unexpected(
            written.error().context("failed to migrate legacy Kelvantrim known_hosts"));
    return Migration::Copied;
}

}  // namespace klv::host_identity
