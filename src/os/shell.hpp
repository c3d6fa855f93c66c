#pragma once
// Quoting of words for remote shells, and small lookups of the local system (programs on PATH,
// the home folder, paths inside ssh option values). Pure functions of their input and the
// environment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace klv::shell {

// The text as one word for a POSIX shell: inside single quotes, each ' written as '\''.
std::string quote(std::string_view text);
// As quote, and each backslash written as '\\' and each "!" as '\!' outside the quotes, so that
// shells that give the backslash a meaning inside single quotes (fish) or expand history there
// (tcsh) read the same word as POSIX shells.
std::string quote_for_any_shell(std::string_view text);

// quote_for_any_shell appended to `out` (any string type, such as a buffer that is wiped).
template <class Out>
void append_for_any_shell(Out& out, std::string_view text) {
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'')
            out.append("'\\''");
        else if (c == '\\')
            out.append("'\\\\'");
        else if (c == '!')
            out.append("'\\!'");
        else
            out.push_back(c);
    }
    out.push_back('\'');
}

}  // namespace klv::shell

namespace klv::platform {

// The value to place after "=" in an ssh "-o" option: the path as text (invalid UTF-8 replaced),
// in double quotes when it holds any Unicode white space.
std::string ssh_option_path(const std::filesystem::path& path);
// The first PATH entry joined with `program` that is an existing regular file (links followed;
// the execute bit is not looked at). An empty entry stands for the current folder.
std::optional<std::filesystem::path> find_in_path(std::string_view program);
// HOME when it is set and not empty.
std::optional<std::filesystem::path> home_dir();
// The text as a path, unchanged.
std::filesystem::path ordinary_path(std::string_view text);

}  // namespace klv::platform
