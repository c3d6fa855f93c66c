#include "account/sync_account/strength.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "base/utf8.hpp"

namespace klv::sync_account {
namespace {

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        out.push_back(utf8::decode_at(text, i, length));
        i += length;
    }
    return out;
}

bool is_alphabetic(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Full lower-casing of one character in the root locale, without context.
void append_lower(std::u32string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    UChar source[2];
    int32_t source_length = 0;
    UBool error = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || error) {
        out.push_back(c);
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 cp;
        U16_NEXT(lowered, i, length, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
}

const std::vector<std::u32string>& words_longest_first() {
    static const std::vector<std::u32string> words = [] {
        std::vector<std::u32string> out;
        for (std::string_view w : COMMON_WORDS)
            out.emplace_back(w.begin(), w.end());
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        return out;
    }();
    return words;
}

bool is_symbol(char32_t c) {
    return c == ' ' || (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
}

}  // namespace

std::string_view message(PassphraseWeakness weakness) {
    switch (weakness) {
        case PassphraseWeakness::TooShort:
            return "Use at least 12 characters.";
        case PassphraseWeakness::LowVariety:
            return "Use 16 or more characters, or mix letters, digits and symbols.";
        case PassphraseWeakness::Repetitive:
            return "Do not repeat one character or a simple sequence.";
        case PassphraseWeakness::CommonWords:
            return "Avoid common words and patterns like Password1234.";
    }
    return "";
}

std::u32string letters(std::u32string_view passphrase, bool substituted) {
    std::u32string lowered;
    for (char32_t c : passphrase)
        append_lower(lowered, c);
    std::u32string out;
    for (char32_t c : lowered) {
        char32_t as = 0;
        switch (c) {
            case '!':
            case '1':
                as = 'i';
                break;
            case '$':
            case '5':
                as = 's';
                break;
            case '0':
                as = 'o';
                break;
            case '3':
                as = 'e';
                break;
            case '4':
            case '@':
                as = 'a';
                break;
            case '7':
                as = 't';
                break;
            default:
                if (is_alphabetic(c)) out.push_back(c);
                continue;
        }
        if (substituted) out.push_back(as);
    }
    return out;
}

std::size_t common_coverage(std::u32string_view form) {
    std::u32string rest(form);
    std::u32string next;
    for (const auto& word : words_longest_first()) {
        if (rest.size() < word.size()) continue;
        next.clear();
        std::size_t i = 0;
        while (i < rest.size()) {
            if (rest.compare(i, word.size(), word) == 0) {
                i += word.size();
            } else {
                next.push_back(rest[i]);
                ++i;
            }
        }
        rest.swap(next);
    }
    return form.size() - rest.size();
}

std::optional<PassphraseWeakness> check_passphrase(std::string_view passphrase) {
    const std::u32string text = scalars(passphrase);
    const std::size_t n = text.size();
    if (n < 12) return PassphraseWeakness::TooShort;

    bool stepped = false;
    for (std::size_t i = 1; i < n && !stepped; ++i) {
        const auto a = static_cast<std::int64_t>(text[i - 1]);
        const auto b = static_cast<std::int64_t>(text[i]);
        stepped = (a > b ? a - b : b - a) >= 2;
    }
    if (!stepped) return PassphraseWeakness::Repetitive;
    if (std::set<char32_t>(text.begin(), text.end()).size() < 3)
        return PassphraseWeakness::Repetitive;

    for (bool substituted : {false, true}) {
        const std::u32string form = letters(text, substituted);
        const std::size_t covered = common_coverage(form);
        if (n <= 15 && covered > 0) return PassphraseWeakness::CommonWords;
        if (n >= 16 && covered > 0 && 2 * covered >= form.size())
            return PassphraseWeakness::CommonWords;
    }

    if (n >= 16 && std::any_of(text.begin(), text.end(), is_alphabetic)) return std::nullopt;

    bool lower = false, upper = false, digit = false, symbol = false, other = false;
    for (char32_t c : text) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
        symbol |= is_symbol(c);
        other |= c >= 0x80;
    }
    const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 33 : 0) +
                     (other ? 100 : 0);
    const int classes = int(lower) + int(upper) + int(digit) + int(symbol) + int(other);
    const double bits =
        static_cast<double>(n) * std::log2(static_cast<double>(pool == 0 ? 1 : pool));
    if (bits < 60.0 || classes < 3) return PassphraseWeakness::LowVariety;
    return std::nullopt;
}

}  // namespace klv::sync_account
