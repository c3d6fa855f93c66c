#include "files/access/scratch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/random.hpp"

namespace klv::ftp_manager {

Result<ScratchDir> ScratchDir::create() {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("could not create a scratch folder: " + ec.message());
    std::filesystem::path path = tmp / ("kelvantrim-scratch-" + uuid_v4());
    // mkdir itself refuses an existing name and a missing parent, so no check-then-create race.
    if (::mkdir(path.c_str(), 0700) != 0) {
        return fail(std::string("could not create a scratch folder: ") + std::strerror(errno));
    }
    // The umask can only take bits away; say 0700 exactly so the folder is never wider.
    ::chmod(path.c_str(), 0700);
    return ScratchDir(std::move(path));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

ScratchDir::~ScratchDir() {
    remove();
}

void ScratchDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // failures ignored: nothing left to tell anyone
    path_.clear();
}

}  // namespace klv::ftp_manager
