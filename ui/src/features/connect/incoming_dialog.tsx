// Calls to this computer: a dialog over any screen of the main window, one call at a time with
// up to three waiting in turn. Decline is the safe default; every name is shown as text.
import { useEffect, useState } from "preact/hooks";
import type { Client } from "../../bridge/client";
import { CommandError } from "../../bridge/errors";
import { hookParts } from "./calls";
import { dropCall, queueCall, readIncoming, ringingCalls, timeLeftText, wantsText, type IncomingCall } from "./session";

const dialogHooks: { calls: IncomingCall[]; error: string | null; closed: { session_id: string; reason: string } | null } = { calls: [], error: null, closed: null };
hookParts.dialog = () => ({ calls: dialogHooks.calls, error: dialogHooks.error, closed: dialogHooks.closed });

function answer(client: Client, sessionId: string, accept: boolean, control: boolean, clipboard: boolean): Promise<unknown> {
  return client.call("connect_answer", { sessionId, accept, permissions: { control, clipboard } });
}

export function IncomingCallDialog({ client }: { client: Client }) {
  const [calls, setCalls] = useState<IncomingCall[]>([]);
  const [control, setControl] = useState(false);
  const [clipboard, setClipboard] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    const offIn = client.on("connect://incoming", (p) => {
      const call = readIncoming(p, Date.now());
      if (call) setCalls((list) => queueCall(list, call));
    });
    const offClosed = client.on("connect://incoming-closed", (p) => {
      dialogHooks.closed = { session_id: p.session_id, reason: p.reason };
      setCalls((list) => dropCall(list, p.session_id));
    });
    return () => (offIn(), offClosed());
  }, [client]);

  // A call whose time is up leaves the dialog at once; Accept could not connect it any more.
  useEffect(() => {
    const left = ringingCalls(calls, now);
    if (left !== calls) setCalls(left);
  }, [calls, now]);
  const call = ringingCalls(calls, now)[0] ?? null;
  useEffect(() => {
    setControl(false);
    setClipboard(false);
    setError(null);
    // Decline is the safe default: Enter on a dialog that just appeared must not accept.
    if (call) requestAnimationFrame(() => document.getElementById("connect-incoming-decline")?.focus());
  }, [call?.sessionId]);
  useEffect(() => {
    // The clock is read as the call appears, not left at the time the dialog was first made.
    setNow(Date.now());
    if (calls.length === 0) return;
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [calls.length > 0, calls[0]?.sessionId]);

  dialogHooks.calls = calls;
  dialogHooks.error = error;
  if (!call) return null;

  const reply = async (accept: boolean) => {
    setError(null);
    try {
      await answer(client, call.sessionId, accept, accept && call.mode === "control" && control, accept && clipboard);
      setCalls((list) => dropCall(list, call.sessionId));
    } catch (e) {
      setError(e instanceof CommandError ? e.message : String(e));
    }
  };
  const viewOnly = call.mode !== "control";
  return (
    <div class="dialog-backdrop">
      <div class="dialog connect-incoming" id="connect-incoming" role="dialog" aria-modal="true" aria-labelledby="connect-incoming-title">
        <h3 id="connect-incoming-title">Incoming call</h3>
        <p id="connect-incoming-caller">
          <strong>{call.caller}</strong> {wantsText(call.mode)}
        </p>
        <p id="connect-incoming-device">
          {call.device}
          {call.platform ? ` · ${call.platform}` : ""}
          {call.sameAccount ? " · your account" : ""}
        </p>
        {call.expiresAt !== null && <p id="connect-incoming-left">{timeLeftText(call.expiresAt, Math.max(now, Date.now()))}</p>}
        <label>
          <input type="checkbox" id="connect-incoming-control" disabled={viewOnly} checked={!viewOnly && control} onChange={(e) => setControl((e.target as HTMLInputElement).checked)} /> Allow
          control
        </label>
        <label>
          <input type="checkbox" id="connect-incoming-clipboard" checked={clipboard} onChange={(e) => setClipboard((e.target as HTMLInputElement).checked)} /> Share the
          clipboard
        </label>
        {error && (
          <p class="field-error" id="connect-incoming-error" role="alert">
            {error}
          </p>
        )}
        {calls.length > 1 && <p class="hint">{calls.length - 1} more waiting</p>}
        <div class="dialog-actions">
          <button type="button" id="connect-incoming-decline" onClick={() => void reply(false)}>
            Decline
          </button>
          <button type="button" id="connect-incoming-accept" onClick={() => void reply(true)}>
            Accept
          </button>
        </div>
      </div>
    </div>
  );
}
