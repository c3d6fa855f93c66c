#pragma once
// The review of text before it is pasted into a terminal: each logical line is read with the
// command analysis of command_risk.hpp and a few character-level checks, and every risk found is
// reported with its range in UTF-16 code units (what the page counts in). The review never
// changes the text and never refuses a paste; how findings are shown is the page's. Like the
// checks it builds on, it is a deny-list: a line it does not flag is not proven safe.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace klv::paste_risk {

enum class PasteRiskKind : std::uint8_t {
    PipeToShell,           // text fed into a shell or interpreter
    DecodedScript,         // the same, with data decoded on the way (base64, xxd)
    RecursiveDelete,       // recursive rm of the root, a system or home folder, a wildcard or dot
    DiskWrite,             // raw writing to a disk device
    RecursivePermissions,  // recursive chmod, chown or chgrp of the root, a system or home folder
    ForkBomb,
    HiddenCharacter,  // a zero-width or bidirectional formatting character
    LookalikeHost,    // a host name label that mixes Latin, Greek or Cyrillic letters
};

// The camel-case name a kind is written as ("pipeToShell", ...).
std::string_view kind_name(PasteRiskKind kind);

struct PasteRisk {
    PasteRiskKind kind;
    std::size_t start;  // UTF-16 offset into the reviewed text
    std::size_t end;    // exclusive
    bool operator==(const PasteRisk&) const = default;
};

// Pastes longer than this many bytes of UTF-8 are not reviewed.
inline constexpr std::size_t kMaxReviewBytes = 1048576;
inline constexpr std::string_view kTooLargeMessage = "pastes larger than 1 MiB are not checked";

// The findings of `text`, lines in order; within a line its line-level kinds in the order of
// PasteRiskKind, then its hidden characters and then its look-alike hosts, left to right.
std::vector<PasteRisk> review(std::string_view text);

// The number of UTF-16 code units of the text (invalid bytes count as U+FFFD).
std::size_t utf16_len(std::string_view text);
// True for a path under /dev/ that is not one of the devices that are not disks (null, tty, ...).
bool is_disk(std::string_view path);
// True for the root, "~", /home and the system folders, with one trailing "*" and trailing
// slashes ignored: "/", "/*", "~/", "/home/*", "/etc/"; not "/etc/ssh" or "~/build".
bool is_root_system_or_home(std::string_view word);
// True for a character from U+00A0 up that is neither white space nor an invisible character.
bool visible_non_ascii(char32_t c);

}  // namespace klv::paste_risk
