#pragma once
// The application's one log: a plain text file opened once per process by the desktop role.
// Every line is redacted (without waiting for the start-up preload) and written whole; the file
// is rotated to a ".1" generation at 256 KiB. Logging never fails its caller. Roles other than
// the desktop app never open the file, so their calls write nothing to it.
//
// Module klv_startup_report (src/app/startup_report/): the one log file, rotation, fatal reports
// and dialogs, the panic hook.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::startup_report {

inline constexpr std::uint64_t kMaxLogBytes = 262144;
inline constexpr std::size_t kFatalMessageLimit = 600;

struct Candidate {
    std::filesystem::path path;
    bool shared_temp = false;  // lies directly in the temporary directory: emptied, not rotated
};

// The three places tried by init(), in order, from the current environment.
std::vector<Candidate> candidate_paths();

// Opens the first candidate that opens and writes the start line; nothing when a log is open.
void init();
// Creates the parent folders and opens one candidate; returns the file descriptor. Only a
// regular file of this user is opened: never through a link, never waiting on a FIFO.
Result<int> open_log_file(const std::filesystem::path& path, bool shared_temp);
bool is_shared_temp_path(const std::filesystem::path& path, const std::filesystem::path& temp_dir);
std::optional<std::filesystem::path> log_path();

// "2025-03-01T08:15:02.417Z INFO  message\n" with the message redacted and right-trimmed.
std::string format_line(std::string_view level, std::string_view message);
void write(std::string_view level, std::string_view message);
void info(std::string_view message);
void warn(std::string_view message);   // also to standard error
void error(std::string_view message);  // also to standard error

using MonoClock = std::chrono::steady_clock;
// The monotonic launch instant, set once by the desktop role.
void mark_launch();
std::optional<MonoClock::time_point> launched_at();
std::string step_ok_line(std::string_view step, MonoClock::time_point started);

bool mentions_webview(std::string_view text);
std::string fatal_text(std::string_view message, bool webview_hint,
                       const std::optional<std::filesystem::path>& log);
// Logs, prints and shows (once per process, through zenity or kdialog) a failure that ends the
// start; the text names the log only when the FATAL line reached it. Returns to the caller,
// which decides how the process ends.
void report_fatal(std::string_view message, bool webview_hint);

// Writes a PANIC line for every uncaught exception and fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) on any thread, reports a main-thread panic as a fatal start failure, then lets
// the previous handler run.
void install_panic_hook();
// The fatal message for a main-thread panic with the given message.
std::string fatal_message_for_panic(std::string_view panic_message);

namespace testing {
void close_log();
// Makes the next `count` opens of a log file fail, as a full or read-only disk would.
void fail_next_opens(int count);
}  // namespace testing

}  // namespace klv::startup_report
