#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/dirs.hpp"
#include "cli/cli.hpp"
#include "os/desktop_entry.hpp"

namespace klv::cli {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) {
    return std::generic_category().message(error);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// PATH entries match the folder byte for byte or as paths, so "/h/.local/bin/" and
// "/h//.local/bin" count.
bool path_lists(const std::optional<std::string>& path_variable, const fs::path& folder) {
    if (!path_variable) return false;
    std::string_view rest = *path_variable;
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string entry(rest.substr(0, colon));
        if (entry == folder.string()) return true;
        while (entry.size() > 1 && entry.back() == '/')
            entry.pop_back();
        if (!entry.empty() && fs::path(entry) == folder) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

std::expected<fs::path, std::string> link_target(const fs::path& executable,
                                                 const std::optional<std::string>& appimage) {
    // The desktop shortcuts run the same program: one rule for both.
    return desktop_entry::launcher_target(executable, appimage);
}

CommandResult install() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(fmt::format("cannot find the running executable: {}", ec.message()));

    auto target = link_target(executable, env("APPIMAGE"));
    if (!target) return std::unexpected(target.error());

    const auto home = dirs::home();
    if (!home || home->empty())
        return std::unexpected(std::string("cannot find the home directory"));

    const fs::path folder = *home / ".local" / "bin";
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));

    const fs::path link = folder / "kelvantrim";
    // unlink removes a file or a link (whatever it points to) but never a folder.
    if (::unlink(link.c_str()) != 0) {
        const int error = errno;
        if (error != ENOENT)
            return std::unexpected(
                fmt::format("cannot remove {}: {}", link.string(), os_text(error)));
    }
    if (::symlink(target->c_str(), link.c_str()) != 0) {
        const int error = errno;
        return std::unexpected(
            fmt::format("cannot create the link {}: {}", link.string(), os_text(error)));
    }

    std::string out = fmt::format("Linked {} -> {}\n", link.string(), target->string());
    if (!path_lists(env("PATH"), folder))
        out += fmt::format("Add {} to your PATH, then run: kelvantrim <server>\n", folder.string());
    if (!write_stdout(out))
        return std::unexpected(fmt::format("linked {}, but cannot write to standard output: {}",
                                           link.string(), os_text(errno)));
    return kExitOk;
}

}  // namespace klv::cli
