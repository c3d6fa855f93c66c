// The Servers screen's dialogs: move, folder rename, new subfolder, folder defaults, bulk edit,
// delete and key installation. Every text from the backend is shown as given, as text.
import type { ComponentChildren } from "preact";
import type { GroupDefaults, Identity, RewriteReport, Server } from "@klv/commands";
import { useMemo, useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { focusOnOpen } from "../../components/dialog_focus";
import { BULK_LIMIT, BULK_LIMIT_TEXT, bulkEdit, bulkProblems, bulkSummary, emptyBulkForm, namesText, rewriteSummary, type BulkForm, type Switched } from "./forms";
import { isProduction, normalizePath } from "./tree";

export function Dialog({ id, title, children, onClose, wide }: { id: string; title: string; children: ComponentChildren; onClose: () => void; wide?: boolean }) {
  return (
    <div class="dialog-backdrop" id={id}>
      <div ref={focusOnOpen} class={`dialog${wide ? " wide" : ""}`} role="dialog" aria-modal="true" aria-labelledby={`${id}-title`} onKeyDown={(e) => e.key === "Escape" && onClose()}>
        <h3 id={`${id}-title`}>{title}</h3>
        {children}
      </div>
    </div>
  );
}

export function RewriteResult({ report, id }: { report: RewriteReport; id: string }) {
  return (
    <div class="rewrite-result" id={id} role="status">
      <p class={report.failed.length ? "warning" : "ok"}>{rewriteSummary(report)}</p>
      {report.failed.length > 0 && (
        <ul class="failures">
          {report.failed.map((f) => (
            <li key={f.server_id}>
              <strong>{f.name}</strong>: {f.message}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// Moves one server with server_move_to_group, several with a bulk edit of their folder only.
export async function moveServers(shell: ReturnType<typeof useShell>, ids: readonly string[], folder: string): Promise<string> {
  const path = normalizePath(folder);
  if (ids.length === 1) {
    await shell.client.call("server_move_to_group", { id: ids[0]!, group: path === "" ? null : path });
    return path === "" ? "Moved out of its folder." : `Moved to ${path}.`;
  }
  const counts = await shell.client.call("servers_bulk_edit", { serverIds: [...ids], edit: { group_name: path } });
  return bulkSummary(counts);
}

// The folder field completes from the screen's "folder-choices" list.
export function MoveDialog({ ids, onClose, onDone }: { ids: string[]; onClose: () => void; onDone: () => void }) {
  const shell = useShell();
  const [folder, setFolder] = useState("");
  const [error, setError] = useState<CommandError | null>(null);
  const run = async (e: Event) => {
    e.preventDefault();
    try {
      shell.toast("success", await moveServers(shell, ids, folder));
      onDone();
    } catch (err) {
      setError(decodeError(err));
    }
  };
  return (
    <Dialog id="move-dialog" title={`Move ${ids.length} servers to folder`} onClose={onClose}>
      <form onSubmit={run}>
        <label class="stacked">
          Folder (empty for no folder)
          <input id="move-folder" list="folder-choices" value={folder} autoFocus onInput={(e) => setFolder(e.currentTarget.value)} />
        </label>
        <ErrorLine error={error} />
        <div class="dialog-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="primary" id="move-run">
            Move
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function RenameDialog({ path, onClose, onDone }: { path: string; onClose: () => void; onDone: () => void }) {
  const shell = useShell();
  const [to, setTo] = useState(path);
  const [report, setReport] = useState<RewriteReport | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const run = async (e: Event) => {
    e.preventDefault();
    setError(null);
    try {
      setReport(await shell.track("Renaming the folder", shell.client.call("server_group_rename", { from: path, to: normalizePath(to) })));
      onDone();
    } catch (err) {
      setError(decodeError(err));
    }
  };
  return (
    <Dialog id="rename-dialog" title="Rename folder" onClose={onClose}>
      <form onSubmit={run}>
        <p>
          Folder <span class="mono">{path}</span>
        </p>
        <label class="stacked">
          New path
          <input id="rename-to" value={to} autoFocus onInput={(e) => setTo(e.currentTarget.value)} />
        </label>
        {report && <RewriteResult report={report} id="rename-result" />}
        <ErrorLine error={error} />
        <div class="dialog-actions">
          <button type="button" onClick={onClose}>
            {report ? "Close" : "Cancel"}
          </button>
          {!report && (
            <button type="submit" class="primary" id="rename-run">
              Rename
            </button>
          )}
        </div>
      </form>
    </Dialog>
  );
}

export function SubfolderDialog({ parent, onClose, onDone }: { parent: string; onClose: () => void; onDone: (path: string) => void }) {
  const [name, setName] = useState("");
  const path = normalizePath(parent === "" ? name : `${parent}/${name}`);
  return (
    <Dialog id="subfolder-dialog" title="New subfolder" onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (normalizePath(name) !== "") onDone(path);
        }}
      >
        <label class="stacked">
          Name
          <input id="subfolder-name" value={name} autoFocus onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <p class="hint">It stays in this window until a server or folder defaults use it.</p>
        <div class="dialog-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="primary" id="subfolder-run" disabled={normalizePath(name) === ""}>
            Create
          </button>
        </div>
      </form>
    </Dialog>
  );
}

interface DefaultsForm {
  username: string;
  port: string;
  identity: string;
  environment: string;
  options: boolean;
  forwardAgent: boolean;
  compression: boolean;
  keepalive: string;
  keepDiffering: boolean;
}

export function defaultsFormFrom(d: GroupDefaults | undefined): DefaultsForm {
  return {
    username: d?.username ?? "",
    port: d?.port != null ? String(d.port) : "",
    identity: d?.identity_id ?? "",
    environment: d?.environment ?? "",
    options: !!d?.ssh_options,
    forwardAgent: d?.ssh_options?.forward_agent ?? false,
    compression: d?.ssh_options?.compression ?? false,
    keepalive: d?.ssh_options?.keepalive_secs != null ? String(d.ssh_options.keepalive_secs) : "",
    keepDiffering: true,
  };
}

// The defaults as group_defaults_save takes them: absent values null.
export function defaultsRecord(path: string, f: DefaultsForm, stored?: GroupDefaults) {
  const text = (v: string) => (v.trim() === "" ? null : v.trim());
  return {
    group_name: path,
    username: text(f.username),
    port: f.port.trim() === "" ? null : Number(f.port),
    identity_id: f.identity === "" ? null : f.identity,
    environment: text(f.environment),
    ssh_options: f.options
      ? {
          ...(stored?.ssh_options ?? { startup_command: null, certificate_path: null, identity_agent: null, forward_x11: null }),
          forward_agent: f.forwardAgent,
          compression: f.compression,
          keepalive_secs: f.keepalive.trim() === "" ? null : Number(f.keepalive),
        }
      : null,
  };
}

export function DefaultsDialog({
  path,
  stored,
  identities,
  onClose,
  onDone,
}: {
  path: string;
  stored: GroupDefaults | undefined;
  identities: readonly Identity[];
  onClose: () => void;
  onDone: () => void;
}) {
  const shell = useShell();
  const [form, setForm] = useState<DefaultsForm>(() => defaultsFormFrom(stored));
  const [report, setReport] = useState<RewriteReport | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const set = <K extends keyof DefaultsForm>(k: K, v: DefaultsForm[K]) => setForm({ ...form, [k]: v });
  const save = async () => {
    setError(null);
    try {
      const reply = await shell.track(
        "Saving folder defaults",
        shell.client.call("group_defaults_save", { defaults: defaultsRecord(stored?.group_name ?? path, form, stored), keepDiffering: form.keepDiffering }),
      );
      setReport(reply);
      onDone();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const remove = async () => {
    if (!stored) return;
    setError(null);
    try {
      await shell.client.call("group_defaults_delete", { groupName: stored.group_name });
      shell.toast("success", `The defaults of ${stored.group_name} were deleted.`);
      onDone();
      onClose();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const field = (k: "username" | "port" | "environment", label: string) => (
    <label class="stacked">
      {label}
      <input id={`defaults-${k}`} value={form[k]} inputMode={k === "port" ? "numeric" : undefined} onInput={(e) => set(k, e.currentTarget.value)} />
      {error?.context.field === k && <span class="problem">{error.message}</span>}
    </label>
  );
  return (
    <Dialog id="defaults-dialog" title={`Defaults of ${path}`} onClose={onClose} wide>
      <p class="hint">Servers in this folder and below take these values for every field they do not keep as their own; the deepest folder wins.</p>
      <div class="form-grid">
        {field("username", "Username")}
        {field("port", "SSH port")}
        <label class="stacked">
          Identity
          <select id="defaults-identity" value={form.identity} onChange={(e) => set("identity", e.currentTarget.value)}>
            <option value="">None</option>
            {identities.map((i) => (
              <option key={i.id} value={i.id}>
                {i.name}
              </option>
            ))}
          </select>
        </label>
        {field("environment", "Environment")}
      </div>
      <label class="check">
        <input type="checkbox" id="defaults-options" checked={form.options} onChange={(e) => set("options", e.currentTarget.checked)} /> SSH options
      </label>
      {form.options && (
        <div class="form-grid">
          <label class="check">
            <input type="checkbox" checked={form.forwardAgent} onChange={(e) => set("forwardAgent", e.currentTarget.checked)} /> Agent forwarding
          </label>
          <label class="check">
            <input type="checkbox" checked={form.compression} onChange={(e) => set("compression", e.currentTarget.checked)} /> Compression
          </label>
          <label class="stacked">
            Keep-alive (seconds)
            <input value={form.keepalive} onInput={(e) => set("keepalive", e.currentTarget.value)} />
          </label>
        </div>
      )}
      <label class="check">
        <input type="checkbox" id="defaults-keep-differing" checked={form.keepDiffering} onChange={(e) => set("keepDiffering", e.currentTarget.checked)} /> Servers that
        differ keep their own values
      </label>
      {report && <RewriteResult report={report} id="defaults-result" />}
      {error && !["username", "port", "environment"].includes(error.context.field ?? "") && <ErrorLine error={error} />}
      <div class="dialog-actions">
        {stored && (
          <button type="button" class="danger" id="defaults-delete" onClick={remove}>
            Delete defaults
          </button>
        )}
        <button type="button" onClick={onClose}>
          {report ? "Close" : "Cancel"}
        </button>
        <button type="button" class="primary" id="defaults-save" onClick={save}>
          Save
        </button>
      </div>
    </Dialog>
  );
}

function Switch<T>({ id, label, s, set, problem, children }: { id: string; label: string; s: Switched<T>; set: (s: Switched<T>) => void; problem?: string | null; children?: ComponentChildren }) {
  return (
    <div class={`bulk-change${s.on ? " on" : ""}${s.on && problem ? " invalid" : ""}`} data-field={id}>
      <label class="check">
        <input type="checkbox" id={`bulk-${id}-on`} checked={s.on} onChange={(e) => set({ ...s, on: e.currentTarget.checked })} /> {label}
      </label>
      {s.on && children}
      {s.on && problem && (
        <span class="problem field-error" role="alert">
          {problem}
        </span>
      )}
    </div>
  );
}

export function BulkDialog({
  ids,
  identities,
  servers,
  onClose,
  onDone,
}: {
  ids: string[];
  identities: readonly Identity[];
  servers: readonly Server[];
  onClose: () => void;
  onDone: () => void;
}) {
  const shell = useShell();
  const [form, setForm] = useState<BulkForm>(emptyBulkForm);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  // Problems show once Apply was pressed, and then follow the typing.
  const [checked, setChecked] = useState(false);
  const problems = checked ? bulkProblems(form) : {};
  // A refusal naming a change shows at it; the backend names the port as "port".
  const refusedField = error?.context.field === "keepalive_secs" ? "keepalive" : (error?.context.field ?? null);
  const problemOf = (k: string) => problems[k] ?? (error && refusedField === k ? error.message : null);
  const set = <K extends keyof BulkForm>(k: K) => (s: BulkForm[K]) => setForm((f) => ({ ...f, [k]: s }));
  const text = (k: "addTags" | "removeTags" | "folder" | "environment" | "port" | "username" | "keepalive", list?: string) => (
    <input id={`bulk-${k}`} value={form[k].value} list={list} onInput={(e) => set(k)({ on: true, value: e.currentTarget.value })} />
  );
  const flag = (k: "compression" | "forwardAgent" | "legacyAlgorithms") => (
    <select id={`bulk-${k}`} value={form[k].value ? "on" : "off"} onChange={(e) => set(k)({ on: true, value: e.currentTarget.value === "on" })}>
      <option value="on">On</option>
      <option value="off">Off</option>
    </select>
  );
  const tooMany = ids.length > BULK_LIMIT;
  // The bastions a route may use: saved SSH servers outside the selection, listed only once the
  // route is switched on (a selection of thousands need not build them).
  const bastions = useMemo(() => {
    if (!form.route.on) return [];
    const chosen = new Set(ids);
    return servers.filter((s) => s.protocols.includes("ssh") && !chosen.has(s.id));
  }, [form.route.on, servers, ids]);
  const apply = async () => {
    setError(null);
    setChecked(true);
    if (Object.keys(bulkProblems(form)).length > 0) return;
    setBusy(true);
    try {
      const counts = await shell.track("Editing servers", shell.client.call("servers_bulk_edit", { serverIds: ids, edit: bulkEdit(form) }));
      setResult(bulkSummary(counts));
      onDone();
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog id="bulk-dialog" title={`Bulk edit of ${serversCount(ids.length)}`} onClose={onClose} wide>
      <div class="bulk-grid">
        <Switch id="addTags" label="Add tags" s={form.addTags} set={set("addTags")}>
          {text("addTags")}
        </Switch>
        <Switch id="removeTags" label="Remove tags" s={form.removeTags} set={set("removeTags")}>
          {text("removeTags")}
        </Switch>
        <Switch id="folder" label="Folder (empty takes them out)" s={form.folder} set={set("folder")}>
          {text("folder", "folder-choices")}
        </Switch>
        <Switch id="environment" label="Environment" s={form.environment} set={set("environment")}>
          {text("environment")}
        </Switch>
        <Switch id="port" label="SSH port" s={form.port} set={set("port")} problem={problemOf("port")}>
          {text("port")}
        </Switch>
        <Switch id="username" label="Username" s={form.username} set={set("username")}>
          {text("username")}
        </Switch>
        <Switch id="identity" label="Identity (none unlinks)" s={form.identity} set={set("identity")}>
          <select id="bulk-identity" value={form.identity.value} onChange={(e) => set("identity")({ on: true, value: e.currentTarget.value })}>
            <option value="">None</option>
            {identities.map((i) => (
              <option key={i.id} value={i.id}>
                {i.name}
              </option>
            ))}
          </select>
        </Switch>
        <Switch id="route" label="Bastion route" s={form.route} set={set("route")}>
          <select
            id="bulk-route"
            multiple
            onChange={(e) => set("route")({ on: true, value: [...e.currentTarget.selectedOptions].map((o) => o.value) })}
          >
            {bastions.map((b) => (
              <option key={b.id} value={b.id} selected={form.route.value.includes(b.id)}>
                {b.name}
              </option>
            ))}
          </select>
        </Switch>
        <Switch id="compression" label="Compression" s={form.compression} set={set("compression")}>
          {flag("compression")}
        </Switch>
        <Switch id="forwardAgent" label="Agent forwarding" s={form.forwardAgent} set={set("forwardAgent")}>
          {flag("forwardAgent")}
        </Switch>
        <Switch id="legacyAlgorithms" label="Legacy algorithms" s={form.legacyAlgorithms} set={set("legacyAlgorithms")}>
          {flag("legacyAlgorithms")}
        </Switch>
        <Switch id="keepalive" label="Keep-alive (seconds, empty for none)" s={form.keepalive} set={set("keepalive")} problem={problemOf("keepalive")}>
          {text("keepalive")}
        </Switch>
      </div>
      {tooMany && <p class="problem">{BULK_LIMIT_TEXT}</p>}
      {result && (
        <p class="ok" id="bulk-result" role="status">
          {result}
        </p>
      )}
      <ErrorLine error={error && refusedField !== "port" && refusedField !== "keepalive" ? error : null} />
      <div class="dialog-actions">
        <button type="button" onClick={onClose}>
          {result ? "Close" : "Cancel"}
        </button>
        {!result && (
          <button type="button" class="primary" id="bulk-apply" disabled={tooMany || busy || ids.length === 0} onClick={apply}>
            Apply
          </button>
        )}
      </div>
    </Dialog>
  );
}

// "1 server", "3 servers".
export function serversCount(n: number): string {
  return `${n} server${n === 1 ? "" : "s"}`;
}

export function DeleteDialog({ servers: given, onClose, onDone }: { servers: Server[]; onClose: () => void; onDone: (deleted: string[]) => void }) {
  const shell = useShell();
  // The servers as they were when the dialog opened: deleted ones leave the inventory, not the
  // dialog that reports on them.
  const [servers] = useState(given);
  const [typed, setTyped] = useState("");
  const [progress, setProgress] = useState<{ done: number; deleted: string[]; refused: { name: string; message: string }[] } | null>(null);
  const production = servers.some((s) => isProduction(s.environment));
  const running = progress !== null && progress.done < servers.length;
  const run = async () => {
    const refused: { name: string; message: string }[] = [];
    const deleted: string[] = [];
    setProgress({ done: 0, deleted: [], refused });
    for (const [i, s] of servers.entries()) {
      try {
        await shell.client.call("server_delete", { id: s.id });
        deleted.push(s.id);
      } catch (e) {
        refused.push({ name: s.name, message: decodeError(e).message });
      }
      setProgress({ done: i + 1, deleted: [...deleted], refused: [...refused] });
    }
    onDone(deleted);
  };
  const deletedNames = progress ? servers.filter((s) => progress.deleted.includes(s.id)).map((s) => s.name) : [];
  const title = progress && !running ? `Deleted ${serversCount(progress.deleted.length)}` : `Delete ${serversCount(servers.length)}`;
  return (
    <Dialog id="delete-dialog" title={title} onClose={onClose}>
      {progress === null || running ? <p id="delete-names">{namesText(servers.map((s) => s.name))}</p> : <p id="delete-names">{deletedNames.length > 0 ? namesText(deletedNames) : "Nothing was deleted."}</p>}
      {production && progress === null && (
        <label class="stacked">
          The selection holds a production server. Type DELETE to go on.
          <input id="delete-confirm" value={typed} autocomplete="off" spellcheck={false} onInput={(e) => setTyped(e.currentTarget.value)} />
        </label>
      )}
      {progress && (
        <div id="delete-progress" role="status">
          <p>{running ? `${progress.done} of ${servers.length}` : `${progress.deleted.length} of ${serversCount(servers.length)} deleted`}</p>
          {progress.refused.length > 0 && (
            <ul class="failures" id="delete-refusals">
              {progress.refused.map((r, i) => (
                <li key={i}>
                  <strong>{r.name}</strong>: {r.message}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <div class="dialog-actions">
        <button type="button" onClick={onClose} disabled={running}>
          {progress ? "Close" : "Cancel"}
        </button>
        {progress === null && (
          <button type="button" class="danger" id="delete-run" disabled={production && typed !== "DELETE"} onClick={run}>
            Delete
          </button>
        )}
      </div>
    </Dialog>
  );
}

interface LocalKey {
  path: string;
  type: string | null;
  fingerprint: string | null;
  has_public_key: boolean;
}

export function readLocalKeys(value: unknown): LocalKey[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((k): k is Record<string, unknown> => typeof k === "object" && k !== null && typeof (k as { path?: unknown }).path === "string")
    .map((k) => ({
      path: k.path as string,
      type: typeof k.type === "string" ? k.type : null,
      fingerprint: typeof k.fingerprint === "string" ? k.fingerprint : null,
      has_public_key: k.has_public_key === true,
    }));
}

export function InstallKeyDialog({ server, keys, onClose }: { server: Server; keys: LocalKey[]; onClose: () => void }) {
  const shell = useShell();
  const withPublic = keys.filter((k) => k.has_public_key);
  const [path, setPath] = useState(withPublic[0] ? `${withPublic[0].path}.pub` : "");
  const [output, setOutput] = useState<{ stdout: string; stderr: string; exit_code: number; success: boolean } | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setError(null);
    setBusy(true);
    try {
      setOutput(await shell.track("Installing the SSH key", shell.client.call("ssh_key_install", { serverId: server.id, publicKeyPath: path })));
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog id="install-key-dialog" title={`Install an SSH key on ${server.name}`} onClose={onClose} wide>
      <label class="stacked">
        Public key file
        <input id="install-key-path" list="install-key-choices" value={path} onInput={(e) => setPath(e.currentTarget.value)} />
      </label>
      <datalist id="install-key-choices">
        {withPublic.map((k) => (
          <option key={k.path} value={`${k.path}.pub`}>
            {`${k.type ?? ""} ${k.fingerprint ?? ""}`}
          </option>
        ))}
      </datalist>
      {output && (
        <div id="install-key-output">
          <p class={output.success ? "ok" : "problem"}>Exit code {output.exit_code}</p>
          <pre class="mono output">{output.stdout}</pre>
          {output.stderr && <pre class="mono output problem">{output.stderr}</pre>}
        </div>
      )}
      <ErrorLine error={error} />
      <div class="dialog-actions">
        <button type="button" onClick={onClose}>
          Close
        </button>
        <button type="button" class="primary" id="install-key-run" disabled={busy || path.trim() === ""} onClick={run}>
          Install
        </button>
      </div>
    </Dialog>
  );
}
