#include "terminal/consoles/line_speed.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace klv::test {

std::optional<std::pair<std::uint32_t, std::uint32_t>> line_speeds(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct termios2 held {};
    const int r = ::ioctl(fd, TCGETS2, &held);
    ::close(fd);
    if (r < 0) return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>{held.c_ispeed, held.c_ospeed};
}

}  // namespace klv::test
