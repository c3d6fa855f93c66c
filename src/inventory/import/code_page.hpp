#pragma once
// The legacy code pages a Windows tool may write its files in when they are not UTF-8: the
// Windows single-byte pages 1250 to 1257 and GBK, decoded as the WHATWG Encoding Standard
// defines them, and the choice among them by the letters each decoding gives.

#include <string>
#include <string_view>

namespace klv::commands::servers::inventory_import {

struct LegacyText {
    std::string text;            // UTF-8
    std::string_view code_page;  // for example "windows-1251 (Cyrillic)"
};

// The bytes decoded in the code page whose decoding gives the most letters of one script, in
// words that read as words of that script (one script a word, no capital after a small letter,
// no Latin word made only of letters outside ASCII, final forms only at the end); a tie goes to
// the page listed first, windows-1252.
LegacyText decode_legacy(std::string_view bytes);

}  // namespace klv::commands::servers::inventory_import
