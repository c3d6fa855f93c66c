#include "operations/destructive.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "terminal/shell_syntax/command_risk.hpp"
#include "terminal/shell_syntax/words.hpp"

namespace klv::multi_host {
namespace {

using shell_syntax::ByteSet;
using Sequence = std::span<const std::string_view>;

constexpr ByteSet kWordBreaks{";|&(){}<>`\n\r\t"};
constexpr ByteSet kSegmentBreaks{";|&\n\r"};

constexpr std::array<std::string_view, 13> kPrograms{
    "wipefs",   "sfdisk",   "cfdisk",   "parted",   "reboot",   "fdisk", "shred",
    "lvremove", "vgremove", "pvremove", "shutdown", "poweroff", "halt"};

constexpr std::array<std::string_view, 2> kSystemctlStop{"systemctl", "stop"};
constexpr std::array<std::string_view, 2> kSystemctlRestart{"systemctl", "restart"};
constexpr std::array<std::string_view, 2> kSystemctlDisable{"systemctl", "disable"};
constexpr std::array<std::string_view, 2> kSystemctlMask{"systemctl", "mask"};
constexpr std::array<std::string_view, 3> kDockerPrune{"docker", "system", "prune"};
constexpr std::array<std::string_view, 3> kPodmanPrune{"podman", "system", "prune"};
constexpr std::array<std::string_view, 2> kKubectlDelete{"kubectl", "delete"};
constexpr std::array<std::string_view, 2> kKubectlDrain{"kubectl", "drain"};
constexpr std::array<std::string_view, 2> kHelmUninstall{"helm", "uninstall"};
constexpr std::array<std::string_view, 2> kZpoolDestroy{"zpool", "destroy"};
constexpr std::array<std::string_view, 2> kZfsDestroy{"zfs", "destroy"};
constexpr std::array<std::string_view, 2> kDropDatabase{"drop", "database"};
constexpr std::array<std::string_view, 2> kDropTable{"drop", "table"};
constexpr std::array<std::string_view, 2> kTruncateTable{"truncate", "table"};
constexpr std::array<std::string_view, 3> kNftFlush{"nft", "flush", "ruleset"};

// The sequences tested together; "nft flush ruleset" has its own turn after the firewall rule.
constexpr std::array<Sequence, 14> kSequences{
    kSystemctlStop, kSystemctlRestart, kSystemctlDisable, kSystemctlMask, kDockerPrune,
    kPodmanPrune,   kKubectlDelete,    kKubectlDrain,     kHelmUninstall, kZpoolDestroy,
    kZfsDestroy,    kDropDatabase,     kDropTable,        kTruncateTable};

constexpr std::array<std::string_view, 5> kFragments{
    "--zero-superblock", "cryptsetup erase", "cryptsetup luksformat", "> /dev/sd", ">/dev/sd"};

bool has(std::span<const std::string> words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// `find` with a later `-delete` in the same words: it removes what it matches, folders too.
bool find_deletes(std::span<const std::string> words) {
    const auto find = std::find(words.begin(), words.end(), "find");
    return find != words.end() && std::find(find, words.end(), "-delete") != words.end();
}

bool any_segment_deletes_recursively(std::string_view command) {
    bool found = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= command.size() && !found; ++i) {
        if (i < command.size() && !kSegmentBreaks.has(command[i])) continue;
        const auto words = shell_words(command.substr(start, i - start));
        found = rm_deletes_recursively(words) || find_deletes(words);
        start = i + 1;
    }
    return found;
}

// An option word of rm that asks for recursion: a cluster of short options holding "r" (the
// words are lower case already, so "-R" is "-r" here), or "--recursive" as spelt or shortened the
// way rm accepts long options (any prefix from "--r").
bool asks_recursion(std::string_view w) {
    if (w.starts_with("--")) {
        constexpr std::string_view kLong = "--recursive";
        return w.size() >= 3 && kLong.starts_with(w);
    }
    return w.starts_with('-') && w.find('r') != std::string_view::npos;
}

}  // namespace

std::vector<std::string> shell_words(std::string_view text) {
    const std::string clean = shell_syntax::without_quotes(ascii::to_lower(text));
    std::vector<std::string> out;
    shell_syntax::for_each_word(clean, kWordBreaks, [&](std::string_view piece) {
        const auto first = piece.find_first_not_of('$');
        if (first == std::string_view::npos) {
            out.emplace_back();
            return;
        }
        piece = piece.substr(first, piece.find_last_not_of('$') - first + 1);
        if (piece.starts_with('-') || piece.find('=') != std::string_view::npos)
            out.emplace_back(piece);
        else
            out.emplace_back(shell_syntax::last_component(piece));
    });
    return out;
}

bool contains_sequence(std::span<const std::string> words, Sequence sequence) {
    if (sequence.empty() || sequence.size() > words.size()) return false;
    for (std::size_t i = 0; i + sequence.size() <= words.size(); ++i)
        if (std::equal(sequence.begin(), sequence.end(), words.begin() + i)) return true;
    return false;
}

bool rm_deletes_recursively(std::span<const std::string> words) {
    // From the end, so that each rm sees its later option words up to the next "--" in one pass.
    // Recursion alone is enough; "r" and "f" among the letters of the option words (long ones
    // too) still count as before.
    bool recursive = false, r = false, f = false;
    for (std::size_t i = words.size(); i-- > 0;) {
        const auto& w = words[i];
        if (w == "--") {
            recursive = r = f = false;
        } else if (w == "rm") {
            if (recursive || (r && f)) return true;
        } else if (w.starts_with('-')) {
            recursive = recursive || asks_recursion(w);
            r = r || w.find_first_of("rR") != std::string::npos;
            f = f || w.find_first_of("fF") != std::string::npos;
        }
    }
    return false;
}

bool looks_destructive(std::string_view command) {
    const std::string normal = shell_syntax::without_quotes(ascii::to_lower(command));
    const auto words = shell_words(command);
    auto word_starts = [&](std::string_view prefix, std::size_t min_size) {
        return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
            return w.size() >= min_size && w.starts_with(prefix);
        });
    };
    if (has(words, "dd") && word_starts("of=", 3)) return true;
    if (any_segment_deletes_recursively(command)) return true;
    if (normal.find("dd if=") != std::string::npos) return true;
    for (const auto& w : words)
        if (w.starts_with("mkfs") ||
            std::find(kPrograms.begin(), kPrograms.end(), w) != kPrograms.end())
            return true;
    for (auto seq : kSequences)
        if (contains_sequence(words, seq)) return true;
    if ((has(words, "iptables") || has(words, "ip6tables")) &&
        (has(words, "-f") || has(words, "--flush")))
        return true;
    if (contains_sequence(words, kNftFlush)) return true;
    if (command_risk::is_fork_bomb(normal)) return true;
    for (auto fragment : kFragments)
        if (normal.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace klv::multi_host
