#include "ai/risk.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "operations/destructive.hpp"
#include "terminal/shell_syntax/command_risk.hpp"
#include "terminal/shell_syntax/logical_line.hpp"
#include "terminal/shell_syntax/words.hpp"

namespace klv::ai_control::risk {
namespace {

using command_risk::Words;
using List = std::span<const std::string_view>;

constexpr std::array<std::string_view, 4> kRecursivePrograms{"rm", "chmod", "chown", "chgrp"};
constexpr std::array<std::string_view, 7> kAnywhere{"truncate", "unlink",  "shred", "kill",
                                                    "pkill",    "killall", "eval"};
constexpr std::array<std::string_view, 5> kDeleters{"rm", "unlink", "shred", "mv", "truncate"};
constexpr std::array<std::string_view, 4> kFindActions{"-exec", "-execdir", "-ok", "-okdir"};
constexpr std::array<std::string_view, 3> kContainerPrograms{"docker", "podman", "nerdctl"};
constexpr std::array<std::string_view, 4> kContainerVerbs{"rm", "rmi", "kill", "prune"};
constexpr std::array<std::string_view, 4> kAccountRemovers{"userdel", "groupdel", "deluser",
                                                           "delgroup"};
constexpr std::array<std::string_view, 4> kDataStoreWords{"drop", "alter", "flushall", "flushdb"};
constexpr std::array<std::string_view, 2> kDataStoreFragments{"dropdatabase", "deletemany"};
constexpr std::array<std::string_view, 4> kNotLastingNames{"/dev/null", "/dev/stdout",
                                                           "/dev/stderr", "/dev/tty"};
constexpr std::array<std::string_view, 4> kNotLastingPrefixes{"/tmp/", "/var/tmp/", "/dev/fd/",
                                                              "/proc/self/fd/"};

constexpr std::array<std::string_view, 3> kAptRemoval{"remove", "purge", "autoremove"};
constexpr std::array<std::string_view, 3> kYumRemoval{"remove", "erase", "autoremove"};
constexpr std::array<std::string_view, 2> kZypperRemoval{"remove", "rm"};
constexpr std::array<std::string_view, 1> kApkRemoval{"del"};
constexpr std::array<std::string_view, 1> kSnapRemoval{"remove"};
constexpr std::array<std::string_view, 1> kPipRemoval{"uninstall"};
constexpr std::array<std::string_view, 3> kNpmRemoval{"uninstall", "rm", "remove"};

struct PackageProgram {
    std::string_view program;
    List removal;
};
constexpr std::array<PackageProgram, 10> kPackagePrograms{{
    {"apt", kAptRemoval},
    {"apt-get", kAptRemoval},
    {"yum", kYumRemoval},
    {"dnf", kYumRemoval},
    {"zypper", kZypperRemoval},
    {"apk", kApkRemoval},
    {"snap", kSnapRemoval},
    {"pip", kPipRemoval},
    {"pip3", kPipRemoval},
    {"npm", kNpmRemoval},
}};

bool in(List list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

bool is_operand(std::string_view w) {
    return w.empty() || w[0] != '-';
}

bool holds(Words words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

template <class Pred>
bool any(Words words, Pred pred) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return pred(w); });
}

bool operand_is_system_path(Words words) {
    return any(words, [](const std::string& w) {
        return is_operand(w) && command_risk::is_system_path(w);
    });
}

// The destination rule of mv and cp.
bool risky_destination(Words words) {
    auto risky = [](std::string_view p) {
        return command_risk::is_system_path(p) || in_hidden_path(p);
    };
    constexpr std::string_view target_option = "--target-directory=";
    const std::string* last_operand = nullptr;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w == "-t" && i + 1 < words.size() && risky(words[i + 1])) return true;
        if (w.starts_with(target_option) && risky(std::string_view(w).substr(target_option.size())))
            return true;
        if (is_operand(w)) last_operand = &w;
    }
    return last_operand != nullptr && risky(*last_operand);
}

