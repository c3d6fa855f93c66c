// The picker's "This computer" group and the palette's local-shell actions. A detached window
// offers neither: local shells open only in the main window (local_shells.ts says why).
import { useEffect } from "preact/hooks";
import type { Action } from "../../components/palette";
import { shellChoices, THIS_COMPUTER } from "./local_shells";
import type { Terminals } from "./terminals";

export function ThisComputer({ terminals, words, onOpened }: { terminals: Terminals; words: string[]; onOpened?: () => void }) {
  useEffect(() => {
    if (!terminals.detached) void terminals.loadLocalShells();
  }, [terminals]);
  const list = terminals.localShells;
  if (terminals.detached || !list) return null;
  const shown = shellChoices(list).filter((c) => words.every((w) => `${c.name} ${THIS_COMPUTER}`.includes(w)));
  if (shown.length === 0) return null;
  return (
    <section class="local-shells" aria-label="This computer">
      <h4>This computer</h4>
      <ul class="local-shell-list">
        {shown.map((c) => (
          <li key={c.name} data-shell={c.name} class={c.isDefault ? "default" : ""}>
            <button
              type="button"
              class="open-local"
              onClick={() => {
                void terminals.openLocal(c.isDefault ? undefined : c.name);
                onOpened?.();
              }}
            >
              <span class="shell-name">{c.name}</span>
              {c.isDefault && <span class="badge default-shell">default</span>}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// "New local shell" (the default) and one "New local shell: {name}" per installed shell.
export function localShellActions(terminals: Terminals): Action[] {
  if (terminals.detached) return [];
  const actions: Action[] = [{ id: "term-local", title: "New local shell", group: "Terminal", shortcut: "Ctrl+Shift+L", run: () => terminals.openLocal() }];
  for (const c of terminals.localShells ? shellChoices(terminals.localShells) : [])
    actions.push({ id: `term-local-${c.name}`, title: `New local shell: ${c.name}`, group: "Terminal", run: () => terminals.openLocal(c.name) });
  return actions;
}
