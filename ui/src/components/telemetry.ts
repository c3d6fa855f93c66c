// The page's usage reports: events from the fixed list only, sent through `telemetry_record`
// while "Send usage statistics" is on. A report never fails the work it describes, so every
// refusal is dropped here. The backend checks the setting and the list again before it stores
// anything; the page's own check only saves calls nobody wants.
import type { Client } from "../bridge/client";
import { CommandError } from "../bridge/errors";

export type Feature =
  | "ssh"
  | "telnet"
  | "serial"
  | "rdp"
  | "vnc"
  | "anydesk"
  | "logs"
  | "runbook"
  | "sftp"
  | "ftp"
  | "containers"
  | "dashboard"
  | "operations"
  | "runbook-studio"
  | "tunnels"
  | "bastions"
  | "local-terminal"
  | "network-tools"
  | "organization"
  | "remote-connect";

export type FailureClass = "dns" | "network" | "host-key" | "auth" | "dependency" | "credential" | "unknown";
export type CountBucket = "0" | "1" | "2-10" | "11-50" | "51+";

// The events the page may send, with their properties.
export interface PageEvents {
  feature_used: { feature: Feature };
  connection_failed: { failure_class: FailureClass };
  import_used: { format: string; count: CountBucket; success: "yes" | "no" };
  transfer_failed: Record<string, never>;
  first_connection_succeeded: Record<string, never>;
}
export type PageEvent = keyof PageEvents;

let client: Client | null = null;
let enabled = false;
// Features already reported by this page: once per feature and run.
const reported = new Set<Feature>();

// The frame hands over its client and, whenever the settings are read or saved, the setting.
export function connectTelemetry(c: Client): void {
  client = c;
}
export function setTelemetryEnabled(on: boolean): void {
  enabled = on;
}

export function report<E extends PageEvent>(name: E, properties: PageEvents[E]): void {
  if (!client || !enabled) return;
  void client.call("telemetry_record", { name, properties }).catch(() => undefined);
}

// "feature_used", the first time a feature is used while the setting is on.
export function featureUsed(feature: Feature): void {
  if (!client || !enabled || reported.has(feature)) return;
  reported.add(feature);
  report("feature_used", { feature });
}

export function countBucket(count: number): CountBucket {
  if (count <= 0) return "0";
  if (count === 1) return "1";
  if (count <= 10) return "2-10";
  if (count <= 50) return "11-50";
  return "51+";
}

// Why a terminal did not open, from its refusal: the code's family first, then the words ssh and
// the resolver use. Checked in order; the first match wins.
const FAILURE_TABLE: readonly { class: FailureClass; code?: RegExp; text?: RegExp }[] = [
  { class: "host-key", code: /^host_key\./, text: /host key|REMOTE HOST IDENTIFICATION/i },
  { class: "credential", code: /^(credential|keyring|vault)\./, text: /keyring|saved password|credential/i },
  { class: "dependency", code: /^dependency\./, text: /not installed|not found in PATH|no such program|command not found/i },
  { class: "dns", code: /^dns\./, text: /could not resolve|name or service not known|temporary failure in name resolution|no address associated/i },
  { class: "auth", code: /^auth\./, text: /permission denied|authentication|too many authentication failures/i },
  { class: "network", code: /^(network|connection)\./, text: /connection refused|timed out|no route to host|network is unreachable|connection reset|connection closed/i },
];

export function failureClass(error: unknown, hostKeyRefused = false): FailureClass {
  if (hostKeyRefused) return "host-key";
  const code = error instanceof CommandError ? error.code : "";
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  for (const row of FAILURE_TABLE) if (row.code?.test(code)) return row.class;
  for (const row of FAILURE_TABLE) if (row.text?.test(text)) return row.class;
  return "unknown";
}

// For tests: a fresh run.
export function resetTelemetryForTests(): void {
  client = null;
  enabled = false;
  reported.clear();
}
