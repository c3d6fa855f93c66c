// The Incidents screen: the list with its filters, the new-incident dialog (also opened from an
// alert or a diagnosis), the incident page with its status graph, notes, timeline and collection
// from its servers, the Server timeline tab, and the incidents colleagues shared. Every text from the store or a server is shown as text.
import { useEffect, useState } from "preact/hooks";
import type { Incident, Server, TimelineEntry } from "@klv/commands";
import { useScreenActions, useShell } from "../../components/context";
import { AiSummariseButton } from "../../components/ai_summarise";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { localTime, timeAgo, utcTime } from "../../components/dates";
import { handleIncidents } from "../../components/incident_hub";
import { ServerChoice } from "../../components/server_choice";
import { isProductionServer, shownServers } from "../../components/server_filter";
import { useSubscription } from "../../components/subscription";
import { WindowedList } from "../../components/windowed";
import type { CommandError } from "../../bridge/errors";
import { allowedMoves, COLLECT_SERVER_LIMIT, fixedServer, hostOffsetText, incidentsModel, sourceStateText, type Collection, KIND_GROUPS, NOTE_LIMIT, noteLength, offsetText, SERVER_LIMIT, serversText, SEVERITIES, sourceText, STATUSES, type IncidentsModel } from "./incidents";
import { IncidentSharing } from "./incident_sharing";
import { plural } from "../../components/plural";

// What the screen reads of the page's inventory: names, folders and the production mark.
export interface InventorySource {
  servers(): readonly Server[];
  ensureLoaded(): Promise<void>;
  subscribe(fn: () => void): () => void;
}

function nameOf(servers: readonly Server[], id: string): string {
  return servers.find((s) => s.id === id)?.name ?? "deleted server";
}

// A refusal the form shows beside a field, else in its error box.
function otherError(error: CommandError | null, fields: readonly string[]): CommandError | null {
  return error && fields.includes(error.context.field ?? "") ? null : error;
}

function ServerChips({ ids, servers }: { ids: readonly string[]; servers: readonly Server[] }) {
  return (
    <span class="incident-servers">
      {ids.map((id) => {
        const s = servers.find((x) => x.id === id);
        return (
          <span key={id} class={`chip${s ? "" : " deleted"}`} data-server={id}>
            {s ? s.name : "deleted server"}
            {isProductionServer(s) && <span class="badge production">production</span>}
          </span>
        );
      })}
    </span>
  );
}

// `most` is the number the form asks for; more can be picked, and the backend's refusal says so.
function ServerPicks({ id, chosen, fixed, servers, onChange, most = SERVER_LIMIT }: { id: string; chosen: string[]; fixed: string | null; servers: readonly Server[]; onChange: (ids: string[]) => void; most?: number }) {
  const toggle = (sid: string) => {
    if (sid === fixed) return;
    if (chosen.includes(sid)) onChange(chosen.filter((x) => x !== sid));
    else if (chosen.length < SERVER_LIMIT) onChange([...chosen, sid]);
  };
  return (
    <div class="incident-server-picks">
      <ServerChoice id={id} label="Servers" servers={servers} chosen={chosen[chosen.length - 1] ?? null} onChoose={toggle} match={shownServers} production={isProductionServer} />
      <p class="picked" id={`${id}-picked`}>
        {chosen.length === 0 ? "No server picked." : `Picked (${chosen.length} of ${most}): `}
        {chosen.map((sid) => (
          <button type="button" key={sid} class="chip" data-server={sid} disabled={sid === fixed} onClick={() => toggle(sid)} title={sid === fixed ? "The incident's source server" : "Remove"}>
            {nameOf(servers, sid)}
            {sid !== fixed && " ×"}
          </button>
        ))}
      </p>
    </div>
  );
}

const FORM_FIELDS = ["title", "severity", "owner", "owner_user_id", "server_ids", "started_at", "recipe_run_id", "alert_id", "source"];

