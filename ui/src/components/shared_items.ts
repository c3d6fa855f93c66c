// What several screens share about the items an organisation shares: the words for the user's
// access levels on one, and the way to the Organization screen's shared library. A request made
// before that screen is loaded waits for it.

const WORDS: [string, string][] = [
  ["view", "view"],
  ["use", "run or copy"],
  ["edit", "change"],
  ["approve", "approve"],
  ["manage", "manage"],
];

// The user's levels in words, in level order; "no access" when there are none.
export function permissionWords(permissions: readonly string[]): string {
  const words = WORDS.filter(([level]) => permissions.includes(level)).map(([, word]) => word);
  return words.length === 0 ? "no access" : words.join(", ");
}

let handler: (() => void) | null = null;
let waiting = false;

export function requestSharedLibrary(): void {
  if (handler) handler();
  else waiting = true;
}

// Returns the function that stops handling.
export function handleSharedLibraryRequests(fn: () => void): () => void {
  handler = fn;
  if (waiting) {
    waiting = false;
    fn();
  }
  return () => {
    if (handler === fn) handler = null;
  };
}
