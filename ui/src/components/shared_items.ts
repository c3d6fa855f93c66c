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

export interface PublishChoice {
  label: string;
  itemId: string | null;
}

// Sharing a local runbook or snippet: a new item, or an update of the shared one of the same name
// and kind that the user may change.
export function publishChoices(
  kind: "runbook" | "snippet",
  name: string,
  org: string,
  items: readonly { item_id: string; kind: string; name: string; permissions: readonly string[] }[],
): PublishChoice[] {
  const out: PublishChoice[] = [{ label: `Share with ${org} as a new item`, itemId: null }];
  for (const i of items)
    if (i.kind === kind && i.name === name && i.permissions.includes("edit")) out.push({ label: `Update ${i.name}`, itemId: i.item_id });
  return out;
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
