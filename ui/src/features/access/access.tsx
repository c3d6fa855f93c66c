// Access: the identities servers sign in with, the local SSH keys (install one on a server, make
// one on a security key), the secret managers, and where proxy passwords are set. Every password,
// token and session field is write-only: no autocomplete, no spell check, cleared once sent.
import { useEffect, useState } from "preact/hooks";
import type { Identity, RewriteReport, Server, CommandOutput } from "@klv/commands";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { focusOnOpen } from "../../components/dialog_focus";
import {
  readKeySources,
  readKeys,
  readManagers,
  readOverview,
  readSecurityKey,
  rewriteSummary,
  sharingText,
  type KeySources,
  type LocalKey,
  type ManagersStatus,
  type Overview,
  type SecurityKey,
} from "./replies";
import { request } from "../../components/inventory_hub";
import { serverAddress } from "../../components/server_address";
import { CONFLICT_BADGE, changedElsewhere, changedElsewhereText, conflictNote, isConflictCopy, originalOf } from "../../components/conflict_copy";

type Tab = "identities" | "keys" | "managers" | "proxies";
const TABS: { id: Tab; title: string }[] = [
  { id: "identities", title: "Identities" },
  { id: "keys", title: "SSH keys" },
  { id: "managers", title: "Secret managers" },
  { id: "proxies", title: "Proxy passwords" },
];

// The attributes of every secret input.
const SECRET = { type: "password", autocomplete: "off", spellcheck: false } as const;

