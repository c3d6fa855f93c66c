#pragma once
// Whether a command looks destructive before it is sent to many servers or shown in a runbook
// preview: wiping disks, deleting recursively (rm -r, find -delete), stopping or removing services
// and clusters, dropping tables, flushing firewalls, powering off. A fixed set of word and text
// rules over the command line; quotes are removed first, so words inside quotes count. It is a
// deny-list by design: a command it does not recognise is not proven safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klv::multi_host {

// True when any of the destructive rules holds for the command (false for an empty command).
bool looks_destructive(std::string_view command);
// The words of a text: ASCII lower case, quotes and backslashes removed, split at white space and
// at ; | & ( ) { } < > ` LF CR TAB, "$" trimmed from both ends, and a plain word (not starting
// with "-", without "=") reduced to the part after its last "/".
std::vector<std::string> shell_words(std::string_view text);
// True when `sequence` (not empty) occurs as consecutive whole words of `words`.
bool contains_sequence(std::span<const std::string> words,
                       std::span<const std::string_view> sequence);
// True when the words of one segment run rm recursively: a later option word asks for recursion
// (a short-option cluster holding "r" or "R", or "--recursive" and its accepted shortenings),
// with or without force, or "r" and "f" stand among the letters of its later option words; up
// to a word "--".
bool rm_deletes_recursively(std::span<const std::string> words);

}  // namespace klv::multi_host
