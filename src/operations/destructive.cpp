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

using Views = std::span<const std::string_view>;

bool has(Views words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// `find` with a later `-delete` in the same words: it removes what it matches, folders too.
bool find_deletes(Views words) {
    const auto find = std::find(words.begin(), words.end(), "find");
    return find != words.end() && std::find(find, words.end(), "-delete") != words.end();
}

// Quotes and backslashes left out of the lower-cased text, into `out` (whose memory is reused).
void clean_into(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (char c : text)
        if (c != '\'' && c != '"' && c != '\\') out.push_back(ascii::lower(c));
}

// The words of shell_words for a text clean_into has already cleaned, as views into it. Each
// segment break is a word break too and no character runs over one (an ill-formed UTF-8
// sequence ends at the first byte that cannot continue it), so the words of each segment of the
// text are the words of that segment alone; `segments` receives the index of the first word of
// every segment after the first.
void clean_words(std::string_view clean, std::vector<std::string_view>& out,
                 std::vector<std::size_t>* segments) {
    out.clear();
    if (segments) segments->clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= clean.size(); ++i) {
        if (i < clean.size() && !kSegmentBreaks.has(clean[i])) continue;
        shell_syntax::for_each_word(
            clean.substr(start, i - start), kWordBreaks, [&](std::string_view piece) {
                const auto first = piece.find_first_not_of('$');
                if (first == std::string_view::npos) {
                    out.emplace_back();
                    return;
                }
                piece = piece.substr(first, piece.find_last_not_of('$') - first + 1);
                if (piece.starts_with('-') || piece.find('=') != std::string_view::npos)
                    out.push_back(piece);
                else
                    out.push_back(shell_syntax::last_component(piece));
            });
        if (segments && i < clean.size()) segments->push_back(out.size());
        start = i + 1;
    }
}

template <class Word>
bool contains_sequence_of(std::span<const Word> words, Sequence sequence) {
    if (sequence.empty() || sequence.size() > words.size()) return false;
    for (std::size_t i = 0; i + sequence.size() <= words.size(); ++i)
        if (std::equal(sequence.begin(), sequence.end(), words.begin() + i)) return true;
    return false;
}

template <class Word>
bool rm_recursive_in(std::span<const Word> words) {
    // From the end, so that each rm sees its later option words up to the next "--" in one pass.
    // Recursion alone is enough; "r" and "f" among the letters of the option words (long ones
    // too) still count as before.
    bool recursive = false, r = false, f = false;
    for (std::size_t i = words.size(); i-- > 0;) {
        const std::string_view w = words[i];
        if (w == "--") {
            recursive = r = f = false;
        } else if (w == "rm") {
            if (recursive || (r && f)) return true;
        } else if (w.starts_with('-')) {
            recursive = recursive || asks_recursion(w);
            r = r || w.find_first_of("rR") != std::string_view::npos;
            f = f || w.find_first_of("fF") != std::string_view::npos;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> shell_words(std::string_view text) {
    std::string clean;
    std::vector<std::string_view> words;
    clean_into(text, clean);
    clean_words(clean, words, nullptr);
    return {words.begin(), words.end()};
}

bool contains_sequence(std::span<const std::string> words, Sequence sequence) {
    return contains_sequence_of(words, sequence);
}

bool rm_deletes_recursively(std::span<const std::string> words) {
    return rm_recursive_in(words);
}

bool looks_destructive(std::string_view command) {
    // Called for every step of a runbook on each preview: the cleaned text and its words live in
    // buffers kept by the thread, the words are views into the text, and the segments are read
    // from the same words.
    thread_local std::string normal;
    thread_local std::vector<std::string_view> words;
    thread_local std::vector<std::size_t> segments;
    clean_into(command, normal);
    clean_words(normal, words, &segments);
    const Views all(words);
    auto word_starts = [&](std::string_view prefix, std::size_t min_size) {
        return std::any_of(all.begin(), all.end(), [&](std::string_view w) {
            return w.size() >= min_size && w.starts_with(prefix);
        });
    };
    if (has(all, "dd") && word_starts("of=", 3)) return true;
    std::size_t from = 0;
    for (std::size_t s = 0; s <= segments.size(); ++s) {
        const std::size_t to = s < segments.size() ? segments[s] : all.size();
        const Views segment = all.subspan(from, to - from);
        if (rm_recursive_in(segment) || find_deletes(segment)) return true;
        from = to;
    }
    if (normal.find("dd if=") != std::string::npos) return true;
    for (std::string_view w : all)
        if (w.starts_with("mkfs") ||
            std::find(kPrograms.begin(), kPrograms.end(), w) != kPrograms.end())
            return true;
    for (auto seq : kSequences)
        if (contains_sequence_of(all, seq)) return true;
    if ((has(all, "iptables") || has(all, "ip6tables")) && (has(all, "-f") || has(all, "--flush")))
        return true;
    if (contains_sequence_of(all, Sequence(kNftFlush))) return true;
    if (command_risk::is_fork_bomb(normal)) return true;
    for (auto fragment : kFragments)
        if (normal.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace klv::multi_host
