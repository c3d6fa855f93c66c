// The server editor, a tab of its own: every field of a server profile, where each inherited
// value would come from, the route, and the save (the profile with its stored links, then the
// proxy password, then the route, since a new server needs its id first). The form lives in the
// inventory store, so it survives the lock screen.
import type { RouteView, SerialSettings, SshOptions, SshProxy } from "@klv/commands";
import { ENUM_VALUES } from "@klv/commands";
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { featureUsed } from "../../components/telemetry";
import { useScreenActions, useShell } from "../../components/context";
import { choices, COLOURS, ICONS } from "./appearance";
import { readLocalKeys } from "./dialogs";
import {
  editorProblems,
  envVarsFromText,
  errorField,
  formFromServer,
  keepTyped,
  NAME_LIMIT,
  newForm,
  numberValue,
  passwordTooShort,
  PROTOCOLS,
  PROTOCOL_LABELS,
  routeChanged,
  sameName,
  saveArgs,
  setIdentity,
  setKeep,
  shownNumbers,
  tagsFromText,
  type EditorForm,
  type NumberField,
} from "./forms";
import { effectiveHints, hintText, storedLinks, type Inherited } from "./overview";
import { SerialPortChooser } from "./serial_port_chooser";
import { folderPaths, isProduction } from "./tree";
import { useInventory } from "./servers";
import { ftpOnly } from "../../components/server_address";
import { SharedEntryNote } from "./team_links";

const ENV_SUGGESTIONS = ["production", "staging", "dev"];

// A field with its label, a mark when it must be filled, and the sentence of what is wrong with
// it: the page's own check first, else a refusal of the backend naming it.
function Field({
  label,
  name,
  error,
  problems,
  warning,
  required,
  hint,
  children,
}: {
  label: string;
  name: string;
  error: CommandError | null;
  problems?: Record<string, string>;
  warning?: string | null;
  required?: boolean;
  hint?: ComponentChildren;
  children: ComponentChildren;
}) {
  const problem = problems?.[name] ?? (errorField(error) === name ? error!.message : null);
  return (
    <label class={`stacked${problem ? " invalid" : ""}`} data-field={name}>
      <span>
        {label}
        {required && (
          <abbr class="required" title="required">
            {" "}
            *
          </abbr>
        )}
      </span>
      {children}
      {hint && <span class="hint">{hint}</span>}
      {problem && (
        <span class="problem field-error" role="alert">
          {problem}
        </span>
      )}
      {!problem && warning && (
        <span class="warning field-warning" role="status">
          {warning}
        </span>
      )}
    </label>
  );
}

