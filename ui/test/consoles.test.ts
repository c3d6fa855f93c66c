// Serial and telnet consoles as panes: which terminals a profile offers and which one Enter opens,
// the titles, the pane kinds through open, split, retry, reload, move and attach, and a serial
// pane's refused split.
import "./without_message_channel";
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Server } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { decodeError } from "../src/bridge/errors";
import { defaultConsole, enabledConsoles } from "../src/components/consoles";
import { consoleTitle, SERIAL_SPLIT_REFUSAL } from "../src/features/terminals/consoles";
import { clientBackend } from "../src/features/terminals/terminal_backend";
import { TerminalSession } from "../src/features/terminals/terminal_session";
import { readTerminalTabs, restoreTabs, storeTabs, terminalTabPayload, type PaneSpec } from "../src/features/terminals/terminal_tabs";
import { optionsOf, pickerServers, Terminals } from "../src/features/terminals/terminals";
import { domainError, FakeBridge } from "./fake_bridge";
import { FakeScreen, message, settle } from "./terminal_fakes";

function server(over: Partial<Server> & { serial?: Server["console_options"]["serial"]; telnet_port?: number | null } = {}): Server {
  const { serial = null, telnet_port = null, ...rest } = over;
  return {
    id: "srv-1",
    name: "web-1",
    host: "10.0.0.7",
    port: 22,
    ftp_port: null,
    rdp_port: null,
    vnc_port: null,
    anydesk_id: null,
    username: "ops",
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
    console_options: { telnet_port, serial },
    appearance: { icon: null, color: null },
    monitoring_links: {} as Server["monitoring_links"],
    ...rest,
  };
}

const USB = { port: "/dev/ttyUSB0", baud_rate: 115200, data_bits: 8, parity: "none", stop_bits: 1, flow_control: "none" } as const;

describe("the terminals a profile offers", () => {
  // The picker's buttons in order, and what Enter opens there and on the Servers screen.
  const cases: [string[], string[], string | null][] = [
    [["ssh"], ["ssh"], "ssh"],
    [["serial", "telnet", "ssh", "sftp"], ["ssh", "telnet", "serial"], "ssh"],
    [["serial", "telnet"], ["telnet", "serial"], "telnet"],
    [["serial"], ["serial"], "serial"],
    [["rdp", "vnc"], [], null],
    [["Telnet", "SSH"], [], null],
  ];
  for (const [protocols, buttons, enter] of cases)
    test(`${JSON.stringify(protocols)}: ${JSON.stringify(buttons)}, Enter ${enter}`, () => {
      const s = server({ protocols });
      assert.deepEqual(enabledConsoles(s), buttons);
      assert.equal(defaultConsole(s), enter);
    });
});

test("the terminal picker leaves out a server without a terminal, an FTP-only one among them", () => {
  const list = [
    server({ id: "ftp", name: "files", protocols: ["ftp"] }),
    server({ id: "ssh", name: "web-1", protocols: ["ssh", "ftp"] }),
    server({ id: "tty", name: "switch", protocols: ["serial"] }),
    server({ id: "rdp", name: "desk", protocols: ["rdp"] }),
  ];
  const ids = (query: string, recent: string[] = []) => pickerServers(list, recent.map((server_id) => ({ server_id })), query).map((s) => s.id);
  assert.deepEqual(ids(""), ["ssh", "tty"]);
  assert.deepEqual(ids("", ["tty"]), ["tty", "ssh"]);
  assert.deepEqual(ids("files"), []);
  assert.deepEqual(ids("SWITCH"), ["tty"]);
});

