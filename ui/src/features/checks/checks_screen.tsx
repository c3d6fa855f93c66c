// The Checks screen: the health checks of the servers (health_tab.tsx) and the saved certificate
// checks, each with its state, end of
// validity and days left (marked at 30, 14 and 7), detail and checked time, Check now and
// Delete; and the editor of a new check. Stored texts are shown as text.
import { focusOnOpen } from "../../components/dialog_focus";
import { useEffect, useMemo } from "preact/hooks";
import type { Server, TlsCheck } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { useScreenActions, useShell } from "../../components/context";
import { handle } from "../../components/inventory_hub";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { useSavedServers } from "../../components/run_view";
import { useSubscription } from "../../components/subscription";
import { Time } from "../../components/time";
import { HealthTab } from "./health_tab";
import { healthChecksModel } from "./health";
import { checksModel, daysLeft, daysMark, sortChecks, stateText, target, type ChecksModel } from "./checks";
import { ConfirmDelete } from "../../components/confirm_delete";

// "Checks…" from elsewhere (the Servers screen's detail pane, the palette): the Health checks
// tab (or the one of the editor asked for), the server chosen for a new check of either kind.
// Returns the function that stops routing.
export function routeChecks(client: Client, openScreen: (id: "checks") => void): () => void {
  return handle("openChecks", ({ serverId, editor }) => {
    const model = checksModel(client);
    const health = healthChecksModel(client);
    model.setTab(editor === "certificate" ? "certificates" : "health");
    if (serverId !== undefined) {
      model.setForm({ serverId });
      health.setForm({ serverId });
    }
    if (editor === "certificate") model.openEditor();
    if (editor === "health") health.openEditor();
    openScreen("checks");
  });
}

const EDITOR_FIELDS = ["serverId", "host", "port", "sni", "fromServer"];

function serverName(servers: readonly Server[], id: string): string {
  return servers.find((s) => s.id === id)?.name ?? id;
}

function CertificateRow({ check, model, servers }: { check: TlsCheck; model: ChecksModel; servers: readonly Server[] }) {
  const last = check.last;
  const days = last?.expiresAtMs != null ? daysLeft(last.expiresAtMs, Date.now()) : null;
  const mark = days === null ? null : daysMark(days);
  const running = model.running.has(check.id);
  return (
    <tr data-check={check.id} class={`cert-row state-${last?.state ?? "none"}`}>
      <td class="mono cert-target">
        {target(check)}
        {check.sni && <div class="muted">SNI {check.sni}</div>}
      </td>
      <td>{serverName(servers, check.serverId)}</td>
      <td>{check.fromServer ? `from ${serverName(servers, check.serverId)}` : "from this computer"}</td>
      <td>
        <span class={`badge cert-state ${last?.state ?? "unchecked"}`}>{stateText(check)}</span>
      </td>
      <td>
        {last?.expiresAtMs != null ? (
          <>
            <Time value={last.expiresAtMs} />
            <span class={`days-left${mark ? ` mark-${mark}` : ""}`}>{days! < 0 ? ` expired ${-days!} days ago` : ` ${days} days`}</span>
          </>
        ) : (
          "—"
        )}
      </td>
      <td class="cert-detail">{last?.detail ?? ""}</td>
      <td>{check.checkedAt ? <Time value={check.checkedAt} /> : "—"}</td>
      <td class="row-actions">
        <button type="button" class="check-now" disabled={running} onClick={() => void model.run(check.id)}>
          {running ? "Checking…" : "Check now"}
        </button>
        {running && (
          <button type="button" class="cancel-check" disabled={model.stopping.has(check.id)} onClick={() => void model.cancel(check.id)}>
            {model.stopping.has(check.id) ? "Stopping…" : "Stop"}
          </button>
        )}
        <ConfirmDelete
          asking={model.confirmDelete === check.id}
          question="Delete this certificate check?"
          classes={{ ask: "delete", cancel: "cancel-delete", confirm: "confirm-delete" }}
          role="group"
          onAsk={() => model.askDelete(check.id)}
          onCancel={() => model.askDelete(null)}
          onConfirm={() => void model.remove(check.id)}
        />
      </td>
    </tr>
  );
}

