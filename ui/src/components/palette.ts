// The command palette's list: every action the page offers, found by the words typed.
export interface Action {
  id: string;
  title: string;
  group: string;
  shortcut?: string;
  run(): void | Promise<void>;
}

// Actions whose title and group hold every typed word (in any order, case ignored), those whose
// title starts with the first word first.
export function matchActions(actions: readonly Action[], query: string): Action[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return [...actions];
  const scored: { action: Action; score: number; index: number }[] = [];
  actions.forEach((action, index) => {
    const title = action.title.toLowerCase();
    const haystack = `${title} ${action.group.toLowerCase()}`;
    if (!words.every((w) => haystack.includes(w))) return;
    const score = title.startsWith(words[0]!) ? 0 : title.includes(` ${words[0]!}`) ? 1 : 2;
    scored.push({ action, score, index });
  });
  scored.sort((a, b) => a.score - b.score || a.index - b.index);
  return scored.map((s) => s.action);
}
