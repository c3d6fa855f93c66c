// How other screens open one runbook approval in the Approvals screen without importing it: a
// phone or desktop notice names the organisation and the approval. A request sent before the
// screen handles it is kept until it does.
export interface ApprovalRef {
  orgId: string;
  approvalId: string;
}

const handlers = new Set<(ref: ApprovalRef) => void>();
let pending: ApprovalRef | null = null;

export function openApproval(orgId: string, approvalId: string): void {
  const ref = { orgId, approvalId };
  if (handlers.size === 0) pending = ref;
  else for (const h of [...handlers]) h(ref);
}

// Returns the function that stops handling.
export function handleApprovals(fn: (ref: ApprovalRef) => void): () => void {
  handlers.add(fn);
  if (pending !== null) {
    const ref = pending;
    pending = null;
    fn(ref);
  }
  return () => void handlers.delete(fn);
}
