#pragma once
// The shells a local terminal may run: four known by name ("bash", "zsh", "fish", "sh", in that
// order), offered when installed, the default taken from the user's login shell. No other name is
// ever offered or started, whatever SHELL or the page says.
//
// The choice reads only the two variables it is given, so that tests can hand it any SHELL and
// PATH; `ShellEnvironment::current` reads this process's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"

namespace klv::commands::pty {

inline constexpr std::array<std::string_view, 4> kKnownShells = {"bash", "zsh", "fish", "sh"};
inline constexpr std::string_view kFallbackShell = "sh";

// SHELL and PATH as the process has them; none where unset.
struct ShellEnvironment {
    std::optional<std::string> shell;
    std::optional<std::string> path;

    static ShellEnvironment current();
};

// The result of `local_shell_list`. The console build and the WSL distributions belong to
// another platform: always null and empty here.
struct LocalShells {
    std::vector<std::string> shells;
    std::string default_shell;
    std::optional<std::uint32_t> conpty_build;
    std::vector<std::string> wsl_distros;
};

// The known name that `text` names: white space trimmed, the part after the last "/" or "\",
// compared with case. None for any other shell.
std::optional<std::string_view> normalize_local_shell(std::string_view text);

// The known shell of the login shell in `shell` (the value of SHELL), else "sh": also when it is
// unset or not UTF-8.
std::string_view default_local_shell(const std::optional<std::string>& shell);
// The same for this process's SHELL.
std::string_view default_local_shell();

// The directories of a PATH value, split at ":"; an empty entry is the current folder, as the
// shells read it. An unset PATH has none.
std::vector<std::string> path_directories(const std::optional<std::string>& path);

// The known shells, in the known order, that are `default_shell` or stand in one of
// `directories` as a regular file (links followed) with an execute bit set.
std::vector<std::string> installed_local_shells(std::string_view default_shell,
                                                const std::vector<std::string>& directories);

// What `local_shell_list` answers for this environment.
LocalShells list_local_shells(const ShellEnvironment& environment);

void register_local_shell(dispatch::CommandTable& table);

}  // namespace klv::commands::pty

template <>
struct klv::records::Schema<klv::commands::pty::LocalShells> {
    using R = klv::commands::pty::LocalShells;
    static constexpr std::string_view name = "LocalShells";
    static constexpr auto fields =
        std::tuple{field("shells", &R::shells), field("defaultShell", &R::default_shell),
                   field("conptyBuild", &R::conpty_build), field("wslDistros", &R::wsl_distros)};
};
