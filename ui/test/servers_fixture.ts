// A saved server as servers_list gives it, for tests: plain SSH on port 22 as root, no folder,
// tags, notes or options, with `change` over it.
import type { Server } from "@klv/commands";

export function savedServer(change: Partial<Server> = {}): Server {
  return {
    id: "s1",
    name: "saved",
    host: "10.0.0.5",
    port: 22,
    ftp_port: null,
    rdp_port: null,
    vnc_port: null,
    anydesk_id: null,
    username: "root",
    protocols: ["ssh"],
    auth_type: "key",
    private_key_path: null,
    tags: [],
    group_name: null,
    environment: "dev",
    notes: null,
    created_at: "",
    updated_at: "",
    ssh_options: { forward_agent: false, keepalive_secs: null, startup_command: null, certificate_path: null, identity_agent: null, forward_x11: null },
    console_options: { telnet_port: null, serial: null },
    appearance: { icon: null, color: null },
    monitoring_links: {},
    ...change,
  };
}
