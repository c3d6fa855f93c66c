// Sharing an incident with an organisation the user administers, and stopping it. The names of
// organisations come from the service and are rendered as text.
import { useEffect, useState } from "preact/hooks";
import type { Incident, OrgSummary } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";

export function IncidentSharing({ incident, onChanged }: { incident: Incident; onChanged: () => void }) {
  const shell = useShell();
  const [orgs, setOrgs] = useState<OrgSummary[]>([]);
  const [asking, setAsking] = useState<OrgSummary | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  useEffect(() => {
    let live = true;
    shell.client.call("access_orgs").then(
      (l) => live && setOrgs(l),
      () => live && setOrgs([]),
    );
    return () => {
      live = false;
    };
  }, [shell.client]);
  const act = async (run: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await run();
      setError(null);
      setAsking(null);
      onChanged();
    } catch (e) {
      setError(decodeError(e));
    }
    setBusy(false);
  };
  const sharedWith = incident.shared_org_id ? (orgs.find((o) => o.id === incident.shared_org_id)?.name ?? incident.shared_org_id) : null;
  const administered = orgs.filter((o) => o.active && (o.role === "owner" || o.role === "admin"));
  return (
    <div class="incident-sharing" id="incident-sharing">
      {sharedWith !== null ? (
        <p id="incident-shared-with">
          Shared with <span id="incident-shared-org">{sharedWith}</span>{" "}
          <button type="button" id="incident-unshare" disabled={busy} onClick={() => void act(() => shell.client.call("access_incident_unshare", { incidentId: incident.id }))}>
            Stop sharing
          </button>
        </p>
      ) : (
        administered.map((o) => (
          <button key={o.id} type="button" class="incident-share" data-org={o.id} onClick={() => setAsking(o)}>
            Share with {o.name}…
          </button>
        ))
      )}
      {asking && (
        <div class="confirm" role="alertdialog" id="incident-share-confirm">
          <p>Members of {asking.name} see its title, servers, notes and timeline.</p>
          <button type="button" class="primary" id="incident-share-yes" disabled={busy} onClick={() => void act(() => shell.client.call("access_incident_share", { orgId: asking.id, incidentId: incident.id }))}>
            Share
          </button>
          <button type="button" id="incident-share-no" onClick={() => setAsking(null)}>
            Cancel
          </button>
        </div>
      )}
      <ErrorLine error={error} />
    </div>
  );
}
