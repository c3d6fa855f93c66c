#include "terminal/consoles/serial_line_settings.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "terminal/consoles/serial_port.hpp"

namespace klv::serial_port::detail {
namespace {

tcflag_t size_flag(std::uint8_t data_bits) {
    switch (data_bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

std::unexpected<Error> ioctl_error(const char* what, int code) {
    return std::unexpected(Error(std::string(what) + ": " + std::strerror(code), "errno", code));
}

}  // namespace

Status apply_line_settings(int fd, const models::SerialSettings& settings) {
    struct termios2 wanted {};
    if (::ioctl(fd, TCGETS2, &wanted) < 0)
        return ioctl_error("could not read the line settings", errno);

    wanted.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                               IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    wanted.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    wanted.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    wanted.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR |
                                             CSTOPB | CRTSCTS);
    wanted.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CREAD | CLOCAL | size_flag(settings.data_bits);
    if (settings.parity == models::SerialParity::odd) wanted.c_cflag |= PARENB | PARODD;
    if (settings.parity == models::SerialParity::even) wanted.c_cflag |= PARENB;
    if (settings.stop_bits == 2) wanted.c_cflag |= CSTOPB;
    if (settings.flow_control == models::SerialFlowControl::hardware) wanted.c_cflag |= CRTSCTS;
    if (settings.flow_control == models::SerialFlowControl::software)
        wanted.c_iflag |= IXON | IXOFF;
    wanted.c_ispeed = settings.baud_rate;
    wanted.c_ospeed = settings.baud_rate;
    wanted.c_cc[VMIN] = 0;
    wanted.c_cc[VTIME] = 0;

    if (::ioctl(fd, TCSETS2, &wanted) < 0)
        return ioctl_error("could not apply the line settings", errno);

    struct termios2 applied {};
    if (::ioctl(fd, TCGETS2, &applied) < 0)
        return ioctl_error("could not read the line settings back", errno);
    // A driver may spell an exact standard rate with its own code rather than BOTHER, so the
    // rates are compared as numbers and the code bits are left out.
    const tcflag_t rate_bits = CBAUD | CIBAUD;
    const bool same = (applied.c_cflag & ~rate_bits) == (wanted.c_cflag & ~rate_bits) &&
                      applied.c_iflag == wanted.c_iflag && applied.c_oflag == wanted.c_oflag &&
                      applied.c_lflag == wanted.c_lflag && applied.c_ispeed == wanted.c_ispeed &&
                      applied.c_ospeed == wanted.c_ospeed &&
                      applied.c_cc[VMIN] == wanted.c_cc[VMIN] &&
                      applied.c_cc[VTIME] == wanted.c_cc[VTIME];
    if (!same) return layer_error(ErrorKind::invalid_input, "Settings did not apply correctly");
    return {};
}

}  // namespace klv::serial_port::detail
