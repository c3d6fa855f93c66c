#include "terminal/shell_syntax/paste_risk.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "base/ascii.hpp"
#include "terminal/shell_syntax/command_risk.hpp"
#include "terminal/shell_syntax/words.hpp"

namespace klv::paste_risk {
namespace {

using command_risk::Segment;
using shell_syntax::ByteSet;

constexpr std::array<std::string_view, 14> kNotDisks{"null", "zero",    "full", "random", "urandom",
                                                     "std",  "tty",     "pts/", "fd/",    "shm/",
                                                     "ptmx", "console", "log",  "kmsg"};
constexpr std::array<std::string_view, 3> kDownloaders{"curl", "wget", "fetch"};
constexpr std::array<std::string_view, 3> kPermissionTools{"chmod", "chown", "chgrp"};
constexpr std::array<std::string_view, 6> kDotTargets{"*", ".", ".*", "..", "./*", "../*"};
constexpr ByteSet kTokenSeparators{"'\"`<>()[]{}|;&,"};

bool is_invisible(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::size_t utf16_units(char32_t c) {
    return c > 0xFFFF ? 2 : 1;
}

bool is_operand(std::string_view word) {
    return word.empty() || word[0] != '-';
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

std::string_view without_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The text a joined line runs: each backslash-LF and backslash-CR-LF read as one blank.
std::string command_text(std::string_view trimmed) {
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] == '\\') {
            if (trimmed.substr(i + 1).starts_with("\r\n")) {
                out.push_back(' ');
                i += 2;
                continue;
            }
            if (trimmed.substr(i + 1).starts_with("\n")) {
                out.push_back(' ');
                i += 1;
                continue;
            }
        }
        out.push_back(trimmed[i]);
    }
    return out;
}

bool is_disk_tool(std::string_view word) {
    const auto p = command_risk::program(word);
    return p.starts_with("mkfs") || p == "mkswap" || p == "wipefs" || p == "shred";
}

// What one pass over the bytes of a line tells, so that checks which cannot hold are skipped
// without searching the line again.
struct Bytes {
    std::size_t substitution = std::string_view::npos;  // offset of the first "<("
    bool command_substitution = false;                  // "$(" or a backquote
    bool redirect = false;                              // ">"
    bool parens = false;                                // "()"
    bool line_feed = false;
    bool e2 = false;    // the leading byte of every invisible character
    bool ascii = true;  // no byte above 0x7F
};

Bytes bytes_of(std::string_view text) {
    static constexpr ByteSet kNoted{"<$`>(\n\xE2"};
    Bytes b;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) b.ascii = false;
        if (!kNoted.has(c)) continue;
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (c) {
            case '<':
                if (next == '(' && b.substitution == std::string_view::npos) b.substitution = i;
                break;
            case '$':
                b.command_substitution = b.command_substitution || next == '(';
                break;
            case '`':
                b.command_substitution = true;
                break;
            case '>':
                b.redirect = true;
                break;
            case '(':
                b.parens = b.parens || next == ')';
                break;
            case '\n':
                b.line_feed = true;
                break;
            default:
                b.e2 = true;
                break;
        }
    }
    return b;
}

// Which of the programs the checks look for some segment of the line names: each word's program
// is read once, and checks whose program is absent are not run.
struct Present {
    bool rm = false, dd = false, decoder = false, downloader = false, disk_tool = false,
         interpreter = false;
    std::array<bool, 3> permission_tool{};
};

Present present_in(std::span<const Segment> segs) {
    Present p;
    for (const auto& s : segs)
        for (const auto& w : s.lowered) {
            const auto prog = command_risk::program(w);
            switch (prog.size()) {
                case 2:
                    p.rm = p.rm || prog == "rm";
                    p.dd = p.dd || prog == "dd";
                    break;
                case 3:
                    p.decoder = p.decoder || prog == "xxd";
                    break;
                case 4:
                    p.downloader = p.downloader || prog == "curl" || prog == "wget";
                    break;
                case 5:
                    p.downloader = p.downloader || prog == "fetch";
                    for (std::size_t t = 0; t < kPermissionTools.size(); ++t)
                        p.permission_tool[t] = p.permission_tool[t] || prog == kPermissionTools[t];
                    break;
                case 6:
                    p.decoder = p.decoder || prog == "base64";
                    break;
                default:
                    break;
            }
            p.disk_tool = p.disk_tool || is_disk_tool(w);
            p.interpreter = p.interpreter || command_risk::interpreter(prog) != nullptr;
        }
    return p;
}

