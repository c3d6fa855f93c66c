#pragma once
// Quoting of words for remote shells, and small lookups of the local system (programs on PATH,
// the home folder, paths inside ssh option values). Pure functions of their input and the
// environment.
//
// Module klv_os (src/os/): shell quoting (`shell::quote`; `quote_for_any_shell` and its appending
// form `append_for_any_shell`: one single-quoted word that fish and tcsh read like POSIX shells,
// with `\` and `!` written outside the quotes), desktop entries (`desktop_entry::quote_exec_arg`
// for Exec lines, `entry_text`, `launcher_target`: the program a launcher runs, an AppImage file
// rather than its temporary mount; `user_desktop_dir` from the XDG user directories),
// `platform::find_in_path`/`home_dir`/`ssh_option_path`, local path safety
// (`user_paths::checked_path`/`checked_tree`, `keys_folder`; `roots_for` and a `checked_path`
// against its roots for many paths in a row), child process groups (`process_group::spawn`,
// optionally in a new session, in a working folder, with the program looked up in the child's own
// PATH and every descriptor above 2 closed in the child, optionally a child subreaper (a forked
// start), `kill_tree`/`kill_and_reap`, `end_tree` for a tree that left its group (by parent id, an
// environment marker and processes `descendants` found earlier while each is still the one found,
// each process stopped first), `status_text` of an exit) and the `child_cancel` registry, terminal
// output decoding (`OutputDecoder`, WHATWG) and the input encoding of typed text (`encode_input`
// into the caller's buffer, `decoding::encode_char`: the WHATWG encoders, inverses of the decoder's
// own indexes in `whatwg_index.hpp`).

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
