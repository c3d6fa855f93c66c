import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import type { AppSettings } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { changedSettings, errorField, type SettingKey } from "../../components/forms";
import { handleSettingRequests, type SettingName } from "../../components/settings_hub";
import { changeCount, initialTexts, PORT_KEYS, portLabel, readDraft, type Texts } from "./settings_form";
import { choiceLabel, fieldApplies, FIELDS, GROUPS, PRESENCE_LOCKED, presenceLocked, shownField, type FieldInfo } from "./settings_fields";
import { TerminalHistorySection } from "./history_section";
import { AiSettingsSection } from "./ai_section";
import { TelemetryList } from "./telemetry_list";

const SHOWN = (Object.keys(FIELDS) as SettingKey[]).filter((key) => shownField(FIELDS[key]));

// A refusal shown at its field reads as a sentence about it: "must be a non-zero port" becomes
// "SSH port must be a non-zero port".
function atField(label: string, message: string): string {
  return /^(must|is|should) /.test(message) ? `${label} ${message}` : message;
}

export function SettingsScreen() {
  const shell = useShell();
  const [saved, setSaved] = useState<AppSettings | null>(shell.settings);
  const [draft, setDraft] = useState<AppSettings | null>(shell.settings);
  const [texts, setTexts] = useState<Texts>(shell.settings ? initialTexts(shell.settings) : {});
  // Once a save was tried, every problem of the form shows at its field and follows the typing.
  const [checked, setChecked] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [saving, setSaving] = useState(false);

  const load = (settings: AppSettings) => {
    setSaved(settings);
    setDraft(settings);
    setTexts(initialTexts(settings));
    setChecked(false);
  };
  useEffect(() => {
    if (shell.settings) return;
    shell.client.call("settings_get").then(load, (e) => setError(decodeError(e)));
  }, []);
  // Another window saved: show what is stored now when this form has no edits of its own.
  useEffect(() => {
    if (shell.settings && saved && draft && changedSettings(saved, draft).length === 0) load(shell.settings);
  }, [shell.settings]);

  // Keeping the app running when the window closes needs a tray icon to come back through.
  const [trayAvailable, setTrayAvailable] = useState<boolean | null>(null);
  useEffect(() => {
    shell.client.call("desktop_integration_status").then(
      (status) => setTrayAvailable((status as { tray_available?: unknown }).tray_available === true),
      () => setTrayAvailable(null),
    );
  }, []);

  // An organisation may forbid hiding presence: the setting then stays as it is, shown why.
  const [presenceFixed, setPresenceFixed] = useState(false);
  useEffect(() => {
    shell.client.call("policy_status").then(
      (raw) => setPresenceFixed(presenceLocked(raw)),
      () => setPresenceFixed(false),
    );
  }, []);

  // A screen that sent the operator here names the setting: its field is brought into view with
  // the keyboard on it, once the form is there.
  const [sought, setSought] = useState<SettingName | null>(null);
  useEffect(() => handleSettingRequests(setSought), []);
  useLayoutEffect(() => {
    if (!sought || !draft) return;
    const at = document.querySelector<HTMLElement>(`.settings [data-field="${CSS.escape(sought)}"]`);
    if (!at) return;
    at.scrollIntoView({ block: "center" });
    at.querySelector<HTMLElement>("input, select")?.focus();
    at.classList.add("sought");
    setSought(null);
  }, [sought, draft]);

  const pending = useMemo(() => {
    if (!saved || !draft) return 0;
    return changeCount(saved, readDraft(draft, texts).settings);
  }, [saved, draft, texts]);

  useScreenActions([
    {
      id: "settings-save",
      title: "Save the settings",
      group: "Settings",
      run: () => document.querySelector<HTMLFormElement>(".settings form")?.requestSubmit(),
    },
  ]);

  if (!draft || !saved) {
    return (
      <section class="screen" aria-labelledby="settings-title">
        <h2 id="settings-title">Settings</h2>
        {error ? <ErrorLine error={error} /> : <p class="muted">Loading the settings…</p>}
      </section>
    );
  }

  const problems: Record<string, string> = checked ? readDraft(draft, texts).problems : {};
  const set = (key: SettingKey, value: unknown) => setDraft({ ...draft, [key]: value } as AppSettings);
  const setText = (key: string, value: string) => setTexts({ ...texts, [key]: value });
  const badField = errorField(error);
  // A field of the form: a shown member, or one of the default ports.
  const shownAt = (name: string) => SHOWN.includes(name as SettingKey) || (SHOWN.includes("default_ports") && name.startsWith("default_ports."));

  const save = async (event: Event) => {
    event.preventDefault();
    const read = readDraft(draft, texts);
    setChecked(true);
    if (Object.keys(read.problems).length > 0) return;
    setSaving(true);
    setError(null);
    try {
      const stored = await shell.track("Saving the settings", shell.client.call("settings_save", { settings: read.settings }));
      load(stored);
      shell.settingsSaved(stored);
      shell.toast("success", "Settings saved.");
    } catch (e) {
      const refused = decodeError(e);
      setError(refused);
      // A refusal of a field this screen shows is said there; any other goes to a toast too.
      const field = errorField(refused);
      if (!field || !document.querySelector(`.settings [data-field="${CSS.escape(field)}"]`)) shell.toast("error", refused.message, refused);
    } finally {
      setSaving(false);
    }
  };

  const field = (key: SettingKey, info: FieldInfo) => {
    const id = `setting-${key}`;
    const problem = problems[key] ?? (badField === key && error ? atField(info.label, error.message) : null);
    let control;
    switch (info.kind) {
      case "flag":
        return (
          <div class={`field flag${problem ? " invalid" : ""}`} key={key} data-field={key}>
            <input
              id={id}
              name={key}
              type="checkbox"
              checked={draft[key] === true}
              disabled={key === "presence_sharing_enabled" && presenceFixed}
              onChange={(e) => set(key, e.currentTarget.checked)}
            />
            <label for={id}>{info.label}</label>
            {info.hint && <span class="hint">{info.hint}</span>}
            {key === "presence_sharing_enabled" && presenceFixed && (
              <span class="hint" id="presence-locked">
                {PRESENCE_LOCKED}
              </span>
            )}
            {key === "telemetry_enabled" && <TelemetryList />}
            {key === "keep_running_in_background" && trayAvailable === false && (
              <span class="hint warning" id="no-tray">
                This desktop shows no tray icon: closing the window quits Kelvantrim.
              </span>
            )}
            {problem && <span class="problem">{problem}</span>}
          </div>
        );
      case "fixed":
        control = <output id={id}>{String(draft[key])}</output>;
        break;
      case "choice":
        control = (
          <select id={id} name={key} value={String(draft[key])} onChange={(e) => set(key, e.currentTarget.value)}>
            {info.options.map((option) => (
              <option key={option} value={option}>
                {choiceLabel(option)}
              </option>
            ))}
          </select>
        );
        break;
      case "ports":
        return (
          <fieldset class="field ports" key={key}>
            <legend>{info.label}</legend>
            {PORT_KEYS.map((port) => {
              const name = `default_ports.${port}`;
              const portProblem = problems[name] ?? (badField === name && error ? atField(portLabel(port), error.message) : null);
              return (
                <label key={port} class={portProblem ? "invalid" : ""} data-field={name}>
                  {port.toUpperCase()}
                  <input name={name} inputMode="numeric" value={texts[name] ?? ""} onInput={(e) => setText(name, e.currentTarget.value)} />
                  {portProblem && <span class="problem">{portProblem}</span>}
                </label>
              );
            })}
            {badField === key && error && <span class="problem">{error.message}</span>}
          </fieldset>
        );
      default:
        control = (
          <input
            id={id}
            name={key}
            inputMode={info.kind === "number" ? "numeric" : undefined}
            value={texts[key] ?? ""}
            placeholder={info.kind === "path" ? "not set" : undefined}
            onInput={(e) => setText(key, e.currentTarget.value)}
          />
        );
    }
    return (
      <div class={`field${problem ? " invalid" : ""}`} key={key} data-field={key}>
        <label for={id}>{info.label}</label>
        {control}
        {info.kind === "number" && info.unit && <span class="unit">{info.unit}</span>}
        {problem && <span class="problem">{problem}</span>}
        {key === "anydesk_path" && <AnyDeskStatus saved={saved?.anydesk_path ?? null} />}
      </div>
    );
  };

  return (
    <section class="screen settings" aria-labelledby="settings-title">
      <form onSubmit={save}>
        <header class="screen-head">
          <h2 id="settings-title">Settings</h2>
          <div class="actions">
            <button type="button" disabled={pending === 0 || saving} onClick={() => load(saved)}>
              Discard changes
            </button>
            <button type="submit" class="primary" id="settings-save" disabled={saving}>
              {saving ? "Saving…" : pending > 0 ? `Save ${pending} change${pending === 1 ? "" : "s"}` : "Save"}
            </button>
          </div>
        </header>
        {error && (!badField || !shownAt(badField)) && <ErrorLine error={error} />}
        <div class="groups">
          {GROUPS.filter((group) => SHOWN.some((key) => FIELDS[key].group === group.id)).map((group) => (
            <fieldset class="group" key={group.id} id={`group-${group.id}`}>
              <legend>{group.title}</legend>
              {SHOWN.filter((key) => FIELDS[key].group === group.id && fieldApplies(key, readDraft(draft, texts).settings)).map((key) => field(key, FIELDS[key]))}
              {group.id === "ai" && <AiSettingsSection settings={readDraft(draft, texts).settings} />}
            </fieldset>
          ))}
        </div>
      </form>
      <div class="groups settings-more">
        <TerminalHistorySection />
      </div>
    </section>
  );
}

// What AnyDesk detection finds with the saved path: the program, or why it cannot be used. That
// it is missing is said only where AnyDesk is used: a program path is set or a saved server
// offers AnyDesk.
function AnyDeskStatus({ saved }: { saved: string | null }) {
  const shell = useShell();
  const [text, setText] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    let live = true;
    const used = saved
      ? Promise.resolve(true)
      : shell.client.call("servers_list").then(
          (servers) => servers.some((s) => s.protocols.includes("anydesk")),
          () => false,
        );
    void used.then((inUse) =>
      shell.client
        .call("anydesk_status")
        .then((s) => (s.installed && s.path ? { ok: true, text: `found: ${s.path}` } : inUse ? { ok: false, text: s.problem ?? "AnyDesk is not installed" } : null))
        .catch((e: unknown) => (inUse ? { ok: false, text: decodeError(e).message } : null))
        .then((shown) => live && setText(shown)),
    );
    return () => {
      live = false;
    };
  }, [saved]);
  if (!text) return null;
  return (
    <span class={text.ok ? "hint" : "problem"} id="anydesk-status">
      {text.text}
    </span>
  );
}