bool crontab_risky(Words rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (!is_operand(rest[i])) continue;
        if (i > 0 && rest[i - 1] == "-u") continue;  // the user's name
        return true;
    }
    return command_risk::has_short_option(rest, "r") || holds(rest, "-");
}

bool segment_risky(const command_risk::Segment& seg, std::string_view substitution) {
    const Words w = seg.lowered;
    // command_risk::after for the many programs asked about below, each word's program found
    // once.
    thread_local std::vector<std::string_view> programs;
    programs.clear();
    for (const auto& x : w)
        programs.push_back(command_risk::program(x));
    auto after = [&](std::string_view p) -> std::optional<Words> {
        const auto at = std::find(programs.begin(), programs.end(), p);
        if (at == programs.end()) return std::nullopt;
        return w.subspan(static_cast<std::size_t>(at - programs.begin()) + 1);
    };
    for (auto p : kRecursivePrograms)
        if (command_risk::option_after(w, p)) return true;
    if (command_risk::has_word(w, kAnywhere)) return true;
    if (const auto rest = after("rm"); rest && operand_is_system_path(*rest)) return true;
    if (const auto rest = after("find")) {
        if (holds(*rest, "-delete")) return true;
        if (any(*rest, [](const std::string& x) { return in(kFindActions, x); }) &&
            command_risk::has_word(*rest, kDeleters))
            return true;
    }
    if (const auto rest = after("xargs"); rest && command_risk::has_word(*rest, kDeleters))
        return true;
    if (const auto rest = after("rsync");
        rest && any(*rest, [](const std::string& x) { return x.starts_with("--delete"); }))
        return true;
    if (const auto rest = after("mv");
        rest && (operand_is_system_path(*rest) || risky_destination(*rest)))
        return true;
    if (const auto rest = after("cp"); rest && risky_destination(*rest)) return true;
    if (const auto rest = after("tee"); rest && any(*rest, [](const std::string& x) {
                                            return is_operand(x) && writes_somewhere_lasting(x);
                                        }))
        return true;
    if (const auto rest = after("crontab"); rest && !rest->empty() && crontab_risky(*rest))
        return true;
    for (auto p : kContainerPrograms) {
        const auto rest = after(p);
        if (!rest) continue;
        if (holds(*rest, "down") && (holds(*rest, "-v") || holds(*rest, "--volumes"))) return true;
        if (any(*rest, [](const std::string& x) { return in(kContainerVerbs, x); })) return true;
    }
    for (const auto& pkg : kPackagePrograms) {
        const auto rest = after(pkg.program);
        if (rest && any(*rest, [&](const std::string& x) { return in(pkg.removal, x); }))
            return true;
    }
    if (const auto rest = after("pacman"); rest && any(*rest, [](const std::string& x) {
                                               return command_risk::is_short_options(x) &&
                                                      x.starts_with("-r");
                                           }))
        return true;
    if (command_risk::has_word(w, kAccountRemovers)) return true;
    if (const auto rest = after("git"); rest && !rest->empty()) {
        const auto& verb = rest->front();
        if (verb == "clean" && command_risk::has_short_option(*rest, "f")) return true;
        if (verb == "reset" && holds(*rest, "--hard")) return true;
    }
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "delete" && w[i + 1] == "from") return true;
    if (any(w, [](const std::string& x) {
            return in(kDataStoreWords, x) ||
                   std::any_of(kDataStoreFragments.begin(), kDataStoreFragments.end(),
                               [&](std::string_view f) { return x.find(f) != std::string::npos; });
        }))
        return true;
    if (command_risk::gives_program_text(w)) return true;
    if (command_risk::decodes(w)) return true;
    if (seg.piped && command_risk::runs_piped_text(seg)) return true;
    return !substitution.empty() && command_risk::runs_process_substitution(w, substitution);
}

