// "Share with {organisation}…" for a local runbook: as a new item of the organisation's shared
// library, or as a new version of the shared runbook of the same name. Names from the service
// and the vault are rendered as text.
import { useEffect, useState } from "preact/hooks";
import type { OrgSummary, Runbook, SharedItem } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { publishChoices, type PublishChoice } from "../../components/shared_items";

export function ShareRunbook({ runbook }: { runbook: Runbook }) {
  const shell = useShell();
  const [orgs, setOrgs] = useState<OrgSummary[]>([]);
  const [asking, setAsking] = useState<{ org: OrgSummary; choices: PublishChoice[] } | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    shell.client.call("access_orgs").then(
      (l) => live && setOrgs(l.filter((o) => o.active)),
      () => live && setOrgs([]),
    );
    return () => {
      live = false;
    };
  }, [shell.client]);
  const open = async (org: OrgSummary) => {
    setError(null);
    try {
      const items: SharedItem[] = await shell.client.call("access_shared_list", { orgId: org.id });
      setAsking({ org, choices: publishChoices("runbook", runbook.name, org.name, items) });
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const publish = async (org: OrgSummary, itemId: string | null) => {
    setBusy(true);
    try {
      await shell.client.call("access_shared_publish", { orgId: org.id, kind: "runbook", localId: runbook.id, itemId });
      setAsking(null);
      setError(null);
      shell.toast("info", `${runbook.name} is shared with ${org.name}.`);
    } catch (e) {
      setError(decodeError(e));
    }
    setBusy(false);
  };
  if (orgs.length === 0) return null;
  return (
    <div class="rb-share" id="rb-share">
      {orgs.map((o) => (
        <button key={o.id} type="button" class="rb-share-open" data-org={o.id} onClick={() => void open(o)}>
          Share with {o.name}…
        </button>
      ))}
      {asking && (
        <div class="confirm" role="alertdialog" id="rb-share-choices">
          {asking.choices.map((c) => (
            <button key={c.itemId ?? "new"} type="button" class="rb-share-go" data-item={c.itemId ?? ""} disabled={busy} onClick={() => void publish(asking.org, c.itemId)}>
              {c.label}
            </button>
          ))}
          <button type="button" id="rb-share-cancel" onClick={() => setAsking(null)}>
            Cancel
          </button>
        </div>
      )}
      <ErrorLine error={error} />
    </div>
  );
}