function NewIncidentDialog({ model, servers }: { model: IncidentsModel; servers: readonly Server[] }) {
  const form = model.form!;
  const error = model.formError;
  const set = (changes: Partial<typeof form>) => {
    model.form = { ...form, ...changes };
    model.changed();
  };
  const fromSource = form.alert !== null || form.diagnosis !== null;
  return (
    <div class="dialog incident-new" role="dialog" aria-labelledby="incident-new-title" id="incident-new" onKeyDown={(e) => e.key === "Escape" && model.cancelNew()}>
      <h3 id="incident-new-title">New incident</h3>
      {form.alert && <p class="muted">From the alert: {form.alert.message}</p>}
      {form.diagnosis && <p class="muted">From the diagnosis: {form.diagnosis.recipe}</p>}
      <label>
        Title <input type="text" id="incident-title" value={form.title} onInput={(e) => set({ title: e.currentTarget.value })} />
        <FieldError prefix="incident-error-" error={error} field="title" />
      </label>
      <fieldset id="incident-severity">
        <legend>Severity</legend>
        {SEVERITIES.map((s) => (
          <label key={s}>
            <input type="radio" name="incident-severity" value={s} data-severity={s} checked={form.severity === s} onChange={() => set({ severity: s })} /> {s}
          </label>
        ))}
        <FieldError prefix="incident-error-" error={error} field="severity" />
      </fieldset>
      <label>
        Owner <input type="text" id="incident-owner" value={form.owner} onInput={(e) => set({ owner: e.currentTarget.value })} />
        <FieldError prefix="incident-error-" error={error} field="owner" />
      </label>
      <ServerPicks id="incident-servers" chosen={form.serverIds} fixed={fixedServer(form)} servers={servers} onChange={(ids) => set({ serverIds: ids })} />
      <FieldError prefix="incident-error-" error={error} field="server_ids" />
      {!fromSource && (
        <label>
          Started <input type="datetime-local" step="1" id="incident-started" value={form.startedAt} onInput={(e) => set({ startedAt: e.currentTarget.value })} />
          <span class="muted"> (empty: now)</span>
          <FieldError prefix="incident-error-" error={error} field="started_at" />
        </label>
      )}
      <FieldError prefix="incident-error-" error={error} field="recipe_run_id" />
      <FieldError prefix="incident-error-" error={error} field="alert_id" />
      <FieldError prefix="incident-error-" error={error} field="source" />
      <ErrorLine error={otherError(error, FORM_FIELDS)} />
      <div class="buttons">
        <button type="button" class="primary" id="incident-create" disabled={model.saving} onClick={() => void model.create()}>
          Open incident
        </button>
        <button type="button" id="incident-new-cancel" onClick={() => model.cancelNew()}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function StatusGraph({ model }: { model: IncidentsModel }) {
  const status = model.detail!.incident.status;
  return (
    <div class="incident-graph" id="incident-graph">
      <ol class="steps">
        {STATUSES.map((s) => (
          <li key={s} class={s === status ? "current" : ""} data-status={s} aria-current={s === status ? "step" : undefined}>
            {s}
          </li>
        ))}
      </ol>
      {allowedMoves(status).map((m) => (
        <button type="button" key={m.to} class="incident-move" data-to={m.to} onClick={() => void model.move(m.to)}>
          {m.label}
        </button>
      ))}
    </div>
  );
}

function TimelineRow({ entry, servers, model }: { entry: TimelineEntry; servers: readonly Server[]; model: IncidentsModel }) {
  const note = entry.kind === "note";
  return (
    <div class={`timeline-row kind-${entry.kind}`} data-entry-id={entry.id} data-kind={entry.kind} onClick={() => note && ((model.openNote = entry.id), model.changed())}>
      <time title={utcTime(entry.at)}>{localTime(entry.at)}</time>
      <span class="kind">{entry.kind}</span>
      {entry.server_id && <span class="server">{nameOf(servers, entry.server_id)}</span>}
      <span class="summary">{note ? entry.summary.split("\n")[0] : entry.summary}</span>
      {entry.verdict && <span class={`badge verdict ${entry.verdict}`}>{entry.verdict}</span>}
      {entry.author && <span class="author">{entry.author}</span>}
      {entry.server_clock_offset_ms !== null && <span class="offset">{offsetText(entry.server_clock_offset_ms)}</span>}
    </div>
  );
}

const COLLECT_FIELDS = ["serverIds", "from", "to", "runId"];

// A collection's form, its run with the elapsed time and Cancel (Escape), and its result: one
// row per host and the collected timeline.
function CollectionPanel({ id, collection, servers, choices, model, merge }: { id: string; collection: Collection; servers: readonly Server[]; choices: readonly string[] | null; model: IncidentsModel; merge: boolean }) {
  const c = collection;
  const [, tick] = useState(0);
  useEffect(() => {
    if (!c.running) return;
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [c.running]);
  const toggle = (sid: string, on: boolean) => {
    c.setServers(on ? [...c.serverIds, sid] : c.serverIds.filter((x) => x !== sid));
    model.changed();
  };
  const r = c.result;
  return (
    <section
      class="incident-collect"
      id={id}
      onKeyDown={(e) => {
        if (e.key === "Escape" && c.running) {
          e.preventDefault();
          void c.cancel();
        }
      }}
    >
      <h4>Collect from servers</h4>
      {choices ? (
        <fieldset id={`${id}-servers`}>
          <legend>Servers (at most {COLLECT_SERVER_LIMIT})</legend>
          {choices.map((sid) => (
            <label key={sid}>
              <input type="checkbox" data-server={sid} checked={c.serverIds.includes(sid)} disabled={!c.serverIds.includes(sid) && c.serverIds.length >= COLLECT_SERVER_LIMIT} onChange={(e) => toggle(sid, e.currentTarget.checked)} /> {nameOf(servers, sid)}
            </label>
          ))}
        </fieldset>
      ) : (
        <ServerPicks id={`${id}-servers`} chosen={c.serverIds} fixed={null} servers={servers} most={COLLECT_SERVER_LIMIT} onChange={(ids) => (c.setServers(ids), model.changed())} />
      )}
      <FieldError prefix={`${id}-error-`} error={c.error} field="serverIds" />
      <label>
        From <input type="datetime-local" step="1" id={`${id}-from`} value={c.from} onInput={(e) => ((c.from = e.currentTarget.value), model.changed())} />
        <FieldError prefix={`${id}-error-`} error={c.error} field="from" />
      </label>
      <label>
        To <input type="datetime-local" step="1" id={`${id}-to`} value={c.to} onInput={(e) => ((c.to = e.currentTarget.value), model.changed())} />
        <FieldError prefix={`${id}-error-`} error={c.error} field="to" />
      </label>
      <FieldError prefix={`${id}-error-`} error={c.error} field="runId" />
      <ErrorLine error={otherError(c.error, COLLECT_FIELDS)} />
      {c.running ? (
        <p class="collect-running" id={`${id}-running`}>
          Collecting… {c.elapsedSeconds()} s{" "}
          <button type="button" id={`${id}-cancel`} title="Escape" onClick={() => void c.cancel()}>
            Cancel
          </button>
        </p>
      ) : (
        <button type="button" class="primary" id={`${id}-start`} onClick={() => void c.collect()}>
          Collect
        </button>
      )}
      {merge && <p class="muted">Collected entries are not stored with the incident.</p>}
      {r && (
        <div class="collect-result" id={`${id}-result`}>
          <table class="host-reports" id={`${id}-hosts`}>
            <tbody>
              {r.hosts.map((h) => {
                const off = hostOffsetText(h.clock_offset_ms);
                return (
                  <tr key={h.server_id} data-server={h.server_id}>
                    <th>{nameOf(servers, h.server_id)}</th>
                    <td class={`offset${off.flagged ? " flagged" : ""}`}>{off.text}</td>
                    {h.error !== null ? (
                      <td class="host-error" colSpan={3}>
                        {h.error}
                      </td>
                    ) : (
                      h.sources.map((s) => (
                        <td key={s.source} data-source={s.source} data-state={s.state}>
                          {s.source}: {sourceStateText(s)} ({s.events})
                        </td>
                      ))
                    )}
                  </tr>
                );
              })}
            </tbody>
          </table>
          {merge && (
            <label>
              <input type="checkbox" id={`${id}-merge`} checked={c.merged} onChange={(e) => ((c.merged = e.currentTarget.checked), model.changed())} /> Show with the incident's timeline
            </label>
          )}
          <WindowedList id={`${id}-timeline`} role="listbox" label="Collected timeline" rows={r.timeline} scrollTo={null} render={(e) => <TimelineRow entry={e} servers={servers} model={model} />} />
          {r.omitted > 0 && <p class="muted" id={`${id}-omitted`}>{r.omitted} more left out</p>}
        </div>
      )}
    </section>
  );
}

function IncidentPage({ model, servers }: { model: IncidentsModel; servers: readonly Server[] }) {
  const d = model.detail!;
  const i = d.incident;
  const count = noteLength(model.note);
  const entries = model.timeline();
  const openNote = d.timeline.find((e) => e.id === model.openNote && e.kind === "note");
  const serversInTimeline = [...new Set(d.timeline.map((e) => e.server_id).filter((s): s is string => s !== null))];
  const edit = model.editing;
  const times: [string, string | null][] = [
    ["Started", i.started_at],
    ["Created", i.created_at],
    ["Updated", i.updated_at],
    ["Mitigated", i.mitigated_at],
    ["Resolved", i.resolved_at],
  ];
  return (
    <article class="incident-page" id="incident-page" data-incident-id={i.id}>
      <header>
        <button type="button" id="incident-back" onClick={() => model.close()}>
          ← Incidents
        </button>
        <h3 id="incident-page-title">{i.title}</h3>
        <span class={`badge status ${i.status}`} id="incident-status">
          {i.status}
        </span>
        <span class={`badge severity ${i.severity}`}>{i.severity}</span>
        {i.owner && <span class="owner">Owner: {i.owner}</span>}
        <ServerChips ids={i.server_ids} servers={servers} />
        <span class="source">{sourceText(i)}</span>
        <dl class="incident-times">
          {times.map(([label, t]) => (
            <div key={label} data-time={label.toLowerCase()}>
              <dt>{label}</dt>
              <dd title={utcTime(t)}>{t ? localTime(t) : "—"}</dd>
            </div>
          ))}
        </dl>
        <button type="button" id="incident-edit" onClick={() => model.startEdit()}>
          Edit
        </button>
        <AiSummariseButton incidentId={i.id} />
        <button type="button" id="incident-delete" onClick={() => ((model.confirmDelete = true), model.changed())}>
          Delete
        </button>
      </header>
      <IncidentSharing incident={i} onChanged={() => void model.open(i.id)} />
      {model.confirmDelete && (
        <div class="confirm" role="alertdialog" id="incident-delete-confirm">
          <p>Delete this incident and its timeline?</p>
          <button type="button" class="danger" id="incident-delete-yes" onClick={() => void model.remove()}>
            Delete
          </button>
          <button type="button" id="incident-delete-no" onClick={() => ((model.confirmDelete = false), model.changed())}>
            Keep it
          </button>
        </div>
      )}
      {edit && (
        <div class="incident-edit" id="incident-edit-form">
          <label>
            Title <input type="text" id="incident-edit-title" value={edit.title} onInput={(e) => ((edit.title = e.currentTarget.value), model.changed())} />
            <FieldError prefix="incident-edit-error-" error={model.editError} field="title" />
          </label>
          <label>
            Severity{" "}
            <select id="incident-edit-severity" value={edit.severity} onChange={(e) => ((edit.severity = e.currentTarget.value), model.changed())}>
              {SEVERITIES.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          <label>
            Owner <input type="text" id="incident-edit-owner" value={edit.owner} onInput={(e) => ((edit.owner = e.currentTarget.value), model.changed())} />
            <FieldError prefix="incident-edit-error-" error={model.editError} field="owner" />
          </label>
          <ServerPicks id="incident-edit-servers" chosen={edit.serverIds} fixed={null} servers={servers} onChange={(ids) => ((edit.serverIds = ids), model.changed())} />
          <FieldError prefix="incident-edit-error-" error={model.editError} field="server_ids" />
          <ErrorLine error={otherError(model.editError, FORM_FIELDS)} />
          <button type="button" class="primary" id="incident-edit-save" onClick={() => void model.saveEdit()}>
            Save
          </button>
          <button type="button" id="incident-edit-cancel" onClick={() => ((model.editing = null), model.changed())}>
            Cancel
          </button>
        </div>
      )}
      <ErrorLine error={model.detailError} />
      <StatusGraph model={model} />
      <section class="incident-notes">
        <label>
          Note{" "}
          <textarea
            id="incident-note"
            value={model.note}
            onInput={(e) => ((model.note = e.currentTarget.value), model.changed())}
            onKeyDown={(e) => {
              if (e.key === "Enter" && e.ctrlKey) {
                e.preventDefault();
                void model.addNote();
              }
            }}
          />
        </label>
        <span id="incident-note-count" class={count > NOTE_LIMIT ? "over" : ""}>
          {count} / {NOTE_LIMIT}
        </span>
        <button type="button" id="incident-note-add" title="Ctrl+Enter" onClick={() => void model.addNote()}>
          Add note
        </button>
        <FieldError prefix="incident-note-error-" error={model.noteError} field="text" />
      </section>
      <section class="incident-timeline">
        <div class="filters">
          {KIND_GROUPS.map((g) => (
            <label key={g.id}>
              <input
                type="checkbox"
                data-group={g.id}
                checked={model.timelineFilter.groups.has(g.id)}
                onChange={(e) => {
                  if (e.currentTarget.checked) model.timelineFilter.groups.add(g.id);
                  else model.timelineFilter.groups.delete(g.id);
                  model.changed();
                }}
              />{" "}
              {g.label}
            </label>
          ))}
          <select id="incident-timeline-server" value={model.timelineFilter.serverId} onChange={(e) => ((model.timelineFilter.serverId = e.currentTarget.value), model.changed())}>
            <option value="">All servers</option>
            {serversInTimeline.map((s) => (
              <option key={s} value={s}>
                {nameOf(servers, s)}
              </option>
            ))}
          </select>
          <span id="incident-timeline-count">{plural(entries.length, "entry", "entries")}</span>
        </div>
        <div class="timeline-body">
          <WindowedList id="incident-timeline" role="listbox" label="Timeline" rows={entries} scrollTo={null} render={(e) => <TimelineRow entry={e} servers={servers} model={model} />} />
          {openNote && (
            <aside class="note-open" id="incident-note-open">
              <p class="muted">
                {localTime(openNote.at)}
                {openNote.author ? ` · ${openNote.author}` : ""}
              </p>
              <pre class="note-text">{openNote.summary}</pre>
            </aside>
          )}
        </div>
      </section>
      <CollectionPanel id="incident-collect" collection={model.incidentCollection} servers={servers} choices={i.server_ids} model={model} merge={true} />
    </article>
  );
}

function ListRow({ incident, servers, selected, onOpen }: { incident: Incident; servers: readonly Server[]; selected: boolean; onOpen: () => void }) {
  return (
    <div class={`incident-row${selected ? " selected" : ""}`} data-incident-id={incident.id} onClick={onOpen}>
      <span class="title">{incident.title}</span>
      <span class={`badge status ${incident.status}`}>{incident.status}</span>
      <span class={`badge severity ${incident.severity}`}>{incident.severity}</span>
      <span class="servers">{serversText(incident.server_ids.map((id) => nameOf(servers, id)))}</span>
      {incident.owner && <span class="owner">{incident.owner}</span>}
      <span class="source">{sourceText(incident)}</span>
      <span class="started" title={utcTime(incident.started_at)}>
        {localTime(incident.started_at)}
      </span>
      <span class="updated" title={utcTime(incident.updated_at)}>
        {timeAgo(incident.updated_at)}
      </span>
      {incident.shared_item_id && <span class="badge shared">Shared</span>}
    </div>
  );
}

function SharedTab({ model }: { model: IncidentsModel }) {
  const d = model.sharedDetail;
  if (d) {
    return (
      <article class="incident-page shared" id="shared-incident-page">
        <button type="button" id="shared-back" onClick={() => ((model.sharedDetail = null), model.changed())}>
          ← Shared with me
        </button>
        <h3>{d.shared.title}</h3>
        <span class={`badge status ${d.shared.status}`}>{d.shared.status}</span> <span class={`badge severity ${d.shared.severity}`}>{d.shared.severity}</span>
        <p class="incident-servers">
          {d.shared.servers.map((s, k) => (
            <span key={k} class="chip">
              {s.name || "unnamed server"}
              {s.server_ref && <span class="mono muted"> {s.server_ref}</span>}
            </span>
          ))}
        </p>
        {d.shared.omitted_events > 0 && <p class="muted">{d.shared.omitted_events} events left out of this copy</p>}
        <div class="timeline-list">
          {d.timeline.map((e) => (
            <div key={e.id} class={`timeline-row kind-${e.kind}`}>
              <time title={utcTime(e.at)}>{localTime(e.at)}</time> <span class="kind">{e.kind}</span> <span class="summary">{e.summary}</span>
              {e.verdict && <span class={`badge verdict ${e.verdict}`}>{e.verdict}</span>}
            </div>
          ))}
        </div>
      </article>
    );
  }
  return (
    <div id="shared-list">
      <ErrorLine error={model.sharedError} />
      {model.sharedLoaded && model.shared.length === 0 && <p class="empty">No incidents are shared with you.</p>}
      {model.shared.map((s) => (
        <div key={s.item_id} class="incident-row" data-item-id={s.item_id} onClick={() => void model.openShared(s.item_id)}>
          <span class="title">{s.title}</span>
          <span class={`badge status ${s.status}`}>{s.status}</span>
          <span class={`badge severity ${s.severity}`}>{s.severity}</span>
          <span class="servers">{serversText(s.servers.map((x) => x.name))}</span>
          <span class="updated">{timeAgo(s.updated_at)}</span>
        </div>
      ))}
    </div>
  );
}

function AddDiagnosisChoice({ model }: { model: IncidentsModel }) {
  const open = model.list.filter((i) => i.status !== "resolved");
  return (
    <div class="dialog" role="dialog" id="incident-add-diagnosis">
      <h3>Add the diagnosis {model.addingDiagnosis!.recipe} to an incident</h3>
      {open.length === 0 && <p class="empty">No unresolved incident.</p>}
      {open.map((i) => (
        <button type="button" key={i.id} class="incident-choice" data-incident-id={i.id} onClick={() => void model.addDiagnosisTo(i.id)}>
          {i.title}
        </button>
      ))}
      <ErrorLine error={model.detailError} />
      <button type="button" id="incident-add-diagnosis-cancel" onClick={() => ((model.addingDiagnosis = null), model.changed())}>
        Cancel
      </button>
    </div>
  );
}

export function IncidentsScreen({ inventory }: { inventory: InventorySource }) {
  const shell = useShell();
  const model = incidentsModel(shell.client);
  useSubscription(model);
  useSubscription(inventory);
  useEffect(() => {
    void inventory.ensureLoaded();
    void model.load();
    return handleIncidents((r) => {
      if (r.kind === "new") {
        model.tab = "incidents";
        model.startNew(r);
      } else if (r.kind === "server_timeline") {
        model.setTab("timeline");
      } else {
        model.addingDiagnosis = r.diagnosis;
        model.changed();
        void model.load();
      }
    });
  }, []);
  useEffect(() => {
    if (shell.lock && !shell.lock.locked && model.loaded) void model.load();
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
    (w.__klvTest ??= {}).incidents = {
      list: () => model.list,
      detail: () => model.detail,
      reload: () => model.load(),
      collection: () => ({ incident: model.incidentCollection.state(), timeline: model.serverTimeline.state() }),
      result: () => ({ incident: model.incidentCollection.result, timeline: model.serverTimeline.result }),
      marks: () => model.marks,
      open: (id: string) => model.open(id),
      rows: () => document.querySelectorAll(".incident-row").length,
    };
  }, []);
  useScreenActions([
    { id: "incidents-new", title: "New incident…", group: "Incidents", run: () => model.startNew() },
    { id: "incidents-reload", title: "Reload incidents", group: "Incidents", run: () => void model.load() },
  ]);
  const servers = inventory.servers();
  const shown = model.shown();
  const selected = Math.min(model.selected, Math.max(shown.length - 1, 0));
  const keys = (e: KeyboardEvent) => {
    const tag = (e.target as HTMLElement).tagName;
    if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || model.form || model.detail || model.tab !== "incidents") return;
    if (e.key === "n" || e.key === "N") model.startNew();
    else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      model.selected = Math.max(0, Math.min(shown.length - 1, selected + (e.key === "ArrowDown" ? 1 : -1)));
      model.changed();
    } else if (e.key === "Enter" && shown[selected]) void model.open(shown[selected]!.id);
    else return;
    e.preventDefault();
  };
  const f = model.filter;
  const setFilter = (changes: Partial<typeof f>) => {
    model.filter = { ...f, ...changes };
    model.selected = 0;
    model.changed();
  };
  return (
    <section class="screen incidents-screen" id="incidents-screen" aria-labelledby="incidents-title" tabIndex={0} onKeyDown={keys}>
      <header class="screen-head">
        <h2 id="incidents-title">Incidents</h2>
        <div role="tablist">
          <button type="button" role="tab" id="incidents-tab-list" aria-selected={model.tab === "incidents"} onClick={() => model.setTab("incidents")}>
            Incidents
          </button>
          <button type="button" role="tab" id="incidents-tab-timeline" aria-selected={model.tab === "timeline"} onClick={() => model.setTab("timeline")}>
            Server timeline
          </button>
          <button type="button" role="tab" id="incidents-tab-shared" aria-selected={model.tab === "shared"} onClick={() => model.setTab("shared")}>
            Shared with me
          </button>
        </div>
        {model.tab === "incidents" && !model.detail && (
          <>
            <button type="button" id="incidents-new" class="primary" title="N" onClick={() => model.startNew()}>
              New incident…
            </button>
            <select id="incidents-status" value={f.status} onChange={(e) => setFilter({ status: e.currentTarget.value })}>
              <option value="">Every status</option>
              {STATUSES.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
            <select id="incidents-severity" value={f.severity} onChange={(e) => setFilter({ severity: e.currentTarget.value })}>
              <option value="">Every severity</option>
              {SEVERITIES.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
            <select id="incidents-server" value={f.serverId} onChange={(e) => setFilter({ serverId: e.currentTarget.value })}>
              <option value="">All servers</option>
              {servers.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
          </>
        )}
      </header>
      {model.form && <NewIncidentDialog model={model} servers={servers} />}
      {model.addingDiagnosis && <AddDiagnosisChoice model={model} />}
      {model.tab === "shared" ? (
        <SharedTab model={model} />
      ) : model.tab === "timeline" ? (
        <CollectionPanel id="server-timeline" collection={model.serverTimeline} servers={servers} choices={null} model={model} merge={false} />
      ) : model.detail ? (
        <IncidentPage model={model} servers={servers} />
      ) : (
        <div id="incidents-list">
          <ErrorLine error={model.error ?? model.detailError} />
          {model.loaded && shown.length === 0 && <p class="empty">No incidents.</p>}
          {shown.map((i, k) => (
            <ListRow key={i.id} incident={i} servers={servers} selected={k === selected} onOpen={() => void model.open(i.id)} />
          ))}
        </div>
      )}
    </section>
  );
}