// Pipe, process substitution or inline program text; the kind to report, if any.
std::optional<PasteRiskKind> pipe_kind(std::span<const Segment> segs, const Present& present,
                                       const Bytes& bytes, std::string_view cmd) {
    // The text from its first "<(" on (empty without one): each segment's test finds it at once.
    const auto at = bytes.substitution;
    const auto substitution = at == std::string_view::npos ? std::string_view{} : cmd.substr(at);
    bool pipe = false;
    for (const auto& s : segs)
        if ((s.piped && command_risk::runs_piped_text(s)) ||
            (!substitution.empty() &&
             command_risk::runs_process_substitution(s.lowered, substitution)))
            pipe = true;
    bool inline_text = false;
    if (present.interpreter && bytes.command_substitution)
        for (const auto& s : segs)
            if (command_risk::gives_program_text(s.lowered)) inline_text = true;
    if (!pipe && !inline_text) return std::nullopt;
    if (present.decoder)
        for (const auto& s : segs)
            if (command_risk::decodes(s.lowered)) return PasteRiskKind::DecodedScript;
    if (pipe || present.downloader) return PasteRiskKind::PipeToShell;
    return std::nullopt;
}

bool recursive_delete(std::span<const Segment> segs, const Present& present) {
    if (!present.rm) return false;
    for (const auto& s : segs) {
        if (!command_risk::option_after(s.lowered, "rm")) continue;
        const auto rest = command_risk::after(s.lowered, "rm");
        for (const auto& w : *rest) {
            if (!is_operand(w)) continue;
            if (is_root_system_or_home(w)) return true;
            const auto bare = without_trailing_slashes(w);
            if (std::find(kDotTargets.begin(), kDotTargets.end(), bare) != kDotTargets.end())
                return true;
        }
    }
    return false;
}

bool disk_write(std::span<const Segment> segs, const Present& present, const Bytes& bytes,
                std::string_view cmd) {
    for (const auto& s : segs) {
        if (const auto rest = present.dd ? command_risk::after(s.lowered, "dd") : std::nullopt)
            for (const auto& w : *rest)
                if (w.starts_with("of=") && is_disk(std::string_view(w).substr(3))) return true;
        if (!present.disk_tool) continue;
        bool tool = false;
        for (const auto& w : s.lowered) {
            if (tool && is_operand(w) && is_disk(w)) return true;
            if (is_disk_tool(w)) tool = true;
        }
    }
    if (!bytes.redirect) return false;
    for (const auto& target : command_risk::redirect_targets(cmd))
        if (is_disk(ascii::to_lower(target))) return true;
    return false;
}

bool recursive_permissions(std::span<const Segment> segs, const Present& present) {
    for (std::size_t t = 0; t < kPermissionTools.size(); ++t) {
        if (!present.permission_tool[t]) continue;
        const auto tool = kPermissionTools[t];
        for (const auto& s : segs) {
            if (!command_risk::option_after(s.lowered, tool)) continue;
            const auto rest = command_risk::after(s.lowered, tool);
            for (const auto& w : *rest)
                if (is_operand(w) && is_root_system_or_home(w)) return true;
        }
    }
    return false;
}

// Walks the characters of a line with their UTF-16 offsets in the whole text.
struct CharWalk {
    std::string_view line;
    std::size_t byte = 0;  // offset of the current character in the line
    std::size_t unit = 0;  // its UTF-16 offset in the whole text
    std::size_t len = 0;   // its length in bytes
    char32_t c = 0;

    bool at_end() const { return byte >= line.size(); }
    void load() {
        if (!at_end()) c = shell_syntax::char_at(line, byte, len);
    }
    void advance() {
        unit += utf16_units(c);
        byte += len;
        load();
    }
};

