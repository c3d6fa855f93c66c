// The Maintenance screen: the windows, newest first, with their schedules in this computer's time
// zone and whether they are active now (read again after every save and each minute), and the
// editor for a window once or weekly on one server or a folder.
import { useEffect, useState } from "preact/hooks";
import type { MaintenanceWindow } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { useScreenActions, useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import type { InventorySource } from "./alerts";
import { formFromWindow, formToInput, gapNote, newWindowForm, scheduleText, scopeText, zoneHeader, type WindowForm } from "./maintenance";
import { ConfirmDelete } from "../../components/confirm_delete";

const LIST_EVERY_MS = 60_000;
const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

// What outlives the screen and the lock screen.
const kept: { form: WindowForm | null; error: CommandError | null } = { form: null, error: null };

export function MaintenanceScreen({ inventory }: { inventory: InventorySource }) {
  const shell = useShell();
  const [windows, setWindows] = useState<MaintenanceWindow[]>([]);
  const [listError, setListError] = useState<CommandError | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [, setTick] = useState(0);
  const redraw = () => setTick((n) => n + 1);
  useEffect(() => inventory.subscribe(redraw), [inventory]);

  const reload = async () => {
    try {
      setWindows(await shell.client.call("maintenance_windows_list"));
      setListError(null);
    } catch (e) {
      setListError(decodeError(e));
    }
  };
  useEffect(() => {
    void inventory.ensureLoaded();
    void reload();
    const timer = setInterval(() => void reload(), LIST_EVERY_MS);
    return () => clearInterval(timer);
  }, []);

  const servers = inventory.servers();
  const folders = inventory.folders();
  const form = kept.form;
  const set = (change: Partial<WindowForm>) => {
    if (!kept.form) return;
    kept.form = { ...kept.form, ...change };
    redraw();
  };
  const open = (f: WindowForm) => {
    kept.form = f;
    kept.error = null;
    redraw();
  };
  const close = () => {
    kept.form = null;
    kept.error = null;
    redraw();
  };
  const save = async () => {
    if (!kept.form) return;
    const input = formToInput(kept.form);
    if ("error" in input) {
      kept.error = new CommandError("validation.invalid_value", input.error, null, false, { field: "maintenance_window" });
      redraw();
      return;
    }
    setSaving(true);
    try {
      await shell.client.call("maintenance_window_save", { input });
      close();
    } catch (e) {
      kept.error = decodeError(e);
      redraw();
    } finally {
      setSaving(false);
      await reload();
    }
  };
  const remove = async (id: string) => {
    setDeleting(null);
    try {
      await shell.client.call("maintenance_window_delete", { id });
    } catch (e) {
      shell.fail(e);
    }
    await reload();
  };
  useScreenActions([{ id: "maintenance-new", title: "New maintenance window", group: "Maintenance", run: () => open(newWindowForm()) }]);
  const toggleDay = (d: number) => {
    if (!kept.form) return;
    const days = kept.form.weekdays.includes(d) ? kept.form.weekdays.filter((x) => x !== d) : [...kept.form.weekdays, d];
    set({ weekdays: days });
  };

  return (
    <section class="screen maintenance-screen" id="maintenance-screen" aria-labelledby="maintenance-title">
      <header class="screen-head">
        <h2 id="maintenance-title">Maintenance</h2>
        <p id="maintenance-zone">{zoneHeader()}</p>
        <button type="button" id="window-new" onClick={() => open(newWindowForm())}>
          New
        </button>
      </header>
      {listError && <ErrorLine error={listError} />}
      {!form && (
        <table class="windows entries" id="windows-list">
          <tbody>
            {windows.map((w) => (
              <tr key={w.id} data-window-id={w.id}>
                <td class="window-name">{w.name}</td>
                <td class="window-scope">{scopeText(w, servers)}</td>
                <td class="window-schedule">{scheduleText(w.schedule)}</td>
                <td class="window-active">{w.active ? "Active now" : ""}</td>
                <td class="window-pause">{w.pause_runbooks ? "holds back scheduled runbooks" : ""}</td>
                <td>
                  <button type="button" class="window-edit" onClick={() => open(formFromWindow(w))}>
                    Edit
                  </button>
                  <ConfirmDelete
                    asking={deleting === w.id}
                    question="Delete this maintenance window?"
                    classes={{ ask: "window-delete", cancel: "window-delete-cancel", confirm: "window-delete-confirm" }}
                    role="alertdialog"
                    onAsk={() => setDeleting(w.id)}
                    onCancel={() => setDeleting(null)}
                    onConfirm={() => void remove(w.id)}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {!form && windows.length === 0 && <p class="empty">No maintenance windows.</p>}
      {form && (
        <form
          class="window-editor"
          noValidate
          id="window-editor"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape") close();
          }}
        >
          {kept.error && <ErrorLine error={kept.error} />}
          <label>
            Name <input id="window-name" maxLength={120} value={form.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
          </label>
          <fieldset>
            <legend>Covers</legend>
            <label>
              <input type="radio" name="window-scope" id="window-scope-server" checked={form.scope === "server"} onChange={() => set({ scope: "server" })} /> One server
            </label>
            <label>
              <input type="radio" name="window-scope" id="window-scope-folder" checked={form.scope === "folder"} onChange={() => set({ scope: "folder" })} /> A folder and its subfolders
            </label>
            {form.scope === "server" ? (
              <select id="window-server" value={form.serverId} onChange={(e) => set({ serverId: (e.target as HTMLSelectElement).value })}>
                <option value="">Choose a server</option>
                {servers.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
              </select>
            ) : (
              <>
                <input id="window-folder" list="window-folders" value={form.folder} onInput={(e) => set({ folder: (e.target as HTMLInputElement).value })} />
                <datalist id="window-folders">
                  {folders.map((f) => (
                    <option key={f} value={f} />
                  ))}
                </datalist>
              </>
            )}
          </fieldset>
          <fieldset>
            <legend>When</legend>
            <label>
              <input type="radio" name="window-kind" id="window-kind-once" checked={form.kind === "once"} onChange={() => set({ kind: "once" })} /> Once
            </label>
            <label>
              <input type="radio" name="window-kind" id="window-kind-weekly" checked={form.kind === "weekly"} onChange={() => set({ kind: "weekly" })} /> Weekly
            </label>
            {form.kind === "once" ? (
              <div class="window-once">
                <label>
                  From <input id="window-start" type="datetime-local" value={form.start} onInput={(e) => set({ start: (e.target as HTMLInputElement).value })} />
                </label>
                {gapNote(form.start) && <span class="note" id="window-start-gap">{gapNote(form.start)}</span>}
                <label>
                  to <input id="window-end" type="datetime-local" value={form.end} onInput={(e) => set({ end: (e.target as HTMLInputElement).value })} /> (at most 31 days)
                </label>
                {gapNote(form.end) && <span class="note" id="window-end-gap">{gapNote(form.end)}</span>}
              </div>
            ) : (
              <div class="window-weekly">
                {DAYS.map((name, i) => (
                  <label key={name}>
                    <input type="checkbox" class="window-day" data-day={i + 1} checked={form.weekdays.includes(i + 1)} onChange={() => toggleDay(i + 1)} /> {name}
                  </label>
                ))}
                <label>
                  at <input id="window-time" type="time" value={form.time} onInput={(e) => set({ time: (e.target as HTMLInputElement).value })} />
                </label>
                <label>
                  for <input id="window-hours" type="number" min={0} max={168} value={form.hours} onInput={(e) => set({ hours: (e.target as HTMLInputElement).value })} /> h{" "}
                  <input id="window-minutes" type="number" min={0} max={59} value={form.minutes} onInput={(e) => set({ minutes: (e.target as HTMLInputElement).value })} /> min
                </label>
              </div>
            )}
          </fieldset>
          <label>
            <input type="checkbox" id="window-pause" checked={form.pause} onChange={(e) => set({ pause: (e.target as HTMLInputElement).checked })} /> Hold back scheduled runbooks on covered servers
          </label>
          <div class="form-actions">
            <button type="submit" id="window-save" disabled={saving}>
              Save
            </button>
            <button type="button" id="window-cancel" onClick={close}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
