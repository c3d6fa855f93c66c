#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace klv {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails (EINTR included), so it is never
    // closed twice.
    const int r = ::close(fd_);
    fd_ = -1;
    return r < 0 ? errno : 0;
}

}  // namespace klv