void hidden_characters(std::string_view line, std::size_t start, std::vector<PasteRisk>& out) {
    CharWalk w{line, 0, start};
    w.load();
    char32_t previous = 0;
    bool has_previous = false;
    while (!w.at_end()) {
        const char32_t c = w.c;
        if (is_invisible(c)) {
            bool joins = false;
            if ((c == 0x200C || c == 0x200D) && has_previous && visible_non_ascii(previous) &&
                w.byte + w.len < line.size()) {
                std::size_t next_len = 0;
                joins = visible_non_ascii(shell_syntax::char_at(line, w.byte + w.len, next_len));
            }
            // A joiner inside a word of a script or an emoji sequence is allowed.
            if (!joins) out.push_back({PasteRiskKind::HiddenCharacter, w.unit, w.unit + 1});
        }
        previous = c;
        has_previous = true;
        w.advance();
    }
}

enum Script : unsigned { kLatin = 1, kGreek = 2, kCyrillic = 4 };

unsigned script_of(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return kLatin;
    if (c < 0xAA || !u_isUAlphabetic(static_cast<UChar32>(c))) return 0;
    if ((c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF)) return kLatin;
    if ((c >= 0x370 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF)) return kGreek;
    if ((c >= 0x400 && c <= 0x52F) || (c >= 0x1C80 && c <= 0x1C8F) ||
        (c >= 0x2DE0 && c <= 0x2DFF) || (c >= 0xA640 && c <= 0xA69F))
        return kCyrillic;
    return 0;
}

bool mixed(unsigned scripts) {
    return (scripts & (scripts - 1)) != 0;
}

// The host of a token (its bytes at `first` of the line) and whether one of its labels mixes
// scripts; a finding for it when so.
void lookalike_host(std::string_view line, std::size_t first, std::size_t first_unit,
                    std::string_view token, std::vector<PasteRisk>& out) {
    std::size_t authority = 0;
    if (const auto scheme = token.find("://"); scheme != std::string_view::npos)
        authority = scheme + 3;
    std::size_t authority_end = token.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = token.size();
    const auto auth = token.substr(authority, authority_end - authority);
    std::size_t host_begin = authority;
    if (const auto at = auth.rfind('@'); at != std::string_view::npos)
        host_begin = authority + at + 1;
    std::size_t host_end = token.find(':', host_begin);
    if (host_end == std::string_view::npos || host_end > authority_end) host_end = authority_end;
    const auto host = token.substr(host_begin, host_end - host_begin);
    if (host.find('.') == std::string_view::npos) return;

    CharWalk w{line, first, first_unit};
    w.load();
    while (w.byte < first + host_begin)
        w.advance();
    const std::size_t host_unit = w.unit;
    unsigned seen = 0;
    bool found = false;
    while (w.byte < first + host_end) {
        if (w.c == '.') {
            found = found || mixed(seen);
            seen = 0;
        } else {
            seen |= script_of(w.c);
        }
        w.advance();
    }
    if (found || mixed(seen)) out.push_back({PasteRiskKind::LookalikeHost, host_unit, w.unit});
}

void lookalike_hosts(std::string_view line, std::size_t start, std::vector<PasteRisk>& out) {
    CharWalk w{line, 0, start};
    w.load();
    std::size_t token_byte = 0, token_unit = start;
    auto flush = [&] {
        if (w.byte > token_byte)
            lookalike_host(line, token_byte, token_unit,
                           line.substr(token_byte, w.byte - token_byte), out);
    };
    while (!w.at_end()) {
        const bool separator = (w.c < 0x80 && kTokenSeparators.has(static_cast<char>(w.c))) ||
                               shell_syntax::is_white_space(w.c);
        if (separator) {
            flush();
            w.advance();
            token_byte = w.byte;
            token_unit = w.unit;
        } else {
            w.advance();
        }
    }
    flush();
}

