import { useEffect, useMemo, useState } from "preact/hooks";
import type { AppSettings } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { changedSettings, errorField, type SettingKey } from "../../components/forms";
import { initialTexts, PORT_KEYS, readDraft, type Texts } from "./settings_form";
import { choiceLabel, FIELDS, GROUPS, type FieldInfo } from "./settings_fields";

export function SettingsScreen() {
  const shell = useShell();
  const [saved, setSaved] = useState<AppSettings | null>(shell.settings);
  const [draft, setDraft] = useState<AppSettings | null>(shell.settings);
  const [texts, setTexts] = useState<Texts>(shell.settings ? initialTexts(shell.settings) : {});
  const [problems, setProblems] = useState<Record<string, string>>({});
  const [error, setError] = useState<CommandError | null>(null);
  const [saving, setSaving] = useState(false);

  const load = (settings: AppSettings) => {
    setSaved(settings);
    setDraft(settings);
    setTexts(initialTexts(settings));
    setProblems({});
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

  const pending = useMemo(() => {
    if (!saved || !draft) return [];
    return changedSettings(saved, readDraft(draft, texts).settings);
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

  const set = (key: SettingKey, value: unknown) => setDraft({ ...draft, [key]: value } as AppSettings);
  const setText = (key: string, value: string) => setTexts({ ...texts, [key]: value });
  const badField = errorField(error);

  const save = async (event: Event) => {
    event.preventDefault();
    const read = readDraft(draft, texts);
    setProblems(read.problems);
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
      shell.toast("error", refused.message, refused);
    } finally {
      setSaving(false);
    }
  };

  const field = (key: SettingKey, info: FieldInfo) => {
    const id = `setting-${key}`;
    const problem = problems[key] ?? (badField === key && error ? error.message : null);
    let control;
    switch (info.kind) {
      case "flag":
        return (
          <div class={`field flag${problem ? " invalid" : ""}`} key={key}>
            <input id={id} name={key} type="checkbox" checked={draft[key] === true} onChange={(e) => set(key, e.currentTarget.checked)} />
            <label for={id}>{info.label}</label>
            {info.hint && <span class="hint">{info.hint}</span>}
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
              const portProblem = problems[name];
              return (
                <label key={port} class={portProblem ? "invalid" : ""}>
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
      <div class={`field${problem ? " invalid" : ""}`} key={key}>
        <label for={id}>{info.label}</label>
        {control}
        {info.kind === "number" && info.unit && <span class="unit">{info.unit}</span>}
        {problem && <span class="problem">{problem}</span>}
      </div>
    );
  };

  return (
    <section class="screen settings" aria-labelledby="settings-title">
      <form onSubmit={save}>
        <header class="screen-head">
          <h2 id="settings-title">Settings</h2>
          <div class="actions">
            <button type="button" disabled={pending.length === 0 || saving} onClick={() => load(saved)}>
              Discard changes
            </button>
            <button type="submit" class="primary" id="settings-save" disabled={saving}>
              {saving ? "Saving…" : pending.length > 0 ? `Save ${pending.length} change${pending.length === 1 ? "" : "s"}` : "Save"}
            </button>
          </div>
        </header>
        {error && !badField && <ErrorLine error={error} />}
        <div class="groups">
          {GROUPS.map((group) => (
            <fieldset class="group" key={group.id} id={`group-${group.id}`}>
              <legend>{group.title}</legend>
              {(Object.keys(FIELDS) as SettingKey[]).filter((key) => FIELDS[key].group === group.id).map((key) => field(key, FIELDS[key]))}
            </fieldset>
          ))}
        </div>
      </form>
    </section>
  );
}
