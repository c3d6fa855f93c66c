// A row's Delete that asks in place: the button, or the question with Cancel (focused, so Enter
// keeps the row) and Delete. Each screen keeps its own question and the class names its styles
// and window tests find.

export interface ConfirmDeleteProps {
  asking: boolean;
  question: string;
  // The class of the first Delete, of Cancel, and of the Delete that confirms ("danger" is added).
  classes: { ask: string; cancel: string; confirm: string };
  // "group" names the group by its question (for a row of other buttons); "alertdialog" does not.
  role: "group" | "alertdialog";
  onAsk: () => void;
  onCancel: () => void;
  onConfirm: () => void;
}

export function ConfirmDelete({ asking, question, classes, role, onAsk, onCancel, onConfirm }: ConfirmDeleteProps) {
  if (!asking) {
    return (
      <button type="button" class={classes.ask} onClick={onAsk}>
        Delete
      </button>
    );
  }
  return (
    <span class="confirm" role={role} aria-label={role === "group" ? question : undefined}>
      {question}{" "}
      <button type="button" class={classes.cancel} autofocus onClick={onCancel}>
        Cancel
      </button>
      <button type="button" class={`danger ${classes.confirm}`} onClick={onConfirm}>
        Delete
      </button>
    </span>
  );
}
