#include "terminal/commands/local_shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/utf8.hpp"

namespace klv::commands::pty {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Whether `path` (links followed) is a regular file that someone may execute.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

ShellEnvironment ShellEnvironment::current() {
    return {.shell = variable("SHELL"), .path = variable("PATH")};
}

std::optional<std::string_view> normalize_local_shell(std::string_view text) {
    text = utf8::trim(text);
    if (auto cut = text.find_last_of("/\\"); cut != std::string_view::npos)
        text.remove_prefix(cut + 1);
    for (auto known : kKnownShells)
        if (text == known) return known;
    return std::nullopt;
}

std::string_view default_local_shell(const std::optional<std::string>& shell) {
    if (!shell || !utf8::is_valid(*shell)) return kFallbackShell;
    return normalize_local_shell(*shell).value_or(kFallbackShell);
}

std::string_view default_local_shell() {
    return default_local_shell(variable("SHELL"));
}

std::vector<std::string> path_directories(const std::optional<std::string>& path) {
    std::vector<std::string> directories;
    if (!path) return directories;
    std::string_view rest = *path;
    while (true) {
        const auto colon = rest.find(':');
        const auto entry = rest.substr(0, colon);
        directories.emplace_back(entry.empty() ? std::string_view(".") : entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return directories;
}

std::vector<std::string> installed_local_shells(std::string_view default_shell,
                                                const std::vector<std::string>& directories) {
    std::vector<std::string> shells;
    for (auto known : kKnownShells) {
        const bool usable =
            known == default_shell ||
            std::any_of(directories.begin(), directories.end(), [&](const std::string& dir) {
                std::string candidate = dir;
                if (!candidate.empty() && candidate.back() != '/') candidate += '/';
                candidate += known;
                return is_executable_file(candidate);
            });
        if (usable) shells.emplace_back(known);
    }
    return shells;
}

LocalShells list_local_shells(const ShellEnvironment& environment) {
    const auto default_shell = default_local_shell(environment.shell);
    return {.shells = installed_local_shells(default_shell, path_directories(environment.path)),
            .default_shell = std::string(default_shell),
            .conpty_build = std::nullopt,
            .wsl_distros = {}};
}

void register_local_shell(dispatch::CommandTable& table) {
    // `wsl` asks for the WSL distributions of another platform; accepted and without effect.
    table.add("local_shell_list", [](dispatch::Arg<"wsl", std::optional<bool>>) {
        return list_local_shells(ShellEnvironment::current());
    });
}

}  // namespace klv::commands::pty