// Programs whose options decide what they delete or overwrite: an expansion among their words
// can hand them any option.
constexpr std::array<std::string_view, 29> kOptionSensitive{
    "rm",      "rmdir",   "chmod", "chown",  "chgrp",  "find",    "xargs",  "rsync", "mv",    "cp",
    "tee",     "crontab", "git",   "docker", "podman", "nerdctl", "pacman", "dd",    "shred", "apt",
    "apt-get", "yum",     "dnf",   "zypper", "apk",    "snap",    "pip",    "pip3",  "npm"};
// Programs that run the command their arguments name (beside the wrappers the splitter knows).
constexpr std::array<std::string_view, 15> kRunsArguments{
    "timeout", "watch",   "setsid", "stdbuf", "ionice", "chrt",    "taskset", "flock",
    "unshare", "nsenter", "chroot", "strace", "ltrace", "busybox", "parallel"};
// Programs that only read the text fed to them as data.
constexpr std::array<std::string_view, 22> kDataReaders{
    "cat",  "tac",  "tee",     "wc",        "grep",   "egrep",    "fgrep", "sort",
    "uniq", "head", "tail",    "less",      "more",   "tr",       "cut",   "column",
    "jq",   "read", "mapfile", "readarray", "md5sum", "sha256sum"};
// Variables the shell reads to run or change what runs later.
constexpr std::array<std::string_view, 7> kRunsLater{
    "PROMPT_COMMAND", "BASH_ENV", "ENV", "IFS", "LD_PRELOAD", "SHELLOPTS", "BASHOPTS"};
constexpr std::array<std::string_view, 5> kPrompts{"PS0", "PS1", "PS2", "PS3", "PS4"};

using shell_syntax::ShellWord;
using shell_syntax::SimpleCommand;

bool expansion(const ShellWord& w) {
    return !w.literal &&
           (w.raw.find('$') != std::string::npos || w.raw.find('`') != std::string::npos);
}

