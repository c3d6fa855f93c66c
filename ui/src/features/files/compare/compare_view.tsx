// The compare view of the Files screen: a local folder against a server folder, every path with
// its status, a plan chosen from the rows (a chosen two-way "differ" row with the way it copies,
// upload or download), Review with its confirmations, and the run whose copies show in the
// transfer queue panel. Every path, name and message is rendered as text.
import { focusOnOpen } from "../../../components/dialog_focus";
import type { Server, SyncDirection, SyncEntry, SyncRunRequest, SyncSide, SyncStatus } from "@klv/commands";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Client } from "../../../bridge/client";
import { localTime } from "../../../components/dates";
import { ErrorLine } from "../../../components/error_line";
import { WindowedList } from "../../../components/windowed";
import {
  buildPlan,
  deletes,
  elapsedText,
  explanation,
  FolderSyncStore,
  MAX_ROWS,
  nameConfirmed,
  needsTypedName,
  preselected,
  review,
  selectable,
  STATUSES,
  statusCounts,
  summary,
} from "./folder_sync";

const STATUS_TEXT: Record<SyncStatus, string> = {
  only_local: "Only on this computer",
  only_remote: "Only on the server",
  newer_local: "Newer on this computer",
  newer_remote: "Newer on the server",
  same: "Same",
  differ: "Differ",
  type_clash: "File and folder",
  link: "Link",
  case_clash: "Case clash",
  bad_name: "Bad name",
};

function sideText(side: SyncSide | null): string {
  if (!side) return "—";
  if (side.kind === "dir") return `folder · ${localTime(side.mtime * 1000)}`;
  if (side.kind === "other") return "link or special";
  return `${side.size} B · ${localTime(side.mtime * 1000)}`;
}

function useTick(on: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, [on]);
  return now;
}

