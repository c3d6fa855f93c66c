#!/usr/bin/python3
"""An independent model of the sync passphrase strength rule, for the C++ tests to compare with.

usage: strength_oracle.py <count> <seed>

Prints one JSON array of [passphrase, verdict] pairs (verdict null when acceptable) for `count`
passphrases drawn with the seed from ASCII, Latin-1, Greek with capital sigma, Turkish dotted I,
sharp s, combining marks, emoji and digits. Each character is lower-cased alone with str.lower();
a character counts as alphabetic when its general category is a letter or a letter number.
Standard library only.
"""
import json
import math
import random
import sys
import unicodedata

WORDS = ["password", "passwort", "pass", "welcome", "qwerty", "qwertz", "azerty", "asdf", "zxcv", "abcd",
         "letmein", "admin", "login", "iloveyou", "love", "monkey", "dragon", "football", "baseball", "soccer",
         "hockey", "sunshine", "princess", "master", "shadow", "superman", "batman", "michael", "jordan", "trustno",
         "starwars", "hello", "freedom", "whatever", "summer", "winter", "spring", "autumn", "secret", "changeme",
         "default", "root", "test", "guest", "user", "kelvantrim", "computer", "internet", "ninja", "mustang",
         "access", "flower", "cheese", "pokemon", "charlie", "hunter", "ranger", "killer", "google", "apple",
         "samsung", "january", "february", "april", "august", "september", "october", "november", "december", "monday",
         "friday", "sunday", "server", "linux", "windows"]
BY_LENGTH = sorted(WORDS, key=len, reverse=True)  # sorted() is stable
SUBST = {"!": "i", "1": "i", "$": "s", "5": "s", "0": "o", "3": "e", "4": "a", "@": "a", "7": "t"}


def alphabetic(c):
    if ("a" <= c <= "z") or ("A" <= c <= "Z"):
        return True
    return ord(c) >= 0xAA and unicodedata.category(c) in ("Lu", "Ll", "Lt", "Lm", "Lo", "Nl")


def letters(text, substituted):
    out = []
    for c in text:
        for l in c.lower():
            if l in SUBST:
                if substituted:
                    out.append(SUBST[l])
            elif alphabetic(l):
                out.append(l)
    return "".join(out)


def coverage(form):
    rest = form
    for w in BY_LENGTH:
        rest = rest.replace(w, "")  # non-overlapping, from the left
    return len(form) - len(rest)


def verdict(p):
    n = len(p)
    if n < 12:
        return "TooShort"
    if not any(abs(ord(p[i]) - ord(p[i - 1])) >= 2 for i in range(1, n)) or len(set(p)) < 3:
        return "Repetitive"
    for substituted in (False, True):
        form = letters(p, substituted)
        c = coverage(form)
        if n <= 15 and c > 0:
            return "CommonWords"
        if n >= 16 and c > 0 and 2 * c >= len(form):
            return "CommonWords"
    if n >= 16 and any(alphabetic(c) for c in p):
        return None
    classes = {
        "lower": any("a" <= c <= "z" for c in p),
        "upper": any("A" <= c <= "Z" for c in p),
        "digit": any("0" <= c <= "9" for c in p),
        "symbol": any(c == " " or 33 <= ord(c) <= 47 or 58 <= ord(c) <= 64 or 91 <= ord(c) <= 96 or 123 <= ord(c) <= 126 for c in p),
        "other": any(ord(c) >= 0x80 for c in p),
    }
    sizes = {"lower": 26, "upper": 26, "digit": 10, "symbol": 33, "other": 100}
    pool = sum(sizes[k] for k, v in classes.items() if v) or 1
    bits = n * math.log2(pool)
    return "LowVariety" if bits < 60.0 or sum(classes.values()) < 3 else None


ALPHABETS = {
    "ascii": [chr(c) for c in range(32, 127)],
    "latin1": [chr(c) for c in range(0xA0, 0x100)],
    "greek": list("ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩαβγδεζηθικλμνξοπρσςτυφχψω"),
    "turkish": list("İıŞşĞğÇçÖöÜü"),
    "marks": ["\u0301", "\u0308", "\u0303", "e", "a", "o"],
    "emoji": ["\U0001F600", "\U0001F511", "\U0001F680", "\u2764"],
    "digits": list("0123456789"),
    "words": WORDS,
}


def draw(rng):
    kinds = rng.sample(list(ALPHABETS), rng.randint(1, 3))
    length = rng.choice([rng.randint(8, 15), rng.randint(12, 24), rng.randint(16, 40)])
    out = ""
    while len(out) < length:
        kind = rng.choice(kinds)
        out += rng.choice(ALPHABETS[kind])
    if rng.random() < 0.1:
        out = "ß" * rng.randint(1, 3) + out
    if rng.random() < 0.05:
        out = rng.choice("abcdefgh") * length
    return out


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    cases = [[p, verdict(p)] for p in (draw(rng) for _ in range(count))]
    json.dump(cases, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
