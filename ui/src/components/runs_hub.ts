// How other screens open one runbook run in Runbook runs without importing it: the Alerts screen
// opens the run an alert started. A request sent before the screen handles it is kept until it does.
const handlers = new Set<(runId: string) => void>();
let pending: string | null = null;

export function openRunbookRun(runId: string): void {
  if (handlers.size === 0) pending = runId;
  else for (const h of [...handlers]) h(runId);
}

// Returns the function that stops handling.
export function handleRunbookRuns(fn: (runId: string) => void): () => void {
  handlers.add(fn);
  if (pending !== null) {
    const id = pending;
    pending = null;
    fn(id);
  }
  return () => void handlers.delete(fn);
}
