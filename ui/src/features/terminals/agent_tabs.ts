// Tabs that an AI agent asks for through AI Control. The backend sends "ai-control://open" to the
// main window alone; here the tab opens as the operator's own would, and the tab's key goes back
// with ai_control_open_result, so that the backend finds the tab's terminal by it.
import type { Server } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError } from "../../bridge/errors";

export interface AgentOpen {
  request_id: string;
  kind: "ssh" | "local";
  server_id?: string;
  shell?: string;
}

// What the terminals manager lends the handler.
export interface AgentTabHost {
  // Whether this window opens agent tabs (the main window, not a detached one).
  opensAgentTabs(): boolean;
  // A new tab with one pane marked as the agent's; its key.
  openAgentSsh(server: Server): string;
  openAgentLocal(shell: string | undefined): Promise<string>;
}

function isOpen(payload: unknown): payload is AgentOpen {
  if (typeof payload !== "object" || payload === null) return false;
  const p = payload as Record<string, unknown>;
  return typeof p["request_id"] === "string" && (p["kind"] === "ssh" || p["kind"] === "local");
}

// Opens the tab the request names: its key, or the refusal the agent reads.
export async function openFor(client: Client, host: AgentTabHost, open: AgentOpen): Promise<{ tabId: string } | { error: string }> {
  try {
    if (open.kind === "ssh") {
      const id = open.server_id ?? "";
      const server = (await client.call("servers_list")).find((s) => s.id === id);
      if (!server) return { error: `the server ${id} is not saved` };
      return { tabId: host.openAgentSsh(server) };
    }
    let shell: string | undefined;
    if (open.shell !== undefined && open.shell.trim() !== "") {
      const shells = await client.call("local_shell_list", {});
      if (!shells.shells.includes(open.shell)) return { error: `the shell ${open.shell} is not available on this computer` };
      shell = open.shell;
    }
    return { tabId: await host.openAgentLocal(shell) };
  } catch (e) {
    return { error: decodeError(e).message };
  }
}

// Listens for the agent's requests; the unsubscribe.
export function startAgentTabs(client: Client, host: AgentTabHost): () => void {
  return client.on("ai-control://open", (payload: unknown) => {
    if (!host.opensAgentTabs() || !isOpen(payload)) return;
    void (async () => {
      const opened = await openFor(client, host, payload);
      try {
        await client.call("ai_control_open_result", { requestId: payload.request_id, ...opened });
      } catch {
        // The call gave up waiting, or the workspace locked meanwhile: nothing is owed.
      }
    })();
  });
}
