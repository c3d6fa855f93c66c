// The strength rule of a new sync passphrase, as the backend applies it, for the verdict shown
// while the passphrase is typed. The backend alone decides; both read the same case file in
// their tests.

export type Weakness = "TooShort" | "LowVariety" | "Repetitive" | "CommonWords";

export const WEAKNESS_TEXT: Record<Weakness, string> = {
  TooShort: "Use at least 12 characters.",
  LowVariety: "Use 16 or more characters, or mix letters, digits and symbols.",
  Repetitive: "Do not repeat one character or a simple sequence.",
  CommonWords: "Avoid common words and patterns like Password1234.",
};
export const STRONG_TEXT = "Strong enough";

export const COMMON_WORDS: readonly string[] = [
  "password", "passwort", "pass", "welcome", "qwerty", "qwertz", "azerty", "asdf", "zxcv", "abcd",
  "letmein", "admin", "login", "iloveyou", "love", "monkey", "dragon", "football", "baseball", "soccer",
  "hockey", "sunshine", "princess", "master", "shadow", "superman", "batman", "michael", "jordan", "trustno",
  "starwars", "hello", "freedom", "whatever", "summer", "winter", "spring", "autumn", "secret", "changeme",
  "default", "root", "test", "guest", "user", "kelvantrim", "computer", "internet", "ninja", "mustang",
  "access", "flower", "cheese", "pokemon", "charlie", "hunter", "ranger", "killer", "google", "apple",
  "samsung", "january", "february", "april", "august", "september", "october", "november", "december", "monday",
  "friday", "sunday", "server", "linux", "windows",
];

// Longest first, list order among equal lengths (sort is stable).
const BY_LENGTH = [...COMMON_WORDS].sort((a, b) => b.length - a.length).map((w) => [...w]);

const SUBSTITUTES: Record<string, string> = { "!": "i", "1": "i", $: "s", "5": "s", "0": "o", "3": "e", "4": "a", "@": "a", "7": "t" };

function isAlphabetic(c: string): boolean {
  const cp = c.codePointAt(0)!;
  if ((cp >= 0x61 && cp <= 0x7a) || (cp >= 0x41 && cp <= 0x5a)) return true;
  return cp >= 0xaa && /\p{Alphabetic}/u.test(c);
}

// The letter form: each character lower-cased alone, then letters kept and, in the substituted
// form, the look-alike digits and symbols read as letters.
export function letters(chars: readonly string[], substituted: boolean): string[] {
  const out: string[] = [];
  for (const c of chars)
    for (const l of [...c.toLowerCase()]) {
      const as = SUBSTITUTES[l];
      if (as !== undefined) {
        if (substituted) out.push(as);
      } else if (isAlphabetic(l)) out.push(l);
    }
  return out;
}

export function commonCoverage(form: readonly string[]): number {
  let rest = [...form];
  for (const word of BY_LENGTH) {
    if (rest.length < word.length) continue;
    const next: string[] = [];
    let i = 0;
    while (i < rest.length) {
      let match = i + word.length <= rest.length;
      for (let k = 0; match && k < word.length; k++) match = rest[i + k] === word[k];
      if (match) i += word.length;
      else next.push(rest[i++]!);
    }
    rest = next;
  }
  return form.length - rest.length;
}

function isSymbol(cp: number): boolean {
  return cp === 32 || (cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 126);
}

// Null when acceptable.
export function checkPassphrase(passphrase: string): Weakness | null {
  const chars = [...passphrase];
  const n = chars.length;
  if (n < 12) return "TooShort";
  const cps = chars.map((c) => c.codePointAt(0)!);
  let stepped = false;
  for (let i = 1; i < n && !stepped; i++) stepped = Math.abs(cps[i]! - cps[i - 1]!) >= 2;
  if (!stepped || new Set(cps).size < 3) return "Repetitive";
  for (const substituted of [false, true]) {
    const form = letters(chars, substituted);
    const covered = commonCoverage(form);
    if (n <= 15 && covered > 0) return "CommonWords";
    if (n >= 16 && covered > 0 && 2 * covered >= form.length) return "CommonWords";
  }
  if (n >= 16 && chars.some(isAlphabetic)) return null;
  let lower = false, upper = false, digit = false, symbol = false, other = false;
  for (const cp of cps) {
    lower ||= cp >= 0x61 && cp <= 0x7a;
    upper ||= cp >= 0x41 && cp <= 0x5a;
    digit ||= cp >= 0x30 && cp <= 0x39;
    symbol ||= isSymbol(cp);
    other ||= cp >= 0x80;
  }
  const pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 33 : 0) + (other ? 100 : 0);
  const classes = [lower, upper, digit, symbol, other].filter(Boolean).length;
  const bits = n * Math.log2(pool === 0 ? 1 : pool);
  return bits < 60 || classes < 3 ? "LowVariety" : null;
}

// What is shown under the passphrase while it is typed.
export function verdict(passphrase: string): string {
  const weak = checkPassphrase(passphrase);
  return weak ? WEAKNESS_TEXT[weak] : STRONG_TEXT;
}
