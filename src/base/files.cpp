#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

#include "base/random.hpp"

namespace klv::files {
namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    std::array<std::byte, 8> bytes{};
    random_bytes(bytes);
    std::string out;
    for (std::byte b : bytes)
        out += fmt::format("{:02x}", static_cast<unsigned>(b));
    return out;
}

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Makes a rename in the folder last; a file system that cannot flush folders (EINVAL) has
// nothing to flush.
Status sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::from_errno("opening " + folder.string(), errno));
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0 && code != EINVAL)
        return std::unexpected(Error::from_errno("flushing " + folder.string(), code));
    return {};
}

}  // namespace

std::string temporary_prefix(const fs::path& path) {
    return "." + path.filename().string() + ".tmp-";
}

Status replace_file_atomically(const fs::path& path, mode_t mode, const Fill& fill) {
    if (path.filename().empty()) return fail(fmt::format("{} names no file", path.string()));
    const fs::path folder = folder_of(path);
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder / (temporary_prefix(path) + random_suffix());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return std::unexpected(Error::from_errno(
            fmt::format("creating a temporary file in {}", folder.string()), errno));

    auto give_up = [&](Error error) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    // Exactly the chosen mode, whatever the umask.
    int rc;
    do {
        rc = ::fchmod(fd, mode);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return give_up(
            Error::from_errno(fmt::format("setting the mode of {}", temporary.string()), errno));
    if (auto filled = fill(fd, temporary); !filled) return give_up(std::move(filled.error()));
    if (::fsync(fd) != 0)
        return give_up(Error::from_errno(fmt::format("flushing {}", temporary.string()), errno));
    rc = ::close(fd);
    fd = -1;
    if (rc != 0)
        return give_up(Error::from_errno(fmt::format("closing {}", temporary.string()), errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return give_up(Error::from_errno(fmt::format("replacing {}", path.string()), errno));
    return sync_folder(folder);
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    return replace_file_atomically(
        path, mode, [bytes](int fd, const fs::path& temporary) -> Status {
            std::string_view rest = bytes;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    return std::unexpected(Error::from_errno(
                        fmt::format("writing {}", temporary.string()), n < 0 ? errno : ENOSPC));
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            return {};
        });
}

void remove_leftover_temporaries(const fs::path& path) {
    const std::string prefix = temporary_prefix(path);
    DIR* dir = ::opendir(folder_of(path).c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace klv::files
