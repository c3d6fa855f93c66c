// The MCP servers screen: the registered outside MCP servers, their editor (secret values are
// typed, never shown), the connection test, and the browser of a server's tools, resources,
// resource templates and prompts with its calls. Every text a server sent is shown as text.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { McpServerProfile } from "@klv/commands";
import { useScreenActions, useShell } from "../../components/context";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { useSubscription } from "../../components/subscription";
import {
  argumentsSkeleton, CALL_LIMIT_SECS, fieldOf, fillTemplate, MASK_NOTE, mcpModel, PROBE_PROGRESS, replacementTable, secretSummary,
  TABS, templateNames, transportWarning, type Form, type McpModel, type SecretRow,
} from "./mcp";
import {
  readPrompt, readPromptResult, readResource, readResourceResult, readServerInfo, readTemplate, readTool, readToolResult, type ContentView,
} from "./mcp_replies";

const BIG_TEXT = 256 * 1024;

// A JSON value as indented text.
function JsonText({ value, id }: { value: unknown; id?: string }) {
  return (
    <pre class="mono json" id={id}>
      {JSON.stringify(value, null, 2)}
    </pre>
  );
}

function Content({ item }: { item: ContentView }) {
  if (item.kind === "text") {
    return item.text.length > BIG_TEXT ? <textarea class="mono" readOnly rows={20} value={item.text} /> : <pre class="mono mcp-text">{item.text}</pre>;
  }
  if (item.kind === "image") return <img class="mcp-image" alt="image from the server" src={`data:${item.mimeType};base64,${item.data}`} />;
  if (item.kind === "binary") return <p class="mcp-binary">{`${item.mimeType}, ${item.bytes} bytes`}</p>;
  if (item.kind === "link") {
    return (
      <p class="mcp-link">
        Link: <span class="mono">{item.uri}</span>
        {item.name ? ` (${item.name})` : ""}
      </p>
    );
  }
  return (
    <div class="mcp-resource">
      <p class="mono">{item.uri}</p>
      {item.text !== null ? <pre class="mono mcp-text">{item.text}</pre> : <p class="mcp-binary">{`${item.mimeType ?? "application/octet-stream"}, ${item.bytes ?? 0} bytes`}</p>}
    </div>
  );
}

function Result({ model }: { model: McpModel }) {
  const r = model.result;
  if (model.resultError && !fieldOf(model.resultError) && model.resultError.context.field !== "arguments") {
    return (
      <div id="mcp-result-error">
        <ErrorLine error={model.resultError} />
      </div>
    );
  }
  if (!r) return null;
  if (r.kind === "tool") {
    const t = readToolResult(r.value);
    return (
      <div id="mcp-result" data-kind="tool">
        {t.isError && (
          <p class="warning" id="mcp-tool-error">
            The tool reported an error
          </p>
        )}
        {t.content.map((c, i) => (
          <Content key={i} item={c} />
        ))}
        {t.structured !== null && <JsonText value={t.structured} id="mcp-structured" />}
      </div>
    );
  }
  if (r.kind === "resource") {
    return (
      <div id="mcp-result" data-kind="resource">
        {readResourceResult(r.value).map((c, i) => (
          <Content key={i} item={c} />
        ))}
      </div>
    );
  }
  const p = readPromptResult(r.value);
  return (
    <div id="mcp-result" data-kind="prompt">
      {p.description && <p>{p.description}</p>}
      {p.messages.map((m, i) => (
        <div class="mcp-message" key={i}>
          <strong>{m.role}</strong>
          <Content item={m.content} />
        </div>
      ))}
    </div>
  );
}

