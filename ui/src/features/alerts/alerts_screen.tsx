// The Alerts screen: the fired alerts with a server's alerts of 300 s grouped under their head,
// repeats folded ("×3"), the covering maintenance window, the rule's suggested runbook, and
// acknowledgement of one alert or a whole group. Every stored text is shown as text.
import { useEffect, useRef, useState } from "preact/hooks";
import type { AlertDeliveryStatus } from "@klv/commands";
import { alertDeliveryLines, deliveredTo, NOT_DELIVERED } from "./delivery";
import type { OperatorAlert, Server } from "@klv/commands";
import { useScreenActions, useShell } from "../../components/context";
import { openIncident } from "../../components/incident_hub";
import { ErrorLine } from "../../components/error_line";
import { localTime, utcTime } from "../../components/dates";
import { openRunbookRun } from "../../components/runs_hub";
import { useSubscription } from "../../components/subscription";
import { isProductionServer } from "../../components/server_filter";
import { alertRun, alertsModel, automaticRunText, countText, figuresText, maintenanceText, type AlertGroup, type AlertRow, type AlertsModel, type InventorySource, unnamedServers } from "./alerts";

// Opens the Incidents screen's new-incident dialog filled from the alert.
function incidentFrom(a: OperatorAlert, openScreen: (id: "incidents") => void): void {
  openIncident({ alert: { alertId: a.id, serverId: a.server_id, message: a.message, firedAt: a.fired_at } });
  openScreen("incidents");
}

function Row({ row, model, servers, member }: { row: AlertRow; model: AlertsModel; servers: readonly Server[]; member: boolean }) {
  const shell = useShell();
  const a: OperatorAlert = row.alert;
  const server = servers.find((s) => s.id === a.server_id);
  const rule = model.rule(a.rule_id);
  const runbook = model.runbookName(rule);
  const maintenance = maintenanceText(a, model.view.windows);
  const run = alertRun(a.id, model.view.runs);
  const delivery = alertDeliveryLines(a.id, model.view.deliveries);
  return (
    <div class={`alert-row${member ? " member" : ""}${a.acknowledged_at ? " acknowledged" : ""}`} data-alert-id={a.id} data-rule-id={a.rule_id}>
      <span class="alert-server">
        {server?.name ?? a.server_id}
        {isProductionServer(server) && <span class="badge production">production</span>}
      </span>
      <span class="alert-metric">
        {figuresText(a)}
      </span>
      <span class="alert-message">{a.message}</span>
      {a.count > 1 && <span class="alert-count">×{a.count}</span>}
      <span class="alert-times">
        fired <time title={utcTime(a.fired_at)}>{localTime(a.fired_at)}</time>
        {a.last_seen_at && (
          <>
            , last seen <time title={utcTime(a.last_seen_at)}>{localTime(a.last_seen_at)}</time>
          </>
        )}
      </span>
      {row.orphan && <span class="alert-note">grouped with an earlier alert</span>}
      {delivery.took && <span class="alert-delivered">{delivery.took}</span>}
      {delivery.failed.map((f) => (
        <span class="alert-delivery-failed error" key={f}>
          {f}
        </span>
      ))}
      {maintenance && <span class="alert-maintenance">{maintenance}</span>}
      {runbook && !run && <span class="alert-runbook">Suggested runbook: {runbook}</span>}
      {run && (
        <button type="button" class={`link alert-auto-run status-${run.status}`} data-run-id={run.id} title="Open this run in Runbook runs" onClick={() => (openRunbookRun(run.id), shell.openScreen("runbook_runs"))}>
          {automaticRunText(run)}
        </button>
      )}
      <button type="button" class="alert-incident" title="I" onClick={() => incidentFrom(a, shell.openScreen)}>
        Open incident…
      </button>
      {a.acknowledged_at ? (
        <span class="alert-acked">acknowledged {localTime(a.acknowledged_at)}</span>
      ) : (
        <button type="button" class="alert-ack" onClick={() => void model.acknowledge(a.id)}>
          Acknowledge
        </button>
      )}
    </div>
  );
}

