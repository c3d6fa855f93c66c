// "Summarise with AI…" of an incident's page: the incident and its timeline are previewed as
// they would be sent, and the model's summary is shown as text with Copy.
import { useMemo, useState } from "preact/hooks";
import { AiActionDialog } from "./ai_action_dialog";
import type { AiCaller } from "./ai_action";
import { useShell } from "./context";

export function AiSummariseButton({ incidentId }: { incidentId: string }) {
  const shell = useShell();
  const [open, setOpen] = useState(false);
  const action = useMemo(() => ({ kind: "incident" as const, incident_id: incidentId }), [incidentId]);
  return (
    <>
      <button type="button" id="incident-ai-summary" onClick={() => setOpen(true)}>
        Summarise with AI…
      </button>
      {open && (
        <AiActionDialog
          caller={shell.client as unknown as AiCaller}
          action={action}
          title="Summarise the incident with AI"
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}
