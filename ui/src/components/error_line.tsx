import { useState } from "preact/hooks";
import type { CommandError } from "../bridge/errors";
import { useShell } from "./context";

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
        <>
          <ul class="error-details">
            {error.details.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
          <CopyDetails error={error} />
        </>
      )}
    </div>
  );
}

// Copies the message and its details, for a report to whoever looks after the installation.
export function CopyDetails({ error }: { error: CommandError }) {
  const shell = useShell();
  const copy = async () => {
    try {
      await shell.client.call("clipboard_write_text", { text: [error.message, ...error.details].join("\n") });
      shell.toast("info", "The error details were copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  return (
    <button type="button" class="link copy" onClick={copy}>
      Copy details
    </button>
  );
}
