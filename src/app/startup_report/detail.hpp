#pragma once
// Shared between the log writer and the panic hook; not for other modules.

#include <string_view>

namespace klv::startup_report::detail {
// Writes an already formatted line; waits only a bounded time for the log's lock and never
// deadlocks when the panicking thread holds it itself.
void write_panic_line(std::string_view line);
}  // namespace klv::startup_report::detail