function SecretTable({ rows, label, onChange }: { rows: SecretRow[]; label: string; onChange: (rows: SecretRow[]) => void }) {
  const set = (i: number, change: Partial<SecretRow>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...change } : r)));
  return (
    <table class="entries mcp-secrets" aria-label={label}>
      <thead>
        <tr>
          <th>Name</th>
          <th>Value</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i}>
            <td>
              <input class="mono mcp-secret-name" value={r.name} aria-label="Name" spellcheck={false} onInput={(e) => set(i, { name: (e.target as HTMLInputElement).value })} />
            </td>
            <td>
              <input type="password" class="mcp-secret-value" value={r.value} aria-label="Value" autocomplete="off" onInput={(e) => set(i, { value: (e.target as HTMLInputElement).value })} />
            </td>
            <td>
              <button type="button" onClick={() => onChange(rows.filter((_, j) => j !== i))}>
                Remove
              </button>
            </td>
          </tr>
        ))}
      </tbody>
      <tfoot>
        <tr>
          <td colSpan={3}>
            <button type="button" class="mcp-secret-add" onClick={() => onChange([...rows, { name: "", value: "" }])}>
              Add
            </button>
          </td>
        </tr>
      </tfoot>
    </table>
  );
}

function Editor({ model, form }: { model: McpModel; form: Form }) {
  const error = model.formError;
  const set = (change: Partial<Form>) => model.setForm(change);
  const text = (id: string, field: keyof Form, label: string, extra: Record<string, unknown> = {}) => (
    <label class="field" for={id}>
      <span>{label}</span>
      <input id={id} value={form[field] as string} spellcheck={false} onInput={(e) => set({ [field]: (e.target as HTMLInputElement).value })} {...extra} />
      <FieldError prefix="mcp-error-" read={fieldOf} error={error} field={field === "token" ? "bearerToken" : field} />
    </label>
  );
  const warning = transportWarning(form);
  const stdio = form.transport === "stdio";
  return (
    <form
      class="mcp-editor"
      id="mcp-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void model.save();
      }}
    >
      <h3>{form.id ? "Edit MCP server" : "New MCP server"}</h3>
      {text("mcp-name", "name", "Name")}
      <label class="field" for="mcp-transport">
        <span>Transport</span>
        <select id="mcp-transport" value={form.transport} onChange={(e) => set({ transport: (e.target as HTMLSelectElement).value as Form["transport"] })}>
          <option value="stdio">stdio (a program on this computer)</option>
          <option value="http">http (streamable HTTP)</option>
        </select>
      </label>
      {warning && (
        <p class="warning" id="mcp-transport-warning">
          {warning}
        </p>
      )}
      <label class="field check">
        <input type="checkbox" id="mcp-enabled" checked={form.enabled} onChange={(e) => set({ enabled: (e.target as HTMLInputElement).checked })} />
        <span>Enabled</span>
      </label>
      {stdio ? (
        <>
          {text("mcp-command", "command", "Command")}
          <label class="field" for="mcp-args">
            <span>Arguments, one per line</span>
            <textarea id="mcp-args" class="mono" rows={4} spellcheck={false} value={form.argsText} onInput={(e) => set({ argsText: (e.target as HTMLTextAreaElement).value })} />
            <FieldError prefix="mcp-error-" read={fieldOf} error={error} field="args" />
          </label>
          {text("mcp-cwd", "cwd", "Working folder")}
          <div class="field">
            <span>Variables</span>
            <p id="mcp-env-names" class="mono">
              {form.envKeys.length ? form.envKeys.join(", ") : "none stored"}
            </p>
            {form.env === null ? (
              <button type="button" id="mcp-env-replace" onClick={() => set({ env: replacementTable(form.envKeys) })}>
                Replace variables…
              </button>
            ) : (
              <SecretTable rows={form.env} label="Variables" onChange={(env) => set({ env })} />
            )}
            <FieldError prefix="mcp-error-" read={fieldOf} error={error} field="env" />
          </div>
        </>
      ) : (
        <>
          {text("mcp-url", "url", "Address", { placeholder: "https://host/mcp" })}
          <div class="field">
            <span>Headers</span>
            <p id="mcp-header-names" class="mono">
              {form.headerNames.length ? form.headerNames.join(", ") : "none stored"}
            </p>
            {form.headers === null ? (
              <button type="button" id="mcp-headers-replace" onClick={() => set({ headers: replacementTable(form.headerNames) })}>
                Replace headers…
              </button>
            ) : (
              <SecretTable rows={form.headers} label="Headers" onChange={(headers) => set({ headers })} />
            )}
            <FieldError prefix="mcp-error-" read={fieldOf} error={error} field="headers" />
          </div>
          {text("mcp-token", "token", form.hasBearerToken ? "Replace token (blank keeps it)" : "Bearer token", { type: "password", autocomplete: "off" })}
        </>
      )}
      <label class="field check">
        <input type="checkbox" id="mcp-clear-secrets" checked={form.clearSecrets} onChange={(e) => set({ clearSecrets: (e.target as HTMLInputElement).checked })} />
        <span>Remove all stored secrets</span>
      </label>
      <p class="note" id="mcp-mask-note">
        {MASK_NOTE}
      </p>
      {error && !fieldOf(error) && <ErrorLine error={error} />}
      {error && fieldOf(error) && ["servers", "id"].includes(fieldOf(error)!) && <ErrorLine error={error} />}
      <div class="actions">
        <button type="submit" class="primary" id="mcp-save">
          Save
        </button>
        <button type="button" id="mcp-cancel" onClick={() => model.closeEditor()}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function DeleteDialog({ server, onCancel, onDelete }: { server: McpServerProfile; onCancel: () => void; onDelete: () => void }) {
  return (
    <div class="dialog-backdrop" id="mcp-delete" onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), onCancel())}>
      <div class="dialog" role="alertdialog" aria-labelledby="mcp-delete-title" ref={focusOnOpen}>
        <h3 id="mcp-delete-title">{`Delete the MCP server "${server.name}"? Its stored variables, headers and token are removed from the keyring.`}</h3>
        <div class="dialog-actions">
          <button type="button" data-safe onClick={onCancel}>
            Cancel
          </button>
          <button type="button" id="mcp-delete-confirm" class="danger" onClick={onDelete}>
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

