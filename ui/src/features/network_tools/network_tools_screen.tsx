// The Network tools screen: ping, traceroute, DNS lookup, TCP probe, port scan and HTTP check, from
// this computer or from a saved SSH server, one run at a time with its elapsed time and Cancel.
// Everything a tool printed is shown as text.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Server } from "@klv/commands";
import { useScreenActions, useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { useElapsedTicks, useSavedServers } from "../../components/run_view";
import { useSubscription } from "../../components/subscription";
import { Time } from "../../components/time";
import { daysLeft, DNS_RECORD_TYPES, networkToolsModel, timingBar, SCAN_AUDIT_NOTE, stoppedText, TOOLS, type DnsRecordType, type Outcome, type ToolId } from "./network_tools";

const FORM_FIELDS = ["host", "count", "waitSecs", "port", "ports", "url", "serverId"];

function Output({ text, stopped }: { text: string; stopped: string | null }) {
  const shell = useShell();
  const label = stoppedText(stopped);
  const copy = async () => {
    try {
      await shell.client.call("clipboard_write_text", { text });
      shell.toast("info", "The output was copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  return (
    <div class="tool-output">
      {label && (
        <p class="stopped warning" id="nt-stopped">
          {label}: the output below is what the tool printed before it stopped.
        </p>
      )}
      <pre id="nt-output" class="mono">
        {text}
      </pre>
      <button type="button" id="nt-copy" onClick={copy}>
        Copy output
      </button>
    </div>
  );
}

function ms(value: number | null): string {
  return value === null ? "–" : `${value} ms`;
}

function Result({ outcome, servers }: { outcome: Outcome; servers: readonly Server[] }) {
  if (outcome.tool === "ping") {
    const r = outcome.result;
    return (
      <div id="nt-result" data-tool="ping">
        <dl class="tool-facts" id="nt-ping-numbers">
          <dt>Sent</dt>
          <dd id="nt-ping-sent">{r.transmitted ?? "–"}</dd>
          <dt>Received</dt>
          <dd id="nt-ping-received">{r.received ?? "–"}</dd>
          <dt>Loss</dt>
          <dd id="nt-ping-loss">{r.lossPercent === null ? "–" : `${r.lossPercent} %`}</dd>
          <dt>Round trip min / avg / max</dt>
          <dd>
            {ms(r.minMs)} / {ms(r.avgMs)} / {ms(r.maxMs)}
          </dd>
        </dl>
        <Output text={r.output} stopped={r.stopped} />
      </div>
    );
  }
  if (outcome.tool === "traceroute") {
    const r = outcome.result;
    return (
      <div id="nt-result" data-tool="traceroute">
        <table class="entries" id="nt-hops">
          <thead>
            <tr>
              <th>Hop</th>
              <th>Address</th>
              <th>Round trips</th>
              <th>Lost</th>
            </tr>
          </thead>
          <tbody>
            {r.hops.map((h) => (
              <tr key={h.hop}>
                <td>{h.hop}</td>
                <td class="mono">{h.address ?? "no answer"}</td>
                <td>{h.rttMs.map((t) => `${t} ms`).join(", ")}</td>
                <td>{h.lost}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <Output text={r.output} stopped={r.stopped} />
      </div>
    );
  }
  if (outcome.tool === "dns") {
    const r = outcome.result;
    return (
      <div id="nt-result" data-tool="dns">
        {r.addresses.length === 0 ? (
          <p id="nt-no-records">
            No {outcome.recordType === "any" ? "A or AAAA" : outcome.recordType} record for <span class="mono">{r.host}</span>.
          </p>
        ) : (
          <>
            <p>
              {outcome.recordType === "any" ? "Addresses" : `${outcome.recordType} records`} of <span class="mono">{r.host}</span>:
            </p>
            <ul id="nt-addresses" class="mono">
              {r.addresses.map((a) => (
                <li key={a}>{a}</li>
              ))}
            </ul>
          </>
        )}
      </div>
    );
  }
  if (outcome.tool === "probe") {
    const r = outcome.result;
    return (
      <div id="nt-result" data-tool="probe">
        {r.reachable ? (
          <p class="ok" id="nt-probe">
            Reachable at <span class="mono">{r.address}</span> in {r.latencyMs} ms
          </p>
        ) : (
          <p class="warning" id="nt-probe">
            Not reachable on port {r.port}
            {r.error ? `: ${r.error}` : ""}
          </p>
        )}
      </div>
    );
  }
  if (outcome.tool === "http") return <HttpResult outcome={outcome} servers={servers} />;
  const r = outcome.result;
  const from = outcome.server ? (servers.find((s) => s.id === outcome.server)?.name ?? outcome.server) : null;
  const label = stoppedText(r.stopped);
  return (
    <div id="nt-result" data-tool="scan">
      <p id="nt-scan-summary">
        {r.open.length} of {r.requested} ports open on <span class="mono">{r.address ?? r.host}</span>
        {from ? ` (scanned from ${from})` : " (scanned from this computer)"}
      </p>
      {label && (
        <p class="stopped warning" id="nt-stopped">
          {label}: the ports below are those found before the scan stopped.
        </p>
      )}
      <ul id="nt-open-ports" class="mono">
        {r.open.map((p) => (
          <li key={p}>{p}</li>
        ))}
      </ul>
    </div>
  );
}

function HttpResult({ outcome, servers }: { outcome: Extract<Outcome, { tool: "http" }>; servers: readonly Server[] }) {
  const r = outcome.result;
  const from = outcome.server ? (servers.find((s) => s.id === outcome.server)?.name ?? outcome.server) : null;
  const redirect = r.status !== null && r.status >= 300 && r.status < 400;
  const bar = timingBar(r);
  return (
    <div id="nt-result" data-tool="http" class="http-check">
      <p id="nt-http-url" class="mono">
        {r.url}
        {from ? ` (checked from ${from})` : " (checked from this computer)"}
      </p>
      <dl class="tool-facts">
        <dt>Status</dt>
        <dd id="nt-http-status">
          {r.status === null ? "no response" : r.status}
          {redirect && (
            <>
              {" → "}
              <span class="mono" id="nt-http-location">
                {r.location ?? "no Location"}
              </span>{" "}
              (not followed)
            </>
          )}
        </dd>
        {r.tlsVersion !== null && (
          <>
            <dt>TLS version</dt>
            <dd id="nt-http-tls">{r.tlsVersion}</dd>
          </>
        )}
        {r.certExpiresAtMs !== null && (
          <>
            <dt>Certificate expires</dt>
            <dd id="nt-http-expiry">
              <Time value={r.certExpiresAtMs} /> ({daysLeft(r.certExpiresAtMs, Date.now())} days left)
            </dd>
          </>
        )}
        {r.trusted !== null && (
          <>
            <dt>Certificate</dt>
            <dd id="nt-http-trusted" class={r.trusted ? "ok" : "warning"}>
              {r.trusted ? "trusted" : `not trusted: ${r.error?.replace(/^certificate not trusted: /, "") ?? ""}`}
            </dd>
          </>
        )}
      </dl>
      {bar.length > 0 && (
        <div class="timing-bar" id="nt-http-timing" role="img" aria-label={bar.map((p) => `${p.label} ${p.ms} ms`).join(", ")}>
          {bar.map((p) => (
            <span key={p.id} class={`timing-${p.id}`} style={{ width: `${p.percent}%` }} title={`${p.label}: ${p.ms} ms`}>
              {p.label} {p.ms} ms
            </span>
          ))}
        </div>
      )}
      {r.error !== null && r.trusted !== false && (
        <p class="warning" id="nt-http-error">
          {r.error}
        </p>
      )}
    </div>
  );
}

export function NetworkToolsScreen() {
  const shell = useShell();
  const model = useMemo(() => networkToolsModel(shell.client), [shell.client]);
  useSubscription(model);
  const servers = useSavedServers();
  useElapsedTicks(model.running !== null);
  // Test hooks (automation only), under a key of their own.
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    const tools = ((hooks.tools as Record<string, unknown> | undefined) ??= {});
    Object.defineProperty(tools, "network", { configurable: true, enumerable: true, get: () => model.snapshot() });
  }, [model]);

  const { inputs, running } = model;
  const tool = inputs.tool;
  const toolInfo = TOOLS.find((t) => t.id === tool)!;
  const error = model.errors[tool];
  const outcome = model.results[tool];
  const sshServers = servers.filter((s) => s.protocols.includes("ssh"));
  const run = () => {
    if (model.running) return;
    const label = `${toolInfo.label} ${(tool === "http" ? inputs.url : inputs.host).trim()}`;
    void shell.track(label, model.run());
  };
  const cancel = () => void model.cancel();
  useScreenActions([
    ...TOOLS.map((t) => ({ id: `network-tools-${t.id}`, title: `Network tools: ${t.label}`, group: "Network tools", run: () => model.set({ tool: t.id }) })),
    { id: "network-tools-run", title: `Run ${toolInfo.label}`, group: "Network tools", run },
    ...(running?.runId ? [{ id: "network-tools-cancel", title: "Cancel the running tool", group: "Network tools", shortcut: "Escape", run: cancel }] : []),
  ]);
  // Escape cancels wherever the focus went (the disabled Run button gives it up).
  useEffect(() => {
    if (!running?.runId) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      void model.cancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [running?.runId]);
  const input = (id: string, field: keyof typeof inputs, label: string, extra: Record<string, unknown> = {}) => (
    <label class="field" for={id}>
      <span>{label}</span>
      <input id={id} value={inputs[field]} onInput={(e) => model.set({ [field]: (e.target as HTMLInputElement).value })} disabled={running !== null} {...extra} />
      <FieldError prefix="nt-error-" error={error} field={field === "runFrom" ? "serverId" : field} />
    </label>
  );
  const elapsed = model.elapsedSecs();
  return (
    <section class="screen network-tools" aria-labelledby="network-tools-title">
      <header class="screen-head">
        <h2 id="network-tools-title">Network tools</h2>
      </header>
      <div class="tool-tabs" role="tablist" aria-label="Tool">
        {TOOLS.map((t) => (
          <button
            type="button"
            role="tab"
            key={t.id}
            id={`nt-tool-${t.id}`}
            aria-selected={t.id === tool}
            class={t.id === tool ? "selected" : ""}
            disabled={running !== null && running.tool !== t.id}
            onClick={() => model.set({ tool: t.id })}
          >
            {t.label}
          </button>
        ))}
      </div>
      <form
        class="tool-form"
        onSubmit={(e) => {
          e.preventDefault();
          run();
        }}
      >
        {tool === "http"
          ? input("nt-url", "url", "URL", { placeholder: "https://www.example.org/", spellcheck: false, autocomplete: "off" })
          : input("nt-host", "host", "Host", { placeholder: "host name or address", spellcheck: false, autocomplete: "off" })}
        {toolInfo.fromServer && (
          <label class="field" for="nt-run-from">
            <span>Run from</span>
            <select id="nt-run-from" value={inputs.runFrom} disabled={running !== null} onChange={(e) => model.set({ runFrom: (e.target as HTMLSelectElement).value })}>
              <option value="">This computer</option>
              {sshServers.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
            <FieldError prefix="nt-error-" error={error} field="serverId" />
          </label>
        )}
        {tool === "ping" && (
          <>
            {input("nt-count", "count", "Count (1–10)", { inputMode: "numeric" })}
            {input("nt-wait", "waitSecs", "Wait per reply, seconds (1–10)", { inputMode: "numeric" })}
          </>
        )}
        {tool === "dns" && (
          <label class="field" for="nt-record-type">
            <span>Record type</span>
            <select id="nt-record-type" value={inputs.recordType} disabled={running !== null} onChange={(e) => model.set({ recordType: (e.target as HTMLSelectElement).value as DnsRecordType })}>
              {DNS_RECORD_TYPES.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.label}
                </option>
              ))}
            </select>
          </label>
        )}
        {tool === "probe" && input("nt-port", "port", "Port", { inputMode: "numeric" })}
        {tool === "scan" && (
          <>
            {input("nt-ports", "ports", "Ports", { placeholder: "22, 80, 8000-8010", spellcheck: false })}
            <p class="note">{SCAN_AUDIT_NOTE}</p>
          </>
        )}
        <div class="actions">
          <button type="submit" id="nt-run" class="primary" disabled={running !== null}>
            Run
          </button>
          {running && running.runId && (
            <button type="button" id="nt-cancel" onClick={cancel} disabled={running.cancelling}>
              {running.cancelling ? "Cancelling…" : "Cancel"}
            </button>
          )}
        </div>
      </form>
      {running && running.tool === tool && (
        <p class="progress" id="nt-elapsed" role="status">
          {toolInfo.label} running: {elapsed} s{running.limitSecs !== null ? ` of at most ${running.limitSecs} s` : ""}
        </p>
      )}
      {running && running.tool === tool && running.live !== "" && (
        <pre id="nt-live-output" class="mono" aria-live="polite">
          {running.live}
        </pre>
      )}
      {error && !FORM_FIELDS.includes(error.context.field ?? "") && <ErrorLine error={error} />}
      {!running || running.tool !== tool ? outcome && <Result outcome={outcome} servers={servers} /> : null}
    </section>
  );
}
