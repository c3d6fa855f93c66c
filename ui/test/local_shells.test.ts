// Shells on this computer in the terminal tabs, against the fake bridge: what the picker offers,
// the kind, shell and id each pane keeps through its start, a retry, a split, a reload and a move,
// the detached window that opens none, and the local shells that come back to the main window
// when the window they were moved to closes.
import { MemoryStorage, useStorage } from "./terminal_page_stubs";
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import type { CommandError } from "../src/bridge/errors";
import { LOCAL_ONLY_HERE, shellChoices } from "../src/features/terminals/local_shells";
import { ENDED_MESSAGE } from "../src/features/terminals/terminal_session";
import { paneTitle, readTerminalTabs, tabTitle } from "../src/features/terminals/terminal_tabs";
import { Terminals } from "../src/features/terminals/terminals";
import { domainError, FakeBridge } from "./fake_bridge";
import { settle } from "./terminal_fakes";

const SHELLS = { shells: ["bash", "zsh", "sh"], defaultShell: "bash", conptyBuild: null, wslDistros: [] };
const LOCAL_ID = /^local-(term-[0-9a-z]+-[0-9]+):[0-9a-f-]{36}$/;

interface Window {
  bridge: FakeBridge;
  terminals: Terminals;
  failures: string[];
}

// A window on its own sessionStorage (kept by the caller for a reload), whose bridge answers the
// terminal commands; `spawn` decides each local open.
function openWindow(storage: MemoryStorage, spawn: (args: Record<string, unknown>) => unknown = () => null, bridge = new FakeBridge()): Window {
  useStorage(storage);
  bridge
    .handle("local_shell_list", () => SHELLS)
    .handle("pty_spawn_local", spawn)
    .handle("pty_spawn", () => null)
    .handle("pty_attach", () => null)
    .handle("pty_close", () => null)
    .handle("pty_resize", () => null)
    .handle("sessions_list", () => [])
    .handle("session_recording_state", () => ({ recording: false, recording_id: null, policy: "optional" }));
  const failures: string[] = [];
  const terminals = new Terminals(new Client(bridge), (e) => failures.push((e as CommandError).message));
  return { bridge, terminals, failures };
}

// Every pane's open starts as soon as it is made, as when its component has mounted it.
async function started(w: Window): Promise<void> {
  await settle();
  for (const id of w.terminals.panes.keys()) w.terminals.mounted(id);
  await settle();
}

function calls(w: Window, name: string): Record<string, unknown>[] {
  return w.bridge.calls.filter((c) => c.name === name).map((c) => c.args as Record<string, unknown>);
}

function panes(w: Window) {
  return w.terminals.tabs.tabs.map((t) => ({ tab: t.key, title: tabTitle(t, (id) => w.terminals.serverName(id)), panes: t.panes.map((p) => ({ id: p.sessionId, kind: p.kind, shell: p.shell, title: paneTitle(p, "") })) }));
}

describe("the picker's shells", () => {
  const cases: { name: string; shells: string[]; defaultShell: string; want: [string, boolean][] }[] = [
    { name: "the default first, the others in the backend's order", shells: ["bash", "zsh", "fish", "sh"], defaultShell: "zsh", want: [["zsh", true], ["bash", false], ["fish", false], ["sh", false]] },
    { name: "the default already first", shells: ["bash", "sh"], defaultShell: "bash", want: [["bash", true], ["sh", false]] },
    { name: "only the default (no PATH)", shells: ["sh"], defaultShell: "sh", want: [["sh", true]] },
    { name: "a default the list lacks is still offered, once", shells: ["bash"], defaultShell: "sh", want: [["sh", true], ["bash", false]] },
  ];
  for (const c of cases)
    test(c.name, () => {
      const got = shellChoices({ shells: c.shells, defaultShell: c.defaultShell, conptyBuild: null, wslDistros: [] });
      assert.deepEqual(got.map((s) => [s.name, s.isDefault]), c.want);
    });
});

