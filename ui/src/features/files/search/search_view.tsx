// The server pane's search: the fields in its toolbar and the hits that replace its listing
// until "Back to folder". Every path and message is shown as text.
import { useLayoutEffect, useState } from "preact/hooks";
import { requestEdit } from "../../../components/editor_hub";
import { ErrorLine } from "../../../components/error_line";
import { WindowedList } from "../../../components/windowed";
import type { PaneModel } from "../pane";
import { hitPlace, refusalField, stoppedText, TRUNCATED_TEXT, type SearchModel } from "./search";

export function useSearch(search: SearchModel): void {
  const [, setVersion] = useState(0);
  useLayoutEffect(() => search.subscribe(() => setVersion((v) => v + 1)), [search]);
}

export function SearchBar({ search, serverId, pane }: { search: SearchModel; serverId: string; pane: PaneModel }) {
  useSearch(search);
  if (!search.barOpen) return null;
  const running = search.phase === "running";
  const field = search.error ? refusalField(search.error) : null;
  const start = () => pane.location && void search.run(serverId, pane.location);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      start();
    } else if (e.key === "Escape") {
      e.preventDefault();
      search.openBar(false);
    } else if (e.key === "ArrowDown" && search.showing) {
      // From the fields down into the hits.
      e.preventDefault();
      (document.querySelector("#search-results") as HTMLElement | null)?.focus();
    }
    e.stopPropagation();
  };
  return (
    <div class="file-search" id="remote-search" role="search">
      <input id="search-name" type="text" placeholder="Name (report, *.log)" aria-label="Name" value={search.name} onInput={(e) => search.setName(e.currentTarget.value)} onKeyDown={onKey} autoFocus />
      <input id="search-content" type="text" placeholder="Text inside files" aria-label="Text inside files" value={search.content} onInput={(e) => search.setContent(e.currentTarget.value)} onKeyDown={onKey} />
      {running ? (
        <button type="button" id="search-cancel" onClick={() => void search.cancel()}>
          Cancel
        </button>
      ) : (
        <button type="button" id="search-start" class="primary" disabled={!pane.location} onClick={start}>
          Search
        </button>
      )}
      {search.error && search.phase === "failed" && field !== null && (
        <div class={`field-error search-error-${field}`} id="search-error">
          <ErrorLine error={search.error} />
        </div>
      )}
    </div>
  );
}

export function SearchResults({ search, pane, serverId, serverName }: { search: SearchModel; pane: PaneModel; serverId: string; serverName: string }) {
  useSearch(search);
  // The first frame that shows the hits of an answer (for the window benchmark).
  useLayoutEffect(() => {
    const marks = search.marks;
    if (marks.replied !== null && marks.shown === null) requestAnimationFrame(() => (marks.shown ??= performance.now()));
  });
  const openHit = async (index: number, edit: boolean) => {
    const hit = search.hits[index];
    if (!hit) return;
    if (edit) {
      if (!hit.is_dir) requestEdit({ serverId, serverName, path: hit.path });
      return;
    }
    const place = hitPlace(hit);
    search.back();
    if (await pane.go(place.folder)) pane.cursorTo(place.name);
    // The listing is back in place of the hits: the keys go to it.
    requestAnimationFrame(() => (document.querySelector("#remote-pane .windowed") as HTMLElement | null)?.focus());
  };
  const onKey = (e: KeyboardEvent) => {
    const ctrl = e.ctrlKey || e.metaKey;
    let used = true;
    if (e.key === "ArrowDown") search.moveCursor(1);
    else if (e.key === "ArrowUp") search.moveCursor(-1);
    else if (e.key === "Enter") void openHit(search.cursor, ctrl);
    else if (e.key === "Escape" || e.key === "Backspace") search.back();
    else used = false;
    if (used) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  const stopped = stoppedText(search.stopped);
  return (
    <div class="search-view" id="search-results-view">
      <div class="search-status" role="status" id="search-status">
        <button type="button" id="search-back" class="link" onClick={() => search.back()}>
          Back to folder
        </button>{" "}
        {search.phase === "running" && <span>Searching {search.folder}…</span>}
        {search.phase === "done" && <span id="search-count">{`${search.hits.length} found in ${search.folder}`}</span>}
        {search.truncated && <span id="search-truncated">{` · ${TRUNCATED_TEXT}`}</span>}
        {stopped && <span id="search-stopped">{` · ${stopped}`}</span>}
      </div>
      {search.phase === "failed" && search.error && <ErrorLine error={search.error} />}
      <WindowedList
        id="search-results"
        role="grid"
        label="Search results"
        rows={search.hits}
        scrollTo={search.cursor}
        onKeyDown={onKey}
        render={(hit, i) => (
          <div
            key={hit.path}
            class={`row search-hit${i === search.cursor ? " cursor" : ""}`}
            role="row"
            data-path={hit.path}
            onMouseDown={() => search.moveCursor(i - search.cursor)}
            onDblClick={(e) => void openHit(i, e.ctrlKey || e.metaKey)}
          >
            <span class="kind" aria-hidden="true">
              {hit.is_dir ? "▸" : "·"}
            </span>
            <span class="mono hit-path" title={hit.path}>
              {hit.path}
            </span>
            {hit.line && (
              <span class="mono hit-line" title={hit.line}>
                {hit.line}
              </span>
            )}
            <span class="muted hit-kind">{hit.is_dir ? "folder" : "file"}</span>
          </div>
        )}
      />
    </div>
  );
}
