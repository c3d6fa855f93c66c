// The policy catalogue's labels, by key, in catalogue order: the names the organisation's rules
// go by in the page, as in the backend's refusals, and a rule's value in words. The Policy screen
// and the organisation's administration share them. A unit test holds them to the catalogue.
export const POLICY_LABELS: Readonly<Record<string, string>> = {
  "capture.screen_protection": "Screen capture protection",
  "clipboard.terminal_copy": "Copying to the clipboard",
  "clipboard.terminal_paste": "Pasting from the clipboard",
  "protocols.ssh": "SSH connections",
  "ssh.agent_forwarding": "SSH agent forwarding",
  "protocols.sftp": "SFTP file access",
  "protocols.ftp": "FTP file access",
  "protocols.rdp": "RDP sessions",
  "protocols.vnc": "VNC sessions",
  "protocols.anydesk": "AnyDesk sessions",
  "protocols.telnet": "Telnet sessions",
  "protocols.serial": "Serial console sessions",
  "access.environments": "Server environments",
  "access.jit_max_hours": "Just-in-time access window",
  "transfers.upload": "File uploads",
  "transfers.download": "File downloads",
  "tunnels.local": "Local port forwarding",
  "tunnels.remote": "Remote port forwarding",
  "tunnels.dynamic": "Dynamic (SOCKS) port forwarding",
  "execution.remote_commands": "Running remote commands",
  "execution.runbooks": "Running runbooks",
  "execution.multi_host": "Multi-host runs",
  "execution.scheduled_runbooks": "Scheduled runbooks",
  "execution.confirm_all": "Confirmation of every step",
  "execution.runbook_approval": "Runbook approval",
  "execution.alert_runbooks": "Automatic runbooks on production servers",
  "servers.edit": "Editing the server inventory",
  "data.workspace_export": "Workspace exports",
  "data.diagnostic_export": "Diagnostic and log exports",
  "history.terminal_recording": "Terminal command history",
  "history.session_recording": "Terminal session recording",
  "history.retention_days": "History retention",
  "recordings.retention_days": "Session recording retention",
  "recordings.share_required": "Sharing recordings of production servers",
  "presence.opt_out": "Hiding presence on team servers",
};

export const GROUP_TITLES: Readonly<Record<string, string>> = {
  protection: "Protection",
  access: "Access",
  files: "Files",
  network: "Network",
  execution: "Execution",
  data: "Data and history",
};

export const SOURCE_LABELS: Readonly<Record<string, string>> = {
  default: "Default",
  organization: "Organization",
  role: "Your role",
  machine: "This machine",
};

const CHOICE_LABELS: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  "execution.runbook_approval": { off: "Not needed", production: "For production servers", all: "For every server" },
  "execution.alert_runbooks": { all_servers: "On every server", except_production: "On every server but production" },
  "history.session_recording": { optional: "Optional", forbidden: "Forbidden", required: "Required" },
};

// A choice's value in words: "8" hours, "Not needed", ...
export function choiceText(key: string, value: string): string {
  if (key === "access.jit_max_hours") return `${value} hour${value === "1" ? "" : "s"}`;
  const known = CHOICE_LABELS[key]?.[value];
  if (known) return known;
  const words = value.replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

type Json = Record<string, unknown>;
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

// A rule's value in words.
export function valueText(entry: Json): string {
  const key = text(entry.key) ?? "";
  const value = entry.value;
  switch (entry.type) {
    case "boolean":
      if (typeof entry.allowed === "boolean") return entry.allowed ? "Allowed" : "Not allowed";
      if (typeof entry.protected === "boolean") return entry.protected ? "On" : "Off";
      return value === true ? "On" : "Off";
    case "environment_list":
      return Array.isArray(value) ? (value.length === 0 ? "None" : value.map(String).join(", ")) : "Every environment";
    case "retention_days":
      return typeof value === "number" ? `${value} day${value === 1 ? "" : "s"}` : "No limit";
    case "choice":
      return typeof value === "string" ? choiceText(key, value) : String(value);
    default:
      return JSON.stringify(value);
  }
}
