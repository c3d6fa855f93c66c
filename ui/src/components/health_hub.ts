// How other screens open the Health screen on a server without importing it: the Servers detail
// pane (and later the dashboard) sends a request, the Health feature's route takes it. A request
// sent while nobody handles it yet is kept until someone does.
export interface HealthRequest {
  serverId: string;
}

const handlers = new Set<(r: HealthRequest) => void>();
const pending: HealthRequest[] = [];

export function openHealth(request: HealthRequest): void {
  if (handlers.size === 0) pending.push(request);
  else for (const h of [...handlers]) h(request);
}

// Returns the function that stops handling.
export function handleHealth(fn: (r: HealthRequest) => void): () => void {
  handlers.add(fn);
  for (const r of pending.splice(0)) fn(r);
  return () => void handlers.delete(fn);
}