describe("pane titles", () => {
  const pane = (kind: PaneSpec["kind"], copy?: number): PaneSpec => ({ sessionId: "t:1", serverId: "srv-1", title: "web-1", ...(kind ? { kind } : {}), ...(copy ? { copy } : {}) });
  const cases: [string, PaneSpec, Server | undefined, string][] = [
    ["serial with its line", pane("serial"), server({ serial: USB }), "web-1 · serial /dev/ttyUSB0 115200 8N1"],
    ["framing as applied", pane("serial"), server({ serial: { ...USB, baud_rate: 250000, data_bits: 9, parity: "even", stop_bits: 2 } }), "web-1 · serial /dev/ttyUSB0 250000 8E2"],
    ["7O1", pane("serial"), server({ serial: { ...USB, data_bits: 7, parity: "odd", stop_bits: 3 } }), "web-1 · serial /dev/ttyUSB0 115200 7O1"],
    ["serial without a port", pane("serial"), server(), "web-1 · serial"],
    ["telnet on its default port", pane("telnet"), server(), "web-1 · telnet 10.0.0.7:23"],
    ["telnet on its own port, second terminal", pane("telnet", 2), server({ telnet_port: 2323 }), "web-1 (2) · telnet 10.0.0.7:2323"],
    ["telnet to an IPv6 address", pane("telnet"), server({ host: "fd00::7" }), "web-1 · telnet [fd00::7]:23"],
    ["telnet without the profile", pane("telnet"), undefined, "web-1 · telnet"],
    ["ssh unchanged", pane(undefined, 3), server(), "web-1 (3)"],
  ];
  for (const [name, spec, profile, want] of cases) test(name, () => assert.equal(consoleTitle(spec, "web-1", profile), want));
});

// A window's terminal manager on the fake bridge. Panes do not start in node (there is no
// terminal library), so the tabs and their panes' descriptions are what is looked at; failures are collected.
function manager() {
  const bridge = new FakeBridge();
  const failures: string[] = [];
  const terminals = new Terminals(new Client(bridge), (e) => failures.push(decodeError(e).message));
  const paneList = () => terminals.tabs.tabs.flatMap((t) => t.panes.map((p) => ({ tab: t.key, ...p })));
  return { bridge, terminals, failures, paneList };
}

describe("pane kinds", () => {
  test("a console opens in a tab of its own with its kind, an id naming the tab, and a number", () => {
    const m = manager();
    const s = server({ protocols: ["serial", "telnet"], serial: USB });
    m.terminals.openConsole(s, "serial");
    m.terminals.openConsole(s, "telnet");
    const [serial, telnet] = m.paneList();
    assert.equal(serial!.kind, "serial");
    assert.equal(telnet!.kind, "telnet");
    for (const p of [serial!, telnet!]) assert.ok(p.sessionId.startsWith(`${p.tab}:`) && !p.sessionId.startsWith("local-"), p.sessionId);
    assert.notEqual(serial!.tab, telnet!.tab);
    assert.equal(serial!.copy, undefined);
    assert.equal(telnet!.copy, 2);
  });

  test("a telnet pane splits into another telnet pane; a serial pane refuses with the reason and adds nothing", () => {
    const m = manager();
    const s = server({ protocols: ["serial", "telnet"], serial: USB });
    m.terminals.openConsole(s, "telnet");
    m.terminals.split("columns");
    assert.deepEqual(m.paneList().map((p) => p.kind), ["telnet", "telnet"]);
    assert.equal(new Set(m.paneList().map((p) => p.tab)).size, 1, "the split is in the same tab");
    assert.deepEqual(m.failures, []);

    m.terminals.openConsole(s, "serial");
    const before = JSON.stringify(m.terminals.tabs);
    m.terminals.split("rows");
    assert.deepEqual(m.failures, [SERIAL_SPLIT_REFUSAL]);
    assert.equal(JSON.stringify(m.terminals.tabs), before);
  });

  test("kinds survive a reload and a move", () => {
    const m = manager();
    const s = server({ protocols: ["ssh", "serial", "telnet"], serial: USB });
    m.terminals.openConsole(s, "serial");
    m.terminals.openConsole(s, "telnet");
    m.terminals.open(s);
    const kinds = (tabs: { panes: PaneSpec[] }[]) => tabs.flatMap((t) => t.panes.map((p) => [p.sessionId, p.kind ?? "ssh"]));
    const want = kinds(m.terminals.tabs.tabs);
    assert.deepEqual(want.map(([, k]) => k), ["serial", "telnet", "ssh"]);
    assert.deepEqual(kinds(restoreTabs(storeTabs(m.terminals.tabs)).tabs), want);
    // Moved one tab at a time into another window, which attaches them with their kinds.
    const other = manager();
    for (const tab of m.terminals.tabs.tabs) other.terminals.receive(readTerminalTabs(terminalTabPayload(tab)));
    assert.deepEqual(kinds(other.terminals.tabs.tabs), want);
    assert.deepEqual(other.terminals.tabs.tabs.map((t) => t.key), m.terminals.tabs.tabs.map((t) => t.key), "a moved tab keeps the key its ids name");
  });

  test("Attach here takes a console over with the kind of its history row", () => {
    const m = manager();
    m.terminals.attachHere("term-a-1:x", "srv-1", "serial");
    m.terminals.attachHere("term-a-2:y", "srv-1", "telnet");
    m.terminals.attachHere("term-a-3:z", "srv-1", "ssh");
    assert.deepEqual(m.paneList().map((p) => p.kind), ["serial", "telnet", undefined]);
  });
});

