#include "ssh/remote_guard.hpp"

#include <array>
#include <cstddef>

#include "base/random.hpp"
#include "os/shell.hpp"

namespace klv::ssh_manager::remote_guard {
namespace {

// The guard, one line of POSIX sh run as `/bin/sh -c <guard> klv-guard <mode> <marker> [<cmd>]`.
// It holds no user data, no single quote and no doubled backslash, so it stays one word inside
// single quotes for any login shell. Its own variables start with "_klv_" and are never
// exported, so the payload gets the environment unchanged.
//
// - Its input becomes descriptor 3. In script mode it first reads the script up to the marker
//   line (in blocks of 64 lines, as adding each line to one long text costs time that grows
//   with the square of the script); a script that ends before its marker is incomplete and
//   never runs.
// - The payload starts in the background, in a session of its own where `setsid` exists, with
//   descriptor 3 closed: the script on the standard input of "/bin/sh -s", or the command with
//   the login shell and standard input from /dev/null. The login shell that started the guard
//   has read its start-up files already, and the payload gets the environment they made; the
//   payload's shell reads none of them again. Left alone it would: bash takes a `-c` shell with
//   SSH_CLIENT set and SHLVL below 2 (and bash's `exec` of the guard lowers SHLVL to 0) for one
//   that sshd started and reads ~/.bashrc, and zsh, csh, tcsh and fish read theirs in every
//   shell. So bash gets --norc, zsh, csh and tcsh -f, and fish --no-config (fish 3.3 on); other
//   shells read nothing for `-c`. (zsh always reads its system-wide zshenv.)
// - A watcher reads descriptor 3 to its end, which comes when the client is gone, and then
//   signals the guard with USR1, once a second until the guard ends (a signal that arrives
//   before `wait` starts would otherwise be missed). `wait` returns early for a trapped signal.
// - Client gone: the payload's process tree gets TERM and, 2 s later, KILL. With `setsid` that
//   is the payload's process group; without it (a shell without a terminal cannot give jobs
//   their own group) the tree is walked from `ps -A -o pid= -o ppid=`, stopping each process
//   found so that none forks behind the walk, until a walk finds nothing new.
// - Payload done first: the watcher goes and the guard exits with the payload's status. The
//   guard itself writes nothing.
constexpr std::string_view kGuard =
    "exec 3<&0 </dev/null; _klv_s=; "
    "if [ \"$1\" = script ]; then "
    "_klv_n=$(printf \"\\n_\"); _klv_n=${_klv_n%_}; _klv_m=; _klv_b=; _klv_i=0; "
    "while IFS= read -r _klv_l; do "
    "if [ \"$_klv_l\" = \"$2\" ]; then _klv_m=1; break; fi; "
    "_klv_b=$_klv_b$_klv_l$_klv_n; _klv_i=$((_klv_i+1)); "
    "if [ $_klv_i = 64 ]; then _klv_s=$_klv_s$_klv_b; _klv_b=; _klv_i=0; fi; "
    "done <&3; "
    "[ -n \"$_klv_m\" ] || exit 255; _klv_s=$_klv_s$_klv_b; _klv_b=; "
    "fi; "
    "_klv_S=; command -v setsid >/dev/null 2>&1 && _klv_S=1; "
    "_klv_r() { if [ -n \"$_klv_S\" ]; then exec setsid \"$@\" 3<&-; fi; exec \"$@\" 3<&-; }; "
    "if [ \"$1\" = script ]; then "
    "printf %s \"$_klv_s\" 2>/dev/null | _klv_r /bin/sh -s & "
    "else _klv_h=${SHELL:-/bin/sh}; _klv_f=; "
    "case $_klv_h in */bash|bash|*/rbash|rbash) _klv_f=--norc;; "
    "*/zsh|zsh|*/csh|csh|*/tcsh|tcsh) _klv_f=-f;; */fish|fish) _klv_f=--no-config;; esac; "
    "if [ -n \"$_klv_f\" ]; then _klv_r \"$_klv_h\" $_klv_f -c \"$3\" </dev/null & "
    "else _klv_r \"$_klv_h\" -c \"$3\" </dev/null & fi; "
    "fi; "
    "_klv_p=$!; _klv_s=; _klv_e=0; trap \"_klv_e=1\" USR1; "
    "{ while read -r _klv_l; do :; done; while kill -USR1 $$; do sleep 1; done; } "
    "<&3 >/dev/null 2>&1 & _klv_w=$!; "
    "wait $_klv_p; _klv_x=$?; "
    "if [ \"$_klv_e\" = 1 ]; then "
    "if [ -n \"$_klv_S\" ]; then _klv_a=-$_klv_p; "
    "else _klv_a=\" $_klv_p \"; _klv_c=1; "
    "while [ $_klv_c = 1 ]; do _klv_c=0; kill -s STOP $_klv_a 2>/dev/null; "
    "set -- $(ps -A -o pid= -o ppid=); "
    "while [ $# -ge 2 ]; do "
    "case $_klv_a in *\" $1 \"*) ;; "
    "*) case $_klv_a in *\" $2 \"*) _klv_a=\"$_klv_a$1 \"; _klv_c=1;; esac;; esac; "
    "shift 2; done; done; "
    "fi; "
    "kill -s TERM -- $_klv_a 2>/dev/null; kill -s CONT -- $_klv_a 2>/dev/null; sleep 2; "
    "kill -s KILL -- $_klv_a 2>/dev/null; "
    "fi; "
    "kill $_klv_w 2>/dev/null; exit $_klv_x";

std::string fresh_marker() {
    std::array<std::byte, 16> raw;
    random_bytes(raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string marker;
    marker.reserve(32);
    for (const std::byte b : raw) {
        marker += kHex[std::to_integer<unsigned>(b) >> 4];
        marker += kHex[std::to_integer<unsigned>(b) & 0xF];
    }
    return marker;
}

bool holds_line(std::string_view text, std::string_view line) {
    for (std::size_t at = 0; at <= text.size();) {
        const auto end = text.find('\n', at);
        const auto current = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
        if (current == line) return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::string_view guard_text() {
    return kGuard;
}

Guarded wrap(RunMode mode, std::string_view text) {
    std::string marker = fresh_marker();
    if (mode == RunMode::script) {
        while (holds_line(text, marker))
            marker = fresh_marker();
    }
    std::string command = "exec /bin/sh -c '";
    command += kGuard;
    command += "' klv-guard ";
    command += mode == RunMode::script ? "script " : "command ";
    command += marker;
    if (mode == RunMode::command) {
        command += ' ';
        command += shell::quote_for_any_shell(text);
        return {std::move(command), std::nullopt};
    }
    std::string input(text);
    if (!input.empty() && input.back() != '\n') input += '\n';
    input += marker;
    input += '\n';
    return {std::move(command), std::move(input)};
}

}  // namespace klv::ssh_manager::remote_guard