// Reviews one logical line (line ends trimmed) that starts at UTF-16 offset `start`; its length
// in UTF-16 units.
std::size_t review_line(std::string_view trimmed, std::size_t start,
                        command_risk::SegmentBuffer& buffer, std::vector<PasteRisk>& out) {
    // Only a joined line holds a continuation to replace (and its bytes are read again).
    const Bytes bytes = bytes_of(trimmed);
    const std::size_t units = bytes.ascii ? trimmed.size() : utf16_len(trimmed);
    const std::size_t end = start + units;
    std::string joined;
    std::string_view cmd = trimmed;
    if (bytes.line_feed) {
        joined = command_text(trimmed);
        cmd = joined;
    }
    command_risk::segments_into(cmd, buffer);
    const auto segs = buffer.view();
    const Present present = present_in(segs);
    auto report = [&](PasteRiskKind kind) { out.push_back({kind, start, end}); };
    Bytes in_cmd = bytes;
    if (bytes.line_feed) in_cmd = bytes_of(cmd);
    if (const auto kind = pipe_kind(segs, present, in_cmd, cmd)) report(*kind);
    if (recursive_delete(segs, present)) report(PasteRiskKind::RecursiveDelete);
    if (disk_write(segs, present, in_cmd, cmd)) report(PasteRiskKind::DiskWrite);
    if (recursive_permissions(segs, present)) report(PasteRiskKind::RecursivePermissions);
    if (in_cmd.parens && command_risk::is_fork_bomb(cmd)) report(PasteRiskKind::ForkBomb);
    // A line of ASCII has no invisible character and no host that mixes scripts.
    if (bytes.ascii) return units;
    if (bytes.e2) hidden_characters(trimmed, start, out);
    lookalike_hosts(trimmed, start, out);
    return units;
}

}  // namespace

std::string_view kind_name(PasteRiskKind kind) {
    switch (kind) {
        case PasteRiskKind::PipeToShell:
            return "pipeToShell";
        case PasteRiskKind::DecodedScript:
            return "decodedScript";
        case PasteRiskKind::RecursiveDelete:
            return "recursiveDelete";
        case PasteRiskKind::DiskWrite:
            return "diskWrite";
        case PasteRiskKind::RecursivePermissions:
            return "recursivePermissions";
        case PasteRiskKind::ForkBomb:
            return "forkBomb";
        case PasteRiskKind::HiddenCharacter:
            return "hiddenCharacter";
        case PasteRiskKind::LookalikeHost:
            return "lookalikeHost";
    }
    return "";
}

std::vector<PasteRisk> review(std::string_view text) {
    std::vector<PasteRisk> out;
    command_risk::SegmentBuffer buffer;
    std::size_t line_start = 0;  // byte offset of the current logical line
    std::size_t unit = 0;        // its UTF-16 offset
    std::size_t i = 0;
    while (line_start < text.size()) {
        // Extend the logical line over pieces whose trimmed form ends in a backslash.
        std::size_t end = text.size();
        i = line_start;
        while (true) {
            const auto lf = text.find('\n', i);
            if (lf == std::string_view::npos) {
                end = text.size();
                break;
            }
            end = lf + 1;
            const auto piece = without_line_end(text.substr(i, end - i));
            if (piece.empty() || piece.back() != '\\' || end == text.size()) break;
            i = end;
        }
        const auto line = text.substr(line_start, end - line_start);
        const auto trimmed = without_line_end(line);
        unit += review_line(trimmed, unit, buffer, out) + (line.size() - trimmed.size());
        line_start = end;
    }
    return out;
}

std::size_t utf16_len(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        units += utf16_units(shell_syntax::char_at(text, i, len));
        i += len;
    }
    return units;
}

bool is_disk(std::string_view path) {
    constexpr std::string_view dev = "/dev/";
    if (path.size() <= dev.size() || !path.starts_with(dev)) return false;
    const auto rest = path.substr(dev.size());
    return std::none_of(kNotDisks.begin(), kNotDisks.end(),
                        [&](std::string_view name) { return rest.starts_with(name); });
}

bool is_root_system_or_home(std::string_view word) {
    if (word.ends_with('*')) word.remove_suffix(1);
    if (word.empty() || (word[0] != '~' && word[0] != '/')) return false;
    word = without_trailing_slashes(word);
    if (word.empty() || word == "~" || word == "/home") return true;
    const auto folders = command_risk::system_folders();
    return std::find(folders.begin(), folders.end(), word) != folders.end();
}

bool visible_non_ascii(char32_t c) {
    return c >= 0xA0 && !shell_syntax::is_white_space(c) && !is_invisible(c);
}

}  // namespace klv::paste_risk
