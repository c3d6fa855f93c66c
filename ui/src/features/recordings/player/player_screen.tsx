// The player of one recording: a read-only terminal at the recording's size, play and pause,
// the speed, skipping idle time, a seek bar with the bookmarks on it, and the bookmarks' list.
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import type { Bookmark } from "@klv/commands";
import { decodeError } from "../../../bridge/errors";
import { useScreenActions, useShell } from "../../../components/context";
import { focusOnOpen } from "../../../components/dialog_focus";
import { onPlayerRequest } from "./open";
import { barFraction, clockText, LARGE_SEEK_BYTES, NOTE_LIMIT, noteLength, sizeText, SPEEDS } from "./playback";
import { currentSession, type PlayerSession } from "./player_session";

const STEP_MS = 5000;

function useRerender(): () => void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  return bump as () => void;
}

export function PlayerScreen() {
  const shell = useShell();
  const rerender = useRerender();
  useEffect(() => {
    const stop = onPlayerRequest(rerender);
    rerender();
    return stop;
  }, []);
  const session = currentSession(shell);
  if (!session) return <p class="empty">Open a recording from the Recordings screen to play it.</p>;
  return <PlayerView key={session.serial} session={session} />;
}

function PlayerView({ session }: { session: PlayerSession }) {
  const shell = useShell();
  const rerender = useRerender();
  const host = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<Bookmark | null>(null);
  // A change between the render and this effect is not missed.
  useEffect(() => {
    const stop = session.subscribe(rerender);
    rerender();
    return stop;
  }, [session]);
  const player = session.player;
  const view = session.view;

  // The terminal goes into this screen's place each time the screen is shown.
  useLayoutEffect(() => {
    if (view && host.current) view.mount(host.current);
  }, [view]);
  useEffect(() => {
    if (session.phase === "ready") root.current?.focus();
  }, [session.phase]);
  useEffect(() => {
    if (view && shell.settings) view.applySettings(shell.settings);
  }, [view, shell.settings]);
  // The time moves on while playing.
  useEffect(() => {
    if (player?.state !== "playing") return;
    let frame = 0;
    let last = 0;
    const tick = (t: number) => {
      if (t - last > 200) {
        last = t;
        rerender();
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [player, player?.state]);

  useScreenActions(
    player
      ? [
          { id: "player-toggle", title: player.state === "playing" ? "Pause playback" : "Play", group: "Playback", shortcut: "Space", run: () => player.toggle() },
          { id: "player-bookmark", title: "Add bookmark", group: "Playback", shortcut: "B", run: () => setAdding(true) },
        ]
      : [],
  );

  if (session.phase === "loading")
    return (
      <div class="player" id="player">
        <h2 class="player-title">{session.row.title}</h2>
        <p id="player-loading" role="status">
          Loading {sizeText(session.row.size_bytes)}…{" "}
          <button type="button" id="player-cancel" onClick={() => session.close()}>
            Cancel
          </button>
        </p>
      </div>
    );
  if (!player || !view) return <div class="player" id="player" />;

  const position = player.positionMs;
  const duration = player.durationMs;
  const seek = (ms: number) => player.seek(ms);
  const onKey = (e: KeyboardEvent) => {
    if (adding || removing) return;
    const target = e.target as HTMLElement | null;
    if (target && (target.closest("input, textarea, select") || target.closest(".dialog"))) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    let handled = true;
    if (e.key === " ") player.toggle();
    else if (e.key === "-" || e.key === "_") player.stepSpeed(-1);
    else if (e.key === "+" || e.key === "=") player.stepSpeed(1);
    else if (e.key === "ArrowLeft") seek(player.positionMs - STEP_MS);
    else if (e.key === "ArrowRight") seek(player.positionMs + STEP_MS);
    else if (e.key === "Home") seek(0);
    else if (e.key === "End") seek(duration);
    else if (e.key === "b" || e.key === "B") setAdding(true);
    else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  const onBar = (e: MouseEvent) => {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    if (box.width > 0) seek(((e.clientX - box.left) / box.width) * duration);
  };
  const next = session.next;
  const seeking = player.state === "seeking" && player.seekingChars > LARGE_SEEK_BYTES;

  return (
    <div class="player" id="player" ref={root} tabIndex={0} onKeyDownCapture={onKey} style="display:flex;flex-direction:column;gap:.5rem;height:100%;min-height:0;outline:none">
      <h2 class="player-title" style="margin:0;font-size:1rem">
        {session.row.title}
        <span class="muted">
          {" "}
          · {view.cols}×{view.rows}
        </span>
      </h2>
      <div class="player-screen" style="flex:1;min-height:0;overflow:auto;position:relative">
        <div ref={host} id="player-terminal" style="display:inline-block" />
        {seeking && (
          <p id="player-seeking" role="status" style="position:absolute;top:.5rem;left:.5rem;background:var(--panel);padding:.3rem .6rem;border-radius:6px">
            Seeking…
          </p>
        )}
      </div>
      <div class="player-controls" style="display:flex;gap:.5rem;align-items:center;flex-wrap:wrap">
        <button type="button" id="player-play" class="primary" onClick={() => player.toggle()} title="Space">
          {player.state === "playing" ? "Pause" : "Play"}
        </button>
        <span id="player-time" class="mono">
          {clockText(position)} / {clockText(duration)}
        </span>
        <div
          id="player-seek"
          role="slider"
          aria-label="Position"
          aria-valuemin={0}
          aria-valuemax={Math.round(duration)}
          aria-valuenow={Math.round(position)}
          aria-valuetext={clockText(position)}
          onClick={onBar}
          style="position:relative;flex:1;min-width:10rem;height:1.2rem;cursor:pointer"
        >
          <div style="position:absolute;left:0;right:0;top:.5rem;height:.25rem;background:var(--line);border-radius:2px" />
          <div style={`position:absolute;left:0;top:.5rem;height:.25rem;background:var(--accent);border-radius:2px;width:${barFraction(position, duration) * 100}%`} />
          {session.bookmarks.map((b) => (
            <span
              key={b.id}
              class="player-mark"
              data-at={b.at_ms}
              title={`${clockText(b.at_ms)} ${b.note}`}
              style={`position:absolute;top:0;width:3px;height:1.2rem;margin-left:-1px;background:var(--warn);left:${barFraction(b.at_ms, duration) * 100}%`}
            />
          ))}
        </div>
        <span role="group" aria-label="Speed" style="display:flex;gap:.2rem">
          {SPEEDS.map((s) => (
            <button type="button" key={s} class={`player-speed${player.speed === s ? " primary" : ""}`} aria-pressed={player.speed === s} onClick={() => player.setSpeed(s)} title="- and +">
              {s}×
            </button>
          ))}
        </span>
        <label>
          <input type="checkbox" id="player-skip-idle" checked={player.skipIdle} onChange={(e) => player.setSkipIdle(e.currentTarget.checked)} /> Skip idle time
        </label>
        <button type="button" id="player-add-bookmark" onClick={() => setAdding(true)} title="B">
          Add bookmark
        </button>
        {player.reachedNextPart && next && (
          <button type="button" id="player-next-part" onClick={() => session.playNext()}>
            Play part {session.row.part + 1}
          </button>
        )}
      </div>
      <section aria-label="Bookmarks">
        {session.bookmarks.length === 0 ? (
          <p class="muted">No bookmarks. Press B to add one at the current position.</p>
        ) : (
          <ul id="player-bookmarks" style="list-style:none;margin:0;padding:0;max-height:9rem;overflow:auto">
            {session.bookmarks.map((b) => (
              <li key={b.id} data-id={b.id} style="display:flex;gap:.4rem;align-items:center">
                <button type="button" class="link player-bookmark" onClick={() => seek(b.at_ms)}>
                  <span class="mono">{clockText(b.at_ms)}</span> <span class="player-note">{b.note}</span>
                </button>
                <button type="button" class="tab-action player-bookmark-remove" aria-label={`Remove the bookmark at ${clockText(b.at_ms)}`} onClick={() => setRemoving(b)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      {adding && (
        <AddBookmark
          at={position}
          save={(note) => session.addBookmark(note)}
          close={() => {
            setAdding(false);
            root.current?.focus();
          }}
        />
      )}
      {removing && (
        <RemoveBookmark
          bookmark={removing}
          remove={() => session.removeBookmark(removing.id)}
          fail={(e) => shell.fail(e)}
          close={() => {
            setRemoving(null);
            root.current?.focus();
          }}
        />
      )}
    </div>
  );
}

function AddBookmark({ at, save, close }: { at: number; save: (note: string) => Promise<void>; close: () => void }) {
  const [note, setNote] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const length = noteLength(note);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await save(note);
      close();
    } catch (e) {
      setError(decodeError(e).message);
      setBusy(false);
    }
  };
  return (
    <div class="dialog-backdrop" id="player-bookmark-dialog">
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="player-bookmark-title" onKeyDown={(e) => e.key === "Escape" && close()}>
        <h3 id="player-bookmark-title">Add bookmark at {clockText(at)}</h3>
        <textarea
          id="player-bookmark-note"
          rows={3}
          style="width:100%"
          aria-label="Note"
          value={note}
          onInput={(e) => setNote(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <p id="player-bookmark-count" class={length > NOTE_LIMIT ? "problem" : "muted"} aria-live="polite">
          {length} / {NOTE_LIMIT}
        </p>
        {error && (
          <p id="player-bookmark-error" class="problem" role="alert">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          <button type="button" data-safe onClick={close}>
            Cancel
          </button>
          <button type="button" class="primary" id="player-bookmark-save" disabled={busy} onClick={() => void submit()}>
            Add bookmark
          </button>
        </div>
      </div>
    </div>
  );
}

function RemoveBookmark({ bookmark, remove, fail, close }: { bookmark: Bookmark; remove: () => Promise<void>; fail: (e: unknown) => void; close: () => void }) {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await remove();
    } catch (e) {
      fail(e);
    }
    close();
  };
  return (
    <div class="dialog-backdrop" id="player-remove-dialog">
      <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="player-remove-title" onKeyDown={(e) => e.key === "Escape" && close()}>
        <h3 id="player-remove-title">Remove this bookmark?</h3>
        <p>
          <span class="mono">{clockText(bookmark.at_ms)}</span> {bookmark.note}
        </p>
        <div class="dialog-actions">
          <button type="button" data-safe onClick={close}>
            Cancel
          </button>
          <button type="button" class="danger" id="player-remove-confirm" disabled={busy} onClick={() => void confirm()}>
            Remove
          </button>
        </div>
      </div>
    </div>
  );
}
