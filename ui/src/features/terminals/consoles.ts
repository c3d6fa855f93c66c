// Serial and telnet consoles as panes: their pane descriptions, titles and what a split or an attach makes of
// them. A console runs like an SSH terminal (the same session, output channel and recording); what
// differs is named here, so that the manager and the screen only ask.
import type { SerialSettings, Server } from "@klv/commands";
import type { PaneKind } from "./terminal_backend";
import { newSessionId, nextCopy, paneTitle, type PaneSpec, type TermTabs } from "./terminal_tabs";

export type ConsolePaneKind = "serial" | "telnet";

export const DEFAULT_TELNET_PORT = 23;
export const SERIAL_SPLIT_REFUSAL = "A serial port serves one terminal at a time.";
export const TELNET_BADGE = "not encrypted";
export const TELNET_WARNING = "Telnet sends everything you type, passwords included, unencrypted.";

export function isConsole(kind: PaneKind | undefined): kind is ConsolePaneKind {
  return kind === "serial" || kind === "telnet";
}

// A new console pane in the tab `tabKey`, numbered among this window's terminals of the server.
export function consoleSpec(tabs: TermTabs, tabKey: string, serverId: string, title: string, kind: ConsolePaneKind): PaneSpec {
  const spec: PaneSpec = { sessionId: newSessionId(tabKey, kind), kind, serverId, title };
  const copy = nextCopy(tabs, serverId);
  if (copy > 1) spec.copy = copy;
  return spec;
}

// "8N1": the data bits, parity and stop bits as the port applies them (a size other than 5, 6 or
// 7 is 8; a stop-bit count other than 2 is 1).
export function framing(serial: SerialSettings): string {
  const bits = serial.data_bits === 5 || serial.data_bits === 6 || serial.data_bits === 7 ? serial.data_bits : 8;
  const parity = serial.parity === "odd" ? "O" : serial.parity === "even" ? "E" : "N";
  return `${bits}${parity}${serial.stop_bits === 2 ? 2 : 1}`;
}

function hostPort(host: string, port: number): string {
  return host.includes(":") && !host.startsWith("[") ? `[${host}]:${port}` : `${host}:${port}`;
}

// A pane's title: the server's name (numbered when the window has several of its terminals), and
// for a console what it is connected to: "web-1 · serial /dev/ttyUSB0 115200 8N1",
// "switch-3 · telnet 10.0.0.7:23". Without the profile at hand, the kind alone.
export function consoleTitle(spec: PaneSpec, serverName: string, server: Server | undefined): string {
  const name = paneTitle(spec, serverName);
  if (spec.kind === "serial") {
    const serial = server?.console_options.serial;
    return serial ? `${name} · serial ${serial.port} ${serial.baud_rate} ${framing(serial)}` : `${name} · serial`;
  }
  if (spec.kind === "telnet")
    return server ? `${name} · telnet ${hostPort(server.host, server.console_options.telnet_port ?? DEFAULT_TELNET_PORT)}` : `${name} · telnet`;
  return name;
}

// Why the pane cannot be split (a split opens the same target again), or null.
export function splitRefusal(spec: PaneSpec): string | null {
  return spec.kind === "serial" ? SERIAL_SPLIT_REFUSAL : null;
}

// The kind of a running session taken over from the session history, by its protocol.
export function kindOfProtocol(protocol: string | undefined): ConsolePaneKind | undefined {
  return protocol === "serial" || protocol === "telnet" ? protocol : undefined;
}