export function AlertsScreen({ inventory }: { inventory: InventorySource }) {
  const shell = useShell();
  const model = alertsModel(shell.client);
  useSubscription(model);
  useSubscription(inventory);
  // Where alerts go, from the delivery status; nothing is said when it cannot be read.
  const [delivery, setDelivery] = useState<AlertDeliveryStatus | null>(null);
  useEffect(() => {
    void inventory.ensureLoaded();
    void model.load();
    shell.client.call("alert_delivery_status").then(setDelivery, () => setDelivery(null));
  }, []);
  useEffect(() => {
    if (shell.lock && !shell.lock.locked && model.view.loaded) void model.load();
  }, [shell.lock?.locked]);
  // The first frame after a reply, for the window benchmark (under automation only).
  useEffect(() => {
    const marks = model.marks;
    if (!marks || marks.rendered !== null) return;
    requestAnimationFrame(() => {
      if (marks.rendered === null) marks.rendered = performance.now();
    });
  });
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    (w.__klvTest ??= {}).alerts = { marks: () => model.marks, reload: () => model.load(), rows: () => document.querySelectorAll(".alert-row").length };
  }, []);
  const servers = inventory.servers();
  // An alert of a server the inventory has not read (saved after it loaded): read it again.
  const asked = useRef(new Set<string>());
  useEffect(() => {
    if (!model.view.loaded) return;
    if (unnamedServers(model.view.alerts, servers, asked.current).length > 0) void inventory.reload();
  });
  const groups = model.groups();
  const v = model.view;
  const selected = Math.min(model.selected, Math.max(groups.length - 1, 0));

  const keys = (e: KeyboardEvent) => {
    if ((e.target as HTMLElement).tagName === "SELECT" || (e.target as HTMLElement).tagName === "INPUT") return;
    const g = groups[selected];
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      model.selected = Math.max(0, Math.min(groups.length - 1, selected + (e.key === "ArrowDown" ? 1 : -1)));
      model.changed();
    } else if (e.key === "Enter" && g) {
      if (model.foldedGroups.has(g.head.alert.id)) model.foldedGroups.delete(g.head.alert.id);
      else model.foldedGroups.add(g.head.alert.id);
      model.changed();
    } else if ((e.key === "a" || e.key === "A") && g && !g.head.alert.acknowledged_at) {
      void model.acknowledge(g.head.alert.id);
    } else if ((e.key === "i" || e.key === "I") && g) {
      incidentFrom(g.head.alert, shell.openScreen);
    } else if (e.key === "r" || e.key === "R") {
      void model.load();
    } else return;
    e.preventDefault();
  };
  useScreenActions([{ id: "alerts-reload", title: "Reload alerts", group: "Alerts", run: () => void model.load() }]);

  const openCount = (g: AlertGroup) => [g.head, ...g.members].filter((r) => !r.alert.acknowledged_at).length;
  return (
    <section class="screen alerts-screen" id="alerts-screen" aria-labelledby="alerts-title" tabIndex={0} onKeyDown={keys}>
      <header class="screen-head">
        <h2 id="alerts-title">Alerts</h2>
        {delivery && (
          <p class="delivery-line" id="alerts-delivery">
            {deliveredTo(delivery) ?? (
              <>
                {NOT_DELIVERED} ·{" "}
                <a href="#" id="alerts-delivery-open" onClick={(e) => (e.preventDefault(), shell.openScreen("alert_delivery"))}>
                  Alert delivery
                </a>
              </>
            )}
          </p>
        )}
        <label>
          Show{" "}
          <select id="alerts-shown" value={model.shown} onChange={(e) => model.setShown((e.target as HTMLSelectElement).value === "all" ? "all" : "open")}>
            <option value="open">Open only</option>
            <option value="all">All</option>
          </select>
        </label>
        <label>
          Server{" "}
          <select id="alerts-server" value={model.serverId} onChange={(e) => model.setServer((e.target as HTMLSelectElement).value)}>
            <option value="">All servers</option>
            {servers.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" id="alerts-reload" onClick={() => void model.load()}>
          Reload
        </button>
        <span id="alerts-count">{countText(groups)}</span>
        {v.progress && (
          <span id="alerts-progress">
            Acknowledging {v.progress.done} of {v.progress.total}…
          </span>
        )}
      </header>
      {v.error && <ErrorLine error={v.error} />}
      {v.loaded && groups.length === 0 && <p class="empty">No alerts.</p>}
      <div class="alert-groups" id="alerts-list">
        {groups.map((g, i) => (
          <div key={g.head.alert.id} class={`alert-group${i === selected ? " selected" : ""}`} data-head-id={g.head.alert.id}>
            <Row row={g.head} model={model} servers={servers} member={false} />
            {g.members.length > 0 && !model.foldedGroups.has(g.head.alert.id) && (
              <div class="alert-members">
                {g.members.map((m) => (
                  <Row key={m.alert.id} row={m} model={model} servers={servers} member={true} />
                ))}
              </div>
            )}
            {openCount(g) > 1 && (
              <button type="button" class="alert-ack-group" disabled={v.progress !== null} onClick={() => void model.acknowledgeGroup(g)}>
                Acknowledge group
              </button>
            )}
          </div>
        ))}
      </div>
      {v.loaded && model.limit < 1000 && v.alerts.length >= model.limit && (
        <button type="button" id="alerts-more" onClick={() => void model.showMore()}>
          Show more
        </button>
      )}
    </section>
  );
}
