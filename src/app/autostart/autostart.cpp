#include "app/autostart/autostart.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "app/startup_report/startup_report.hpp"
#include "base/dirs.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace klv::autostart {

namespace fs = std::filesystem;

std::optional<fs::path> entry_path() {
    auto home = dirs::home();
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart" / fmt::format("{}.desktop", kPackageName);
}

Result<std::string> entry_text(const fs::path& executable, const std::vector<std::string>& args) {
    const std::string& path = executable.native();
    if (path.empty() || !executable.is_absolute()) {
        return fail("the start-at-login entry needs the program's absolute path");
    }
    if (!utf8::is_valid(path)) {
        return fail("the program's path is not valid UTF-8 and cannot go into a desktop entry");
    }
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            return fail(
                "the program's path holds a control character and cannot go into a desktop entry");
        }
    }
    std::string exec = quote_exec_arg(path);
    for (const auto& arg : args)
        exec += " " + arg;
    const std::string name(kPackageName);
    return desktop_entry::entry_text({{"Type", "Application"},
                                      {"Version", "1.0"},
                                      {"Name", name},
                                      {"Comment", name + "startup script"},
                                      {"Exec", exec},
                                      {"StartupNotify", "false"},
                                      {"Terminal", "false"}});
}

Status enable(const fs::path& executable, const std::vector<std::string>& args) {
    auto text = entry_text(executable, args);
    if (!text) return std::unexpected(text.error());
    auto path = entry_path();
    if (!path) return fail("cannot find the home directory");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec)
        return std::unexpected(
            Error::from_error_code(fmt::format("creating {}", path->parent_path().string()), ec));
    // In one step: a full disk or a crash never leaves a cut entry that the desktop would run.
    if (auto written = files::write_file_atomically(*path, *text, 0644); !written)
        return std::unexpected(written.error().context(fmt::format("writing {}", path->string())));
    return {};
}

Status disable() {
    auto path = entry_path();
    if (!path) return fail("cannot find the home directory");
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec)
        return std::unexpected(
            Error::from_error_code(fmt::format("removing {}", path->string()), ec));
    return {};
}

Result<bool> is_enabled() {
    auto path = entry_path();
    if (!path) return fail("cannot find the home directory");
    std::error_code ec;
    bool exists = fs::is_regular_file(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            Error::from_error_code(fmt::format("reading {}", path->string()), ec));
    }
    return exists;
}

namespace {

std::mutex& executable_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<Result<std::string>()>& executable_override() {
    static std::function<Result<std::string>()> value;
    return value;
}

Result<std::string> current_executable() {
    std::function<Result<std::string>()> chosen;
    {
        std::lock_guard lock(executable_mutex());
        chosen = executable_override();
    }
    if (chosen) return chosen();
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::from_error_code("reading /proc/self/exe", ec));
    return path.string();
}

}  // namespace

std::expected<void, std::string> set(bool on) {
    if (!on) {
        if (auto off = disable(); !off) return std::unexpected(off.error().display());
        startup_report::info("start at sign-in removed");
        return {};
    }
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error().display());
    // enable() writes the Exec line already quoted for the desktop; it must not be quoted twice.
    // The entry is replaced whole or not at all, so a failure leaves nothing to undo.
    if (auto enabled = enable(*exe, {"--background"}); !enabled)
        return std::unexpected(enabled.error().display());
    startup_report::info("start at sign-in registered");
    return {};
}

namespace testing {
void set_executable(std::function<Result<std::string>()> executable) {
    std::lock_guard lock(executable_mutex());
    executable_override() = std::move(executable);
}
}  // namespace testing

}  // namespace klv::autostart