export function CompareView({ client, server, local, remote }: { client: Client; server: Server; local: string; remote: string }) {
  const store = useMemo(() => new FolderSyncStore(client, server.id), [client, server.id]);
  const [, setVersion] = useState(0);
  useEffect(() => store.subscribe(() => setVersion((v) => v + 1)), [store]);
  const [localText, setLocal] = useState(local);
  const [remoteText, setRemote] = useState(remote);
  const [excludes, setExcludes] = useState("");
  const [checksum, setChecksum] = useState(false);
  const [hourShift, setHourShift] = useState(false);
  const [filter, setFilter] = useState<ReadonlySet<SyncStatus>>(new Set());
  const [direction, setDirection] = useState<SyncDirection>("upload");
  const [mirror, setMirror] = useState(false);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  // The way each two-way "differ" row copies, as the operator set it (upload when unset).
  const [differWay, setDifferWay] = useState<ReadonlyMap<string, "upload" | "download">>(new Map());
  const [cursor, setCursor] = useState(0);
  const [anchor, setAnchor] = useState(0);
  const [reviewing, setReviewing] = useState<SyncRunRequest | null>(null);
  const [deletionsConfirmed, setDeletionsConfirmed] = useState(false);
  const [typedName, setTypedName] = useState("");
  const busy = store.phase === "comparing" || store.phase === "running";
  const now = useTick(busy);

  const entries = store.comparison?.entries ?? [];
  const rows = useMemo(() => (filter.size === 0 ? entries : entries.filter((e) => filter.has(e.status))).slice(0, MAX_ROWS), [entries, filter]);
  const counts = useMemo(() => statusCounts(entries), [entries]);
  useEffect(() => setChosen(preselected(entries, direction, mirror)), [entries, direction, mirror]);
  useEffect(() => setDifferWay(new Map()), [entries]);
  const choosesWay = (e: SyncEntry) => direction === "both" && e.status === "differ" && chosen.has(e.path);
  const setWay = (e: SyncEntry, way: "upload" | "download") => setDifferWay(new Map(differWay).set(e.path, way));

  const compare = () => {
    setReviewing(null);
    void store.compare({
      local: localText,
      remote: remoteText,
      excludes: excludes.split("\n").map((l) => l.trim()).filter((l) => l !== ""),
      checksum,
      hour_shift: hourShift,
    });
  };
  const toggle = (e: SyncEntry) => {
    if (!selectable(e)) return;
    const next = new Set(chosen);
    if (next.has(e.path)) next.delete(e.path);
    else next.add(e.path);
    setChosen(next);
  };
  const selectRange = (from: number, to: number) => {
    const next = new Set(chosen);
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) if (rows[i] && selectable(rows[i]!)) next.add(rows[i]!.path);
    setChosen(next);
  };
  const onKeyDown = (ev: KeyboardEvent) => {
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const next = Math.max(0, Math.min(rows.length - 1, cursor + (ev.key === "ArrowDown" ? 1 : -1)));
      if (ev.shiftKey) selectRange(anchor, next);
      else setAnchor(next);
      setCursor(next);
    } else if (ev.key === " ") {
      ev.preventDefault();
      if (rows[cursor]) toggle(rows[cursor]!);
    } else if ((ev.key === "u" || ev.key === "d") && !ev.ctrlKey && !ev.metaKey && !ev.altKey && rows[cursor] && choosesWay(rows[cursor]!)) {
      ev.preventDefault();
      setWay(rows[cursor]!, ev.key === "u" ? "upload" : "download");
    } else if ((ev.ctrlKey || ev.metaKey) && ev.key.toLowerCase() === "a") {
      ev.preventDefault();
      setChosen(new Set(rows.filter(selectable).map((e) => e.path)));
    }
  };
  const plan = store.comparison ? buildPlan(store.comparison, direction, mirror, chosen, differWay) : null;
  const typedNeeded = reviewing !== null && needsTypedName(reviewing, server);
  const mayRun =
    reviewing !== null && (!deletes(reviewing) || deletionsConfirmed) && (!typedNeeded || nameConfirmed(typedName, server));

  return (
    <div class="compare-view" id="compare-view">
      <form
        ref={focusOnOpen}
        class="compare-form"
        onSubmit={(e) => {
          e.preventDefault();
          compare();
        }}
      >
        <label>
          This computer <input id="compare-local" value={localText} onInput={(e) => setLocal(e.currentTarget.value)} />
        </label>
        <label>
          {server.name} <input id="compare-remote" value={remoteText} onInput={(e) => setRemote(e.currentTarget.value)} />
        </label>
        <label>
          Excludes, one a line <textarea id="compare-excludes" rows={2} value={excludes} onInput={(e) => setExcludes(e.currentTarget.value)} />
        </label>
        <label>
          <input type="checkbox" id="compare-checksum" checked={checksum} onChange={(e) => setChecksum(e.currentTarget.checked)} /> Compare contents (SHA-256)
        </label>
        <label>
          <input type="checkbox" id="compare-hour-shift" checked={hourShift} onChange={(e) => setHourShift(e.currentTarget.checked)} /> Ignore one-hour shifts
        </label>
        <button type="submit" id="compare-start" class="primary" disabled={busy}>
          Compare
        </button>
        {busy && (
          <span id="compare-busy">
            <span id="compare-elapsed">{elapsedText(now - store.startedAt)}</span>{" "}
            <button type="button" id="compare-cancel" onClick={() => void store.cancel()}>
              Cancel
            </button>
          </span>
        )}
      </form>
      {store.error && (
        <div id="compare-error" role="alert">
          <ErrorLine error={store.error} />
        </div>
      )}
      {store.comparison && store.phase !== "done" && (
        <>
          <div class="compare-chips" id="compare-chips">
            {STATUSES.filter((s) => counts.has(s)).map((s) => (
              <button
                type="button"
                key={s}
                class={filter.has(s) ? "chip on" : "chip"}
                data-status={s}
                aria-pressed={filter.has(s)}
                onClick={() => {
                  const next = new Set(filter);
                  if (next.has(s)) next.delete(s);
                  else next.add(s);
                  setFilter(next);
                }}
              >
                {STATUS_TEXT[s]} {counts.get(s)}
              </button>
            ))}
          </div>
          <WindowedList
            id="compare-rows"
            label="Compared paths"
            role="grid"
            rows={rows}
            scrollTo={cursor}
            onKeyDown={onKeyDown}
            render={(e, i) => {
              const why = explanation(e.status);
              return (
                <div
                  key={e.path}
                  class={`compare-row${i === cursor ? " cursor" : ""}${chosen.has(e.path) ? " chosen" : ""}`}
                  role="row"
                  data-path={e.path}
                  data-status={e.status}
                  aria-selected={chosen.has(e.path)}
                  title={why ?? undefined}
                  onClick={(ev) => {
                    if (ev.shiftKey) selectRange(anchor, i);
                    else {
                      toggle(e);
                      setAnchor(i);
                    }
                    setCursor(i);
                  }}
                >
                  <input type="checkbox" tabIndex={-1} checked={chosen.has(e.path)} disabled={!selectable(e)} />
                  <span class="mono compare-path" style={`padding-left:${(e.path.split("/").length - 1) * 16}px`}>
                    {e.path.split("/").pop()}
                  </span>
                  <span class="compare-status">
                    {STATUS_TEXT[e.status]}
                    {choosesWay(e) && (
                      <select
                        class="compare-differ-way"
                        aria-label={`Copy ${e.path} which way`}
                        title="u uploads, d downloads"
                        value={differWay.get(e.path) ?? "upload"}
                        onClick={(ev) => ev.stopPropagation()}
                        onKeyDown={(ev) => ev.stopPropagation()}
                        onChange={(ev) => setWay(e, ev.currentTarget.value as "upload" | "download")}
                      >
                        <option value="upload">Upload</option>
                        <option value="download">Download</option>
                      </select>
                    )}
                  </span>
                  <span class="compare-side">{sideText(e.local)}</span>
                  <span class="compare-side">{sideText(e.remote)}</span>
                  {why && <span class="muted compare-why">{why}</span>}
                </div>
              );
            }}
          />
          <div class="compare-plan">
            <label>
              Direction{" "}
              <select id="compare-direction" value={direction} onChange={(e) => setDirection(e.currentTarget.value as SyncDirection)}>
                <option value="upload">Upload to the server</option>
                <option value="download">Download to this computer</option>
                <option value="both">Two-way</option>
              </select>
            </label>
            <label>
              <input type="checkbox" id="compare-mirror" checked={mirror && direction !== "both"} disabled={direction === "both"} onChange={(e) => setMirror(e.currentTarget.checked)} /> Mirror (delete what the other side lacks)
            </label>
            <button
              type="button"
              id="compare-review"
              disabled={!plan || plan.items.length === 0 || busy}
              onClick={() => {
                setReviewing(plan);
                setDeletionsConfirmed(false);
                setTypedName("");
              }}
            >
              Review
            </button>
          </div>
        </>
      )}
      {reviewing && store.phase === "compared" && (
        <div ref={focusOnOpen} class="compare-review" id="compare-review-panel" role="dialog" aria-label="Review the plan">
          {(() => {
            const r = review(reviewing);
            return (
              <>
                <p id="compare-review-counts">
                  {r.upload} to upload, {r.download} to download, {r.deleteLocal} to delete here, {r.deleteRemote} to delete on {server.name}
                </p>
                <ul class="mono" id="compare-review-first">
                  {r.first.map((p) => (
                    <li key={p}>{p}</li>
                  ))}
                </ul>
              </>
            );
          })()}
          {deletes(reviewing) && (
            <label>
              <input type="checkbox" id="compare-confirm-deletions" checked={deletionsConfirmed} onChange={(e) => setDeletionsConfirmed(e.currentTarget.checked)} /> Delete these entries
            </label>
          )}
          {typedNeeded && (
            <label>
              {server.name} is a production server: type its name to delete there{" "}
              <input id="compare-production-name" value={typedName} onInput={(e) => setTypedName(e.currentTarget.value)} />
            </label>
          )}
          <button
            type="button"
            id="compare-run"
            class="primary"
            disabled={!mayRun}
            onClick={() => void store.run({ ...reviewing, production_confirmed: typedNeeded && nameConfirmed(typedName, server) })}
          >
            Run
          </button>
          <button type="button" id="compare-review-cancel" onClick={() => setReviewing(null)}>
            Back
          </button>
        </div>
      )}
      {store.phase === "done" && store.outcome && (
        <div class="compare-result" id="compare-result">
          {summary(store.outcome).map((line) => (
            <div key={line.text} class={`result-${line.tone}`}>
              <span>{line.text}</span>
              {line.items && (
                <ul class="mono">
                  {line.items.map((item, i) => (
                    <li key={`${i}`}>{item}</li>
                  ))}
                </ul>
              )}
            </div>
          ))}
          <button
            type="button"
            id="compare-again"
            class="primary"
            onClick={() => {
              setReviewing(null);
              void store.compareAgain();
            }}
          >
            Compare again
          </button>
        </div>
      )}
    </div>
  );
}
