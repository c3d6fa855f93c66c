#pragma once
// Line settings written to a serial port with one TCSETS2 and read back with TCGETS2. The kernel
// header these need clashes with <termios.h>, so they live in a file of their own and this
// header names neither.

#include "base/error.hpp"
#include "models/console_options.hpp"

namespace klv::serial_port::detail {

// Raw mode, receiver on, modem status lines ignored, the rate (any number, through BOTHER) in
// both directions, the size, parity, stop bits and flow control of `settings`, reads that never
// wait (VMIN 0, VTIME 0). Reads the settings back: any difference is an invalid-input error
// "Settings did not apply correctly". The modem lines (DTR, RTS) are left as they are.
Status apply_line_settings(int fd, const models::SerialSettings& settings);

}  // namespace klv::serial_port::detail
