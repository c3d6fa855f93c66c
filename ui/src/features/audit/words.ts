// The audit log's targets and details in an operator's words. The backend records an error's
// code (never its message, which may quote what the operator typed) and the ids of what an
// action touched; the screen shows the code as a sentence and an id as the name of the saved
// server or run it belongs to, and keeps the code or id as the piece's tooltip.
import { fieldLabel } from "../../bridge/errors";

export interface Piece {
  text: string;
  // The code or id behind the words, where they replace one.
  title?: string;
}

const CODE_WORDS: Record<string, string> = {
  "validation.invalid_value": "A value was not accepted",
  "remote.operation_failed": "The server could not do it",
  "remote.pty_busy": "The terminal was busy",
  "app.locked": "Kelvantrim was locked",
  "app_lock.incorrect": "Wrong passphrase",
  "account.required": "Signing in was needed",
  "connect.busy": "Too many connections at once",
  "connect.rate_limited": "Too many connection attempts",
  "connect.offline": "The network was offline",
  "keyring.unavailable": "The keyring could not be reached",
  "internal.unexpected": "An internal error",
  "sync.offline": "Sync could not reach its service",
  "sync.keyring": "Sync could not reach the keyring",
  "sync.throttled": "Sync was asked to slow down",
};

// What a code of another kind is about, for codes without words of their own.
const AREA_WORDS: Record<string, string> = {
  validation: "Not accepted",
  remote: "Server error",
  connect: "Could not connect",
  app: "Kelvantrim",
  app_lock: "App lock",
  account: "Account",
  sync: "Sync",
  keyring: "Keyring",
  internal: "Internal error",
};

const CODE = /^([a-z_]+)\.([a-z_]+)(?: \(([^()]+)\))?$/;
const POLICY = /^policy ([a-z_.]+)$/;
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;

