// Runs before the chart library loads: the library reads navigator.language as it starts, and a
// window started under LANG=C.UTF-8 reports "C", which Intl refuses, so the library would not
// load. The language is then replaced by Intl's own resolved default.
export function usableLanguage(language: string | undefined): string | null {
  if (!language) return Intl.DateTimeFormat().resolvedOptions().locale;
  try {
    return Intl.getCanonicalLocales(language)[0] ?? Intl.DateTimeFormat().resolvedOptions().locale;
  } catch {
    return Intl.DateTimeFormat().resolvedOptions().locale;
  }
}

if (typeof navigator !== "undefined") {
  const usable = usableLanguage(navigator.language);
  if (usable !== navigator.language) Object.defineProperty(navigator, "language", { configurable: true, get: () => usable });
}
