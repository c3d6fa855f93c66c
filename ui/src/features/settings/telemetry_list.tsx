// "What is sent": every event the application may report and the values each property may take,
// the same list the backend checks every event against (a unit test holds the two together).
export const TELEMETRY_EVENTS: Readonly<Record<string, Readonly<Record<string, readonly string[] | string>>>> = {
  app_started: {},
  first_connection_succeeded: { seconds_since_install: "seconds" },
  connection_failed: { failure_class: ["dns", "network", "host-key", "auth", "dependency", "credential", "unknown"] },
  import_used: {
    format: ["ssh_config", "csv", "putty", "winscp", "mremoteng", "rdcman", "rdm", "mobaxterm", "termius", "royalts", "ansible", "aws", "azure", "gcp", "digitalocean", "tailscale", "klvservers"],
    count: ["0", "1", "2-10", "11-50", "51+"],
    success: ["yes", "no"],
  },
  feature_used: {
    feature: ["ssh", "telnet", "serial", "rdp", "vnc", "anydesk", "logs", "runbook", "sftp", "ftp", "containers", "dashboard", "operations", "runbook-studio", "tunnels", "bastions", "local-terminal", "network-tools", "organization", "remote-connect"],
  },
  runbook_run: { outcome: ["success", "failure", "rolled_back", "rollback_failed", "cancelled"] },
  transfer_failed: {},
};

function ruleText(rule: readonly string[] | string): string {
  if (typeof rule === "string") return rule === "seconds" ? "a whole number of seconds" : "a version number";
  return rule.join(", ");
}

export function TelemetryList() {
  return (
    <details class="hint" id="telemetry-what">
      <summary>What is sent</summary>
      <p>With the application's version, "linux" and a random identifier that changes when you turn this off and on:</p>
      <ul>
        {Object.entries(TELEMETRY_EVENTS).map(([event, properties]) => (
          <li key={event} data-event={event}>
            <code>{event}</code>
            {Object.keys(properties).length > 0 && (
              <ul>
                {Object.entries(properties).map(([name, rule]) => (
                  <li key={name}>
                    <code>{name}</code>: {ruleText(rule)}
                  </li>
                ))}
              </ul>
            )}
          </li>
        ))}
      </ul>
    </details>
  );
}
