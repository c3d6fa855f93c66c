// The Remote view: one strip entry per session of this window, and the shown one's state line,
// toolbar and canvas. Every name from the other computer is shown as text.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { canvasOf, cancelCall, chooseDisplay, chooseQuality, closeSession, copyHostClipboard, endSession, sendClipboard, sendInput, sessions, shownSession, showSession, subscribe } from "./calls";
import { buttonOf, EscapeCounter, fitSize, InputBatcher, keyOf, toPicture, wheelOf } from "./input";
import { sendsInput, sessionTitle, stateLine, statsText, timeLeftText, type ViewSession } from "./session";

function useSessions(): ViewSession[] {
  const [, bump] = useReducer((n: number, _: number) => n + 1, 0);
  useEffect(() => subscribe(() => bump(0)), []);
  return sessions();
}

function Picture({ s, fit }: { s: ViewSession; fit: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const [captured, setCaptured] = useState(false);
  const session = useRef(s);
  session.current = s;
  useEffect(() => {
    const canvas = canvasOf(s.key);
    const box = host.current;
    if (!canvas || !box) return;
    box.prepend(canvas);
    const batcher = new InputBatcher(
      (events) => void sendInput(s.key, events).catch(() => undefined),
      (flush) => requestAnimationFrame(flush),
    );
    const escapes = new EscapeCounter();
    const allowed = () => sendsInput(session.current);
    const at = (e: MouseEvent) => toPicture(e.clientX, e.clientY, canvas.getBoundingClientRect(), canvas);
    const release = () => {
      setCaptured(false);
      if (allowed()) batcher.releaseAll();
    };
    const move = (e: MouseEvent) => allowed() && batcher.push({ t: "mouse_move", ...at(e) });
    const button = (down: boolean) => (e: MouseEvent) => {
      const b = buttonOf(e.button);
      if (down) {
        canvas.focus();
        setCaptured(true);
      }
      if (!b || !allowed()) return;
      e.preventDefault();
      batcher.push({ t: "mouse_button", button: b, down, ...at(e) });
    };
    const wheel = (e: WheelEvent) => {
      if (!allowed()) return;
      e.preventDefault();
      batcher.push(wheelOf(e.deltaX, e.deltaY, e.deltaMode));
    };
    const key = (down: boolean) => (e: KeyboardEvent) => {
      if (down && e.key === "Escape" && escapes.press(performance.now())) {
        canvas.blur();
        return;
      }
      // While the view has the keyboard, keys go to the other computer only.
      e.preventDefault();
      e.stopPropagation();
      if (!allowed() || e.isComposing) return;
      const ev = keyOf(e.code, e.key, down);
      if (ev) batcher.push(ev);
    };
    const composed = (e: CompositionEvent) => allowed() && e.data && batcher.push({ t: "text", text: e.data });
    const down = button(true);
    const up = button(false);
    const kd = key(true);
    const ku = key(false);
    const menu = (e: Event) => e.preventDefault();
    canvas.addEventListener("mousemove", move);
    canvas.addEventListener("mousedown", down);
    canvas.addEventListener("mouseup", up);
    canvas.addEventListener("wheel", wheel, { passive: false });
    canvas.addEventListener("keydown", kd);
    canvas.addEventListener("keyup", ku);
    canvas.addEventListener("compositionend", composed);
    canvas.addEventListener("contextmenu", menu);
    canvas.addEventListener("blur", release);
    const focused = () => setCaptured(true);
    canvas.addEventListener("focus", focused);
    return () => {
      canvas.removeEventListener("mousemove", move);
      canvas.removeEventListener("mousedown", down);
      canvas.removeEventListener("mouseup", up);
      canvas.removeEventListener("wheel", wheel);
      canvas.removeEventListener("keydown", kd);
      canvas.removeEventListener("keyup", ku);
      canvas.removeEventListener("compositionend", composed);
      canvas.removeEventListener("contextmenu", menu);
      canvas.removeEventListener("blur", release);
      canvas.removeEventListener("focus", focused);
      canvas.remove();
    };
  }, [s.key]);
  // The pane's own size, followed as the window changes, for fit mode.
  const [pane, setPane] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const box = host.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const seen = new ResizeObserver(() => setPane({ width: box.clientWidth, height: box.clientHeight }));
    seen.observe(box);
    return () => seen.disconnect();
  }, []);
  const canvas = canvasOf(s.key);
  const w = canvas?.width ?? 0;
  const h = canvas?.height ?? 0;
  if (canvas) {
    const fitted = fit ? fitSize(pane, { width: w, height: h }) : null;
    canvas.style.width = fitted ? `${fitted.width}px` : `${w}px`;
    canvas.style.height = fitted ? `${fitted.height}px` : `${h}px`;
  }
  return (
    <div class={`remote-picture${fit ? " fit" : ""}`} ref={host} style={{ position: "relative" }}>
      {s.cursor?.visible && w > 0 && h > 0 && (
        <span class="remote-cursor" id="remote-cursor" style={{ position: "absolute", left: `${(s.cursor.x / w) * 100}%`, top: `${(s.cursor.y / h) * 100}%`, pointerEvents: "none" }}>
          ↖
        </span>
      )}
      {captured && (
        <p class="hint remote-keyboard-hint" id="remote-keyboard-hint">
          Keys go to the other computer. Press Escape three times to take them back.
        </p>
      )}
    </div>
  );
}

