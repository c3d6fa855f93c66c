#pragma once
// The section reader of Windows registry exports (.reg) and INI files: the sections below a
// `Sessions` key as named sessions with their values (PuTTY and WinSCP keep one session each).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace klv::commands::servers::inventory_import {

struct Session {
    std::string name;                                        // percent-decoded
    std::map<std::string, std::string, std::less<>> values;  // keys case-sensitive; last one wins

    // The value of `key`, or nullptr.
    const std::string* find(std::string_view key) const;
};

// The sessions in file order; a repeated name starts a new entry. Lines it cannot read are
// skipped; it never fails.
std::vector<Session> sessions(std::string_view text);

// `%XX` escapes replaced by their bytes, a leading UTF-8 byte-order mark dropped, invalid UTF-8
// replaced by U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace klv::commands::servers::inventory_import
