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
  // The agent gave up waiting for the tab: it is the operator's now, without the agent's mark.
  disownAgentTab(tabId: string): void;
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

// How many opened tabs are remembered for a late "gave up" of their request.
const REMEMBERED_TABS = 64;

// Listens for the agent's requests; the unsubscribe. A request whose wait ran out (the backend
// says so, or takes no answer) leaves its tab to the operator: the agent does not own what the
// tab later connects, so the tab loses the agent's mark.
export function startAgentTabs(client: Client, host: AgentTabHost): () => void {
  const tabs = new Map<string, string>();
  const abandoned = new Set<string>();
  const disown = (requestId: string) => {
    const tabId = tabs.get(requestId);
    if (tabId === undefined) {
      abandoned.add(requestId);
      if (abandoned.size > REMEMBERED_TABS) abandoned.delete(abandoned.values().next().value!);
      return;
    }
    tabs.delete(requestId);
    host.disownAgentTab(tabId);
  };
  const opening = client.on("ai-control://open", (payload: unknown) => {
    if (!host.opensAgentTabs() || !isOpen(payload)) return;
    void (async () => {
      const opened = await openFor(client, host, payload);
      if ("tabId" in opened) {
        tabs.set(payload.request_id, opened.tabId);
        if (tabs.size > REMEMBERED_TABS) tabs.delete(tabs.keys().next().value!);
        // The wait ran out while the tab was still being opened.
        if (abandoned.delete(payload.request_id)) return disown(payload.request_id);
      }
      try {
        await client.call("ai_control_open_result", { requestId: payload.request_id, ...opened });
      } catch {
        // The call gave up waiting, or the workspace locked meanwhile: the tab is nobody's but
        // the operator's.
        disown(payload.request_id);
      }
    })();
  });
  const givingUp = client.on("ai-control://open-abandoned", (payload: unknown) => {
    if (!host.opensAgentTabs() || typeof payload !== "object" || payload === null) return;
    const id = (payload as Record<string, unknown>)["request_id"];
    if (typeof id === "string") disown(id);
  });
  return () => {
    opening();
    givingUp();
  };
}