function Browse({ model, id }: { model: McpModel; id: string }) {
  const c = model.catalog!;
  const [open, setOpen] = useState<string | null>(null);
  const [argsText, setArgsText] = useState("{}");
  const [values, setValues] = useState<Record<string, string>>({});
  const info = readServerInfo(c.serverInfo);
  const stopped = c.errors[model.tab];
  const choose = (key: string, init: () => void) => {
    setOpen(key);
    init();
  };
  return (
    <div class="mcp-browse" id="mcp-browse">
      {info.instructions && <pre class="mcp-instructions mcp-text">{info.instructions}</pre>}
      <div class="tool-tabs" role="tablist" aria-label="Lists">
        {TABS.map((t) => (
          <button type="button" role="tab" key={t.id} id={`mcp-tab-${t.id}`} aria-selected={t.id === model.tab} class={t.id === model.tab ? "selected" : ""} onClick={() => model.setTab(t.id)}>
            {`${t.label} (${c[t.id].length})`}
          </button>
        ))}
      </div>
      {stopped && (
        <p class="warning" id="mcp-list-stopped">
          {`The list stopped: ${stopped}`}
        </p>
      )}
      <ul class="mcp-entries" id={`mcp-list-${model.tab}`}>
        {model.tab === "tools" &&
          c.tools.map(readTool).map((t, i) => (
            <li key={i} class="mcp-entry">
              <button type="button" class="link mcp-tool" data-name={t.name} onClick={() => choose(`t${i}`, () => setArgsText(argumentsSkeleton(t.inputSchema)))}>
                {t.name}
              </button>
              {t.title && <span class="mcp-title">{t.title}</span>}
              {t.annotations.map((a) => (
                <span class="badge" key={a}>
                  {a}
                </span>
              ))}
              {t.description && <p class="mcp-description">{t.description}</p>}
              {open === `t${i}` && (
                <div class="mcp-call">
                  <JsonText value={t.inputSchema} />
                  <textarea
                    id="mcp-arguments"
                    class="mono"
                    rows={6}
                    spellcheck={false}
                    value={argsText}
                    onInput={(e) => setArgsText((e.target as HTMLTextAreaElement).value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" && e.ctrlKey) {
                        e.preventDefault();
                        void model.callTool(id, t.name, argsText);
                      }
                    }}
                  />
                  {model.resultError?.context.field === "arguments" && (
                    <span class="field-error" id="mcp-error-arguments" role="alert">
                      {model.resultError.message}
                    </span>
                  )}
                  <button type="button" id="mcp-call" class="primary" onClick={() => void model.callTool(id, t.name, argsText)}>
                    Call
                  </button>
                </div>
              )}
            </li>
          ))}
        {model.tab === "resources" &&
          c.resources.map(readResource).map((r, i) => (
            <li key={i} class="mcp-entry">
              <span class="mono">{r.uri}</span> {r.name && <span class="mcp-title">{r.title ?? r.name}</span>}
              {r.description && <p class="mcp-description">{r.description}</p>}
              <button type="button" class="mcp-read" onClick={() => void model.readResource(id, r.uri)}>
                Read
              </button>
            </li>
          ))}
        {model.tab === "resourceTemplates" &&
          c.resourceTemplates.map(readTemplate).map((t, i) => (
            <li key={i} class="mcp-entry">
              <span class="mono">{t.uriTemplate}</span> {t.name && <span class="mcp-title">{t.title ?? t.name}</span>}
              {t.description && <p class="mcp-description">{t.description}</p>}
              <button type="button" class="link mcp-template" onClick={() => choose(`r${i}`, () => setValues({}))}>
                Fill in…
              </button>
              {open === `r${i}` && (
                <div class="mcp-call">
                  {templateNames(t.uriTemplate).map((n) => (
                    <label class="field" key={n}>
                      <span>{n}</span>
                      <input class="mcp-template-value" value={values[n] ?? ""} onInput={(e) => setValues({ ...values, [n]: (e.target as HTMLInputElement).value })} />
                    </label>
                  ))}
                  <button type="button" id="mcp-template-read" onClick={() => void model.readResource(id, fillTemplate(t.uriTemplate, values))}>
                    Read
                  </button>
                </div>
              )}
            </li>
          ))}
        {model.tab === "prompts" &&
          c.prompts.map(readPrompt).map((p, i) => (
            <li key={i} class="mcp-entry">
              <button type="button" class="link mcp-prompt" data-name={p.name} onClick={() => choose(`p${i}`, () => setValues({}))}>
                {p.name}
              </button>
              {p.title && <span class="mcp-title">{p.title}</span>}
              {p.description && <p class="mcp-description">{p.description}</p>}
              {open === `p${i}` && (
                <div class="mcp-call">
                  {p.arguments.map((a) => (
                    <label class="field" key={a.name}>
                      <span>{a.required ? `${a.name} (required)` : a.name}</span>
                      <input class="mcp-prompt-value" data-name={a.name} value={values[a.name] ?? ""} onInput={(e) => setValues({ ...values, [a.name]: (e.target as HTMLInputElement).value })} />
                    </label>
                  ))}
                  <button
                    type="button"
                    id="mcp-prompt-get"
                    onClick={() => {
                      const args = Object.fromEntries(Object.entries(values).filter(([, v]) => v !== ""));
                      void model.getPrompt(id, p.name, p.arguments.length ? args : null);
                    }}
                  >
                    Get prompt
                  </button>
                </div>
              )}
            </li>
          ))}
      </ul>
    </div>
  );
}

