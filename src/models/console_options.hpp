#pragma once
// ConsoleOptions: a server's Telnet port, serial line, terminal encoding and highlighting switch;
// SerialSettings with its two enumerations; TerminalEncoding.

#include <cstdint>
#include <optional>
#include <string>

#include "models/record.hpp"

namespace klv::models {

// Every spelling other than the first seven, "utf-8" included, reads as utf_8.
enum class TerminalEncoding {
    iso_8859_1,
    windows_1252,
    koi8_r,
    shift_jis,
    gbk,
    euc_kr,
    windows_1256,
    utf_8
};

enum class SerialParity { none, odd, even };
enum class SerialFlowControl { none, software, hardware };

struct SerialSettings {
    std::string port;
    std::uint32_t baud_rate = 115200;
    std::uint8_t data_bits = 8;
    SerialParity parity = SerialParity::none;
    std::uint8_t stop_bits = 1;
    SerialFlowControl flow_control = SerialFlowControl::none;

    bool operator==(const SerialSettings&) const = default;

    std::optional<std::string> validate() const;
};

struct ConsoleOptions {
    std::optional<std::uint16_t> telnet_port;
    std::optional<SerialSettings> serial;
    TerminalEncoding encoding = TerminalEncoding::utf_8;
    std::optional<bool> highlight;

    bool operator==(const ConsoleOptions&) const = default;

    std::optional<std::string> validate() const;
};

// COM1..COM999 (any letter case, optional \\.\ prefix) or a device path under /dev/.
bool is_serial_port_name(std::string_view name);

}  // namespace klv::models

template <>
struct klv::records::Enum<klv::models::TerminalEncoding> {
    using E = klv::models::TerminalEncoding;
    static constexpr std::string_view name = "TerminalEncoding";
    static constexpr std::array values = {
        std::pair{E::iso_8859_1, std::string_view("iso-8859-1")},
        std::pair{E::windows_1252, std::string_view("windows-1252")},
        std::pair{E::koi8_r, std::string_view("koi8-r")},
        std::pair{E::shift_jis, std::string_view("shift_jis")},
        std::pair{E::gbk, std::string_view("gbk")},
        std::pair{E::euc_kr, std::string_view("euc-kr")},
        std::pair{E::windows_1256, std::string_view("windows-1256")},
        std::pair{E::utf_8, std::string_view("utf-8")}};
    static constexpr E fallback = E::utf_8;
};

template <>
struct klv::records::Enum<klv::models::SerialParity> {
    using E = klv::models::SerialParity;
    static constexpr std::string_view name = "SerialParity";
    static constexpr std::array values = {std::pair{E::none, std::string_view("none")},
                                          std::pair{E::odd, std::string_view("odd")},
                                          std::pair{E::even, std::string_view("even")}};
};

template <>
struct klv::records::Enum<klv::models::SerialFlowControl> {
    using E = klv::models::SerialFlowControl;
    static constexpr std::string_view name = "SerialFlowControl";
    static constexpr std::array values = {std::pair{E::none, std::string_view("none")},
                                          std::pair{E::software, std::string_view("software")},
                                          std::pair{E::hardware, std::string_view("hardware")}};
};

template <>
struct klv::records::Schema<klv::models::SerialSettings> {
    using R = klv::models::SerialSettings;
    static constexpr std::string_view name = "SerialSettings";
    static constexpr auto fields =
        std::tuple{field("port", &R::port, kRequired), field("baud_rate", &R::baud_rate),
                   field("data_bits", &R::data_bits),  field("parity", &R::parity),
                   field("stop_bits", &R::stop_bits),  field("flow_control", &R::flow_control)};
};

template <>
struct klv::records::Schema<klv::models::ConsoleOptions> {
    using R = klv::models::ConsoleOptions;
    static constexpr std::string_view name = "ConsoleOptions";
    static constexpr auto fields =
        std::tuple{field("telnet_port", &R::telnet_port), field("serial", &R::serial),
                   field("encoding", &R::encoding, kOmitDefault),
                   field("highlight", &R::highlight, kOmitDefault)};
};