function spelled(id: string): string {
  const words = id.replace(/[_.]+/g, " ").trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// Each recorded action's name ("terminal.open") as the Action column says it ("Terminal opened");
// the name stays the cell's tooltip and what the filter matches.
const ACTION_NAMES: Record<string, string> = {
  "terminal.open": "Terminal opened",
  "local_shell.open": "Local terminal opened",
  "remote_desktop.open": "Remote desktop opened",
  "remote_connect.incoming": "Incoming Connect session",
  "remote_connect.outgoing": "Outgoing Connect session",
  "remote.run": "Command run on a server",
  "service.action": "Service management",
  "process.signal": "Process signalled",
  "network.port_scan": "Port scan",
  "container.action": "Container management",
  "ssh_key.install": "SSH key installed",
  "ssh_key.generate": "SSH key generated",
  "file.upload": "File uploaded",
  "file.download": "File downloaded",
  "file.delete": "File deleted",
  "file.rename": "File renamed",
  "file.copy": "File copied",
  "file.create": "File created",
  "transfer.start": "Transfer started",
  "transfer.chmod": "Permissions changed",
  "tunnel.start": "Tunnel started",
  "tunnel.stop": "Tunnel stopped",
  "tunnel.delete": "Tunnel deleted",
  "runbook.step": "Runbook step run",
  "runbook.finish": "Runbook run finished",
  "multi_host.run": "Multi-host run",
  "multi_host.start": "Multi-host run started",
  "multi_host.resume": "Multi-host run resumed",
  "terminal.broadcast": "Typed into several terminals",
  "runbook.schedule.save": "Schedule saved",
  "runbook.schedule.delete": "Schedule deleted",
  "runbook.schedule.enable": "Schedule turned on",
  "runbook.schedule.disable": "Schedule turned off",
  "runbook.schedule.run": "Scheduled run",
  "runbook.alert_run": "Runbook run for an alert",
  "runbook.approval.request": "Runbook approval requested",
  "runbook.approval.decide": "Runbook approval decided",
  "server.save": "Server saved",
  "server.delete": "Server deleted",
  "server.import": "Servers imported",
  "server.import_undo": "Import undone",
  "server.bulk_edit": "Servers edited together",
  "server.export": "Servers exported",
  "credential.save": "Credential saved",
  "credential.delete": "Credential deleted",
  "identity.save": "Identity saved",
  "identity.delete": "Identity deleted",
  "group_defaults.save": "Folder defaults saved",
  "group_defaults.delete": "Folder defaults deleted",
  "group.rename": "Folder renamed",
  "host_key.trust": "Host key trusted",
  "host_key.replace": "Host key replaced",
  "host_key.remove": "Host key removed",
  "backup.export": "Backup written",
  "backup.import": "Backup restored",
  "app_lock.configure": "App lock set up",
  "app_lock.disable": "App lock turned off",
  "app_lock.reset": "App lock reset, stored secrets wiped",
  "app_lock.unlock": "Unlocked",
  "app_lock.engage": "Locked",
  "mcp.tool_call": "MCP tool called",
  "mcp.resource_read": "MCP resource fetched",
  "mcp.prompt_get": "MCP prompt read",
  "mcp.discover": "MCP server asked what it offers",
  "mcp.server_save": "MCP server saved",
  "mcp.server_delete": "MCP server deleted",
  "alert_webhook.save": "Alert webhook saved",
  "alert_webhook.clear": "Alert webhook removed",
  "alert_email.save": "Alert e-mail saved",
  "alert_email.clear": "Alert e-mail removed",
  "alert_delivery.test": "Test alert sent",
  "alert_rule.save": "Alert rule saved",
  "alert_rule.delete": "Alert rule deleted",
  "tls_check.save": "Certificate check saved",
  "tls_check.delete": "Certificate check deleted",
  "maintenance_window.save": "Maintenance window saved",
  "maintenance_window.delete": "Maintenance window deleted",
  "health_check.save": "Health check saved",
  "health_check.delete": "Health check deleted",
  "organization.request": "Request sent to the organization",
  "runbook.save": "Runbook saved",
  "runbook.import": "Runbook imported",
  "snippet.save": "Snippet saved",
  "snippet.delete": "Snippet deleted",
  "tunnel_policy.save": "Tunnel rules saved",
  "jump_host.save": "Jump host saved",
  "jump_host.delete": "Jump host removed",
  "server_route.save": "Server route saved",
  "license.sign_in_start": "Sign-in started",
  "license.sign_in": "Signed in",
  "license.sign_out": "Signed out",
  "app_update.install": "Update installed",
  "local_file.save": "Local file saved",
  "settings.weakened": "Safety setting weakened",
  "policy.denied": "Refused by a policy",
  "audit.export": "Audit log exported",
  "audit.dropped": "Audit entries lost",
  "sync.enable": "Sync turned on",
  "sync.unlock": "Sync unlocked",
  "sync.disable": "Sync turned off",
  "sync.passphrase_change": "Sync passphrase changed",
  "sync.recovery_key": "Sync recovery key replaced",
  "sync.reset": "Sync started over",
  "ai_control.session_open": "AI agent opened a session",
  "ai_control.input": "AI agent typed",
  "ai_control.read": "AI agent read a screen",
  "ai_control.command": "AI agent ran a command",
  "ai_control.session_close": "AI agent closed a session",
  "ai_control.approval": "AI agent's request answered",
  "ai_control.configure": "AI Control set up",
  "ssh.auth_prompt": "SSH login prompt answered",
  "access.grant_save": "Server access granted",
  "access.provision": "Server access set up",
  "access.revoke": "Server access revoked",
  "access.key_generate": "Access key generated",
  "access.key_verify": "Member key verified",
  "access.request": "Access requested",
  "access.request_decide": "Access request decided",
  "inventory.server_add": "Server added to the organization",
  "inventory.server_remove": "Server removed from the organization",
  "vault.rekey": "Shared vault rekeyed",
  "recording.start": "Recording started",
  "recording.stop": "Recording stopped",
  "recording.export": "Recording exported",
  "recording.delete": "Recording deleted",
  "vpn.up": "VPN brought up",
  "recording.share": "Recording shared",
  "recording.unshare": "Recording no longer shared",
  "team_note.save": "Team note saved",
};

// An action in words; a name without words of its own (one recorded by a newer build) spelled out.
export function actionText(action: string): string {
  return ACTION_NAMES[action] ?? spelled(action);
}

// An error's code, and the field it names, as a sentence; null for a text that is no such code.
export function errorWords(segment: string): string | null {
  const policy = POLICY.exec(segment);
  if (policy) return `Refused by the policy “${spelled(policy[1]!)}”`;
  const code = CODE.exec(segment);
  if (!code) return null;
  const [, area, kind, field] = code as unknown as [string, string, string, string | undefined];
  const area_words = AREA_WORDS[area];
  if (area_words === undefined) return null;
  if (area === "validation" && field) return `${fieldLabel(field)} was not accepted`;
  const words = CODE_WORDS[`${area}.${kind}`] ?? `${area_words}: ${kind.replace(/_/g, " ")}`;
  return field ? `${words} (${fieldLabel(field)})` : words;
}

// Ids in `text` as the names `names` knows them by; an id without a name stays as it is.
export function namedPieces(text: string, names: ReadonlyMap<string, string>): Piece[] {
  const out: Piece[] = [];
  let at = 0;
  for (const match of text.matchAll(UUID)) {
    const name = names.get(match[0].toLowerCase());
    if (name === undefined) continue;
    if (match.index! > at) out.push({ text: text.slice(at, match.index) });
    out.push({ text: name, title: match[0] });
    at = match.index! + match[0].length;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at) });
  return out;
}

