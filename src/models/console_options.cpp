#include "models/console_options.hpp"

#include <fmt/format.h>

#include "models/text_rules.hpp"

namespace klv::models {

bool is_serial_port_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || text::has_control_or_whitespace(name)) return false;
    std::string_view rest = name;
    if (rest.starts_with("\\\\.\\")) rest.remove_prefix(4);
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (rest.size() >= 3 && upper(rest[0]) == 'C' && upper(rest[1]) == 'O' &&
        upper(rest[2]) == 'M') {
        if (rest.size() < 4 || rest.size() > 6 || rest[3] == '0') return false;
        for (char c : rest.substr(3))
            if (c < '0' || c > '9') return false;
        return true;
    }
    if (!name.starts_with("/dev/") || name.size() == 5) return false;
    std::string_view tail = name.substr(5);
    std::size_t start = 0;
    for (;;) {
        auto slash = tail.find('/', start);
        auto piece = tail.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<std::string> SerialSettings::validate() const {
    if (!is_serial_port_name(port))
        return "the serial port must be a device name such as COM3 or /dev/ttyUSB0";
    constexpr std::uint32_t kMinBaud = 50, kMaxBaud = 4000000;
    if (baud_rate < kMinBaud || baud_rate > kMaxBaud)
        return fmt::format("the baud rate must be between {} and {}", kMinBaud, kMaxBaud);
    if (data_bits < 5 || data_bits > 8) return "data bits must be 5, 6, 7 or 8";
    if (stop_bits != 1 && stop_bits != 2) return "stop bits must be 1 or 2";
    return std::nullopt;
}

std::optional<std::string> ConsoleOptions::validate() const {
    if (telnet_port && *telnet_port == 0) return "Telnet port must be between 1 and 65535";
    if (serial) return serial->validate();
    return std::nullopt;
}

}  // namespace klv::models
