// Where the keys go when a dialog opens: its first field, or else its safe button (the one that
// changes nothing: Cancel, Refuse, Close), so that a key pressed at once neither reaches the
// screen behind the dialog nor confirms anything by chance.

const FIELDS = "input:not([type=hidden]):not(:disabled), select:not(:disabled), textarea:not(:disabled)";

function shown(element: HTMLElement): boolean {
  return element.getClientRects().length > 0;
}

// Moves the focus into `dialog` unless it is there already. The safe button is the one marked
// `data-safe`, else the first button.
export function focusDialog(dialog: HTMLElement | null): void {
  if (!dialog || !dialog.isConnected || dialog.contains(document.activeElement)) return;
  const field = [...dialog.querySelectorAll<HTMLElement>(FIELDS)].find(shown);
  const safe =
    dialog.querySelector<HTMLElement>("button[data-safe]:not(:disabled)") ?? [...dialog.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")].find(shown);
  (field ?? safe)?.focus();
}

// The ref of a dialog's element: the focus goes into the dialog once it is in the page (after the
// render that made it, before it is painted).
export function focusOnOpen(dialog: HTMLElement | null): void {
  if (dialog) queueMicrotask(() => focusDialog(dialog));
}
