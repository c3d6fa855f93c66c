// The Health checks tab: the checks grouped by server (with its production badge and how many
// of its 20 checks are used), each with its target in words, its last result and the strip of
// its last twenty, Run now, Copy as new and Delete; and the editor of a new check, whose
// refusal shows at the top of the form and which keeps what was typed.
import { focusOnOpen } from "../../components/dialog_focus";
import type { HealthCheck, Server } from "@klv/commands";
import { ErrorLine } from "../../components/error_line";
import { isProductionServer } from "../../components/server_filter";
import { Time } from "../../components/time";
import { byServer, CHECKS_PER_SERVER, strip, targetSummary, type HealthChecksModel, type HealthForm, type Kind } from "./health";
import { ConfirmDelete } from "../../components/confirm_delete";

const READ_ONLY_REFUSAL = "the command does not pass the read-only check: confirm that it changes nothing";

function Strip({ check }: { check: HealthCheck }) {
  return (
    <span class="result-strip" aria-label={`last ${check.recent.length} results`}>
      {strip(check.recent).map((m, i) => (
        <span key={i} class={`mark ${m.ok ? "pass" : "fail"}`} style={{ height: `${m.heightPercent}%` }} title={m.title} />
      ))}
    </span>
  );
}

function CheckRow({ check, model }: { check: HealthCheck; model: HealthChecksModel }) {
  const last = check.recent[0] ?? null;
  const running = model.running.has(check.id);
  const runError = model.runErrors.get(check.id);
  return (
    <tr data-health-check={check.id}>
      <td class="check-name">{check.name}</td>
      <td class="check-target mono">{targetSummary(check.spec)}</td>
      <td>
        {last ? (
          <>
            <span class={`badge check-result ${last.ok ? "pass" : "fail"}`}>{last.ok ? "pass" : "fail"}</span>
            {last.latency_ms !== null && <span class="latency"> {last.latency_ms} ms</span>}
            <div class="check-detail">{last.detail}</div>
            <Time value={last.checked_at} />
          </>
        ) : (
          "not run yet"
        )}
        {runError && <div class="warning run-error">{runError.message}</div>}
      </td>
      <td>
        <Strip check={check} />
      </td>
      <td class="row-actions">
        <button type="button" class="run-now" disabled={running} onClick={() => void model.run(check.id)}>
          {running ? "Running…" : "Run now"}
        </button>
        <button type="button" class="copy-as-new" onClick={() => model.copyAsNew(check)}>
          Copy as new…
        </button>
        <ConfirmDelete
          asking={model.confirmDelete === check.id}
          question="Delete this check and its results?"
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

function Editor({ model, servers }: { model: HealthChecksModel; servers: readonly Server[] }) {
  const { form, formError } = model;
  const server = servers.find((s) => s.id === form.serverId);
  const field = (id: string, key: keyof HealthForm, label: string, extra: Record<string, unknown> = {}) => (
    <label class="field" for={id}>
      <span>{label}</span>
      <input id={id} value={form[key] as string} spellcheck={false} autocomplete="off" onInput={(e) => model.setForm({ [key]: (e.target as HTMLInputElement).value })} {...extra} />
    </label>
  );
  const readOnlyRefused = formError?.message === READ_ONLY_REFUSAL || form.changesNothing;
  return (
    <form
      ref={focusOnOpen}
      id="health-editor"
      class="check-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void model.save();
      }}
    >
      <h3>New health check</h3>
      {formError && <ErrorLine error={formError} />}
      <label class="field" for="hc-server">
        <span>Server</span>
        <select id="hc-server" value={form.serverId} onChange={(e) => model.setForm({ serverId: (e.target as HTMLSelectElement).value })}>
          <option value="">Choose a server</option>
          {servers.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
      </label>
      {field("hc-name", "name", "Name")}
      <label class="field" for="hc-kind">
        <span>Kind</span>
        <select id="hc-kind" value={form.kind} onChange={(e) => model.setForm({ kind: (e.target as HTMLSelectElement).value as Kind })}>
          <option value="http">HTTP request</option>
          <option value="tcp">TCP connect</option>
          <option value="dns">DNS lookup</option>
          <option value="command">Command on the server</option>
        </select>
      </label>
      {form.kind === "http" && (
        <>
          <label class="field" for="hc-method">
            <span>Method</span>
            <select id="hc-method" value={form.method} onChange={(e) => model.setForm({ method: (e.target as HTMLSelectElement).value as "GET" | "HEAD" })}>
              <option value="GET">GET</option>
              <option value="HEAD">HEAD</option>
            </select>
          </label>
          {field("hc-url", "url", "URL", { placeholder: "https://www.example.org/health" })}
          {field("hc-status", "expectedStatus", "Expected status (100–599)", { inputMode: "numeric" })}
          {field("hc-text", "bodyContains", "Expected text (optional)", { disabled: form.method === "HEAD" })}
          {field("hc-timeout", "timeoutSecs", "Timeout, seconds (1–60)", { inputMode: "numeric" })}
        </>
      )}
      {form.kind === "tcp" && (
        <>
          {field("hc-host", "host", "Host")}
          {field("hc-port", "port", "Port", { inputMode: "numeric" })}
        </>
      )}
      {form.kind === "dns" && (
        <>
          {field("hc-dns-name", "dnsName", "Name")}
          <label class="field" for="hc-record">
            <span>Record</span>
            <select id="hc-record" value={form.recordType} onChange={(e) => model.setForm({ recordType: (e.target as HTMLSelectElement).value as "A" | "AAAA" })}>
              <option value="A">A (IPv4)</option>
              <option value="AAAA">AAAA (IPv6)</option>
            </select>
          </label>
          {field("hc-expected", "expected", "Expected address (optional)")}
        </>
      )}
      {form.kind === "command" && (
        <>
          {field("hc-command", "command", "Command")}
          {field("hc-pattern", "outputRegex", "Output pattern (optional)")}
          {field("hc-command-timeout", "commandTimeoutSecs", "Timeout, seconds (1–60)", { inputMode: "numeric" })}
          {readOnlyRefused && (
            <label class="field checkbox" for="hc-changes-nothing">
              <input id="hc-changes-nothing" type="checkbox" checked={form.changesNothing} onChange={(e) => model.setForm({ changesNothing: (e.target as HTMLInputElement).checked })} />
              <span>This command changes nothing</span>
            </label>
          )}
          {readOnlyRefused && isProductionServer(server) && (
            <p class="note" id="hc-production-note">
              {server?.name} is a production server: a command that does not pass the read-only check never runs there, even when confirmed.
            </p>
          )}
        </>
      )}
      <div class="actions">
        <button type="submit" id="hc-save" class="primary" disabled={model.saving}>
          Save
        </button>
        <button type="button" id="hc-close" onClick={() => model.closeEditor()}>
          Close
        </button>
      </div>
    </form>
  );
}

export function HealthTab({ model, servers }: { model: HealthChecksModel; servers: readonly Server[] }) {
  const groups = byServer(model.checks);
  return (
    <>
      <div class="actions">
        <button type="button" id="hc-new" onClick={() => model.openEditor()}>
          New check
        </button>
      </div>
      {model.editorOpen && <Editor model={model} servers={servers} />}
      {model.error && <ErrorLine error={model.error} />}
      {model.loaded && groups.length === 0 && <p id="hc-empty">No health checks yet.</p>}
      {groups.map((g) => {
        const server = servers.find((s) => s.id === g.serverId);
        return (
          <section class="check-group" key={g.serverId} data-server={g.serverId}>
            <h3>
              {g.serverName}
              {isProductionServer(server) && <span class="badge production">production</span>}
              <span class="muted">
                {" "}
                {g.checks.length} of {CHECKS_PER_SERVER} checks
              </span>
            </h3>
            <table class="entries health-table">
              <tbody>
                {g.checks.map((c) => (
                  <CheckRow key={c.id} check={c} model={model} />
                ))}
              </tbody>
            </table>
          </section>
        );
      })}
    </>
  );
}
