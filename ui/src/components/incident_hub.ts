// How other screens reach the Incidents screen without importing it: the Alerts screen opens a new
// incident from an alert, the Diagnostics screen from a finished recipe run or adds that run to an
// incident. A request sent while nobody handles it yet is kept until someone does.
export interface AlertSource {
  alertId: string;
  serverId: string;
  message: string;
  firedAt: string;
}

export interface DiagnosisSource {
  runId: string;
  serverId: string;
  recipe: string;
  cause: string | null;
}

export type IncidentRequest = { kind: "new"; alert?: AlertSource; diagnosis?: DiagnosisSource } | { kind: "add_diagnosis"; diagnosis: DiagnosisSource } | { kind: "server_timeline" };

const handlers = new Set<(r: IncidentRequest) => void>();
const pending: IncidentRequest[] = [];

function send(request: IncidentRequest): void {
  if (handlers.size === 0) pending.push(request);
  else for (const h of [...handlers]) h(request);
}

export function openIncident(source: { alert?: AlertSource; diagnosis?: DiagnosisSource } = {}): void {
  send({ kind: "new", ...source });
}

export function addDiagnosis(diagnosis: DiagnosisSource): void {
  send({ kind: "add_diagnosis", diagnosis });
}

// The Server timeline tab: a collection from servers without an incident.
export function openServerTimeline(): void {
  send({ kind: "server_timeline" });
}

// Returns the function that stops handling.
export function handleIncidents(fn: (r: IncidentRequest) => void): () => void {
  handlers.add(fn);
  for (const r of pending.splice(0)) fn(r);
  return () => void handlers.delete(fn);
}
