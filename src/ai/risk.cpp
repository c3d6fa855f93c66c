#include "ai/risk.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "operations/destructive.hpp"
#include "terminal/shell_syntax/command_risk.hpp"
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
    auto after = [&](std::string_view p) { return command_risk::after(w, p); };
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

}  // namespace

bool agent_risky(std::string_view line) {
    for (const auto& target : command_risk::redirect_targets(line))
        if (writes_somewhere_lasting(target)) return true;
    // The line from its first "<(" on (empty without one): each segment's test finds it at once.
    const auto at = line.find("<(");
    const auto substitution = at == std::string_view::npos ? std::string_view{} : line.substr(at);
    for (const auto& seg : command_risk::segments(line))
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

bool is_destructive(std::string_view line) {
    bool blank = true;
    for (std::size_t i = 0; i < line.size() && blank;) {
        const std::size_t ws = shell_syntax::white_space_at(line, i);
        blank = ws != 0;
        i += ws;
    }
    if (blank) return false;
    return multi_host::looks_destructive(line) || risk::agent_risky(line);
}

}  // namespace klv::ai_control::approval
