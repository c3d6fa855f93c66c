#include "terminal/consoles/serial_port.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "terminal/consoles/serial_line_settings.hpp"

namespace klv::serial_port {
namespace {

// The system's own text of `code`, the errno kept for error_kind.
std::unexpected<Error> os_failure(int code) {
    return std::unexpected(Error(std::strerror(code), "errno", code));
}

std::unexpected<Error> os_failure(std::string context, int code) {
    return std::unexpected(Error::from_errno(std::move(context), code));
}

enum class Ready { port, closed };

// Waits until the port is ready for `events` or the hang-up is raised (which wins when both are).
Result<Ready> wait(int fd, short events, const pty::HangUp& closed, short* revents) {
    while (true) {
        pollfd fds[2] = {{fd, events, 0}, {closed.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return os_failure("could not wait for the serial port", errno);
        }
        if (fds[1].revents != 0) return Ready::closed;
        if (fds[0].revents & POLLNVAL)
            return os_failure("could not wait for the serial port", EBADF);
        if (fds[0].revents != 0) {
            *revents = fds[0].revents;
            return Ready::port;
        }
    }
}

std::mutex root_mutex;
std::filesystem::path sysfs_root = "/sys";

std::filesystem::path current_root() {
    std::lock_guard lock(root_mutex);
    return sysfs_root;
}

// A sysfs attribute without its line feed; nothing when it cannot be read.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

std::optional<std::string> usb_text(const std::filesystem::path& path) {
    auto value = read_attribute(path);
    if (!value) return std::nullopt;
    const auto trimmed = utf8::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint16_t> usb_id(const std::filesystem::path& path) {
    auto value = read_attribute(path);
    if (!value) return std::nullopt;
    const auto text = utf8::trim(*value);
    std::uint16_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

// The subsystem a sysfs device folder belongs to: the last part of its "subsystem" link.
std::string subsystem_of(const std::filesystem::path& device) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(device / "subsystem", ec);
    if (ec) return {};
    return target.filename().string();
}

// The kind and USB details from the nearest ancestor of `device` (itself included) that tells.
void classify(const std::filesystem::path& device, const std::filesystem::path& root,
              PortInfo& port) {
    std::error_code ec;
    auto at = std::filesystem::canonical(device, ec);
    if (ec) return;
    const auto top = std::filesystem::weakly_canonical(root, ec);
    for (; !at.empty() && at != top && at != at.root_path(); at = at.parent_path()) {
        const auto subsystem = subsystem_of(at);
        if (subsystem == "usb" && std::filesystem::exists(at / "idVendor", ec)) {
            port.kind = PortKind::usb;
            port.vid = usb_id(at / "idVendor");
            port.pid = usb_id(at / "idProduct");
            port.manufacturer = usb_text(at / "manufacturer");
            port.product = usb_text(at / "product");
            port.serial_number = usb_text(at / "serial");
            return;
        }
        if (subsystem == "pci") {
            port.kind = PortKind::pci;
            return;
        }
        if (subsystem == "bluetooth") {
            port.kind = PortKind::bluetooth;
            return;
        }
    }
}

}  // namespace

std::unexpected<Error> layer_error(ErrorKind kind, std::string message) {
    return std::unexpected(
        Error(std::move(message), std::string(kErrorDomain), static_cast<int>(kind)));
}

ErrorKind error_kind(const Error& error) {
    if (const auto* own = error.find(kErrorDomain)) return static_cast<ErrorKind>(own->code);
    if (const auto* os = error.find("errno")) {
        switch (os->code) {
            case ENOENT:
                return ErrorKind::not_found;
            case EACCES:
            case EPERM:
                return ErrorKind::permission_denied;
            case ENODEV:
            case ENXIO:
            case EBUSY:
                return ErrorKind::no_device;
            default:
                break;
        }
    }
    return ErrorKind::other;
}

Result<pty::UniqueFd> open(const models::SerialSettings& settings) {
    // A path such as /dev/fd/5 can name a regular file or a disk: only a character device is
    // opened at all.
    struct stat info {};
    if (::stat(settings.port.c_str(), &info) < 0) return os_failure(errno);
    if (!S_ISCHR(info.st_mode)) return layer_error(ErrorKind::invalid_input, "not a serial device");

    pty::UniqueFd fd(::open(settings.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_failure(errno);
    // The path may have been swapped since it was looked at.
    if (::fstat(fd.get(), &info) < 0) return os_failure(errno);
    if (!S_ISCHR(info.st_mode)) return layer_error(ErrorKind::invalid_input, "not a serial device");
    termios current{};
    if (::tcgetattr(fd.get(), &current) < 0)
        return layer_error(ErrorKind::invalid_input, "not a serial device");

    // The lock keeps out every program that asks for it, root's included; TIOCEXCL then keeps
    // out other users' programs that do not ask.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            return layer_error(ErrorKind::no_device,
                               "Unable to acquire exclusive lock on serial port");
        return os_failure("could not lock the serial port", errno);
    }
    if (::ioctl(fd.get(), TIOCEXCL) < 0)
        return os_failure("could not take the serial port for exclusive use", errno);

    KLV_TRY(detail::apply_line_settings(fd.get(), settings));
    return fd;
}

Result<SerialLine> line(pty::UniqueFd port) {
    auto closed = KLV_TRY(pty::HangUp::make());
    pty::UniqueFd copy(::fcntl(port.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return os_failure("could not duplicate the serial port", errno);
    SerialLine result;
    result.reader = std::make_unique<LineReader>(std::move(port), closed);
    result.writer = std::make_unique<LineWriter>(std::move(copy), closed);
    result.control = std::make_unique<LineControl>(std::move(closed));
    return result;
}

std::string_view kind_name(PortKind kind) {
    switch (kind) {
        case PortKind::usb:
            return "usb";
        case PortKind::pci:
            return "pci";
        case PortKind::bluetooth:
            return "bluetooth";
        case PortKind::unknown:
            break;
    }
    return "unknown";
}

Result<std::vector<PortInfo>> list_ports() {
    const auto root = current_root();
    const auto folder = root / "class" / "tty";
    std::vector<PortInfo> ports;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return ports;
        return os_failure("could not read " + folder.string(), errno);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return os_failure("could not read " + folder.string(), read_errno);

    for (const auto& name : names) {
        const auto entry = folder / name;
        std::error_code ec;
        const auto device = entry / "device";
        if (!std::filesystem::exists(device, ec)) continue;
        // The kernel makes placeholders for serial ports the hardware may not have; the missing
        // ones read type 0.
        if (name.starts_with("ttyS")) {
            const auto type = read_attribute(entry / "type");
            if (type && utf8::trim(*type) == "0") continue;
        }
        PortInfo port;
        port.name = "/dev/" + name;
        classify(device, root, port);
        ports.push_back(std::move(port));
    }
    return ports;
}

namespace testing {
void set_sysfs_root(std::filesystem::path root) {
    std::lock_guard lock(root_mutex);
    sysfs_root = root.empty() ? std::filesystem::path("/sys") : std::move(root);
}
}  // namespace testing

}  // namespace klv::serial_port

namespace klv {

Result<std::size_t> LineReader::read(std::span<char> buffer) {
    while (true) {
        short revents = 0;
        const auto ready = KLV_TRY(serial_port::wait(fd_.get(), POLLIN, *closed_, &revents));
        if (ready == serial_port::Ready::closed) return 0;
        const auto n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            // Reads never wait (VMIN 0), so 0 bytes without a hang-up only means the bytes
            // poll saw are gone; with one, the device went away.
            if (revents & (POLLHUP | POLLERR))
                return std::unexpected(Error("the serial device was disconnected", "errno", EPIPE));
            continue;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(Error::from_errno("could not read the serial port", errno));
    }
}

Status LineWriter::write_all(std::string_view bytes) {
    while (true) {
        short revents = 0;
        // With nothing left to write this still asks whether the line was closed, without
        // waiting for the port.
        if (bytes.empty()) {
            pollfd closed{closed_->fd(), POLLIN, 0};
            if (::poll(&closed, 1, 0) > 0) break;
            return {};
        }
        const auto ready = KLV_TRY(serial_port::wait(fd_.get(), POLLOUT, *closed_, &revents));
        if (ready == serial_port::Ready::closed) break;
        const auto n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(Error::from_errno("could not write to the serial port", errno));
    }
    return std::unexpected(Error("broken pipe", "errno", EPIPE));
}

}  // namespace klv

namespace klv::serial_console {

Error open_error(std::string_view port, const Error& error) {
    std::string_view hint;
    switch (serial_port::error_kind(error)) {
        case serial_port::ErrorKind::no_device:
        case serial_port::ErrorKind::not_found:
            hint =
                "it was not found or is in use by another program; check the cable and close "
                "other terminal programs";
            break;
        case serial_port::ErrorKind::permission_denied:
            hint =
                "permission denied; add your account to the group that owns the port (usually "
                "dialout or uucp) and sign in again";
            break;
        case serial_port::ErrorKind::invalid_input:
            hint = "the port does not support these line settings";
            break;
        case serial_port::ErrorKind::other:
            hint = "check the cable and the port settings";
            break;
    }
    std::string text = "could not open serial port ";
    text += port;
    text += ": ";
    text += hint;
    text += " (";
    text += error.display();
    text += ")";
    return Error(std::move(text));
}

}  // namespace klv::serial_console