// AI Control's permission settings ("read=allow input=ask …") and approvals ("open_ssh",
// "new_connection,production") are recorded in the settings' own words.
const SETTING_WORDS: Record<string, string> = {
  read: "read screens",
  input: "type",
  open: "open sessions",
  run: "run commands",
  files: "list files",
  close: "close sessions",
  production_always_ask: "always ask on production",
  read_operator_sessions: "read your sessions",
};
const MODE_WORDS: Record<string, string> = { allow: "allowed", ask: "asks first", deny: "refused", true: "yes", false: "no" };
const ACTION_WORDS: Record<string, string> = {
  open_ssh: "Open an SSH session",
  open_local: "Open a local terminal",
  send_input: "Type into a terminal",
  run_command: "Run a command",
  read: "Read a screen",
  sftp_list: "List files",
  close_session: "Close a session",
};
const REASON_WORDS: Record<string, string> = {
  new_connection: "a new connection",
  destructive: "a destructive command",
  production: "a production server",
  permission: "the permission asks",
  not_opened_by_agent: "a session the agent did not open",
  local_terminal: "a local terminal",
};
const SETTINGS = /^[a-z_]+=[a-z]+( [a-z_]+=[a-z]+)*$/;

// A segment of settings, an approval's action or its reasons in words; null for any other text.
export function settingWords(segment: string): string | null {
  if (SETTINGS.test(segment)) {
    const pairs = segment.split(" ").map((pair) => pair.split("=") as [string, string]);
    if (!pairs.every(([k, v]) => SETTING_WORDS[k] !== undefined && MODE_WORDS[v] !== undefined)) return null;
    return pairs.map(([k, v]) => `${SETTING_WORDS[k]}: ${MODE_WORDS[v]}`).join(", ");
  }
  if (ACTION_WORDS[segment] !== undefined) return ACTION_WORDS[segment]!;
  const reasons = segment.split(",");
  if (reasons.every((r) => REASON_WORDS[r] !== undefined)) return `asked for ${reasons.map((r) => REASON_WORDS[r]).join(" and ")}`;
  return null;
}

// A detail: its parts (" · " between them) each an error in words or a text with names.
export function detailPieces(detail: string, names: ReadonlyMap<string, string>): Piece[] {
  const out: Piece[] = [];
  detail.split(" · ").forEach((segment, i) => {
    if (i > 0) out.push({ text: " · " });
    const words = errorWords(segment) ?? settingWords(segment);
    if (words !== null) out.push({ text: words, title: segment });
    else out.push(...namedPieces(segment, names));
  });
  return out;
}
