// An organisation audit action's name ("member.update", "invitation.create") as the Administration
// tab shows it: what it touched and what was done, in words ("Member updated"). The stored
// name stays the cell's tooltip.

const PAST: Record<string, string> = {
  open: "opened",
  close: "closed",
  create: "created",
  update: "updated",
  save: "saved",
  delete: "deleted",
  remove: "removed",
  rename: "renamed",
  copy: "copied",
  upload: "uploaded",
  download: "downloaded",
  install: "installed",
  generate: "generated",
  import: "imported",
  export: "exported",
  invite: "invited",
  accept: "accepted",
  revoke: "revoked",
  add: "added",
  leave: "left",
  rotate: "rotated",
  rekey: "rekeyed",
  approve: "approved",
  deny: "denied",
  decide: "decided",
  request: "requested",
  start: "started",
  stop: "stopped",
  run: "run",
  resume: "resumed",
  enable: "turned on",
  disable: "turned off",
  unlock: "unlocked",
  reset: "reset",
  trust: "trusted",
  share: "shared",
  unshare: "no longer shared",
  configure: "configured",
  clear: "cleared",
  finish: "finished",
  provision: "set up",
  sign_in: "signed in",
  sign_out: "signed out",
  sign_in_start: "sign-in started",
};

const ACRONYMS: Record<string, string> = { ssh: "SSH", ai: "AI", mcp: "MCP", sftp: "SFTP", ftp: "FTP", tls: "TLS", rdp: "RDP", vnc: "VNC", jit: "JIT" };

function words(id: string): string {
  return id
    .split("_")
    .map((w) => ACRONYMS[w] ?? w)
    .join(" ");
}

export function actionWords(action: string): string {
  const m = /^([a-z_]+)\.([a-z_]+)$/.exec(action);
  if (!m) return action;
  const what = words(m[1]!);
  const head = what.charAt(0).toUpperCase() + what.slice(1);
  const past = PAST[m[2]!];
  return past !== undefined ? `${head} ${past}` : `${head}: ${words(m[2]!)}`;
}
