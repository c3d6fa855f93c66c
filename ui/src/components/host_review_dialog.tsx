// The host-key review: each bastion of the route, then the server, that is not trusted yet, with
// its keys' types and fingerprints; trusting a changed key takes the host name typed as well.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Client } from "../bridge/client";
import { focusOnOpen } from "./dialog_focus";
import { confirmationNeeded, HostReview, type ReviewTarget, type ReviewView } from "./host_review";

const STATUS_TEXT: Record<string, string> = {
  unknown: "This host has not been trusted before. Compare the fingerprint with one from the server's administrator before you trust it.",
  changed:
    "Warning: this host's key differs from the one trusted before. The server may have been reinstalled, or someone may be in the middle of the connection. Trust the new key only if its administrator confirms it.",
  removed: "You removed this host's key earlier. Compare the fingerprint again before you trust it.",
};

function Target({ target }: { target: ReviewTarget }) {
  const r = target.report;
  return (
    <div class={`review-target status-${r.status}`} data-status={r.status}>
      <h4>
        <span class="review-name">{target.name}</span>
        <span class="muted">
          {" "}
          {target.hop === null ? "the server" : `bastion ${target.hop + 1} of the route`}
        </span>
      </h4>
      <p class="mono review-address">
        {r.host}:{r.port}
      </p>
      <p class="review-status">
        Status: <strong>{r.status}</strong>
      </p>
      <p class={r.status === "changed" ? "problem" : "muted"}>{STATUS_TEXT[r.status] ?? ""}</p>
      <table class="review-keys">
        <thead>
          <tr>
            <th>Type</th>
            <th>Fingerprint</th>
          </tr>
        </thead>
        <tbody>
          {r.keys.map((k) => (
            <tr key={k.fingerprint}>
              <td class="mono">{k.type}</td>
              <td class="mono fingerprint">{k.fingerprint}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function HostReviewDialog({
  client,
  serverId,
  serverName,
  onDone,
}: {
  client: Client;
  serverId: string;
  serverName: string;
  // true once every target is trusted; false when the user refused or closed.
  onDone: (trusted: boolean) => void;
}) {
  const review = useMemo(() => new HostReview(client, serverId, serverName), [client, serverId, serverName]);
  const [view, setView] = useState<ReviewView>(review.current);
  const [typed, setTyped] = useState("");
  useEffect(() => {
    const off = review.subscribe(setView);
    void review.load();
    return off;
  }, [review]);
  useEffect(() => {
    if (view.phase === "done") onDone(true);
  }, [view.phase]);
  const target = view.targets[0];
  useEffect(() => setTyped(""), [target?.hop, target?.report.status]);
  // A changed key asks for the host name: the keys go there once it shows.
  const confirm = useRef<HTMLInputElement>(null);
  const confirming = target !== undefined && view.phase === "review" && confirmationNeeded(target);
  useEffect(() => {
    if (confirming) confirm.current?.focus();
  }, [confirming, target?.hop]);

  const refuse = () => {
    review.refuse();
    onDone(false);
  };
  return (
    <div class="dialog-backdrop" id="host-review">
      <div ref={focusOnOpen} class="dialog wide" role="dialog" aria-modal="true" aria-labelledby="host-review-title" onKeyDown={(e) => e.key === "Escape" && refuse()}>
        <h3 id="host-review-title">Review host keys</h3>
        {view.phase === "loading" && <p class="muted">Reading the host keys…</p>}
        {view.notice && <p class="warning review-notice">{view.notice}</p>}
        {target && view.phase === "review" && <Target target={target} />}
        {view.error && <p class="problem review-error">{view.error.message}</p>}
        {target && view.phase === "review" && confirmationNeeded(target) && (
          <label class="review-confirm">
            Type the host name <span class="mono">{target.report.host}</span> to trust its new key:
            <input ref={confirm} id="host-review-confirm" value={typed} autocomplete="off" spellcheck={false} onInput={(e) => setTyped(e.currentTarget.value)} />
          </label>
        )}
        <div class="dialog-actions">
          {view.phase === "failed" && (
            <button type="button" onClick={() => void review.load()}>
              Inspect again
            </button>
          )}
          <button type="button" id="host-review-refuse" data-safe onClick={refuse}>
            Refuse
          </button>
          {target && view.phase === "review" && (
            <button
              type="button"
              id="host-review-trust"
              class={target.report.status === "changed" ? "danger" : "primary"}
              disabled={view.busy || (confirmationNeeded(target) && typed.trim() !== target.report.host)}
              onClick={() => void review.trust(typed)}
            >
              {target.report.status === "changed" ? "Trust the new key" : "Trust"}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
