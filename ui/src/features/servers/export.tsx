// "Export to file…": the chosen servers written to a servers exchange file through the save
// dialog, and what was written and left out.
import type { ExportResult } from "@klv/commands";
import { useEffect, useState } from "preact/hooks";
import type { CommandError } from "../../bridge/errors";
import { decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { focusOnOpen } from "../../components/dialog_focus";
import { handle, type HubRequests } from "../../components/inventory_hub";

export const EXPORT_NAME = "servers.klvservers";

export function exportSummary(r: ExportResult): string {
  return `${r.exported} servers and ${r.bastions} bastions written; left out: ${r.managed} managed, ${r.unsupported} unsupported`;
}

type Request = HubRequests["openExport"];

// Mounted once in the frame, so that any screen can ask for it; opens on every export request.
export function ExportDialog() {
  const shell = useShell();
  const [request, setRequest] = useState<Request | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  useEffect(
    () =>
      handle("openExport", (r) => {
        setRequest(r);
        setResult(null);
        setError(null);
      }),
    [],
  );
  if (!request) return null;
  const close = () => setRequest(null);
  const run = async () => {
    setError(null);
    try {
      const path = await shell.client.saveFile({
        title: "Export servers",
        suggestedName: EXPORT_NAME,
        filters: [{ name: "Servers files", patterns: ["*.klvservers"] }],
      });
      if (path === null) return;
      setBusy(true);
      const reply = await shell.track("Exporting servers", shell.client.call("servers_export", { serverIds: request.ids, path }));
      setResult(exportSummary(reply));
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="dialog-backdrop" id="export-dialog">
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="export-title" onKeyDown={(e) => e.key === "Escape" && close()}>
        <h3 id="export-title">Export servers</h3>
        <p>
          {request.ids.length} servers from <span class="export-label">{request.label}</span>
        </p>
        {result && (
          <p class="ok" id="export-result" role="status">
            {result}
          </p>
        )}
        <ErrorLine error={error} />
        <div class="dialog-actions">
          <button type="button" onClick={close}>
            {result ? "Close" : "Cancel"}
          </button>
          {!result && (
            <button type="button" class="primary" id="export-run" disabled={busy || request.ids.length === 0} onClick={run}>
              Export to file…
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
