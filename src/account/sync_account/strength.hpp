#pragma once
// The strength rule every new sync passphrase must pass. It refuses short passphrases, runs of
// one character or of neighbouring code points, passphrases made mostly of well-known words (also
// when letters are written as digits or symbols) and, below 16 characters, too small a mix of
// character kinds. The page applies the same rule while the passphrase is typed; this one decides.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace klv::sync_account {

enum class PassphraseWeakness { TooShort, LowVariety, Repetitive, CommonWords };

// What the user is told for each refusal.
std::string_view message(PassphraseWeakness weakness);

inline constexpr std::array<std::string_view, 75> COMMON_WORDS = {
    "password", "passwort", "pass",      "welcome",    "qwerty",   "qwertz",   "azerty",
    "asdf",     "zxcv",     "abcd",      "letmein",    "admin",    "login",    "iloveyou",
    "love",     "monkey",   "dragon",    "football",   "baseball", "soccer",   "hockey",
    "sunshine", "princess", "master",    "shadow",     "superman", "batman",   "michael",
    "jordan",   "trustno",  "starwars",  "hello",      "freedom",  "whatever", "summer",
    "winter",   "spring",   "autumn",    "secret",     "changeme", "default",  "root",
    "test",     "guest",    "user",      "kelvantrim", "computer", "internet", "ninja",
    "mustang",  "access",   "flower",    "cheese",     "pokemon",  "charlie",  "hunter",
    "ranger",   "killer",   "google",    "apple",      "samsung",  "january",  "february",
    "april",    "august",   "september", "october",    "november", "december", "monday",
    "friday",   "sunday",   "server",    "linux",      "windows"};

// The letters of the passphrase, lower-cased (full Unicode mapping, character by character):
// the plain form keeps letters only; the substituted form also reads "1" and "!" as "i", "5" and
// "$" as "s", "0" as "o", "3" as "e", "4" and "@" as "a" and "7" as "t".
std::u32string letters(std::u32string_view passphrase, bool substituted);
// How many characters of a letter form the common words cover, longest words removed first.
std::size_t common_coverage(std::u32string_view form);
// None when the passphrase (UTF-8) is acceptable.
std::optional<PassphraseWeakness> check_passphrase(std::string_view passphrase);

}  // namespace klv::sync_account
