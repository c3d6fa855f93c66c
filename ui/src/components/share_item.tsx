// "Share with {organisation}…" for a local runbook or snippet: as a new item of the
// organisation's shared library, or as an update of the shared one of the same name and kind.
// Names from the service and the vault are rendered as text.
import { useEffect, useState } from "preact/hooks";
import type { OrgSummary, SharedItem } from "@klv/commands";
import { CommandError, decodeError } from "../bridge/errors";
import { ErrorLine } from "./error_line";
import { useShell } from "./context";
import { publishChoices, type PublishChoice } from "./shared_items";

export function ShareItem({ kind, localId, name }: { kind: "runbook" | "snippet"; localId: string; name: string }) {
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
      setAsking({ org, choices: publishChoices(kind, name, org.name, items) });
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const publish = async (org: OrgSummary, itemId: string | null) => {
    setBusy(true);
    try {
      await shell.client.call("access_shared_publish", { orgId: org.id, kind, localId, itemId });
      setAsking(null);
      setError(null);
      shell.toast("info", `${name} is shared with ${org.name}.`);
    } catch (e) {
      setError(decodeError(e));
    }
    setBusy(false);
  };
  if (orgs.length === 0) return null;
  const p = kind === "runbook" ? "rb" : "snippet";
  return (
    <div class={`${p}-share`} id={`${p}-share`}>
      {orgs.map((o) => (
        <button key={o.id} type="button" class={`${p}-share-open`} data-org={o.id} onClick={() => void open(o)}>
          Share with {o.name}…
        </button>
      ))}
      {asking && (
        <div class="confirm" role="alertdialog" id={`${p}-share-choices`}>
          {asking.choices.map((c) => (
            <button key={c.itemId ?? "new"} type="button" class={`${p}-share-go`} data-item={c.itemId ?? ""} disabled={busy} onClick={() => void publish(asking.org, c.itemId)}>
              {c.label}
            </button>
          ))}
          <button type="button" id={`${p}-share-cancel`} onClick={() => setAsking(null)}>
            Cancel
          </button>
        </div>
      )}
      <ErrorLine error={error} />
    </div>
  );
}