export function McpServersScreen() {
  const shell = useShell();
  const model = useMemo(() => mcpModel(shell.client), [shell.client]);
  useSubscription(model);
  const [deleting, setDeleting] = useState<McpServerProfile | null>(null);
  useEffect(() => {
    if (shell.lock && shell.lock.locked) model.forgetTypedSecrets();
    else void model.load();
  }, [shell.lock?.locked]);
  const [, setNow] = useState(0);
  useEffect(() => {
    if (!model.waiting) return;
    const t = setInterval(() => setNow((n) => n + 1), 250);
    return () => clearInterval(t);
  }, [model.waiting?.token]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "mcp", { configurable: true, enumerable: true, get: () => model.snapshot() });
  }, [model]);
  useScreenActions([{ id: "mcp-new", title: "New MCP server", group: "MCP servers", run: () => model.edit(null) }]);

  const current = model.servers[model.selected] ?? null;
  const onKey = (e: KeyboardEvent) => {
    if (model.form || deleting) return;
    if (e.key === "ArrowDown") (e.preventDefault(), model.move(1));
    else if (e.key === "ArrowUp") (e.preventDefault(), model.move(-1));
    else if (e.key === "Enter" && current) (e.preventDefault(), model.edit(current));
    else if (e.key === "Delete" && current) (e.preventDefault(), setDeleting(current));
  };
  const waiting = model.waiting;
  return (
    <section class="screen mcp-servers" aria-labelledby="mcp-title">
      <header class="screen-head">
        <h2 id="mcp-title">MCP servers</h2>
        <button type="button" id="mcp-add" onClick={() => model.edit(null)}>
          New MCP server
        </button>
      </header>
      {model.listError && <ErrorLine error={model.listError} />}
      <ul class="mcp-list" id="mcp-list" tabIndex={0} role="listbox" aria-label="MCP servers" onKeyDown={onKey}>
        {model.servers.map((s, i) => (
          <li key={s.id} role="option" aria-selected={i === model.selected} class={i === model.selected ? "selected" : ""} onClick={() => (model.selected = i, model.changed())} onDblClick={() => model.edit(s)}>
            <span class="mcp-name">{s.name}</span> <span class="badge">{s.transport}</span>
            {!s.enabled && <span class="badge warning">disabled</span>}
            <span class="mono mcp-target">{s.transport === "stdio" ? [s.command ?? "", ...s.args].join(" ") : s.url}</span>
            <span class="mcp-secret-names">{secretSummary(s)}</span>
          </li>
        ))}
        {model.servers.length === 0 && <li class="empty">No MCP servers yet.</li>}
      </ul>
      {current && !model.form && (
        <div class="actions" id="mcp-actions">
          <button type="button" id="mcp-edit" onClick={() => model.edit(current)}>
            Edit
          </button>
          <button type="button" id="mcp-probe" disabled={waiting !== null} onClick={() => void model.runProbe(current.id)}>
            Test connection
          </button>
          <button type="button" id="mcp-browse-open" disabled={waiting !== null} onClick={() => void model.browse(current.id)}>
            Browse
          </button>
          <button type="button" id="mcp-delete-open" class="danger" onClick={() => setDeleting(current)}>
            Delete
          </button>
        </div>
      )}
      {model.form && <Editor model={model} form={model.form} />}
      {waiting && (
        <p class="progress" id="mcp-progress" role="status">
          {waiting.what === "probe" ? PROBE_PROGRESS : waiting.what === "call" ? `Calling… ${model.elapsedSecs()} s (up to ${CALL_LIMIT_SECS} s)` : `Listing… ${model.elapsedSecs()} s`}{" "}
          <button type="button" id="mcp-stop-waiting" onClick={() => model.stopWaiting()}>
            Stop waiting
          </button>
        </p>
      )}
      {model.probeId === current?.id && model.probeError && <ErrorLine error={model.probeError} />}
      {model.probeId === current?.id && model.probe && (
        <dl class="tool-facts" id="mcp-probe-result">
          <dt>Server</dt>
          <dd id="mcp-probe-server">{[readServerInfo(model.probe.serverInfo).name, readServerInfo(model.probe.serverInfo).title, readServerInfo(model.probe.serverInfo).version].filter(Boolean).join(" · ")}</dd>
          <dt>Protocol version</dt>
          <dd>{model.probe.protocolVersion ?? "–"}</dd>
          <dt>Tools</dt>
          <dd id="mcp-probe-tools">{model.probe.tools}</dd>
          <dt>Resources</dt>
          <dd id="mcp-probe-resources">{model.probe.resources}</dd>
          <dt>Resource templates</dt>
          <dd id="mcp-probe-templates">{model.probe.resourceTemplates}</dd>
          <dt>Prompts</dt>
          <dd id="mcp-probe-prompts">{model.probe.prompts}</dd>
        </dl>
      )}
      {model.catalogError && <ErrorLine error={model.catalogError} />}
      {model.catalog && model.catalogId && model.catalogId === current?.id && <Browse model={model} id={model.catalogId} />}
      <Result model={model} />
      {deleting && (
        <DeleteDialog
          server={deleting}
          onCancel={() => setDeleting(null)}
          onDelete={() => {
            const s = deleting;
            setDeleting(null);
            void model.remove(s.id);
          }}
        />
      )}
    </section>
  );
}