describe("a local shell's pane", () => {
  test("start, split, retry, reload and move keep its kind and shell; every id names its tab", async () => {
    const storage = new MemoryStorage();
    let refuse = false;
    const main = openWindow(storage, () => {
      if (refuse) throw domainError("remote.operation_failed", "unsupported local shell; choose one of: bash, zsh, fish, sh");
      return null;
    });
    await main.terminals.openLocal();
    await main.terminals.openLocal("/usr/bin/zsh");
    await started(main);
    const spawned = calls(main, "pty_spawn_local");
    assert.equal(spawned.length, 2);
    assert.equal("shell" in spawned[0]!, false, "the default is opened without a shell");
    assert.equal(spawned[1]!.shell, "/usr/bin/zsh", "the shell goes as chosen");
    let view = panes(main);
    assert.deepEqual(view.map((t) => t.title), ["bash · this computer", "zsh · this computer"]);
    for (const t of view) for (const p of t.panes) assert.equal(LOCAL_ID.exec(p.id)?.[1], t.tab, `${p.id} names its tab`);
    assert.deepEqual(calls(main, "pty_spawn"), [], "no SSH open");

    // A split of the zsh pane opens zsh again in the same tab; a refused open is retried as zsh.
    main.terminals.split("columns");
    refuse = true;
    await started(main);
    const refused = [...main.terminals.panes.values()].find((p) => p.state.state === "failed")!;
    assert.equal(refused.state.error?.message, "unsupported local shell; choose one of: bash, zsh, fish, sh");
    assert.ok(refused.state.error?.details.some((line) => line.startsWith("correlation id: ")), "the refusal keeps its correlation id");
    refuse = false;
    main.terminals.reconnect(refused.spec.sessionId);
    await started(main);
    const retried = calls(main, "pty_spawn_local").slice(2);
    assert.deepEqual(retried.map((a) => a.shell), ["/usr/bin/zsh", "/usr/bin/zsh"]);
    assert.notEqual(retried[1]!.sessionId, retried[0]!.sessionId, "a retry is a new session");
    view = panes(main);
    assert.equal(view[1]!.panes.length, 2);
    for (const p of view[1]!.panes) {
      assert.deepEqual([p.kind, p.shell, p.title], ["local", "/usr/bin/zsh", "zsh · this computer"]);
      assert.equal(LOCAL_ID.exec(p.id)?.[1], view[1]!.tab);
    }
    assert.deepEqual(main.failures, []);

    // A reload attaches every pane again, each with its kind, shell, title and tab.
    const reloaded = openWindow(storage);
    reloaded.terminals.restore();
    await started(reloaded);
    assert.deepEqual(panes(reloaded), view);
    assert.deepEqual(calls(reloaded, "pty_attach").map((a) => a.sessionId).sort(), view.flatMap((t) => t.panes.map((p) => p.id)).sort());
    assert.deepEqual(calls(reloaded, "pty_spawn_local"), [], "a reload opens nothing new");

    // A move hands the tab with its panes as they are.
    let payload = "";
    await reloaded.terminals.moveTab(view[1]!.tab, async (p) => void (payload = p), "detached-one");
    const [moved] = readTerminalTabs(payload);
    assert.deepEqual(moved!.panes.map((p) => [p.sessionId, p.kind, p.shell, p.title]), view[1]!.panes.map((p) => [p.id, "local", "/usr/bin/zsh", "zsh · this computer"]));
    assert.equal(moved!.key, view[1]!.tab);
  });
});

describe("a detached window", () => {
  test("opens no local shell: not new, not split, not again after an end", async () => {
    const away = openWindow(new MemoryStorage());
    const [tab] = readTerminalTabs(
      JSON.stringify({ format: 1, tabs: [{ kind: "terminal", key: "term-abc-1", panes: [{ sessionId: "local-term-abc-1:7e3c1b0a-0000-4000-8000-000000000001", kind: "local", serverId: "", shell: "zsh", title: "zsh · this computer" }] }] }),
    );
    away.terminals.receive([tab!]);
    away.terminals.markDetached();
    await started(away);
    await away.terminals.openLocal();
    away.terminals.split("columns");
    const pane = [...away.terminals.panes.values()][0]!;
    assert.equal(away.terminals.canOpen(pane.spec), false);
    away.terminals.reconnect(pane.spec.sessionId);
    assert.deepEqual(away.failures, [LOCAL_ONLY_HERE, LOCAL_ONLY_HERE, LOCAL_ONLY_HERE]);
    assert.deepEqual(calls(away, "pty_spawn_local"), []);
    assert.deepEqual(calls(away, "local_shell_list"), []);
    assert.equal(away.terminals.panes.size, 1);
    // It still knows after a reload that it is detached.
    const storage = new MemoryStorage();
    openWindow(storage).terminals.markDetached();
    assert.equal(openWindow(storage).terminals.detached, true);
  });
});

