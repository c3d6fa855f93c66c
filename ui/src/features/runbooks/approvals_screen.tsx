// The Approvals screen: the requests waiting for this user's decision and this user's own
// requests with their state; a request opened as the exact plan it would run, approved or denied
// from there. Every text from the service or a plan is rendered as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { handleApprovals } from "../../components/approvals_hub";
import { useScreenActions, useShell } from "../../components/context";
import {
  approveQuestion,
  approveReady,
  blockedReason,
  DENY_QUESTION,
  noticeProblem,
  readApprovals,
  readReview,
  stateWords,
  type ApprovalLists,
  type ApprovalRow,
  type PlanReview,
} from "./approvals";

const REFRESH_MS = 30000;

function Rows({ rows, id, who, onOpen }: { rows: ApprovalRow[]; id: string; who: string; onOpen?: (id: string) => void }) {
  if (rows.length === 0) return <p class="muted" id={`${id}-empty`}>None.</p>;
  return (
    <table class="entries" id={id}>
      <thead>
        <tr>
          <th>Runbook</th>
          <th>{who}</th>
          <th>Status</th>
          <th>Expires</th>
          <th>Plan</th>
          {onOpen && <th />}
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.id} data-approval={r.id} data-status={r.status}>
            <td class="approval-runbook">{r.runbook}</td>
            <td class="approval-person">{r.person}</td>
            <td class="approval-status">{stateWords(r.status)}</td>
            <td>{r.expiry}</td>
            <td class="mono">{r.hash12}</td>
            {onOpen && (
              <td>
                <button type="button" class="approval-open" onClick={() => onOpen(r.id)}>
                  Open
                </button>
              </td>
            )}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Review({ review, id, onDone }: { review: PlanReview; id: string; onDone: () => void }) {
  const shell = useShell();
  const [asking, setAsking] = useState<"approve" | "deny" | null>(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  const decide = (approve: boolean) => {
    setBusy(true);
    shell.client.call("runbook_approval_decide", { approvalId: id, approve, planHash: review.hash }).then(
      () => {
        setBusy(false);
        shell.toast("info", approve ? "Approved" : "Denied");
        onDone();
      },
      (e) => {
        setBusy(false);
        setError(decodeError(e));
      },
    );
  };
  return (
    <section class="card approval-review" id="approval-review" aria-labelledby="approval-review-title">
      <h3 id="approval-review-title">
        {review.runbook}
        {review.version !== null ? ` · version ${review.version}` : ""}
      </h3>
      <dl class="json-object">
        <dt>Purpose</dt>
        <dd id="approval-purpose">{review.purpose}</dd>
        <dt>On failure</dt>
        <dd>{review.onFailure}</dd>
      </dl>
      <h4>Targets</h4>
      <ul id="approval-targets">
        {review.targets.map((t) => (
          <li key={t.address}>
            <strong>{t.name}</strong> <span class="mono">{t.address}</span> {t.environment}
            {t.production && <span class="badge production"> production</span>}
            {t.tags.length > 0 && <span class="muted"> · {t.tags.join(", ")}</span>}
          </li>
        ))}
      </ul>
      <h4>Steps</h4>
      <ol id="approval-steps">
        {review.steps.map((s) => (
          <li key={s.number} data-step={s.number}>
            <strong>{s.name}</strong>
            <pre class="mono approval-command">{s.command}</pre>
            {s.confirms && <span class="badge">asks for confirmation</span>}
            {s.rollback !== null && (
              <div>
                rollback: <span class="mono">{s.rollback}</span>
              </div>
            )}
            {s.timeout !== null && <div>time limit: {s.timeout} s</div>}
            {s.id !== null && <div>id: {s.id}</div>}
            {s.when !== null && (
              <div>
                when: <span class="mono">{s.when}</span>
              </div>
            )}
            {s.continues && <div>continues on error</div>}
          </li>
        ))}
      </ol>
      {review.values.length > 0 && (
        <>
          <h4>Condition values</h4>
          <dl class="json-object">
            {review.values.map(([k, v]) => [<dt key={`${k}-k`}>{k}</dt>, <dd key={`${k}-v`}>{v}</dd>])}
          </dl>
        </>
      )}
      <p id="approval-hash">
        This is the exact plan of hash <span class="mono">{review.hash12}</span>
      </p>
      <ErrorLine error={error} />
      {review.status !== "pending" && (
        <p class="note" id="approval-decided">
          This request is {review.status}; it can no longer be decided.
        </p>
      )}
      {asking === null && review.status === "pending" && (
        <div class="actions">
          <button type="button" id="approval-approve" onClick={() => setAsking("approve")}>
            Approve
          </button>
          <button type="button" id="approval-deny" onClick={() => setAsking("deny")}>
            Deny
          </button>
        </div>
      )}
      {asking !== null && (
        <div class="confirm" role="dialog" id="approval-confirm">
          <p>{asking === "approve" ? approveQuestion(review) : DENY_QUESTION}</p>
          {asking === "approve" && review.production && (
            <label>
              Type the runbook's name to approve a production run{" "}
              <input id="approval-typed" value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
            </label>
          )}
          <div class="actions">
            <button
              type="button"
              id="approval-confirm-yes"
              disabled={busy || (asking === "approve" && !approveReady(review, typed))}
              onClick={() => decide(asking === "approve")}
            >
              {asking === "approve" ? "Approve" : "Deny"}
            </button>
            <button type="button" onClick={() => setAsking(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

export function ApprovalsScreen() {
  const shell = useShell();
  const [lists, setLists] = useState<ApprovalLists | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [opened, setOpened] = useState<{ id: string; review: PlanReview } | null>(null);
  const [openError, setOpenError] = useState<CommandError | null>(null);
  // Why the approval a notice named cannot be opened here; shown in the screen, not as a toast.
  const [fromNotice, setFromNotice] = useState<string | null>(null);
  const alive = useRef(true);

  const load = () => {
    shell.client.call("runbook_approvals_list").then(
      (raw) => {
        if (!alive.current) return;
        const r = raw as { approvals?: unknown; user_id?: unknown };
        setLists(readApprovals(r.approvals, typeof r.user_id === "string" ? r.user_id : "", Date.now()));
        setError(null);
      },
      (e) => alive.current && setError(decodeError(e)),
    );
  };
  const open = (id: string) => {
    setOpenError(null);
    setFromNotice(null);
    shell.client.call("runbook_approval_open", { approvalId: id }).then(
      (raw) => alive.current && setOpened({ id, review: readReview(raw) }),
      (e) => {
        if (!alive.current) return;
        setOpened(null);
        setOpenError(decodeError(e));
      },
    );
  };
  useEffect(() => {
    alive.current = true;
    load();
    const timer = setInterval(load, REFRESH_MS);
    const stop = handleApprovals(({ orgId, approvalId }) => {
      shell.client.call("policy_status").then(
        (raw) => {
          if (!alive.current) return;
          const org = (raw as { organization?: { id?: unknown } | null }).organization?.id;
          const problem = noticeProblem(orgId, typeof org === "string" ? org : null);
          if (problem) {
            setOpened(null);
            setFromNotice(problem);
          } else open(approvalId);
        },
        (e) => alive.current && setOpenError(decodeError(e)),
      );
    });
    const key = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if ((e.key === "r" || e.key === "R") && !(target && /INPUT|TEXTAREA|SELECT/.test(target.tagName))) load();
    };
    window.addEventListener("keydown", key);
    return () => {
      alive.current = false;
      clearInterval(timer);
      stop();
      window.removeEventListener("keydown", key);
    };
  }, []);
  useEffect(() => {
    if (shell.lock && !shell.lock.locked) load();
  }, [shell.lock?.locked]);
  useScreenActions([{ id: "approvals-refresh", title: "Refresh approvals", group: "Automation", run: load }]);

  const reason = error ? blockedReason(true, { code: error.code, message: error.message }) : null;
  return (
    <section class="screen approvals" aria-labelledby="approvals-title">
      <header class="screen-head">
        <h2 id="approvals-title">Approvals</h2>
        <div class="actions">
          <button type="button" id="approvals-refresh" onClick={load}>
            Refresh
          </button>
        </div>
      </header>
      {reason && (
        <p class="problem" id="approvals-blocked">
          {reason}{" "}
          <button type="button" class="link" onClick={() => shell.openScreen("account")}>
            Account
          </button>
        </p>
      )}
      {!reason && !lists && <p class="muted">Loading…</p>}
      {lists && !reason && (
        <div class="columns">
          <section class="card" aria-labelledby="approvals-waiting-title">
            <h3 id="approvals-waiting-title">Waiting for you</h3>
            <Rows rows={lists.waiting} id="approvals-waiting" who="Requested by" onOpen={open} />
          </section>
          <section class="card" aria-labelledby="approvals-mine-title">
            <h3 id="approvals-mine-title">Your requests</h3>
            <Rows rows={lists.mine} id="approvals-mine" who="Approver" />
          </section>
        </div>
      )}
      {fromNotice && (
        <p class="problem" id="approvals-notice-problem">
          {fromNotice}
        </p>
      )}
      <ErrorLine error={openError} />
      {opened && (
        <Review
          key={opened.id}
          review={opened.review}
          id={opened.id}
          onDone={() => {
            setOpened(null);
            load();
          }}
        />
      )}
    </section>
  );
}
