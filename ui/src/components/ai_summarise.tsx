// "Summarise with AI…" of an incident's page: the incident and its timeline are previewed as
// they would be sent, and the model's summary is shown as text with Copy.
import { useState } from "preact/hooks";
import { AiActionDialog } from "./ai_action_dialog";
import type { AiCaller } from "./ai_action";
import { useShell } from "./context";

export function AiSummariseButton({ incidentId }: { incidentId: string }) {
  const shell = useShell();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" id="incident-ai-summary" onClick={() => setOpen(true)}>
        Summarise with AI…
      </button>
      {open && (
        <AiActionDialog
          caller={shell.client as unknown as AiCaller}
          action={{ kind: "incident", incident_id: incidentId }}
          title="Summarise the incident with AI"
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}