export function ServerEditorScreen() {
  const shell = useShell();
  const [store, view] = useInventory(shell);
  const [form, setFormState] = useState<EditorForm | null>(store.editor);
  const [error, setError] = useState<CommandError | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [shortWarned, setShortWarned] = useState(false);
  const [keys, setKeys] = useState<ReturnType<typeof readLocalKeys>>([]);
  const [pkcs11, setPkcs11] = useState<string[]>([]);
  const [routeView, setRouteView] = useState<RouteView | null>(null);
  // The list of this computer's serial ports, open below the serial port field.
  const [choosingPort, setChoosingPort] = useState(false);
  // Once a save was tried, every problem shows; before, only those of what was typed.
  const [checked, setChecked] = useState(false);
  // A refusal naming a field this form does not show (now) goes at the top.
  const [orphan, setOrphan] = useState(false);
  useLayoutEffect(() => {
    const field = errorField(error);
    setOrphan(field !== null && !document.querySelector(`#server-editor [data-field="${CSS.escape(field)}"]`));
  }, [error]);
  // The form this screen last knew of: one put there from outside (a new server, another server
  // opened, an import's draft) takes the keys to its Name.
  const known = useRef<EditorForm | null>(null);
  const setForm = (f: EditorForm) => {
    known.current = f;
    store.editor = f;
    setFormState(f);
  };
  useLayoutEffect(() => {
    if (form === known.current) return;
    known.current = form;
    if (form) document.getElementById("editor-name")?.focus();
  });
  useEffect(() => {
    void store.ensureLoaded();
    const off = store.subscribe(() => {
      if (store.editor !== form) setFormState(store.editor);
    });
    shell.client
      .call("ssh_keys_list")
      .then((k) => setKeys(readLocalKeys(k)))
      .catch(() => undefined);
    shell.client
      .call("ssh_key_sources")
      .then((s) => {
        const libs = (s as { pkcs11_libraries?: unknown }).pkcs11_libraries;
        setPkcs11(Array.isArray(libs) ? libs.filter((l): l is string => typeof l === "string") : []);
      })
      .catch(() => undefined);
    return off;
  }, []);
  // The stored route of an existing server, read once per opened server.
  const serverId = form?.input.id ?? null;
  useEffect(() => setChecked(false), [serverId]);
  useEffect(() => setChoosingPort(false), [serverId]);
  useEffect(() => {
    setRouteView(null);
    if (!serverId || !store.editor || store.editor.route !== null) return;
    shell.client
      .call("server_route_get", { serverId })
      .then((r) => {
        setRouteView(r);
        const hops = r.legacy ? [] : r.hops.map((h) => h.id).filter((id): id is string => id !== null);
        if (store.editor && store.editor.input.id === serverId) setForm({ ...store.editor, route: hops, storedRoute: hops });
      })
      .catch((e) => setError(decodeError(e)));
  }, [serverId]);

  const folders = useMemo(() => folderPaths(view.items, view.overview.group_defaults.map((d) => d.group_name)), [view.items, view.overview]);
  const environments = useMemo(() => [...new Set([...ENV_SUGGESTIONS, ...view.servers.map((s) => s.environment)])], [view.servers]);
  const saveRef = useRef<() => void>(() => undefined);
  // A new server's form takes the keyboard on its first field.
  const [newCount, setNewCount] = useState(0);
  const startNew = () => {
    setForm(newForm());
    setNewCount((n) => n + 1);
  };
  useLayoutEffect(() => {
    if (newCount > 0) document.getElementById("editor-name")?.focus();
  }, [newCount]);
  useScreenActions([
    { id: "server-editor-new", title: "New server", group: "Servers", run: startNew },
    ...(form ? [{ id: "server-editor-save", title: "Save the server", group: "Servers", run: () => saveRef.current() }] : []),
  ]);

  if (!form) {
    return (
      <section class="screen editor" aria-labelledby="editor-title">
        <header class="screen-head">
          <h2 id="editor-title">Server editor</h2>
        </header>
        <p class="muted">No server is open in the editor.</p>
        <button type="button" class="primary" id="editor-new" onClick={startNew}>
          New server
        </button>
      </section>
    );
  }

  const input = form.input;
  const hints = effectiveHints(view.overview, input.group_name ?? null, form.links);
  // What an identity or folder would give, whether or not the server keeps its own value.
  const given = effectiveHints(view.overview, input.group_name ?? null, { ...form.links, overrides: [] }).sources;
  const gives = (field: Inherited) => given[field].kind !== "own";
  const allProblems = editorProblems(form, { username: gives("username"), environment: gives("environment") });
  const typed = form.texts.numbers ?? {};
  const problems = checked
    ? allProblems
    : Object.fromEntries(Object.entries(allProblems).filter(([field]) => field in typed || (field === "name" && input.name.trim() !== "")));
  const numbers = shownNumbers(form);
  const set = (change: Partial<EditorForm["input"]>) => setForm({ ...form, input: { ...input, ...change } });
  const setOwn = (field: Inherited, change: Partial<EditorForm["input"]>) => setForm(keepTyped({ ...form, input: { ...input, ...change } }, field, hints.sources));
  const ssh: SshOptions = (input.ssh_options as SshOptions | null) ?? { forward_agent: false, keepalive_secs: null, startup_command: null, certificate_path: null, identity_agent: null, forward_x11: null };
  // The external password reference is the server's alone, whatever its folder's options; every
  // other option typed over the folder's makes the options the server's own.
  const setSsh = (change: Partial<SshOptions>) => {
    const next = { ...ssh, ...change };
    for (const k of Object.keys(change) as (keyof SshOptions)[]) if (change[k] === undefined) delete next[k];
    if ("external_password" in change) set({ ssh_options: next });
    else setOwn("ssh_options", { ssh_options: next });
  };
  const consoleOptions = input.console_options ?? { telnet_port: null, serial: null };
  const setConsole = (change: Partial<NonNullable<typeof input.console_options>>) => set({ console_options: { ...consoleOptions, ...change } });
  const has = (p: string) => (input.protocols ?? []).includes(p);
  // Reached only over FTP: the SSH port, a key, the terminal encoding and the SSH options do not
  // apply, and FTP signs in with a password.
  const sshless = ftpOnly({ protocols: input.protocols ?? [] });
  const toggleProtocol = (p: string, on: boolean) => {
    const list = (input.protocols ?? []).filter((x) => x !== p);
    if (on) list.push(p);
    const change: Partial<EditorForm["input"]> = { protocols: PROTOCOLS.filter((x) => list.includes(x)) };
    if (ftpOnly({ protocols: change.protocols ?? [] }) && input.auth_type === "key") change.auth_type = "password";
    if (p === "serial" && on && !consoleOptions.serial)
      change.console_options = { ...consoleOptions, serial: { port: "/dev/ttyUSB0", baud_rate: 9600, data_bits: 8, parity: "none", stop_bits: 1, flow_control: "none" } };
    set(change);
  };
  // A number box: the text stays as typed, the value follows only while it is a valid number.
  const typeNumber = (field: NumberField, text: string, apply: (value: number | null) => Partial<EditorForm["input"]>, own?: Inherited) => {
    const value = numberValue(field, text);
    const next: EditorForm = { ...form, texts: { ...form.texts, numbers: { ...typed, [field]: text } }, input: { ...input, ...(value === undefined ? {} : apply(value)) } };
    setForm(own ? keepTyped(next, own, hints.sources) : next);
  };
  // "Keep my value" only where an identity or a folder gives a value to keep one's own against.
  const keep = (field: Inherited) => {
    if (!gives(field)) return undefined;
    const source = hints.sources[field];
    const on = form.links.overrides.includes(field);
    return (
      <span class="own-value">
        <span class={`source source-${source.kind}`} data-source={field}>
          {hintText(source)}
        </span>
        <label class="check">
          <input type="checkbox" id={`keep-${field}`} checked={on} onChange={(e) => setForm(setKeep(form, field, e.currentTarget.checked))} /> Keep my value
        </label>
      </span>
    );
  };
  const serial = consoleOptions.serial as SerialSettings | null;
  const setSerial = (change: Partial<SerialSettings>) => setConsole({ serial: { ...(serial ?? { port: "", baud_rate: 9600, data_bits: 8, parity: "none", stop_bits: 1, flow_control: "none" }), ...change } });
  const proxy = ssh.proxy;
  const external = ssh.external_password;
  const bastionChoices = view.servers.filter((s) => s.id !== input.id && s.protocols.includes("ssh") && !(form.route ?? []).includes(s.id));
  const nameOf = (id: string) => view.servers.find((s) => s.id === id)?.name ?? id;

  const pickKey = async () => {
    try {
      const path = await shell.client.openFile({ title: "Choose a private key" });
      if (path) set({ private_key_path: path });
    } catch (e) {
      shell.fail(e);
    }
  };

  const save = async (e?: Event) => {
    e?.preventDefault();
    if (busy) return;
    if (Object.keys(allProblems).length > 0) {
      setChecked(true);
      const first = Object.keys(allProblems)[0]!;
      document.querySelector<HTMLElement>(`#server-editor [data-field="${CSS.escape(first)}"] input`)?.focus();
      return;
    }
    if (passwordTooShort(form.password) && !shortWarned) {
      setShortWarned(true);
      return;
    }
    setBusy(true);
    setError(null);
    setNotice(null);
    const args = saveArgs(form);
    const proxyPassword = form.proxyPassword;
    // The password is sent once; the form forgets it whatever the answer.
    const sent = { ...form, password: "", proxyPassword: "" };
    setForm(sent);
    setShortWarned(false);
    let id: string;
    try {
      id = await shell.track("Saving the server", shell.client.call("server_save", args));
    } catch (err) {
      setError(decodeError(err));
      setBusy(false);
      return;
    }
    let after: EditorForm = { ...sent, input: { ...sent.input, id } };
    const problems: string[] = [];
    if (proxyPassword !== "" && ssh.proxy) {
      try {
        await shell.client.call("ssh_proxy_password_save", { proxy: ssh.proxy, password: proxyPassword });
      } catch (err) {
        problems.push(`the proxy password was not saved: ${decodeError(err).message}`);
      }
    }
    let routeOk = true;
    if ((args.input.id === null && (form.route ?? []).length > 0) || routeChanged(form)) {
      try {
        const r = await shell.client.call("server_route_save", { serverId: id, hops: form.route ?? [] });
        setRouteView(r);
        if (r.hops.length > 0) featureUsed("bastions");
      } catch (err) {
        routeOk = false;
        setNotice(`Saved, but the route was not: ${decodeError(err).message}`);
      }
    }
    const server = await store.refreshServer(id);
    if (server) {
      const fresh = formFromServer(server, storedLinks(store.current.overview, id));
      after = routeOk ? { ...fresh, route: form.route, storedRoute: form.route } : { ...fresh, route: form.route, storedRoute: form.storedRoute };
    }
    setForm(after);
    setChecked(false);
    setBusy(false);
    if (problems.length > 0) setError(decodeError(`Saved, but ${problems.join("; ")}`));
    else if (routeOk) shell.toast("success", `Saved ${after.input.name}.`);
  };
  saveRef.current = () => void save();
  const topError = error && (errorField(error) === null || orphan) ? error : null;
  const section = (title: string, children: ComponentChildren) => (
    <fieldset class="editor-section">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );

  return (
    <section class="screen editor" aria-labelledby="editor-title">
      <header class="screen-head">
        <h2 id="editor-title">{input.id ? `Edit ${input.name}` : "New server"}</h2>
        {isProduction(input.environment ?? "") && <span class="badge production">production</span>}
        <div class="actions">
          <button type="button" id="editor-new" onClick={startNew}>
            New server
          </button>
          <button type="button" class="primary" id="editor-save" disabled={busy} onClick={() => void save()}>
            {shortWarned ? "Save anyway" : "Save"}
          </button>
        </div>
      </header>
      <SharedEntryNote serverId={input.id} />
      {form.origin && <p class="muted editor-origin">{form.origin}</p>}
      {topError && <ErrorLine error={topError} />}
      {notice && (
        <p class="problem" id="editor-notice" role="alert">
          {notice}
        </p>
      )}
      {shortWarned && (
        <p class="warning" id="editor-short-password" role="alert">
          This password is shorter than 4 bytes, which cannot be hidden in logs and recordings. Save again to send it anyway.
        </p>
      )}
      <form class="editor-form" id="server-editor" onSubmit={save} autocomplete="off">
        {section(
          "Connection",
          <div class="form-grid">
            <Field label="Name" name="name" error={error} problems={problems} required warning={sameName(form, view.servers)} hint={`At most ${NAME_LIMIT} characters.`}>
              <input id="editor-name" value={input.name} onInput={(e) => set({ name: e.currentTarget.value })} />
            </Field>
            <Field label="Host" name="host" error={error} problems={problems} required>
              <input id="editor-host" value={input.host} spellcheck={false} onInput={(e) => set({ host: e.currentTarget.value })} />
            </Field>
            {!sshless && (
              <Field label="SSH port" name="port" error={error} problems={problems} required hint={keep("port")}>
                <input id="editor-port" inputMode="numeric" value={numbers.port ?? ""} onInput={(e) => typeNumber("port", e.currentTarget.value, (v) => ({ port: v ?? 22 }), "port")} />
              </Field>
            )}
            <Field label="Username" name="username" error={error} problems={problems} required={!gives("username")} hint={keep("username")}>
              <input id="editor-username" value={input.username} spellcheck={false} onInput={(e) => setOwn("username", { username: e.currentTarget.value })} />
            </Field>
            <div class="protocols" role="group" aria-label="Protocols" data-field="protocols">
              {PROTOCOLS.map((p) => (
                <label class="check" key={p}>
                  <input type="checkbox" id={`protocol-${p}`} checked={has(p)} onChange={(e) => toggleProtocol(p, e.currentTarget.checked)} /> {PROTOCOL_LABELS[p]}
                </label>
              ))}
              {errorField(error) === "protocols" && <span class="problem field-error">{error!.message}</span>}
            </div>
            {has("ftp") && (
              <Field label="FTP port" name="ftp_port" error={error} problems={problems}>
                <input id="editor-ftp-port" inputMode="numeric" value={numbers.ftp_port ?? ""} onInput={(e) => typeNumber("ftp_port", e.currentTarget.value, (v) => ({ ftp_port: v }))} />
              </Field>
            )}
            {has("rdp") && (
              <Field label="RDP port" name="rdp_port" error={error} problems={problems}>
                <input id="editor-rdp-port" inputMode="numeric" value={numbers.rdp_port ?? ""} onInput={(e) => typeNumber("rdp_port", e.currentTarget.value, (v) => ({ rdp_port: v }))} />
              </Field>
            )}
            {has("vnc") && (
              <Field label="VNC port" name="vnc_port" error={error} problems={problems}>
                <input id="editor-vnc-port" inputMode="numeric" value={numbers.vnc_port ?? ""} onInput={(e) => typeNumber("vnc_port", e.currentTarget.value, (v) => ({ vnc_port: v }))} />
              </Field>
            )}
            {has("anydesk") && (
              <Field label="AnyDesk ID" name="anydesk_id" error={error}>
                <input id="editor-anydesk" value={input.anydesk_id ?? ""} onInput={(e) => set({ anydesk_id: e.currentTarget.value || null })} />
              </Field>
            )}
            {has("telnet") && (
              <Field label="Telnet port" name="telnet_port" error={error} problems={problems}>
                <input
                  id="editor-telnet-port"
                  inputMode="numeric"
                  value={numbers.telnet_port ?? ""}
                  onInput={(e) => typeNumber("telnet_port", e.currentTarget.value, (v) => ({ console_options: { ...consoleOptions, telnet_port: v } }))}
                />
              </Field>
            )}
            {has("serial") && serial && (
              <>
                <Field
                  label="Serial port"
                  name="console_options"
                  error={error}
                  hint={
                    <button type="button" class="link" id="editor-serial-choose" aria-expanded={choosingPort} aria-controls="editor-serial-ports" onClick={() => setChoosingPort(!choosingPort)}>
                      Choose a port…
                    </button>
                  }
                >
                  <input id="editor-serial-port" value={serial.port} spellcheck={false} onInput={(e) => setSerial({ port: e.currentTarget.value })} />
                </Field>
                {choosingPort && (
                  <SerialPortChooser
                    current={serial.port}
                    onChoose={(port) => {
                      setSerial({ port });
                      setChoosingPort(false);
                      document.getElementById("editor-serial-port")?.focus();
                    }}
                    onClose={() => {
                      setChoosingPort(false);
                      document.getElementById("editor-serial-choose")?.focus();
                    }}
                  />
                )}
                <Field label="Baud rate" name="baud_rate" error={error} problems={problems} required>
                  <input
                    id="editor-baud-rate"
                    inputMode="numeric"
                    value={numbers.baud_rate ?? ""}
                    onInput={(e) => typeNumber("baud_rate", e.currentTarget.value, (v) => ({ console_options: { ...consoleOptions, serial: { ...serial, baud_rate: v ?? serial.baud_rate } } }))}
                  />
                </Field>
                <Field label="Data bits" name="data_bits" error={error}>
                  <select value={String(serial.data_bits)} onChange={(e) => setSerial({ data_bits: Number(e.currentTarget.value) })}>
                    {[5, 6, 7, 8].map((n) => (
                      <option key={n} value={String(n)}>
                        {n}
                      </option>
                    ))}
                  </select>
                </Field>
                <Field label="Parity" name="parity" error={error}>
                  <select value={serial.parity} onChange={(e) => setSerial({ parity: e.currentTarget.value as SerialSettings["parity"] })}>
                    {ENUM_VALUES.SerialParity.map((p) => (
                      <option key={p} value={p}>
                        {p}
                      </option>
                    ))}
                  </select>
                </Field>
                <Field label="Stop bits" name="stop_bits" error={error}>
                  <select value={String(serial.stop_bits)} onChange={(e) => setSerial({ stop_bits: Number(e.currentTarget.value) })}>
                    {[1, 2].map((n) => (
                      <option key={n} value={String(n)}>
                        {n}
                      </option>
                    ))}
                  </select>
                </Field>
                <Field label="Flow control" name="flow_control" error={error}>
                  <select value={serial.flow_control} onChange={(e) => setSerial({ flow_control: e.currentTarget.value as SerialSettings["flow_control"] })}>
                    {ENUM_VALUES.SerialFlowControl.map((p) => (
                      <option key={p} value={p}>
                        {p}
                      </option>
                    ))}
                  </select>
                </Field>
              </>
            )}
            {!sshless && (
              <Field label="Terminal encoding" name="encoding" error={error}>
                <select id="editor-encoding" value={consoleOptions.encoding ?? "utf-8"} onChange={(e) => setConsole({ encoding: e.currentTarget.value as NonNullable<typeof consoleOptions.encoding> })}>
                  {ENUM_VALUES.TerminalEncoding.map((p) => (
                    <option key={p} value={p}>
                      {p}
                    </option>
                  ))}
                </select>
              </Field>
            )}
            <label class="check">
              <input type="checkbox" id="editor-highlight" checked={consoleOptions.highlight ?? false} onChange={(e) => setConsole({ highlight: e.currentTarget.checked })} /> Highlighting
            </label>
            <Field label="Tags (comma-separated)" name="tags" error={error}>
              <input
                id="editor-tags"
                value={form.texts.tags ?? (input.tags ?? []).join(", ")}
                onInput={(e) => setForm({ ...form, texts: { ...form.texts, tags: e.currentTarget.value }, input: { ...input, tags: tagsFromText(e.currentTarget.value) } })}
              />
            </Field>
            <Field label="Folder" name="group_name" error={error}>
              <input id="editor-folder" list="editor-folders" value={input.group_name ?? ""} onInput={(e) => set({ group_name: e.currentTarget.value || null })} />
              <datalist id="editor-folders">
                {folders.map((f) => (
                  <option key={f} value={f} />
                ))}
              </datalist>
            </Field>
            <Field label="Environment" name="environment" error={error} problems={problems} required={!gives("environment")} hint={keep("environment")}>
              <input id="editor-environment" list="editor-environments" value={input.environment ?? ""} onInput={(e) => setOwn("environment", { environment: e.currentTarget.value })} />
              <datalist id="editor-environments">
                {environments.map((f) => (
                  <option key={f} value={f} />
                ))}
              </datalist>
            </Field>
            <Field label="Icon" name="appearance" error={error}>
              <select id="editor-icon" value={input.appearance?.icon ?? ""} onChange={(e) => set({ appearance: { ...input.appearance, icon: e.currentTarget.value || null } })}>
                <option value="">default</option>
                {choices(ICONS, input.appearance?.icon ?? null).map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Colour" name="appearance" error={error}>
              <select id="editor-colour" value={input.appearance?.color ?? ""} onChange={(e) => set({ appearance: { ...input.appearance, color: e.currentTarget.value || null } })}>
                <option value="">none</option>
                {choices(COLOURS, input.appearance?.color ?? null).map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </Field>
            {(["grafana", "prometheus", "zabbix", "uptime_kuma"] as const).map((k) => (
              <Field key={k} label={`${k === "uptime_kuma" ? "Uptime Kuma" : k[0]!.toUpperCase() + k.slice(1)} link`} name="monitoring_links" error={error}>
                <input
                  id={`editor-link-${k}`}
                  value={input.monitoring_links?.[k] ?? ""}
                  onInput={(e) => {
                    const links = { ...input.monitoring_links };
                    if (e.currentTarget.value === "") delete links[k];
                    else links[k] = e.currentTarget.value;
                    set({ monitoring_links: links });
                  }}
                />
              </Field>
            ))}
          </div>,
        )}
        {section(
          "Sign-in",
          <div class="form-grid">
            <Field label="Identity" name="identity" error={error} hint={keep("identity")}>
              <select id="editor-identity" value={form.links.identity_id ?? ""} onChange={(e) => setForm(setIdentity(form, e.currentTarget.value || null))}>
                <option value="">None</option>
                {view.overview.identities.map((i) => (
                  <option key={i.id} value={i.id}>
                    {i.name}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Authentication" name="auth_type" error={error}>
              <select id="editor-auth" value={input.auth_type} onChange={(e) => set({ auth_type: e.currentTarget.value })}>
                {!sshless && <option value="key">key</option>}
                <option value="password">password</option>
              </select>
            </Field>
            {input.auth_type === "key" && !sshless && (
              <Field label="Private key" name="private_key_path" error={error}>
                <span class="inline">
                  <input id="editor-key" class="path-input" list="editor-keys" value={input.private_key_path ?? ""} spellcheck={false} onInput={(e) => set({ private_key_path: e.currentTarget.value || null })} />
                  <button type="button" id="editor-key-browse" onClick={pickKey}>
                    Choose…
                  </button>
                </span>
                <datalist id="editor-keys">
                  {keys.map((k) => (
                    <option key={k.path} value={k.path}>
                      {`${k.type ?? "?"} ${k.fingerprint ?? ""}`}
                    </option>
                  ))}
                </datalist>
              </Field>
            )}
            {input.auth_type === "password" && (
              <Field label="External password manager" name="external_password" error={error}>
                <select
                  id="editor-external-manager"
                  value={external?.manager ?? ""}
                  onChange={(e) => setSsh({ external_password: e.currentTarget.value ? { manager: e.currentTarget.value as NonNullable<SshOptions["external_password"]>["manager"], reference: external?.reference ?? "" } : undefined })}
                >
                  <option value="">None</option>
                  <option value="1password">1Password</option>
                  <option value="bitwarden">Bitwarden</option>
                  <option value="vault">HashiCorp Vault</option>
                </select>
              </Field>
            )}
            {input.auth_type === "password" && external && (
              <Field label="Reference" name="external_password" error={error}>
                <input id="editor-external-reference" value={external.reference} spellcheck={false} onInput={(e) => setSsh({ external_password: { ...external, reference: e.currentTarget.value } })} />
              </Field>
            )}
            {/* A password from an outside manager is fetched at each sign-in, never stored. */}
            {input.auth_type === "password" && !external && (
              <Field label="Password" name="secret" error={error} hint={input.id ? "Left empty, the stored password stays." : "Sent once, never shown again."}>
                <input
                  id="editor-password"
                  type="password"
                  autocomplete="off"
                  spellcheck={false}
                  value={form.password}
                  onInput={(e) => {
                    setShortWarned(false);
                    setForm({ ...form, password: e.currentTarget.value });
                  }}
                />
              </Field>
            )}
          </div>,
        )}
        {!sshless && section(
          "SSH options",
          <div class="form-grid">
            <span class="own-row" data-field="ssh_options">
              {keep("ssh_options")}
              {errorField(error) === "ssh_options" && <span class="problem field-error">{error!.message}</span>}
            </span>
            <label class="check">
              <input type="checkbox" id="editor-forward-agent" checked={ssh.forward_agent} onChange={(e) => setSsh({ forward_agent: e.currentTarget.checked })} /> Agent forwarding
            </label>
            <Field label="Keep-alive (seconds)" name="keepalive_secs" error={error} problems={problems}>
              <input
                id="editor-keepalive"
                inputMode="numeric"
                value={numbers.keepalive_secs ?? ""}
                onInput={(e) => typeNumber("keepalive_secs", e.currentTarget.value, (v) => ({ ssh_options: { ...ssh, keepalive_secs: v } }), "ssh_options")}
              />
            </Field>
            <Field label="Startup command" name="startup_command" error={error}>
              <input id="editor-startup" value={ssh.startup_command ?? ""} spellcheck={false} onInput={(e) => setSsh({ startup_command: e.currentTarget.value || null })} />
            </Field>
            <Field label="Certificate" name="certificate_path" error={error}>
              <input id="editor-certificate" value={ssh.certificate_path ?? ""} spellcheck={false} onInput={(e) => setSsh({ certificate_path: e.currentTarget.value || null })} />
            </Field>
            <Field label="Identity agent" name="identity_agent" error={error}>
              <input id="editor-identity-agent" value={ssh.identity_agent ?? ""} spellcheck={false} onInput={(e) => setSsh({ identity_agent: e.currentTarget.value || null })} />
            </Field>
            <Field label="PKCS#11 provider" name="pkcs11_provider" error={error}>
              <input id="editor-pkcs11" list="editor-pkcs11-list" value={ssh.pkcs11_provider ?? ""} spellcheck={false} onInput={(e) => setSsh({ pkcs11_provider: e.currentTarget.value || undefined })} />
              <datalist id="editor-pkcs11-list">
                {pkcs11.map((p) => (
                  <option key={p} value={p} />
                ))}
              </datalist>
            </Field>
            <Field label="X11 forwarding" name="forward_x11" error={error}>
              <select id="editor-x11" value={ssh.forward_x11 ?? ""} onChange={(e) => setSsh({ forward_x11: (e.currentTarget.value || null) as SshOptions["forward_x11"] })}>
                <option value="">off</option>
                <option value="untrusted">untrusted</option>
                <option value="trusted">trusted</option>
              </select>
            </Field>
            <label class="check">
              <input type="checkbox" id="editor-legacy" checked={ssh.legacy_algorithms ?? false} onChange={(e) => setSsh({ legacy_algorithms: e.currentTarget.checked || undefined })} /> Legacy algorithms
            </label>
            {ssh.legacy_algorithms && <p class="warning">Legacy algorithms are weaker: use them only for old devices that offer nothing else.</p>}
            <label class="check">
              <input type="checkbox" id="editor-compression" checked={ssh.compression ?? false} onChange={(e) => setSsh({ compression: e.currentTarget.checked || undefined })} /> Compression
            </label>
            <label class="check">
              <input type="checkbox" id="editor-mosh" checked={ssh.mosh ?? false} onChange={(e) => setSsh({ mosh: e.currentTarget.checked || undefined })} /> Mosh
            </label>
            <Field label="VPN profile" name="vpn_profile" error={error}>
              <input id="editor-vpn" value={ssh.vpn_profile ?? ""} onInput={(e) => setSsh({ vpn_profile: e.currentTarget.value || undefined })} />
            </Field>
            <Field label="Environment variables (NAME=value, one a line)" name="env_vars" error={error}>
              <textarea
                id="editor-env-vars"
                rows={3}
                value={form.texts.env_vars ?? (ssh.env_vars ?? []).map((v) => `${v.name}=${v.value}`).join("\n")}
                onInput={(e) => {
                  const text = e.currentTarget.value;
                  const vars = envVarsFromText(text);
                  const { env_vars: _old, ...rest } = ssh;
                  const next: SshOptions = vars.length ? { ...rest, env_vars: vars } : rest;
                  setForm(keepTyped({ ...form, texts: { ...form.texts, env_vars: text }, input: { ...input, ssh_options: next } }, "ssh_options", hints.sources));
                }}
              />
            </Field>
            <Field label="Proxy" name="proxy" error={error}>
              <select
                id="editor-proxy-kind"
                value={proxy?.kind ?? ""}
                onChange={(e) => setSsh({ proxy: e.currentTarget.value ? { kind: e.currentTarget.value as SshProxy["kind"], host: proxy?.host ?? "", port: proxy?.port ?? 1080, ...(proxy?.username ? { username: proxy.username } : {}) } : undefined })}
              >
                <option value="">None</option>
                <option value="socks5">SOCKS5</option>
                <option value="http">HTTP</option>
              </select>
            </Field>
            {proxy && (
              <>
                <Field label="Proxy host" name="proxy" error={error}>
                  <input id="editor-proxy-host" value={proxy.host} onInput={(e) => setSsh({ proxy: { ...proxy, host: e.currentTarget.value } })} />
                </Field>
                <Field label="Proxy port" name="proxy_port" error={error} problems={problems} required>
                  <input
                    id="editor-proxy-port"
                    inputMode="numeric"
                    value={numbers.proxy_port ?? ""}
                    onInput={(e) => typeNumber("proxy_port", e.currentTarget.value, (v) => ({ ssh_options: { ...ssh, proxy: { ...proxy, port: v ?? proxy.port } } }), "ssh_options")}
                  />
                </Field>
                <Field label="Proxy user name" name="proxy" error={error}>
                  <input
                    id="editor-proxy-user"
                    value={proxy.username ?? ""}
                    onInput={(e) => {
                      const { username: _drop, ...rest } = proxy;
                      setSsh({ proxy: e.currentTarget.value ? { ...rest, username: e.currentTarget.value } : rest });
                    }}
                  />
                </Field>
                <Field label="Proxy password" name="proxy_password" error={error} hint="Saved after the server, never shown again.">
                  <input id="editor-proxy-password" type="password" autocomplete="off" spellcheck={false} value={form.proxyPassword} onInput={(e) => setForm({ ...form, proxyPassword: e.currentTarget.value })} />
                </Field>
              </>
            )}
          </div>,
        )}
        {section(
          "Route",
          <div class="route-editor" data-field="route">
            {routeView?.problem && <p class="problem">{routeView.problem}</p>}
            {routeView?.legacy && form.route !== null && form.route.length === 0 && (
              <div class="legacy-route">
                <p class="warning">
                  Legacy jump host:{" "}
                  <span class="mono">{routeView.hops.map((h) => `${h.username}@${h.host}:${h.port}`).join(", ")}</span>
                </p>
                <p class="hint">Pick a saved bastion below to replace it.</p>
              </div>
            )}
            {form.route === null ? (
              <p class="muted">Reading the route…</p>
            ) : (
              <>
                <ol class="route-hops" id="editor-route">
                  {form.route.map((id, i) => (
                    <li key={id}>
                      <span>{nameOf(id)}</span>{" "}
                      <button type="button" class="link" disabled={i === 0} onClick={() => setForm({ ...form, route: swap(form.route!, i, i - 1) })}>
                        up
                      </button>{" "}
                      <button type="button" class="link" onClick={() => setForm({ ...form, route: form.route!.filter((x) => x !== id) })}>
                        remove
                      </button>
                    </li>
                  ))}
                </ol>
                <label class="stacked">
                  {routeView?.legacy ? "Replace with a saved bastion" : "Add a bastion"}
                  <select
                    id="editor-route-add"
                    value=""
                    onChange={(e) => {
                      if (e.currentTarget.value) setForm({ ...form, route: [...(form.route ?? []), e.currentTarget.value] });
                    }}
                  >
                    <option value="">Choose a saved server…</option>
                    {bastionChoices.map((s) => (
                      <option key={s.id} value={s.id}>
                        {s.name}
                      </option>
                    ))}
                  </select>
                </label>
              </>
            )}
          </div>,
        )}
        <p class="hint">Notes are edited in the detail pane of the Servers screen.</p>
        <button type="submit" hidden />
      </form>
    </section>
  );
}

function swap<T>(list: readonly T[], a: number, b: number): T[] {
  const out = [...list];
  [out[a], out[b]] = [out[b]!, out[a]!];
  return out;
}
