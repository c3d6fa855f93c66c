#include "ssh/remote_guard.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/random.hpp"
#include "os/shell.hpp"

namespace klv::ssh_manager::remote_guard {
namespace {

// The guard, one line of POSIX sh run as `/bin/sh -c <guard> /bin/sh command <marker> <cmd>` or
// `... /bin/sh script <marker> <lines>` (a script's shell is the guard's own, so its messages
// name /bin/sh).
// It holds no user data, no single quote and no doubled backslash, so it stays one word inside
// single quotes for any login shell. Its own variables start with "_klv_" and are never
// exported, so the payload gets the environment unchanged.
//
// - Its input becomes descriptor 3. In script mode it first reads the script up to the marker
//   line; a script that ends before its marker is incomplete and never runs. `head -n <lines>`
//   reads it where the server has `head`, and what it read must end in the marker (which the
//   script holds nowhere). The shell's own `read` takes a pipe one byte per system call, which
//   for a diagnostics script of a few hundred lines cost tens of milliseconds before its first
//   probe; a server without `head` still reads that way, in blocks of 64 lines, as adding each
//   line to one long text costs time that grows with the square of the script. (Not awk or sed:
//   mawk and busybox sed wait for more input than the marker line before they act on it.)
// - The payload's processes are found by their process group and by walking the tree. sshd
//   starts every session's command as the leader of a new session, so a guard that leads its
//   group (read from /proc/$$/stat) keeps it for the payload: nothing more is started for it.
//   That group also holds what the login shell's start-up files left running in the background
//   in this session, which a stopped run ends too, as a terminal's hang-up would. A guard that
//   does not lead its group starts the payload through `setsid` where it exists; without it (a
//   shell without a terminal cannot give jobs their own group) only the walk finds them.
// - A watcher, started in the background with descriptor 3 as its input, reads it to its end,
//   which comes when the client is gone or when sshd closes the session's input after the
//   payload (the session's command) has ended and been collected. Only if the payload is still
//   there (or what detached from it, below) does the watcher end its processes. The group alone is
//   not enough: `timeout`, `setsid` and shells with job control move their children into groups and
//   sessions of their own. So the watcher first collects the payload's descendants from `ps -A -o
//   pid= -o ppid=`, stopping each process found so that none forks behind the walk, until a walk
//   finds nothing new (the watcher and what it starts are not the payload's, though in command mode
//   the watcher is the payload's child). Then TERM to each and to the group (the watcher ignores
//   it, and so do its own `sleep` and `ps`), CONT, and KILL 2 s later, the group last, as the
//   watcher is in it when the guard leads the group.
// - What detached from the payload and still writes to the session (`setsid prog`, whose
//   `setsid` forks when it leads its group, and then ends: the payload is gone and its input
//   closed while `prog` runs on, in a session of its own, a child of init) is found by what it
//   holds: the guard keeps read ends of its own output pipes (from /proc/$$/fd, as 4 and 5,
//   never the payload's), and the watcher lists every process that holds either for writing
//   (its /proc fd links and their fdinfo flags; not the guard, sshd or the watcher). When the
//   payload is still there (the client is gone) they end with it. When it is not, the client may
//   still be reading them, so the watcher looks once a second and ends them once the session's
//   sshd (the guard's parent) is gone, or, where its descriptors can be read (a root login), once
//   it no longer holds their pipe for reading, which is how a channel closed on a shared
//   connection shows. Where /proc is missing, nothing changes.
// - Command mode: the guard then becomes the payload, in its own place (`exec`, through
//   `setsid` where that is how the group is made), with descriptor 3 closed and standard input
//   from /dev/null, so sshd sees the payload's exit status itself. It runs with the login shell.
//   That shell started the guard and has read its start-up files already, and the payload gets
//   the environment they made; the payload's shell reads none of them again. Left alone it
//   would: bash takes a `-c` shell with SSH_CLIENT set and SHLVL below 2 (and bash's `exec` of
//   the guard lowers SHLVL to 0) for one that sshd started and reads ~/.bashrc, and zsh, csh,
//   tcsh and fish read theirs in every shell. So bash gets --norc, zsh, csh and tcsh -f, and fish
//   --no-config (fish 3.3 on); other shells read nothing for `-c`. (zsh always reads its
//   system-wide zshenv.)
// - Script mode: where the guard leads its group (or must walk the tree), the guard runs the
//   script itself, in its own place (`eval`, positional parameters cleared, standard input from
//   /dev/null), so `$$` is the script's shell as with "/bin/sh -s", and sshd sees its status.
//   Its watcher is started through a subshell that ends at once, so that the script's `wait`
//   and `$!` never see it. With `setsid`, the script goes to the standard input of a "/bin/sh
//   -s" in a session of its own, and the guard waits for it and exits with its status. Either
//   way the script is never on a command line, where every account of the server could read it.
// - The guard itself writes nothing.
constexpr std::string_view kGuard =
    "exec 3<&0 </dev/null; _klv_s=; _klv_q=$PPID; "
    "[ -p /proc/$$/fd/1 ] && exec 4</proc/$$/fd/1; [ -p /proc/$$/fd/2 ] && exec 5</proc/$$/fd/2; "
    "if [ \"$1\" = script ]; then "
    "if command -v head >/dev/null 2>&1; then _klv_s=$(head -n \"$3\" <&3); "
    "case $_klv_s in *\"$2\") _klv_s=${_klv_s%\"$2\"};; *) exit 255;; esac; "
    "else "
    "_klv_n=$(printf \"\\n_\"); _klv_n=${_klv_n%_}; _klv_m=; _klv_b=; _klv_i=0; "
    "while IFS= read -r _klv_l; do "
    "if [ \"$_klv_l\" = \"$2\" ]; then _klv_m=1; break; fi; "
    "_klv_b=$_klv_b$_klv_l$_klv_n; _klv_i=$((_klv_i+1)); "
    "if [ $_klv_i = 64 ]; then _klv_s=$_klv_s$_klv_b; _klv_b=; _klv_i=0; fi; "
    "done <&3; "
    "[ -n \"$_klv_m\" ] || exit 255; _klv_s=$_klv_s$_klv_b; _klv_b=; "
    "fi; fi; "
    "_klv_S=; _klv_g=; "
    "{ read -r _klv_l _klv_l _klv_l _klv_l _klv_g _klv_l; } 2>/dev/null </proc/$$/stat; "
    "if [ \"$_klv_g\" = $$ ]; then _klv_S=2; "
    "elif command -v setsid >/dev/null 2>&1; then _klv_S=1; fi; "
    "_klv_k() { while read -r _klv_l; do :; done; "
    "trap \"\" TERM; _klv_o=$(exec /bin/sh -c \"echo \\$PPID\"); _klv_a=\" \"; _klv_g=; "
    "if kill -0 $_klv_p 2>/dev/null; then _klv_a=\" $_klv_p \"; "
    "if [ \"$_klv_S\" = 2 ]; then _klv_g=-$$; "
    "elif [ -n \"$_klv_S\" ]; then _klv_g=-$_klv_p; fi; fi; "
    "_klv_w=; for _klv_f in /proc/[0-9]*/fd/*; do "
    "case $_klv_f in /proc/$$/*|/proc/$_klv_o/*|/proc/$_klv_q/*) continue;; esac; "
    "if [ \"$_klv_f\" -ef /proc/$_klv_o/fd/4 ] || [ \"$_klv_f\" -ef /proc/$_klv_o/fd/5 ]; then "
    "_klv_x=${_klv_f#/proc/}; _klv_i=; "
    "{ while read -r _klv_l _klv_v; do [ \"$_klv_l\" = flags: ] && _klv_i=$_klv_v; done; } "
    "2>/dev/null <\"/proc/${_klv_x%%/*}/fdinfo/${_klv_f##*/}\"; "
    "case $_klv_i in *[1256]) _klv_w=\"$_klv_w $_klv_x\";; esac; fi; done; exec 4<&- 5<&-; "
    "if [ \"$_klv_a\" = \" \" ]; then [ -n \"$_klv_w\" ] || exit 0; "
    "while :; do _klv_y=; for _klv_x in $_klv_w; do "
    "[ -e /proc/$_klv_x ] && _klv_y=\"$_klv_y $_klv_x\"; done; _klv_w=$_klv_y; "
    "[ -n \"$_klv_w\" ] || exit 0; set -- $_klv_w; [ -d /proc/$_klv_q ] || break; "
    "_klv_r=; _klv_c=; for _klv_f in /proc/$_klv_q/fd/*; do [ -e \"$_klv_f\" ] || continue; "
    "_klv_r=1; [ \"$_klv_f\" -ef /proc/$1 ] || continue; _klv_i=; "
    "{ while read -r _klv_l _klv_v; do [ \"$_klv_l\" = flags: ] && _klv_i=$_klv_v; done; } "
    "2>/dev/null <\"/proc/$_klv_q/fdinfo/${_klv_f##*/}\"; "
    "case $_klv_i in *[1256]) ;; *) _klv_c=1;; esac; done; "
    "[ -n \"$_klv_r\" ] && [ -z \"$_klv_c\" ] && break; sleep 1; done; fi; "
    "for _klv_x in $_klv_w; do _klv_x=${_klv_x%%/*}; case $_klv_a in *\" $_klv_x \"*) ;; "
    "*) _klv_a=\"$_klv_a$_klv_x \";; esac; done; _klv_c=1; "
    "while [ $_klv_c = 1 ]; do _klv_c=0; kill -s STOP $_klv_a 2>/dev/null; "
    "set -- $(ps -A -o pid= -o ppid= 2>/dev/null); "
    "while [ $# -ge 2 ]; do "
    "case $_klv_a in *\" $1 \"*) ;; "
    "*) case $_klv_a in *\" $2 \"*) [ \"$1\" = \"$_klv_o\" ] || "
    "{ _klv_a=\"$_klv_a$1 \"; _klv_c=1; };; esac;; esac; "
    "shift 2; done; done; "
    "kill -s TERM -- $_klv_a $_klv_g 2>/dev/null; kill -s CONT -- $_klv_a $_klv_g 2>/dev/null; "
    "sleep 2; kill -s KILL -- $_klv_a $_klv_g 2>/dev/null; exit 0; }; "
    "if [ \"$1\" = script ]; then "
    "if [ \"$_klv_S\" = 1 ]; then "
    "printf %s \"$_klv_s\" 2>/dev/null | { exec setsid /bin/sh -s 3<&- 4<&- 5<&-; } & "
    "_klv_p=$!; _klv_s=; _klv_k <&3 >/dev/null 2>&1 & wait $_klv_p; exit $?; fi; "
    "_klv_p=$$; ( _klv_k <&3 >/dev/null 2>&1 & ); exec 3<&- 4<&- 5<&-; set --; "
    "eval \"$_klv_s\"; exit $?; "
    "fi; "
    "_klv_p=$$; _klv_k <&3 >/dev/null 2>&1 & "
    "_klv_h=${SHELL:-/bin/sh}; _klv_f=; "
    "case $_klv_h in */bash|bash|*/rbash|rbash) _klv_f=--norc;; "
    "*/zsh|zsh|*/csh|csh|*/tcsh|tcsh) _klv_f=-f;; */fish|fish) _klv_f=--no-config;; esac; "
    "if [ \"$_klv_S\" = 1 ]; then set -- setsid \"$_klv_h\" $_klv_f -c \"$3\"; "
    "else set -- \"$_klv_h\" $_klv_f -c \"$3\"; fi; "
    "exec \"$@\" 3<&- 4<&- 5<&-";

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

}  // namespace

std::string_view guard_text() {
    return kGuard;
}

Guarded wrap(RunMode mode, std::string_view text) {
    std::string marker = fresh_marker();
    if (mode == RunMode::script) {
        while (text.find(marker) != std::string_view::npos)
            marker = fresh_marker();
    }
    std::string command = "exec /bin/sh -c '";
    command += kGuard;
    command += "' /bin/sh ";
    command += mode == RunMode::script ? "script " : "command ";
    command += marker;
    command += ' ';
    if (mode == RunMode::command) {
        command += shell::quote_for_any_shell(text);
        return {std::move(command), std::nullopt};
    }
    // One allocation of the final size: the script may hold a secret, and a buffer outgrown
    // while appending would be released with a copy of it.
    std::string input;
    input.reserve(text.size() + 1 + marker.size() + 1);
    input.append(text);
    if (!input.empty() && input.back() != '\n') input += '\n';
    input += marker;
    input += '\n';
    command += std::to_string(std::count(input.begin(), input.end(), '\n'));
    return {std::move(command), std::move(input)};
}

}  // namespace klv::ssh_manager::remote_guard
