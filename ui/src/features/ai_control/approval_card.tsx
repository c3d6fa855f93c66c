// The AI approval cards of every window and the two status-line chips. A card never takes the
// keyboard focus by itself, so typing into a terminal goes on into the terminal: Approve needs a
// click or Tab into the card, and works only a moment after the card appeared. Everything an agent
// or a server sent is shown as text.
import { useEffect, useState } from "preact/hooks";
import { decodeError } from "../../bridge/errors";
import type { ApprovalRequest } from "@klv/commands";
import { useShell } from "../../components/context";
import { isProduction } from "../../components/server_filter";
import { useSubscription } from "../../components/subscription";
import { detailParts } from "./approval_detail";
import { ALREADY_ENDED, approvalQueue, FULL_ACCESS_QUESTION, reasonsText, timeLeft, waitingText, type ApprovalQueue } from "./approvals";

function useNow(everyMs: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs]);
  return now;
}

// Typed input shows the agent's description and, below it, the whole line that runs or the warning
// that it cannot be known; a command shows its command line.
function Detail({ request }: { request: ApprovalRequest }) {
  const parts = detailParts(request);
  if (parts.kind === "plain")
    return (
      <pre class="ai-approval-detail" id="ai-approval-detail">
        {parts.text}
      </pre>
    );
  if (parts.kind === "command")
    return (
      <div class="ai-approval-command">
        <span class="ai-approval-label">Command</span>
        <pre class="ai-approval-detail" id="ai-approval-detail">
          {parts.line}
        </pre>
      </div>
    );
  return (
    <div class="ai-approval-input">
      <span class="ai-approval-label">Typed</span>
      <pre class="ai-approval-detail" id="ai-approval-detail">
        {parts.description}
      </pre>
      {parts.runs !== null && (
        <p class="ai-approval-runs" id="ai-approval-runs">
          This runs the line: <code>{parts.runs}</code>
        </p>
      )}
      {parts.warning !== null && (
        <p class="ai-approval-warning warning" id="ai-approval-warning">
          {parts.warning}
        </p>
      )}
    </div>
  );
}

function Card({ queue }: { queue: ApprovalQueue }) {
  const { toast } = useShell();
  const now = useNow(1000);
  const r = queue.current();
  const [armed, setArmed] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const id = r?.id ?? "";
  useEffect(() => {
    if (!id) return;
    queue.shown(id);
    setConfirming(false);
    const wait = queue.armsIn(id);
    setArmed(wait === 0);
    if (wait === 0) return;
    const t = setTimeout(() => setArmed(true), wait);
    return () => clearTimeout(t);
  }, [queue, id]);
  if (!r) return null;

  const answer = async (approved: boolean) => {
    setBusy(true);
    try {
      if (!(await queue.respond(r.id, approved))) toast("info", ALREADY_ENDED);
    } catch (e) {
      toast("error", "The answer could not be sent", decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  const grant = async () => {
    setBusy(true);
    try {
      await queue.grantFullAccess(r.id);
    } catch (e) {
      toast("error", "Full access could not be turned on", decodeError(e));
    } finally {
      setBusy(false);
      setConfirming(false);
    }
  };
  const position = queue.positionText();
  const production = isProduction(r.environment);
  const server = r.server_name ?? r.server_id ?? null;

  return (
    <section
      class="ai-approval-card"
      id="ai-approval-card"
      aria-label="An AI agent asks for your approval"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          queue.fold(true);
        }
      }}
    >
      <header>
        <span class="ai-approval-kind">AI agent</span>
        <h2 id="ai-approval-title">{r.title}</h2>
        <span class="ai-approval-left" id="ai-approval-left" title="Time left to answer">
          {timeLeft(r.expires_at_ms, now)}
        </span>
      </header>
      {r.reasons.length > 0 && (
        <p class="ai-approval-reasons" id="ai-approval-reasons">
          {`Asks because: ${reasonsText(r.reasons)}`}
        </p>
      )}
      {(server || r.environment) && (
        <p class="ai-approval-server" id="ai-approval-server">
          {server && <span class="ai-approval-server-name">{server}</span>}
          {r.environment && <span class={`badge env${production ? " production" : ""}`}>{r.environment}</span>}
        </p>
      )}
      <Detail request={r} />
      {confirming ? (
        <div class="ai-approval-confirm" id="ai-approval-confirm">
          <p>{FULL_ACCESS_QUESTION}</p>
          <div class="buttons">
            <button type="button" class="danger" id="ai-approval-full-confirm" disabled={busy} onClick={() => void grant()}>
              Allow everything
            </button>
            <button type="button" id="ai-approval-full-cancel" data-safe onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <div class="buttons">
          <button type="button" class="primary" id="ai-approval-approve" disabled={!armed || busy} onClick={() => void answer(true)}>
            Approve
          </button>
          <button type="button" id="ai-approval-decline" data-safe disabled={busy} onClick={() => void answer(false)}>
            Decline
          </button>
          <button type="button" class="link" id="ai-approval-full" disabled={!armed || busy} onClick={() => setConfirming(true)}>
            Approve and allow everything…
          </button>
        </div>
      )}
      {position && (
        <nav class="ai-approval-steps" aria-label="Waiting approvals">
          <button type="button" id="ai-approval-previous" aria-label="Previous approval" onClick={() => queue.step(-1)}>
            ‹
          </button>
          <span id="ai-approval-position">{position}</span>
          <button type="button" id="ai-approval-next" aria-label="Next approval" onClick={() => queue.step(1)}>
            ›
          </button>
        </nav>
      )}
    </section>
  );
}

// The cards above the status line; mounted by the frame in every window.
export function AiApprovalCards() {
  const { client, lock } = useShell();
  const queue = approvalQueue(client);
  useSubscription(queue);
  const locked = lock?.locked ?? true;
  useEffect(() => {
    if (!locked) void queue.load().catch(() => undefined);
  }, [queue, locked]);
  if (locked || queue.folded || queue.requests.length === 0) return null;
  return <Card queue={queue} />;
}

// The status-line chips: folded approvals, and full access with its Revoke.
export function AiStatusChips() {
  const { client, toast } = useShell();
  const queue = approvalQueue(client);
  useSubscription(queue);
  const revoke = () =>
    void queue.revokeFullAccess().catch((e) => toast("error", "Full access could not be revoked", decodeError(e)));
  return (
    <>
      {queue.folded && queue.requests.length > 0 && (
        <button type="button" class="link ai-approvals-chip" id="status-ai-approvals" onClick={() => queue.fold(false)}>
          {waitingText(queue.requests.length)}
        </button>
      )}
      {queue.fullAccess && (
        <span class="ai-full-access-chip" id="status-ai-full-access">
          AI full access
          <button type="button" class="link" id="status-ai-revoke" onClick={revoke}>
            Revoke
          </button>
        </span>
      )}
    </>
  );
}
