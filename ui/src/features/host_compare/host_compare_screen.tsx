// The Compare hosts screen: two to five SSH servers, the packages, kernel parameters and files to
// read (one per line), and the grid of what each server reported, a column per server, with the
// cells that differ marked and "Only differences" to hide the rest. Server texts are shown as
// text.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Server } from "@klv/commands";
import { useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { useSavedServers } from "../../components/run_view";
import { isProduction, shownServers } from "../../components/server_filter";
import { useSubscription } from "../../components/subscription";
import { hostCompareModel, probingText, visibleRows, type Cell } from "./host_compare";

function CellView({ cell }: { cell: Cell | null }) {
  const shell = useShell();
  if (!cell) return <td class="hc-none" />;
  const copy = async () => {
    try {
      await shell.client.call("clipboard_write_text", { text: cell.full });
      shell.toast("info", "Copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  return (
    <td class={cell.missing ? "hc-missing" : "hc-value"} title={cell.full} onDblClick={() => void copy()}>
      {cell.text}
    </td>
  );
}

export function HostCompareScreen() {
  const shell = useShell();
  const model = useMemo(() => hostCompareModel(shell.client), [shell.client]);
  useSubscription(model);
  const servers = useSavedServers();
  const [filter, setFilter] = useState("");
  const ssh = servers.filter((s) => s.protocols.includes("ssh"));
  const shown = shownServers(servers, filter);
  const chosen = new Set(model.selected);
  const error = model.error;
  const area = (id: string, field: "packages" | "sysctls" | "files", label: string, placeholder: string) => (
    <label class="field" for={id}>
      <span>{label}</span>
      <textarea id={id} class="mono" rows={4} spellcheck={false} placeholder={placeholder} value={model[field]} onInput={(e) => model.set({ [field]: (e.target as HTMLTextAreaElement).value })} />
      <FieldError prefix="hc-error-" error={error} field={field} />
    </label>
  );
  const grid = model.grid;
  const rows = grid ? visibleRows(grid, model.onlyDifferences) : [];
  return (
    <section class="screen host-compare" aria-labelledby="host-compare-title">
      <header class="screen-head">
        <h2 id="host-compare-title">Compare hosts</h2>
      </header>
      <form
        class="hc-form"
        onSubmit={(e) => {
          e.preventDefault();
          void shell.track("Compare hosts", model.compare(ssh));
        }}
      >
        <fieldset>
          <legend>Servers (2 to 5)</legend>
          <input id="hc-filter" placeholder="Filter: name, tag:db, env:prod, in:folder" value={filter} spellcheck={false} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
          <FieldError prefix="hc-error-" error={error} field="serverIds" />
          <ul class="mh-targets">
            {shown.map((s) => (
              <li key={s.id}>
                <label>
                  <input type="checkbox" class="hc-target" data-id={s.id} checked={chosen.has(s.id)} onChange={(e) => model.toggle(s.id, (e.target as HTMLInputElement).checked, ssh)} />
                  {s.name}
                  {s.environment !== "" && <span class={`badge env${isProduction(s.environment) ? " production" : ""}`}>{s.environment}</span>}
                </label>
              </li>
            ))}
          </ul>
        </fieldset>
        {area("hc-packages", "packages", "Packages, one per line", "nginx")}
        {area("hc-sysctls", "sysctls", "Kernel parameters, one per line", "net.ipv4.ip_forward")}
        {area("hc-files", "files", "Files, one per line", "/etc/ssh/sshd_config")}
        <div class="actions">
          <button type="submit" id="hc-compare" class="primary" disabled={model.probing}>
            Compare
          </button>
          <label>
            <input type="checkbox" id="hc-only-differences" checked={model.onlyDifferences} onChange={(e) => model.set({ onlyDifferences: (e.target as HTMLInputElement).checked })} />
            Only differences
          </label>
        </div>
        {model.probing && (
          <p class="progress" role="status" id="hc-probing">
            {probingText(model.selected.length)}
          </p>
        )}
        {error && !["serverIds", "packages", "sysctls", "files"].includes(error.context.field ?? "") && <ErrorLine error={error} />}
      </form>
      {grid && (
        <table class="entries hc-grid" id="hc-grid">
          <thead>
            <tr>
              <th />
              {grid.columns.map((c) => (
                <th key={c.serverId} class="hc-column">
                  {c.name}
                  {c.error !== null && <div class="hc-error field-error">{c.error}</div>}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.key} class={row.differ ? "hc-row differ" : "hc-row"} data-key={row.key}>
                <th class="hc-label">
                  {row.group !== "system" && row.group !== "kernel" && <span class="muted">{row.group} </span>}
                  {row.label}
                </th>
                {row.cells.map((cell, i) => (
                  <CellView key={i} cell={cell} />
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
