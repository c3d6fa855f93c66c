// The terminals a server profile offers: an SSH terminal, a telnet console and a serial console,
// each when the profile's protocols list it. The "Connect to…" picker and the Servers screen share
// which ones there are and which one Enter opens.
import type { Server } from "@klv/commands";

export type ConsoleKind = "ssh" | "telnet" | "serial";

// In the order the buttons show; the first is what Enter opens.
const ORDER: readonly ConsoleKind[] = ["ssh", "telnet", "serial"];

export function enabledConsoles(server: Server): ConsoleKind[] {
  return ORDER.filter((kind) => server.protocols.includes(kind));
}

// Enter on a server: its SSH terminal; a server without SSH opens its telnet, else its serial
// console; null when the profile offers none of them.
export function defaultConsole(server: Server): ConsoleKind | null {
  return enabledConsoles(server)[0] ?? null;
}
