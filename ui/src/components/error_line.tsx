import { useState } from "preact/hooks";
import type { CommandError } from "../bridge/errors";

// A refusal as the backend worded it, with its code and correlation id on request.
export function ErrorLine({ error }: { error: CommandError | null }) {
  const [open, setOpen] = useState(false);
  if (!error) return null;
  return (
    <div class="error-line" role="alert">
      <span class="error-text">{error.message}</span>{" "}
      <button type="button" class="link" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "Hide details" : "Details"}
      </button>
      {open && (
        <ul class="error-details">
          {error.details.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