describe("a console's session", () => {
  function world(kind: "serial" | "telnet") {
    const bridge = new FakeBridge();
    const screen = new FakeScreen();
    bridge.handle("pty_resize", () => null).handle("pty_close", () => null).handle("pty_ack", () => null).handle("pty_attach", () => null);
    const spec: PaneSpec = { sessionId: "term-k-1:u", kind, serverId: "srv-1", title: "web-1" };
    // As the pane makes it, from the description of the pane it keeps for Retry, Reconnect and the moves.
    const session = () => new TerminalSession(clientBackend(new Client(bridge)), screen, spec.sessionId, optionsOf(spec), { cols: 100, rows: 30 });
    const opens = () => bridge.calls.filter((c) => c.name.startsWith("pty_spawn") || c.name === "pty_attach");
    return { bridge, screen, session, names: () => opens().map((c) => c.name), lastOpen: () => opens().at(-1)!.args as Record<string, unknown> };
  }

  const refusals: [string, "serial" | "telnet", ReturnType<typeof domainError>][] = [
    ["no port", "serial", domainError("validation.invalid_value", "no serial port is set for this server profile; choose one in the profile", { field: "serial" })],
    [
      "port in use",
      "serial",
      domainError(
        "remote.operation_failed",
        "could not open serial port /dev/ttyKLV1a: it was not found or is in use by another program; check the cable and close other terminal programs (Unable to acquire exclusive lock on serial port)",
      ),
    ],
    ["not enabled", "telnet", domainError("validation.invalid_value", "Telnet is not enabled for this server profile; enable it in the profile first", { field: "server" })],
    ["bastion", "telnet", domainError("validation.invalid_value", "Telnet connects directly and cannot use this profile's bastion route; remove the route or use SSH", { field: "server" })],
  ];
  for (const [name, kind, error] of refusals)
    test(`${kind} refused (${name}): shown as given with its correlation id; Retry opens the same kind again`, async () => {
      const w = world(kind);
      const command = kind === "serial" ? "pty_spawn_serial" : "pty_spawn_telnet";
      let refuse = true;
      w.bridge.handle(command, () => {
        if (refuse) throw error;
        return null;
      });
      const first = w.session();
      await first.spawn();
      assert.equal(first.current.state, "failed");
      assert.equal(first.current.error?.message, error.message);
      assert.equal(first.current.hostKeyRefused, false);
      assert.ok(first.current.error?.details.includes(`correlation id: ${error.correlation_id}`));
      refuse = false;
      const retry = w.session();
      await retry.spawn();
      assert.equal(retry.current.state, "open");
      assert.deepEqual(w.names(), [command, command]);
      const args = w.lastOpen();
      assert.deepEqual(Object.keys(args).sort(), ["cols", "output", "rows", "serverId", "sessionId"]);
      assert.equal(args.serverId, "srv-1");
    });

  test("a disconnected line ends the session with its reason on the screen", async () => {
    const w = world("serial");
    w.bridge.handle("pty_spawn_serial", () => null);
    const s = w.session();
    await s.spawn();
    const output = String(w.lastOpen().output);
    message(w.bridge, output, { exit: null, error: "the serial device was disconnected" });
    await settle();
    assert.equal(s.current.state, "ended");
    assert.equal(s.current.exitError, "the serial device was disconnected");
    assert.deepEqual(w.screen.notes, ["[session ended: the serial device was disconnected]"]);
  });
});