// The name of an assignment word ("NAME=..." or "NAME+=..."), or none.
std::optional<std::string_view> assigned(std::string_view raw) {
    const auto eq = raw.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view name = raw.substr(0, eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return std::nullopt;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
    return name;
}

// An assignment that sets something the shell runs later.
bool sets_what_runs_later(std::string_view raw) {
    const auto name = assigned(raw);
    if (!name) return false;
    if (in(kRunsLater, *name) || name->starts_with("BASH_FUNC_")) return true;
    const auto value = raw.substr(raw.find('=') + 1);
    return in(kPrompts, *name) && (value.find("$(") != std::string_view::npos ||
                                   value.find('`') != std::string_view::npos);
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The index of the word the command really runs, past assignments and wrappers with their
// options; none when there is none. `unknown` is set when a word on the way is not a literal.
std::optional<std::size_t> real_command(const std::vector<ShellWord>& words, bool& unknown) {
    const command_risk::Wrapper* current = nullptr;
    bool skip_next = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const ShellWord& w = words[i];
        if (skip_next) {
            skip_next = false;
            if (!w.literal) unknown = true;
            continue;
        }
        if (!w.literal) {
            if (assigned(w.raw) && (current == nullptr || current->name == "env")) continue;
            unknown = true;
            return i;
        }
        const std::string& text = *w.literal;
        if (assigned(w.raw) && (current == nullptr || current->name == "env")) continue;
        if (current != nullptr && text.starts_with('-')) {
            if (text.starts_with("--")) {
                const auto eq = text.find('=');
                const auto name = std::string_view(text).substr(0, eq);
                if (eq == std::string::npos &&
                    std::find(current->long_value.begin(), current->long_value.end(), name) !=
                        current->long_value.end())
                    skip_next = true;
            } else if (text.size() > 1 &&
                       current->short_value.find(text.back()) != std::string_view::npos) {
                skip_next = true;
            }
            continue;
        }
        if (const auto* wrapper = command_risk::wrapper(command_risk::program(lowered(text)))) {
            current = wrapper;
            continue;
        }
        return i;
    }
    return std::nullopt;
}

bool command_unknowable(const SimpleCommand& cmd) {
    if (cmd.defines_function) return true;
    const auto& words = cmd.words;
    for (const auto& w : words) {
        if (!assigned(w.raw)) break;
        if (sets_what_runs_later(w.raw)) return true;
    }
    bool unknown = false;
    const auto at = real_command(words, unknown);
    if (unknown) return true;
    if (!at) return false;
    const std::string name = lowered(command_risk::program(*words[*at].literal));
    const std::span<const ShellWord> args(words.data() + *at + 1, words.size() - *at - 1);
    auto any_arg = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
    if (name == "alias" &&
        any_arg([](const ShellWord& w) { return w.raw.find('=') != std::string::npos; }))
        return true;
    if (name == "trap" && args.size() >= 2) {
        const auto& first = args.front();
        if (!first.literal || (!first.literal->empty() && !first.literal->starts_with('-')))
            return true;
    }
    if ((name == "export" || name == "declare" || name == "typeset" || name == "readonly" ||
         name == "local") &&
        any_arg([](const ShellWord& w) { return sets_what_runs_later(w.raw); }))
        return true;
    // Builtins that assign a variable named among their arguments (printf -v, read, mapfile).
    if ((name == "printf" || name == "read" || name == "mapfile" || name == "readarray") &&
        any_arg([](const ShellWord& w) {
            return w.literal && (in(kRunsLater, *w.literal) || in(kPrompts, *w.literal));
        }))
        return true;
    // A remembered path makes a later command word run another program; a loaded builtin is
    // code nobody sees.
    auto has_option = [&](char letter) {
        return any_arg([letter](const ShellWord& w) {
            return w.literal && w.literal->starts_with('-') && !w.literal->starts_with("--") &&
                   w.literal->find(letter) != std::string::npos;
        });
    };
    if ((name == "hash" && has_option('p')) || (name == "enable" && has_option('f'))) return true;
    if (name == "bind" && any_arg([](const ShellWord& w) {
            return w.literal && w.literal->starts_with('-') && !w.literal->starts_with("--") &&
                   w.literal->find('x') != std::string::npos;
        }))
        return true;
    if ((name == "complete" || name == "compgen") && any_arg([](const ShellWord& w) {
            return w.literal && (*w.literal == "-C" || *w.literal == "-F");
        }))
        return true;
    if (cmd.fed_text) {
        if (name == "source" || name == ".") return true;
        command_risk::Segment seg;
        for (std::size_t i = *at; i < words.size(); ++i) {
            const std::string text = words[i].literal.value_or(words[i].raw);
            seg.words.push_back(text);
            seg.lowered.push_back(lowered(text));
        }
        if (command_risk::interpreter(name) != nullptr || command_risk::runs_piped_text(seg))
            return true;
    }
    // An expansion after a program whose options decide what it deletes, or after one that runs
    // the command its arguments name.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!words[i].literal) continue;
        const std::string program = lowered(command_risk::program(*words[i].literal));
        if (!in(kOptionSensitive, program) && !in(kRunsArguments, program)) continue;
        for (std::size_t k = i + 1; k < words.size(); ++k)
            if (expansion(words[k])) return true;
        break;
    }
    return false;
}

bool any_unknowable(const shell_syntax::LogicalLine& read) {
    return std::any_of(read.simple.begin(), read.simple.end(), command_unknowable);
}