function CertificateEditor({ model, servers }: { model: ChecksModel; servers: readonly Server[] }) {
  const shell = useShell();
  const { form, formError } = model;
  const save = () => void model.save();
  return (
    <form
      ref={focusOnOpen}
      id="cert-editor"
      class="check-editor"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <h3>New certificate check</h3>
      {formError && !EDITOR_FIELDS.includes(formError.context.field ?? "") && <ErrorLine error={formError} />}
      <label class="field" for="cert-server">
        <span>Server</span>
        <select id="cert-server" value={form.serverId} onChange={(e) => model.setForm({ serverId: (e.target as HTMLSelectElement).value })}>
          <option value="">Choose a server</option>
          {servers.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        <FieldError prefix="cert-error-" error={formError} field="serverId" />
      </label>
      <label class="field" for="cert-host">
        <span>Host</span>
        <input id="cert-host" value={form.host} spellcheck={false} autocomplete="off" onInput={(e) => model.setForm({ host: (e.target as HTMLInputElement).value })} />
        <FieldError prefix="cert-error-" error={formError} field="host" />
      </label>
      <label class="field" for="cert-port">
        <span>Port</span>
        <input id="cert-port" value={form.port} inputMode="numeric" onInput={(e) => model.setForm({ port: (e.target as HTMLInputElement).value })} />
        <FieldError prefix="cert-error-" error={formError} field="port" />
      </label>
      <label class="field" for="cert-sni">
        <span>SNI name (optional)</span>
        <input id="cert-sni" value={form.sni} spellcheck={false} autocomplete="off" onInput={(e) => model.setForm({ sni: (e.target as HTMLInputElement).value })} />
        <FieldError prefix="cert-error-" error={formError} field="sni" />
      </label>
      <label class="field checkbox" for="cert-from-server">
        <input id="cert-from-server" type="checkbox" checked={form.fromServer} onChange={(e) => model.setForm({ fromServer: (e.target as HTMLInputElement).checked })} />
        <span>Check from the server over SSH</span>
        <FieldError prefix="cert-error-" error={formError} field="fromServer" />
      </label>
      <div class="actions">
        <button type="submit" id="cert-save" class="primary" disabled={model.saving}>
          Save
        </button>
        <button type="button" id="cert-close" onClick={() => model.closeEditor()}>
          Close
        </button>
      </div>
      {model.saved && (
        <p class="ok" id="cert-saved" role="status">
          Saved {target(model.saved)}.{" "}
          <button type="button" id="cert-check-saved" onClick={() => void shell.track(`Check ${target(model.saved!)}`, model.run(model.saved!.id))}>
            Check now
          </button>
        </p>
      )}
    </form>
  );
}

export function ChecksScreen() {
  const shell = useShell();
  const model = useMemo(() => checksModel(shell.client), [shell.client]);
  const health = useMemo(() => healthChecksModel(shell.client), [shell.client]);
  useSubscription(model);
  useSubscription(health);
  const servers = useSavedServers();
  useEffect(() => {
    void model.load();
    void health.load();
  }, [model, health]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    Object.defineProperty((w.__klvTest ??= {}), "checks", { configurable: true, enumerable: true, get: () => model.snapshot() });
    Object.defineProperty(w.__klvTest, "healthChecks", { configurable: true, enumerable: true, get: () => health.snapshot() });
  }, [model, health]);
  // N opens the shown tab's editor, unless the focus is in a field.
  const keys = (e: KeyboardEvent) => {
    if (e.key !== "n" || e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
    const t = e.target as HTMLElement | null;
    if (t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
    e.preventDefault();
    if (model.tab === "health") health.openEditor();
    else model.openEditor();
  };
  useScreenActions([
    { id: "checks-sort", title: model.byDaysLeft ? "Sort certificate checks oldest first" : "Sort certificate checks by days left", group: "Checks", run: () => model.toggleSort() },
  ]);
  const rows = sortChecks(model.checks, model.byDaysLeft);
  return (
    <section class="screen checks" aria-labelledby="checks-title" tabIndex={0} onKeyDown={keys}>
      <header class="screen-head">
        <h2 id="checks-title">Checks</h2>
      </header>
      <div class="tool-tabs" role="tablist" aria-label="Checks">
        <button type="button" role="tab" id="checks-tab-health" aria-selected={model.tab === "health"} class={model.tab === "health" ? "selected" : ""} onClick={() => model.setTab("health")}>
          Health checks
        </button>
        <button type="button" role="tab" id="checks-tab-certificates" aria-selected={model.tab === "certificates"} class={model.tab === "certificates" ? "selected" : ""} onClick={() => model.setTab("certificates")}>
          Certificates
        </button>
      </div>
      {model.tab === "health" ? <HealthTab model={health} servers={servers} /> : <Certificates model={model} servers={servers} rows={rows} />}
    </section>
  );
}

function Certificates({ model, servers, rows }: { model: ChecksModel; servers: readonly Server[]; rows: TlsCheck[] }) {
  return (
    <>
      <div class="actions">
        <button type="button" id="cert-new" onClick={() => model.openEditor()}>
          New certificate check
        </button>
        <label class="checkbox" for="cert-sort">
          <input id="cert-sort" type="checkbox" checked={model.byDaysLeft} onChange={() => model.toggleSort()} />
          Sort by days left
        </label>
      </div>
      {model.editorOpen && <CertificateEditor model={model} servers={servers} />}
      {model.error && <ErrorLine error={model.error} />}
      {model.loaded && rows.length === 0 ? (
        <p id="cert-empty">No certificate checks yet.</p>
      ) : (
        <table class="entries" id="cert-table">
          <thead>
            <tr>
              <th>Host</th>
              <th>Server</th>
              <th>Checked</th>
              <th>State</th>
              <th>Expires</th>
              <th>Detail</th>
              <th>Last check</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((c) => (
              <CertificateRow key={c.id} check={c} model={model} servers={servers} />
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}