describe("local shells moved out of the main window", () => {
  test("come back, attached again, when their window closes; other windows' closes bring nothing", async () => {
    const storage = new MemoryStorage();
    const main = openWindow(storage);
    await main.terminals.openLocal("zsh");
    await main.terminals.openLocal();
    main.terminals.open({ id: "srv-1", name: "web-1", environment: "staging" } as never);
    await started(main);
    const [zshTab, bashTab, sshTab] = main.terminals.tabs.tabs.map((t) => ({ key: t.key, ids: t.panes.map((p) => p.sessionId) }));
    const hand = async () => undefined;
    await main.terminals.moveTab(zshTab!.key, hand, "detached-a");
    await main.terminals.moveTab(sshTab!.key, hand, "detached-b");
    await main.terminals.moveTab(bashTab!.key, hand, "detached-c");
    assert.equal(main.terminals.tabs.tabs.length, 0);

    // The main window reloads meanwhile: it still knows what it moved out.
    const again = openWindow(storage, undefined, main.bridge);
    again.terminals.restore();
    const attachesBefore = calls(again, "pty_attach").length;
    assert.equal(again.terminals.windowClosed("detached-b"), 0, "an SSH terminal is found in the sessions list instead");
    assert.equal(again.terminals.windowClosed("detached-unknown"), 0);
    assert.equal(again.terminals.windowClosed("detached-a"), 1);
    await started(again);
    assert.deepEqual(calls(again, "pty_attach").slice(attachesBefore).map((a) => a.sessionId), zshTab!.ids, "attached again: the backlog is replayed");
    const back = panes(again);
    assert.deepEqual(back.map((t) => [t.tab, t.title, t.panes.map((p) => [p.id, p.kind, p.shell])]), [[zshTab!.key, "zsh · this computer", [[zshTab!.ids[0], "local", "zsh"]]]]);
    assert.equal([...again.terminals.panes.values()][0]!.state.state, "open");
    assert.equal(again.terminals.windowClosed("detached-a"), 0, "a window closes once");

    // A shell that ended in the other window does not come back as an ended pane.
    main.bridge.handle("pty_attach", (args) => {
      if (args.sessionId === bashTab!.ids[0]) throw domainError("validation.invalid_value", ENDED_MESSAGE, { field: "session_id" });
      return null;
    });
    assert.equal(again.terminals.windowClosed("detached-c"), 1);
    await started(again);
    await settle();
    assert.deepEqual(panes(again).map((t) => t.tab), [zshTab!.key]);
    assert.deepEqual(again.failures, []);
  });

  test("a local tab sent back before its window closes is not taken twice", async () => {
    const main = openWindow(new MemoryStorage());
    await main.terminals.openLocal();
    await started(main);
    const key = main.terminals.tabs.tabs[0]!.key;
    let payload = "";
    await main.terminals.moveTab(key, async (p) => void (payload = p), "detached-x");
    main.terminals.receive(readTerminalTabs(payload));
    await started(main);
    assert.equal(main.terminals.windowClosed("detached-x"), 0);
    assert.equal(main.terminals.tabs.tabs.length, 1);
    assert.equal(main.terminals.panes.size, 1);
  });

  test("a shell sent back and moved out again comes back only when its newer window closes", async () => {
    const main = openWindow(new MemoryStorage());
    await main.terminals.openLocal();
    await started(main);
    let payload = "";
    const hand = async (p: string) => void (payload = p);
    await main.terminals.moveTab(main.terminals.tabs.tabs[0]!.key, hand, "detached-first");
    main.terminals.receive(readTerminalTabs(payload));
    await started(main);
    await main.terminals.moveTab(main.terminals.tabs.tabs[0]!.key, hand, "detached-second");
    // The first window stayed open for other tabs, and closes now: the shell is the second's.
    assert.equal(main.terminals.windowClosed("detached-first"), 0);
    assert.equal(main.terminals.windowClosed("detached-second"), 1);
  });
});
