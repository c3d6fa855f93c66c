// "Request approval…": for a run or schedule that policy wants approved, the status of its exact
// plan, the people who may approve it (through the organisation API proxy) and the request sent to
// the one chosen; "Check again" reads the status until it is decided.
import { useEffect, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { approversPath, readApprovers, readStatus, statusHeadline, type Approver, type StatusView } from "./approvals";
import { focusOnOpen } from "../../components/dialog_focus";

export interface ApprovalSubject {
  runbookId: string;
  serverIds: string[];
  variables: Record<string, string>;
  purpose?: { kind: "schedule"; cron: string; allow_unattended_confirmations: boolean; allow_production: boolean } | null;
  runbookVersionId?: string | null;
}

export function RequestApproval({ subject, onApproved, onClose }: { subject: ApprovalSubject; onApproved?: () => void; onClose: () => void }) {
  const shell = useShell();
  const [status, setStatus] = useState<StatusView | null>(null);
  const [approvers, setApprovers] = useState<Approver[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  const args = {
    runbookId: subject.runbookId,
    serverIds: subject.serverIds,
    variables: subject.variables,
    purpose: subject.purpose ?? null,
    runbookVersionId: subject.runbookVersionId ?? null,
  };
  const check = async (): Promise<StatusView | null> => {
    try {
      const s = readStatus(await shell.client.call("runbook_approval_status", args));
      setStatus(s);
      setError(null);
      return s;
    } catch (e) {
      setError(decodeError(e));
      return null;
    }
  };
  useEffect(() => {
    void (async () => {
      const s = await check();
      if (!s || !s.required) return;
      try {
        const policy = (await shell.client.call("policy_status")) as { organization?: { id?: string; team?: { id?: string } | null } | null };
        const org = policy.organization?.id;
        if (!org) return;
        const reply = await shell.client.call("business_request", {
          method: "GET",
          path: approversPath(org, policy.organization?.team?.id ?? null, s.runbookRef),
          body: null,
        });
        const list = readApprovers(reply);
        setApprovers(list);
        setChosen(list[0]?.userId ?? null);
      } catch (e) {
        setError(decodeError(e));
      }
    })();
  }, []);
  const send = () => {
    if (!chosen) return;
    setBusy(true);
    shell.client.call("runbook_approval_request", { ...args, approverUserId: chosen }).then(
      async () => {
        setBusy(false);
        await check();
      },
      (e) => {
        setBusy(false);
        setError(decodeError(e));
      },
    );
  };
  const state = status?.state ?? null;
  return (
    <div ref={focusOnOpen} class="dialog approval-request" role="dialog" aria-labelledby="approval-request-title" id="approval-request">
      <h3 id="approval-request-title">Request approval</h3>
      {status && (
        <p id="approval-request-status">
          <strong id="approval-request-state" data-state={state ?? ""}>
            {statusHeadline(status)}
          </strong>{" "}
          · plan <span class="mono">{status.hash12}</span>
        </p>
      )}
      <ErrorLine error={error} />
      {status?.required && state !== "pending" && state !== "approved" && (
        <>
          {approvers === null && !error && <p class="muted">Loading who may approve…</p>}
          {approvers !== null && approvers.length === 0 && <p class="muted">Nobody in your organization can approve runbooks for you.</p>}
          {approvers !== null && approvers.length > 0 && (
            <fieldset id="approval-approvers">
              <legend>Approver</legend>
              {approvers.map((a) => (
                <label key={a.userId}>
                  <input type="radio" name="approver" value={a.userId} checked={chosen === a.userId} onChange={() => setChosen(a.userId)} /> {a.label}
                </label>
              ))}
            </fieldset>
          )}
        </>
      )}
      <div class="actions">
        {status?.required && state !== "pending" && state !== "approved" && (
          <button type="button" id="approval-send" disabled={busy || !chosen} onClick={send}>
            Send
          </button>
        )}
        {state === "pending" && (
          <button type="button" id="approval-check" onClick={() => void check()}>
            Check again
          </button>
        )}
        {state === "approved" && onApproved && (
          <button type="button" id="approval-continue" onClick={onApproved}>
            Continue
          </button>
        )}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
