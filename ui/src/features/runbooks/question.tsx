// A yes-or-no question of the Runbooks screens, its focus on the safe answer.
import { useEffect, useRef } from "preact/hooks";

export function Question({ id, text, yes, no = "Cancel", onYes, onNo }: { id: string; text: string; yes: string; no?: string; onYes: () => void; onNo: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div class="dialog-backdrop">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby={`${id}-text`} id={id} onKeyDown={(e) => e.key === "Escape" && onNo()}>
        <p id={`${id}-text`}>{text}</p>
        <div class="dialog-actions">
          <button type="button" class="primary" id={`${id}-yes`} onClick={onYes}>
            {yes}
          </button>
          <button type="button" id={`${id}-no`} ref={cancel} onClick={onNo}>
            {no}
          </button>
        </div>
      </div>
    </div>
  );
}
