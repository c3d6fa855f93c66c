// The main window's answers to an agent's requests for a tab: the tab's key for a saved server or
// an offered shell, the refusals the agent reads, and nothing from a detached window.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Server } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { openFor, startAgentTabs, type AgentTabHost } from "../src/features/terminals/agent_tabs";
import { addTab, readTerminalTabs, restoreTabs, storeTabs, terminalTabPayload, type TermTabs } from "../src/features/terminals/terminal_tabs";
import { FakeBridge } from "./fake_bridge";

function host(main = true) {
  const opened: string[] = [];
  const disowned: string[] = [];
  const h: AgentTabHost = {
    disownAgentTab: (tabId) => {
      disowned.push(tabId);
    },
    opensAgentTabs: () => main,
    openAgentSsh: (s: Server) => {
      opened.push(`ssh ${s.id}`);
      return "T-ssh";
    },
    openAgentLocal: async (shell) => {
      opened.push(`local ${shell ?? "(default)"}`);
      return "T-local";
    },
  };
  return { h, opened, disowned };
}

function bridge(): FakeBridge {
  return new FakeBridge()
    .handle("servers_list", () => [{ id: "srv-lab", name: "lab" } as unknown as Server])
    .handle("local_shell_list", () => ({ defaultShell: "bash", shells: ["bash", "zsh"] }));
}

describe("agent tabs", () => {
  test("each request opens its tab or is refused", async () => {
    const cases: [Parameters<typeof openFor>[2], { tabId: string } | { error: string }, string[]][] = [
      [{ request_id: "r", kind: "ssh", server_id: "srv-lab" }, { tabId: "T-ssh" }, ["ssh srv-lab"]],
      [{ request_id: "r", kind: "ssh", server_id: "' OR 1=1 --" }, { error: "the server ' OR 1=1 -- is not saved" }, []],
      [{ request_id: "r", kind: "local", shell: "zsh" }, { tabId: "T-local" }, ["local zsh"]],
      [{ request_id: "r", kind: "local" }, { tabId: "T-local" }, ["local (default)"]],
      [{ request_id: "r", kind: "local", shell: "  " }, { tabId: "T-local" }, ["local (default)"]],
      [{ request_id: "r", kind: "local", shell: "pwsh" }, { error: "the shell pwsh is not available on this computer" }, []],
      [{ request_id: "r", kind: "local", shell: "bash; touch ~/klv-pwned" }, { error: "the shell bash; touch ~/klv-pwned is not available on this computer" }, []],
    ];
    for (const [open, answer, opened] of cases) {
      const { h, opened: seen } = host();
      assert.deepEqual(await openFor(new Client(bridge()), h, open), answer);
      assert.deepEqual(seen, opened);
    }
  });

  test("the answer goes back with the request id; a detached window stays out", async () => {
    for (const main of [true, false]) {
      const answers: unknown[] = [];
      const b = bridge().handle("ai_control_open_result", (args) => {
        answers.push(args);
        return true;
      });
      const { h } = host(main);
      startAgentTabs(new Client(b), h);
      b.emit("ai-control://open", { request_id: "req-1", kind: "ssh", server_id: "srv-lab" });
      for (let i = 0; i < 20 && answers.length === 0; i++) await new Promise((r) => setImmediate(r));
      assert.deepEqual(answers, main ? [{ requestId: "req-1", tabId: "T-ssh" }] : []);
    }
  });
});

describe("a request whose wait ran out", () => {
  const settle = async (done: () => boolean) => {
    for (let i = 0; i < 50 && !done(); i++) await new Promise((r) => setImmediate(r));
  };
  test("leaves its tab to the operator, however the wait ended", async () => {
    // [what happens, the tabs disowned]
    const cases: [string, string[]][] = [
      ["the backend gives up after the tab opened", ["T-ssh"]],
      ["the answer comes too late for the backend", ["T-ssh"]],
      ["the backend gives up before the tab is open", ["T-ssh"]],
      ["the agent gets its terminal", []],
      ["another request gives up", []],
    ];
    for (const [what, want] of cases) {
      let answered = false;
      const b = bridge().handle("ai_control_open_result", () => {
        answered = true;
        if (what === "the answer comes too late for the backend") throw new Error("nobody waits for this request");
        return true;
      });
      const { h, disowned } = host();
      const stop = startAgentTabs(new Client(b), h);
      if (what === "the backend gives up before the tab is open") b.emit("ai-control://open-abandoned", { request_id: "req-1" });
      b.emit("ai-control://open", { request_id: "req-1", kind: "ssh", server_id: "srv-lab" });
      await settle(() => answered || disowned.length > 0);
      if (what === "the backend gives up after the tab opened") b.emit("ai-control://open-abandoned", { request_id: "req-1" });
      if (what === "another request gives up") b.emit("ai-control://open-abandoned", { request_id: "req-2" });
      await settle(() => disowned.length >= want.length);
      assert.deepEqual(disowned, want, what);
      stop();
    }
  });
});

describe("the agent's mark", () => {
  test("stays with the pane through a reload and a move to another window", () => {
    const empty = restoreTabs(null);
    const tabs: TermTabs = addTab(empty, [{ sessionId: "K1:u1", serverId: "srv-lab", title: "lab", agent: true }], "columns", "K1");
    const reloaded = restoreTabs(storeTabs(tabs));
    assert.equal(reloaded.tabs[0]?.panes[0]?.agent, true);
    const moved = readTerminalTabs(terminalTabPayload(reloaded.tabs[0]!));
    assert.equal(moved[0]?.panes[0]?.agent, true);
    // The operator's own pane carries no mark.
    const own = restoreTabs(storeTabs(addTab(empty, [{ sessionId: "K2:u2", serverId: "srv-lab", title: "lab" }], "columns", "K2")));
    assert.equal(own.tabs[0]?.panes[0]?.agent, undefined);
  });
});