// The text the word lists judge: the command text, and the here-document bodies that are not
// plain data (fed to a program that may run them, or whose substitutions run).
std::string judged_text(const shell_syntax::LogicalLine& read) {
    std::string out = read.commands;
    for (const auto& cmd : read.simple) {
        std::string receiver;
        bool unknown = false;
        if (const auto at = real_command(cmd.words, unknown); at && !unknown)
            receiver = lowered(command_risk::program(*cmd.words[*at].literal));
        for (const std::size_t index : cmd.here_documents) {
            const auto& doc = read.here_documents[index];
            const bool substitutes = doc.expands && (doc.body.find("$(") != std::string::npos ||
                                                     doc.body.find('`') != std::string::npos);
            if (in(kDataReaders, receiver) && !substitutes) continue;
            out += '\n';
            out += doc.body;
        }
    }
    return out;
}

}  // namespace

bool agent_risky(std::string_view line) {
    for (const auto& target : command_risk::redirect_targets(line))
        if (writes_somewhere_lasting(target)) return true;
    // The line from its first "<(" on (empty without one): each segment's test finds it at once.
    const auto at = line.find("<(");
    const auto substitution = at == std::string_view::npos ? std::string_view{} : line.substr(at);
    // Read for every step of a runbook on each preview: the segments' memory is kept by the
    // thread from one line to the next.
    thread_local command_risk::SegmentBuffer buffer;
    command_risk::segments_into(line, buffer);
    for (const auto& seg : buffer.view())
        if (segment_risky(seg, substitution)) return true;
    return false;
}

bool writes_somewhere_lasting(std::string_view target) {
    if (in(kNotLastingNames, target)) return false;
    for (auto prefix : kNotLastingPrefixes)
        if (target.starts_with(prefix)) return false;
    if (target.starts_with('/') || target.starts_with('~')) return true;
    return in_hidden_path(target);
}

bool in_hidden_path(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const auto part = path.substr(start, slash - start);
        if (part.starts_with('.') && part != "." && part != "..") return true;
        start = slash + 1;
    }
    return false;
}

bool unknowable(std::string_view line) {
    return any_unknowable(shell_syntax::read_logical_line(line));
}

bool expands_history(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t ws = shell_syntax::white_space_at(line, i);
        if (ws == 0) break;
        i += ws;
    }
    const auto rest = line.substr(i);
    if (rest.starts_with('^')) return true;
    std::string_view first;
    static constexpr shell_syntax::ByteSet kNoSeparators{""};
    shell_syntax::for_each_word(rest, kNoSeparators, [&](std::string_view w) {
        if (first.empty()) first = w;
    });
    if (first == "r" || first == "fc") return true;
    bool single = false, dbl = false;
    for (std::size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        if (c == '\'' && !dbl) {
            single = !single;
        } else if (c == '"' && !single) {
            dbl = !dbl;
        } else if (c == '\\' && !single) {
            ++k;
        } else if (c == '!' && !single && (k == 0 || line[k - 1] != '$')) {
            if (k + 1 >= line.size()) continue;
            const char n = line[k + 1];
            if (n == '"' || n == '(' || n == '=' || shell_syntax::white_space_at(line, k + 1) != 0)
                continue;
            return true;
        }
    }
    return false;
}

}  // namespace klv::ai_control::risk

namespace klv::ai_control::approval {

namespace {

bool judged_destructive(std::string_view line, bool deny_list_cleared_line) {
    bool blank = true;
    for (std::size_t i = 0; i < line.size() && blank;) {
        const std::size_t ws = shell_syntax::white_space_at(line, i);
        blank = ws != 0;
        i += ws;
    }
    if (blank) return false;
    const auto read = shell_syntax::read_logical_line(line);
    if (risk::any_unknowable(read)) return true;
    const std::string judged = risk::judged_text(read);
    const bool known_harmless = deny_list_cleared_line && judged == line;
    return (!known_harmless && multi_host::looks_destructive(judged)) || risk::agent_risky(judged);
}

}  // namespace

bool is_destructive(std::string_view line) {
    return judged_destructive(line, false);
}

bool is_destructive_past_deny_list(std::string_view line) {
    return judged_destructive(line, true);
}

}  // namespace klv::ai_control::approval
