#include "app/startup/control_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/app_info.hpp"
#include "base/dirs.hpp"
#include "base/random.hpp"

namespace klv::startup {

std::filesystem::path control_dir_base_for(const char* runtime_dir) {
    std::error_code ec;
    if (runtime_dir != nullptr && runtime_dir[0] == '/') {
        // With the session's other runtime files, which the session removes when it ends; a
        // folder whose name another program took is not used.
        const std::filesystem::path base =
            std::filesystem::path(runtime_dir) / std::string(app_info::kAppId);
        if (base.native().size() + kControlSocketTail <= kSocketPathLimit &&
            std::filesystem::is_directory(runtime_dir, ec)) {
            if (::mkdir(base.c_str(), 0700) == 0) (void)::chmod(base.c_str(), 0700);
            struct stat st {};
            if (::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == ::geteuid() &&
                ((st.st_mode & 07777) == 0700 || ::chmod(base.c_str(), 0700) == 0))
                return base;
        }
    }
    if (std::filesystem::is_directory("/tmp", ec)) return "/tmp";
    return dirs::temp();
}

std::filesystem::path control_dir_base() {
    return control_dir_base_for(std::getenv("XDG_RUNTIME_DIR"));
}

std::string random_control_suffix() {
    std::string hex;
    for (char c : uuid_v4())
        if (c != '-') hex.push_back(c);
    return hex.substr(0, 12);
}

Status check_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(
            Error::from_errno(fmt::format("cannot inspect {}", dir.string()), errno));
    if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a symbolic link", dir.string()));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", dir.string()));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("{} belongs to another user (uid {})", dir.string(), st.st_uid));
    if ((st.st_mode & 07777) != 0700)
        return fail(fmt::format("{} has mode {:04o}, not 0700", dir.string(), st.st_mode & 07777));
    return {};
}

Result<std::filesystem::path> create_control_dir(const std::filesystem::path& base,
                                                 const std::function<std::string()>& next_suffix) {
    for (int attempt = 0; attempt < kControlDirAttempts; ++attempt) {
        const std::string suffix = next_suffix ? next_suffix() : random_control_suffix();
        const std::filesystem::path dir = base / ("klv-" + suffix);
        if (::mkdir(dir.c_str(), 0700) != 0) {
            const int err = errno;
            if (err == EEXIST) continue;
            return fail("failed to create private SSH ControlMaster directory: " +
                        std::string(std::strerror(err)));
        }
        // mkdir applies the umask; the folder must be exactly 0700 whatever the umask allows.
        if (::chmod(dir.c_str(), 0700) != 0) {
            const int err = errno;
            ::rmdir(dir.c_str());
            return fail("failed to create private SSH ControlMaster directory: " +
                        std::string(std::strerror(err)));
        }
        if (auto ok = check_private_dir(dir); !ok) {
            return std::unexpected(
                std::move(ok.error()).context("private SSH ControlMaster directory is not ours"));
        }
        return dir;
    }
    return fail("failed to allocate a unique private SSH ControlMaster directory");
}

}  // namespace klv::startup