function Toolbar({ s, fit, setFit }: { s: ViewSession; fit: boolean; setFit: (v: boolean) => void }) {
  const [error, setError] = useState<string | null>(null);
  const run = (p: Promise<unknown>) => {
    setError(null);
    p.catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  };
  return (
    <div class="remote-toolbar" id="remote-toolbar">
      {s.sas && <span id="remote-code">{s.sas}</span>}
      {s.hostname && (
        <span id="remote-host">
          {s.hostname}
          {s.os ? ` · ${s.os}` : ""}
        </span>
      )}
      {s.path && (
        <span id="remote-path" class={`badge ${s.path}`}>
          {s.path}
        </span>
      )}
      {s.stats && <span id="remote-stats">{statsText(s.stats)}</span>}
      {s.displays.length > 1 && (
        <select id="remote-display" value={String(s.display)} onChange={(e) => run(chooseDisplay(s.key, Number((e.target as HTMLSelectElement).value)))}>
          {s.displays.map((d) => (
            <option key={d.index} value={String(d.index)}>
              {d.name || `Display ${d.index + 1}`} ({d.width}×{d.height})
            </option>
          ))}
        </select>
      )}
      <select id="remote-quality" onChange={(e) => run(chooseQuality(s.key, (e.target as HTMLSelectElement).value as "speed" | "balanced" | "quality"))}>
        <option value="speed">Speed</option>
        <option value="balanced" selected>
          Balanced
        </option>
        <option value="quality">Quality</option>
      </select>
      <button type="button" id="remote-send-clipboard" disabled={!s.permissions.clipboard} onClick={() => run(sendClipboard(s.key))}>
        Send my clipboard
      </button>
      <button type="button" id="remote-fit" onClick={() => setFit(!fit)}>
        {fit ? "Actual size" : "Fit"}
      </button>
      <span id="remote-permissions">
        {s.mode === "view" ? "View only" : s.permissions.control ? "Control allowed" : "Control off"}
        {s.permissions.clipboard ? " · clipboard shared" : " · clipboard not shared"}
      </span>
      <button type="button" id="remote-end" onClick={() => run(endSession(s.key))}>
        End
      </button>
      {error && (
        <span class="field-error" id="remote-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

export function RemoteViewScreen() {
  const list = useSessions();
  const [fit, setFit] = useState(true);
  const key = shownSession();
  const s = list.find((x) => x.key === key) ?? null;
  const [now, setNow] = useState(Date.now());
  const ringing = s?.state === "calling" && s.expiresAt !== null;
  useEffect(() => {
    if (!ringing) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [ringing]);
  return (
    <div class="screen remote-view" id="remote-view">
      <nav class="remote-sessions" id="remote-sessions">
        {list.map((x) => (
          <span key={x.key} class={`remote-session-tab${x.key === key ? " active" : ""}`} data-session={x.key}>
            <button type="button" class="link" onClick={() => showSession(x.key)}>
              {sessionTitle(x)}
            </button>
            <button type="button" class="link" aria-label="Close" title="Close" onClick={() => closeSession(x.key)}>
              ×
            </button>
          </span>
        ))}
      </nav>
      {!s && <p class="empty">No session. Call a device from the Connect screen.</p>}
      {s && (
        <>
          {stateLine(s) && <p id="remote-state">{stateLine(s)}</p>}
          {s.state === "calling" && (
            <p>
              {s.expiresAt !== null && <span id="remote-expiry">{timeLeftText(s.expiresAt, Math.max(now, Date.now()))} </span>}
              <button type="button" id="remote-cancel" disabled={s.sessionId === null} onClick={() => void cancelCall(s.key).catch(() => undefined)}>
                Cancel call
              </button>
            </p>
          )}
          {s.state === "connecting" && (
            <button type="button" id="remote-end-connecting" onClick={() => void endSession(s.key).catch(() => undefined)}>
              End
            </button>
          )}
          {s.hostClipboard !== null && (
            <p id="remote-clipboard-notice">
              The other computer copied text.{" "}
              <button type="button" id="remote-copy-clipboard" onClick={() => void copyHostClipboard(s.key).catch(() => undefined)}>
                Copy to this computer
              </button>
            </p>
          )}
          {s.state === "connected" && <Toolbar s={s} fit={fit} setFit={setFit} />}
          <Picture s={s} fit={fit} />
        </>
      )}
    </div>
  );
}
