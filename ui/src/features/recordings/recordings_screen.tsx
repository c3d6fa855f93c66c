// The Recordings screen: the stored recordings against the storage cap and the recording policy,
// with a filter, playback, exports and deletes. Every text from a recording is shown as text.
import type { RecordingSummary } from "@klv/commands";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { utcTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { openPlayer } from "./player/open";
import { deleteQuestion, headerLines, noVaultText, RecordingsModel, rowText, STOP_FIRST_TEXT, type DeleteAsk } from "./recordings";
import { SharedRecordings } from "./shared_recordings_view";

function DeleteDialog({ ask, model }: { ask: DeleteAsk; model: RecordingsModel }) {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    model.cancelDelete();
  };
  return (
    <div class="dialog-backdrop" id="recording-delete" onKeyDown={onKey}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="recording-delete-title" aria-describedby="recording-delete-text">
        <h3 id="recording-delete-title">Delete the recording</h3>
        <p id="recording-delete-text">{deleteQuestion(ask.row)}</p>
        <ErrorLine error={ask.error} />
        <div class="dialog-actions">
          <button type="button" id="recording-delete-cancel" data-safe onClick={() => model.cancelDelete()}>
            Cancel
          </button>
          <button type="button" id="recording-delete-confirm" class="danger" disabled={ask.busy} onClick={() => void model.confirmDelete()}>
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}

function Row({ row, model, selected }: { row: RecordingSummary; model: RecordingsModel; selected: boolean }) {
  const t = rowText(row);
  const share = model.list?.share ?? null;
  return (
    <tr
      class={`recording-row${selected ? " selected" : ""}${row.active ? " active" : ""}`}
      data-id={row.id}
      aria-selected={selected}
      onMouseDown={() => model.select(row.id)}
      onDblClick={() => model.playRow(row)}
    >
      <td class="recording-title">
        <span class="title-text">{t.title}</span>
        {t.part && <span class="badge part">{t.part}</span>}
        {t.active && <span class="badge recording-now">{t.active}</span>}
      </td>
      <td class="recording-kind">{t.kind}</td>
      <td class="recording-server">{t.server}</td>
      <td class="recording-started time" title={utcTime(row.started_at)}>
        {t.started}
      </td>
      <td class="recording-duration" title={`${row.duration_secs.toFixed(1)} s`}>
        {t.duration}
      </td>
      <td class="recording-size" title={`${row.size_bytes} bytes`}>
        {t.size}
      </td>
      <td class="recording-bookmarks">{t.bookmarks ?? ""}</td>
      <td>
        <div class="recording-actions">
          {share && (model.list?.shared_ids ?? []).includes(row.id) && <span class="badge shared">shared</span>}
          {share && !(model.list?.shared_ids ?? []).includes(row.id) && (
            <button
              type="button"
              class="recording-share"
              disabled={!share.ready || row.active || model.sharing !== null}
              title={!share.ready ? noVaultText(share.org_name) : undefined}
              onClick={() => void model.share(row)}
            >
              Share with {share.org_name}
            </button>
          )}
          <button type="button" class="recording-play" onClick={() => model.playRow(row)}>
            Play
          </button>
          <button type="button" class="recording-export-cast" onClick={() => void model.exportAs(row, "cast")}>
            Export as asciicast…
          </button>
          <button type="button" class="recording-export-txt" onClick={() => void model.exportAs(row, "txt")}>
            Export as text…
          </button>
          <button
            type="button"
            class="recording-delete danger"
            disabled={row.active}
            title={row.active ? STOP_FIRST_TEXT : undefined}
            onClick={() => model.askDelete(row)}
          >
            Delete
          </button>
        </div>
        {model.shareErrors[row.id] && (
          <p class="error recording-share-error" role="alert">
            {model.shareErrors[row.id]}
          </p>
        )}
      </td>
    </tr>
  );
}

export function RecordingsScreen() {
  const shell = useShell();
  // The player gets the shell of the moment (its settings among them).
  const now = useRef(shell);
  now.current = shell;
  const model = useMemo(() => new RecordingsModel(shell, (row, rows) => openPlayer(now.current, row, rows)), []);
  const [, setVersion] = useState(0);
  useEffect(() => model.subscribe(() => setVersion((v) => v + 1)), [model]);
  useEffect(() => model.start(), [model]);
  const list = useRef<HTMLDivElement>(null);
  // The selected row stays in view as the arrows move it.
  useLayoutEffect(() => {
    if (model.selected) list.current?.querySelector(`tr[data-id="${CSS.escape(model.selected)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [model.selected]);

  // The keys go back to the list when the delete question closes.
  const wasAsking = useRef(false);
  useEffect(() => {
    if (wasAsking.current && !model.asking) list.current?.focus();
    wasAsking.current = model.asking !== null;
  });

  useScreenActions([{ id: "recordings-refresh", title: "Refresh the recordings", group: "Recordings", run: () => void model.load() }]);

  const onKey = (e: KeyboardEvent, inFilter: boolean) => {
    if (model.asking) return;
    if (model.key(e.key, inFilter)) e.preventDefault();
  };
  const [tab, setTab] = useState<"mine" | "shared">("mine");
  const rows = model.rows;
  const all = model.list?.recordings ?? [];
  const header = model.list ? headerLines(model.list) : null;
  return (
    <section class="screen recordings" aria-labelledby="recordings-title">
      <header class="screen-head">
        <h2 id="recordings-title">Recordings</h2>
        <div class="actions">
          <button type="button" id="recordings-refresh" onClick={() => void model.load()}>
            Refresh
          </button>
        </div>
      </header>
      <div class="tabs" role="tablist" id="recordings-tabs">
        <button type="button" role="tab" id="recordings-tab-mine" aria-selected={tab === "mine"} onClick={() => setTab("mine")}>
          On this computer
        </button>
        <button type="button" role="tab" id="recordings-tab-shared" aria-selected={tab === "shared"} onClick={() => setTab("shared")}>
          Shared with my organization
        </button>
      </div>
      {tab === "shared" && <SharedRecordings />}
      {tab === "mine" && header && (
        <p class="recordings-header" id="recordings-header">
          <span id="recordings-summary">{header.summary}</span>
          {header.share && (
            <span class="share-required" id="recordings-share-required">
              {header.share}
            </span>
          )}
        </p>
      )}
      {tab === "mine" && <ErrorLine error={model.error} />}
      {tab === "mine" && <div class="filters">
        <label>
          Filter
          <input
            id="recordings-filter"
            type="search"
            placeholder="Title, server or kind"
            value={model.filter}
            autocomplete="off"
            spellcheck={false}
            onInput={(e) => model.setFilter(e.currentTarget.value)}
            onKeyDown={(e) => onKey(e, true)}
          />
        </label>
      </div>}
      {tab === "mine" && model.list && all.length === 0 && (
        <p class="muted" id="recordings-empty">
          No recordings yet. Turn on Record in a terminal's pane bar, or "Record sessions" in Settings,
          and the sessions are kept here.
        </p>
      )}
      {tab === "mine" && all.length > 0 && rows.length === 0 && (
        <p class="muted" id="recordings-no-match">
          No recording matches
        </p>
      )}
      {tab === "mine" && rows.length > 0 && (
        <div class="recordings-list" id="recordings-list" tabIndex={0} ref={list} onKeyDown={(e) => onKey(e, false)} aria-label="Recordings">
          <table class="entries recordings-table">
            <thead>
              <tr>
                <th>Title</th>
                <th>Kind</th>
                <th>Server</th>
                <th>Started</th>
                <th>Duration</th>
                <th>Size</th>
                <th>Bookmarks</th>
                <th></th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <Row key={row.id} row={row} model={model} selected={row.id === model.selected} />
              ))}
            </tbody>
          </table>
        </div>
      )}
      {model.asking && <DeleteDialog ask={model.asking} model={model} />}
    </section>
  );
}
