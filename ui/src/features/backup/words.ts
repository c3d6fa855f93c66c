// What a restore did, in words, and the passphrase rule as the backend counts it (UTF-8 bytes,
// which is at least the characters the page asks for).
import type { BackupRestoreReport } from "@klv/commands";

export const MIN_PASSPHRASE_BYTES = 10;

export function passphraseBytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

function count(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// The eleven counts as lines: what was written, then what was left alone and why.
export function reportLines(r: BackupRestoreReport): string[] {
  const lines = [
    `${count(r.servers, "server", "servers")}, ${count(r.identities, "identity", "identities")}, ${count(r.jump_hosts, "jump host", "jump hosts")} and ${count(r.routes, "bastion route", "bastion routes")} written`,
    `${count(r.runbooks, "runbook", "runbooks")} and ${count(r.snippets, "snippet", "snippets")} written`,
    `${count(r.alert_rules, "alert rule", "alert rules")} and ${count(r.tunnels, "tunnel", "tunnels")} in the backup`,
  ];
  if (r.kept_synced > 0) lines.push(`${count(r.kept_synced, "record", "records")} left alone because sync keeps them`);
  if (r.skipped_managed > 0) lines.push(`${count(r.skipped_managed, "server", "servers")} left out because your organization manages them`);
  return lines;
}

// A suggested file name for today's backup.
export function suggestedName(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `kelvantrim-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.klvbackup`;
}