function Rewrite({ report, id }: { report: RewriteReport | null; id: string }) {
  if (!report) return null;
  return (
    <div class="report" id={id} role="status">
      <strong>{rewriteSummary(report)}</strong>
      {report.failed.length > 0 && (
        <ul class="import-messages">
          {report.failed.map((f) => (
            <li key={f.server_id} class="problem">
              {f.name}: {f.message}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function KeyPicker({ id, value, keys, onChange }: { id: string; value: string; keys: LocalKey[]; onChange: (v: string) => void }) {
  return (
    <>
      <input id={id} list={`${id}-list`} value={value} spellcheck={false} onInput={(e) => onChange(e.currentTarget.value)} />
      <datalist id={`${id}-list`}>
        {keys.map((k) => (
          <option key={k.path} value={k.path}>
            {[k.type, k.fingerprint].filter(Boolean).join(" ")}
          </option>
        ))}
      </datalist>
    </>
  );
}

interface IdentityForm {
  id: string | null;
  name: string;
  username: string;
  auth_type: "key" | "password";
  private_key_path: string;
  // The row's `updated_at` when the editor opened it: a pass that changes the row shows a prompt.
  opened_at: string | null;
}
const NEW_IDENTITY: IdentityForm = { id: null, name: "", username: "", auth_type: "key", private_key_path: "", opened_at: null };
const formOf = (i: Identity): IdentityForm => ({
  id: i.id,
  name: i.name,
  username: i.username,
  auth_type: i.auth_type === "password" ? "password" : "key",
  private_key_path: i.private_key_path ?? "",
  opened_at: i.updated_at,
});
// The identity being edited outlives the screen and the lock screen; its password does not.
let identityDraft: IdentityForm | null = null;

function Identities({ keys }: { keys: LocalKey[] }) {
  const shell = useShell();
  const [overview, setOverview] = useState<Overview | null>(null);
  const [form, setFormState] = useState<IdentityForm | null>(identityDraft);
  const setForm = (f: IdentityForm | null) => {
    identityDraft = f;
    setFormState(f);
  };
  const [password, setPassword] = useState("");
  const [error, setError] = useState<CommandError | null>(null);
  const [report, setReport] = useState<RewriteReport | null>(null);
  const [deleting, setDeleting] = useState<Identity | null>(null);
  const [stale, setStale] = useState(false);

  const load = async () => {
    try {
      const fresh = readOverview(await shell.client.call("identities_overview"));
      setOverview(fresh);
      return fresh;
    } catch (e) {
      setError(decodeError(e));
      return null;
    }
  };
  useEffect(() => void load(), []);
  // A pass that applied something: the list is read again; the open editor keeps what was typed
  // and says so when its identity changed underneath.
  useEffect(
    () =>
      shell.client.on("sync-applied", () => {
        void load().then((fresh) => {
          const f = identityDraft;
          if (fresh && f && changedElsewhere(f.id, f.opened_at, fresh.identities)) setStale(true);
        });
      }),
    [],
  );
  const open = (f: IdentityForm | null) => {
    setStale(false);
    setForm(f);
  };
  const reload = () => {
    const fresh = (overview?.identities ?? []).find((x) => x.id === form?.id);
    setPassword("");
    open(fresh ? formOf(fresh) : null);
  };

  const save = async (e: Event) => {
    e.preventDefault();
    if (!form) return;
    const secret = form.auth_type === "password" && password !== "" ? password : null;
    setPassword("");
    try {
      const result = await shell.client.call("identity_save", {
        input: { id: form.id, name: form.name, username: form.username, auth_type: form.auth_type, private_key_path: form.private_key_path.trim() || null, secret },
      });
      setReport(result.rewrite);
      setError(null);
      open(null);
      shell.toast("success", `Identity ${result.identity.name} saved; ${rewriteSummary(result.rewrite)}.`);
      request("inventoryChanged", { reason: "identity saved" });
      await load();
    } catch (err) {
      setError(decodeError(err));
    }
  };

  const remove = async (identity: Identity) => {
    setDeleting(null);
    try {
      const result = await shell.client.call("identity_delete", { id: identity.id });
      setReport(result);
      setError(null);
      shell.toast("success", `Identity ${identity.name} deleted; ${rewriteSummary(result)}.`);
      request("inventoryChanged", { reason: "identity deleted" });
      await load();
    } catch (err) {
      setError(decodeError(err));
    }
  };

  const field = (key: "name" | "username", label: string) => (
    <label class="field">
      {label}
      <input id={`identity-${key}`} value={form![key]} spellcheck={false} onInput={(e) => setForm({ ...form!, [key]: e.currentTarget.value })} />
    </label>
  );

  return (
    <div class="access-identities">
      {overview && (
        <p class="lead" id="identities-sharing">
          {sharingText(overview.sharing)}
        </p>
      )}
      <ErrorLine error={error} />
      <Rewrite report={report} id="identity-rewrite" />
      <div class="actions-row">
        <button type="button" id="identity-new" onClick={() => open({ ...NEW_IDENTITY })}>
          New identity
        </button>
      </div>
      <table class="entries" id="identities">
        <thead>
          <tr>
            <th>Name</th>
            <th>User</th>
            <th>Type</th>
            <th>Key</th>
            <th>Servers</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(overview?.identities ?? []).map((i) => (
            <tr key={i.id} data-identity={i.name}>
              <td>
                {i.name}
                {isConflictCopy(i.name) && <span class="badge conflict-copy-badge">{CONFLICT_BADGE}</span>}
              </td>
              <td>{i.username}</td>
              <td>{i.auth_type}</td>
              <td class="mono">{i.private_key_path ?? ""}</td>
              <td class="count">{i.server_count}</td>
              <td>
                <button type="button" class="identity-edit" onClick={() => open(formOf(i))}>
                  Edit
                </button>{" "}
                <button type="button" class="identity-delete danger" onClick={() => setDeleting(i)}>
                  Delete
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {overview && overview.identities.length === 0 && <p class="muted">No identity yet.</p>}

      {form && (
        <form class="card" id="identity-form" onSubmit={save}>
          <h3>{form.id ? `Edit ${form.name}` : "New identity"}</h3>
          {stale && (
            <p class="warning" id="identity-stale">
              {changedElsewhereText("identity")}{" "}
              <button type="button" id="identity-reload" onClick={reload}>
                Reload
              </button>
            </p>
          )}
          {form.id && isConflictCopy(form.name) && (
            <div class="notice conflict-copy-note" id="identity-conflict-note">
              {(() => {
                const list = overview?.identities ?? [];
                const self = list.find((x) => x.id === form.id);
                const other = self ? originalOf(self, list, (x) => x.name) : null;
                return (
                  <>
                    <p>{conflictNote("identity", other !== null)}</p>
                    {other && (
                      <button type="button" id="identity-show-other" onClick={() => open(formOf(other))}>
                        Show the other version
                      </button>
                    )}
                  </>
                );
              })()}
              {(() => {
                const self = (overview?.identities ?? []).find((x) => x.id === form.id);
                return (
                  self && (
                    <button type="button" id="identity-delete-copy" onClick={() => setDeleting(self)}>
                      Delete this copy
                    </button>
                  )
                );
              })()}
            </div>
          )}
          {field("name", "Name")}
          {field("username", "User name")}
          <label class="field">
            Authentication
            <select id="identity-auth" value={form.auth_type} onChange={(e) => setForm({ ...form, auth_type: e.currentTarget.value as "key" | "password" })}>
              <option value="key">Private key</option>
              <option value="password">Password</option>
            </select>
          </label>
          {form.auth_type === "key" ? (
            <label class="field">
              Private key
              <KeyPicker id="identity-key" value={form.private_key_path} keys={keys} onChange={(v) => setForm({ ...form, private_key_path: v })} />
            </label>
          ) : (
            <label class="field">
              Password
              <input id="identity-password" {...SECRET} value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
              <span class="hint">{form.id ? "Left empty, the stored password stays." : "Sent once; never shown again."}</span>
            </label>
          )}
          <div class="dialog-actions start">
            <button type="submit" class="primary" id="identity-save">
              Save
            </button>
            <button
              type="button"
              onClick={() => {
                setPassword("");
                open(null);
              }}
            >
              Cancel
            </button>
          </div>
        </form>
      )}

      {deleting && (
        <div class="dialog-backdrop">
          <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="identity-delete-title" id="identity-delete-dialog">
            <h3 id="identity-delete-title">Delete identity {deleting.name}?</h3>
            <p id="identity-delete-text">
              {deleting.server_count === 0
                ? "No server uses it."
                : `${deleting.server_count} ${deleting.server_count === 1 ? "server uses" : "servers use"} it and will be saved again without it.`}
            </p>
            <div class="dialog-actions">
              <button type="button" onClick={() => setDeleting(null)}>
                Cancel
              </button>
              <button type="button" class="danger" id="identity-delete-confirm" onClick={() => void remove(deleting)}>
                Delete
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function Output({ output, id }: { output: CommandOutput; id: string }) {
  return (
    <div class="report" id={id}>
      <strong class={output.success ? "ok" : "problem"}>Exit code {output.exit_code}</strong>
      {output.stdout && <pre class="paste-text">{output.stdout}</pre>}
      {output.stderr && <pre class="paste-text problem">{output.stderr}</pre>}
    </div>
  );
}

function Keys({ keys, reload }: { keys: LocalKey[]; reload: () => Promise<void> }) {
  const shell = useShell();
  const [sources, setSources] = useState<KeySources | null>(null);
  const [servers, setServers] = useState<Server[]>([]);
  const [installing, setInstalling] = useState<LocalKey | null>(null);
  const [target, setTarget] = useState("");
  const [output, setOutput] = useState<CommandOutput | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [generating, setGenerating] = useState(false);
  const [gen, setGen] = useState({ type: "ed25519-sk", path: "", comment: "", resident: false });
  const [made, setMade] = useState<SecurityKey | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void shell.client.call("ssh_key_sources").then((r) => setSources(readKeySources(r)), (e) => setError(decodeError(e)));
  }, []);

  const openInstall = async (key: LocalKey) => {
    setInstalling(key);
    setOutput(null);
    setError(null);
    try {
      const list = await shell.client.call("servers_list");
      setServers(list);
      setTarget(list[0]?.id ?? "");
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const install = async () => {
    if (!installing || !target) return;
    setBusy(true);
    try {
      setOutput(await shell.track("Installing the SSH key", shell.client.call("ssh_key_install", { serverId: target, publicKeyPath: `${installing.path}.pub` })));
      setError(null);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  const generate = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      const reply = await shell.track(
        "Making a key on the security key",
        shell.client.call("ssh_key_generate_security_key", { type: gen.type, path: gen.path, comment: gen.comment.trim() || null, resident: gen.resident }),
      );
      setMade(readSecurityKey(reply));
      setError(null);
      await reload();
    } catch (err) {
      setError(decodeError(err));
    } finally {
      setBusy(false);
    }
  };
  const copy = async (text: string) => {
    try {
      await shell.client.call("clipboard_write_text", { text });
      shell.toast("info", "The public key was copied.");
    } catch (e) {
      shell.fail(e);
    }
  };

  return (
    <div class="access-keys">
      <ErrorLine error={error} />
      <div class="actions-row">
        <button type="button" id="key-new-security" onClick={() => { setGenerating(true); setMade(null); }}>
          New security key…
        </button>
      </div>
      <h3>Keys in ~/.ssh</h3>
      <table class="entries" id="ssh-keys">
        <thead>
          <tr>
            <th>File</th>
            <th>Type</th>
            <th>Fingerprint</th>
            <th>Comment</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {keys.map((k) => (
            <tr key={k.path} data-path={k.path}>
              <td class="mono">{k.path}</td>
              <td>
                {k.type ?? ""}
                {k.bits ? ` ${k.bits}` : ""}
              </td>
              <td class="mono">{k.fingerprint ?? ""}</td>
              <td>{k.comment ?? ""}</td>
              <td>
                <button type="button" class="key-install" disabled={!k.hasPublicKey} title={k.hasPublicKey ? "" : "No .pub file beside it"} onClick={() => void openInstall(k)}>
                  Install on server…
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {keys.length === 0 && <p class="muted">No private key in ~/.ssh.</p>}
      <h3>SSH agent</h3>
      {sources === null ? (
        <p class="muted">Loading…</p>
      ) : !sources.agentAvailable ? (
        <p class="muted" id="agent-keys">No SSH agent is reachable.</p>
      ) : (
        <ul class="mono" id="agent-keys">
          {sources.agentKeys.map((k) => (
            <li key={k.fingerprint}>
              {k.type} {k.fingerprint} {k.comment}
            </li>
          ))}
          {sources.agentKeys.length === 0 && <li class="muted">The agent holds no key.</li>}
        </ul>
      )}
      <h3>PKCS#11 libraries</h3>
      <ul class="mono" id="pkcs11-libraries">
        {(sources?.pkcs11 ?? []).map((p) => (
          <li key={p}>{p}</li>
        ))}
        {sources && sources.pkcs11.length === 0 && <li class="muted">None found.</li>}
      </ul>

      {installing && (
        <div class="dialog-backdrop">
          <div ref={focusOnOpen} class="dialog wide" role="dialog" aria-modal="true" aria-labelledby="key-install-title" id="key-install-dialog">
            <h3 id="key-install-title">Install {installing.path}.pub</h3>
            <label class="field">
              Server
              <select id="key-install-server" value={target} onChange={(e) => setTarget(e.currentTarget.value)}>
                {servers.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name} ({serverAddress(s)})
                  </option>
                ))}
              </select>
            </label>
            {output && <Output output={output} id="key-install-output" />}
            <div class="dialog-actions">
              <button type="button" onClick={() => setInstalling(null)}>
                Close
              </button>
              <button type="button" class="primary" id="key-install-run" disabled={busy || !target} onClick={() => void install()}>
                Install
              </button>
            </div>
          </div>
        </div>
      )}

      {generating && (
        <div class="dialog-backdrop">
          <form ref={focusOnOpen} class="dialog wide" role="dialog" aria-modal="true" aria-labelledby="key-gen-title" id="key-gen-dialog" onSubmit={generate}>
            <h3 id="key-gen-title">New key on a security key</h3>
            <label class="field">
              Type
              <select id="key-gen-type" value={gen.type} onChange={(e) => setGen({ ...gen, type: e.currentTarget.value })}>
                <option value="ed25519-sk">ed25519-sk</option>
                <option value="ecdsa-sk">ecdsa-sk</option>
              </select>
            </label>
            <label class="field">
              File
              <input id="key-gen-path" value={gen.path} spellcheck={false} placeholder="~/.ssh/id_ed25519_sk" onInput={(e) => setGen({ ...gen, path: e.currentTarget.value })} />
            </label>
            <label class="field">
              Comment
              <input id="key-gen-comment" value={gen.comment} onInput={(e) => setGen({ ...gen, comment: e.currentTarget.value })} />
            </label>
            <label class="field flag">
              <input type="checkbox" id="key-gen-resident" checked={gen.resident} onChange={(e) => setGen({ ...gen, resident: e.currentTarget.checked })} />
              Resident (kept on the security key)
            </label>
            <p class="hint">Touch the security key when it blinks; a PIN is asked for in its own dialog.</p>
            {made && (
              <div class="report ok" id="key-gen-result">
                <strong>Key written to {made.path}</strong>
                <pre class="paste-text" id="key-gen-public">
                  {made.publicKey}
                </pre>
                <p class="mono">{made.fingerprint}</p>
                <button type="button" id="key-gen-copy" onClick={() => void copy(made.publicKey)}>
                  Copy public key
                </button>
              </div>
            )}
            <div class="dialog-actions">
              <button type="button" onClick={() => setGenerating(false)}>
                Close
              </button>
              <button type="submit" class="primary" id="key-gen-run" disabled={busy || gen.path.trim() === ""}>
                Make key
              </button>
            </div>
          </form>
        </div>
      )}
    </div>
  );
}

function Managers() {
  const shell = useShell();
  const [status, setStatus] = useState<ManagersStatus | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [session, setSession] = useState("");
  const [vault, setVault] = useState({ address: "", namespace: "" });
  const [token, setToken] = useState("");

  const apply = async (work: Promise<unknown>, done: string) => {
    try {
      setStatus(readManagers(await work));
      setError(null);
      shell.toast("success", done);
    } catch (e) {
      setError(decodeError(e));
    }
  };
  useEffect(() => {
    void shell.client.call("secret_managers_status").then((r) => setStatus(readManagers(r)), (e) => setError(decodeError(e)));
  }, []);
  const saveSession = (e: Event) => {
    e.preventDefault();
    const value = session;
    setSession("");
    void apply(shell.client.call("secret_manager_bitwarden_save", { session: value }), "The Bitwarden session was saved.");
  };
  const saveVault = (e: Event) => {
    e.preventDefault();
    const value = token;
    setToken("");
    void apply(
      shell.client.call("secret_manager_vault_save", { address: vault.address.trim(), token: value, namespace: vault.namespace.trim() || null }),
      "The HashiCorp Vault settings were saved.",
    );
  };
  if (!status) return error ? <ErrorLine error={error} /> : <p class="muted">Loading…</p>;
  return (
    <div class="columns access-managers">
      <ErrorLine error={error} />
      <section class="card" id="manager-onepassword">
        <h3>1Password</h3>
        <p class="state">{status.onepassword.installed ? "The op command is installed." : "The op command is not installed."}</p>
        <p class="hint">Servers name a 1Password reference as their external password; nothing is stored here.</p>
      </section>
      <section class="card" id="manager-bitwarden">
        <h3>Bitwarden</h3>
        <p class="state">
          {status.bitwarden.installed ? "The bw command is installed." : "The bw command is not installed."}{" "}
          {status.bitwarden.sessionStored ? "A session is stored." : "No session is stored."}
        </p>
        <form onSubmit={saveSession}>
          <label class="field">
            Session
            <input id="bitwarden-session" {...SECRET} value={session} onInput={(e) => setSession(e.currentTarget.value)} />
          </label>
          <div class="dialog-actions start">
            <button type="submit" class="primary" id="bitwarden-save" disabled={session === ""}>
              Save session
            </button>
            <button type="button" id="bitwarden-clear" disabled={!status.bitwarden.sessionStored} onClick={() => void apply(shell.client.call("secret_manager_clear", { manager: "bitwarden" }), "The Bitwarden session was cleared.")}>
              Clear
            </button>
          </div>
        </form>
      </section>
      <section class="card" id="manager-vault">
        <h3>HashiCorp Vault</h3>
        <p class="state">{status.vault.configured ? `Configured for ${status.vault.address ?? "an unknown address"}.` : "Not configured."}</p>
        <form onSubmit={saveVault}>
          <label class="field">
            Address
            <input id="vault-address" value={vault.address} spellcheck={false} placeholder="https://vault.example:8200" onInput={(e) => setVault({ ...vault, address: e.currentTarget.value })} />
          </label>
          <label class="field">
            Token
            <input id="vault-token" {...SECRET} value={token} onInput={(e) => setToken(e.currentTarget.value)} />
          </label>
          <label class="field">
            Namespace
            <input id="vault-namespace" value={vault.namespace} spellcheck={false} onInput={(e) => setVault({ ...vault, namespace: e.currentTarget.value })} />
          </label>
          <div class="dialog-actions start">
            <button type="submit" class="primary" id="vault-save" disabled={token === "" || vault.address.trim() === ""}>
              Save
            </button>
            <button type="button" id="vault-clear" disabled={!status.vault.configured} onClick={() => void apply(shell.client.call("secret_manager_clear", { manager: "vault" }), "The HashiCorp Vault settings were cleared.")}>
              Clear
            </button>
          </div>
        </form>
      </section>
    </div>
  );
}

let lastTab: Tab = "identities";

export function AccessScreen() {
  const shell = useShell();
  const [tab, setTabState] = useState<Tab>(lastTab);
  const [keys, setKeys] = useState<LocalKey[]>([]);
  const setTab = (t: Tab) => {
    lastTab = t;
    setTabState(t);
  };
  const loadKeys = async () => {
    try {
      setKeys(readKeys(await shell.client.call("ssh_keys_list")));
    } catch (e) {
      shell.fail(e);
    }
  };
  useEffect(() => void loadKeys(), []);
  useScreenActions(TABS.map((t) => ({ id: `access-${t.id}`, title: `Show ${t.title}`, group: "Access", run: () => setTab(t.id) })));
  return (
    <section class="screen access" aria-labelledby="access-title">
      <header class="screen-head">
        <h2 id="access-title">Access</h2>
      </header>
      <div class="subtabs" role="tablist" aria-label="Access">
        {TABS.map((t) => (
          <button type="button" role="tab" key={t.id} id={`access-tab-${t.id}`} aria-selected={tab === t.id} class={tab === t.id ? "active" : ""} onClick={() => setTab(t.id)}>
            {t.title}
          </button>
        ))}
      </div>
      {tab === "identities" && <Identities keys={keys} />}
      {tab === "keys" && <Keys keys={keys} reload={loadKeys} />}
      {tab === "managers" && <Managers />}
      {tab === "proxies" && (
        <div class="card" id="access-proxies">
          <h3>Proxy passwords</h3>
          <p>A proxy's password belongs to the server that uses it: open the server in the editor, set its SOCKS5 or HTTP proxy with a user name, and type the password there. It is kept in the system keyring and never shown again.</p>
        </div>
      )}
    </section>
  );
}
