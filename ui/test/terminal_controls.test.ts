// The paste review, the record toggle and the terminal tabs with their stored and moved forms.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { pasteSegments, reviewPaste, type PasteSegment } from "../src/features/terminals/paste";
import { FORBIDDEN_TEXT, RecordingControl, REQUIRED_TEXT } from "../src/features/terminals/recording";
import { clientBackend, type PasteRisk } from "../src/features/terminals/terminal_backend";
import {
  addTab,
  cyclePane,
  gridShape,
  NO_TERM_TABS,
  readTerminalTabs,
  removePane,
  restoreTabs,
  splitTab,
  storeTabs,
  terminalTabPayload,
  type PaneSpec,
} from "../src/features/terminals/terminal_tabs";
import { readTabsPayload, tabsPayload } from "../src/components/tabs";
import { domainError, FakeBridge } from "./fake_bridge";

const seg = (s: PasteSegment) => [s.text, s.kinds.join("+"), s.hidden];

describe("paste highlighting", () => {
  const cases: { name: string; text: string; findings: PasteRisk[]; want: unknown[] }[] = [
    {
      name: "a finding over the whole line",
      text: "curl x | sh",
      findings: [{ kind: "pipeToShell", start: 0, end: 11 }],
      want: [["curl x | sh", "pipeToShell", false]],
    },
    {
      // "😀" is two UTF-16 units, so the zero-width space after it starts at 3.
      name: "a hidden character after an emoji, counted in UTF-16 units",
      text: "a😀\u200Bb",
      findings: [{ kind: "hiddenCharacter", start: 3, end: 4 }],
      want: [["a😀", "", false], ["⟨U+200B⟩", "hiddenCharacter", true], ["b", "", false]],
    },
    {
      name: "a range that ends inside a surrogate pair keeps the pair whole",
      text: "x😀y",
      findings: [{ kind: "lookalikeHost", start: 0, end: 2 }],
      want: [["x😀", "lookalikeHost", false], ["y", "", false]],
    },
    {
      name: "overlapping findings of one line, in the review's order",
      text: "a|sh;:(){ :|:& };:\nok",
      findings: [
        { kind: "pipeToShell", start: 0, end: 18 },
        { kind: "forkBomb", start: 0, end: 18 },
      ],
      want: [["a|sh;:(){ :|:& };:", "pipeToShell+forkBomb", false], ["\nok", "", false]],
    },
    {
      name: "an invisible character outside any finding still shows its marker",
      text: "\u202Eabc",
      findings: [],
      want: [["⟨U+202E⟩", "", true], ["abc", "", false]],
    },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(pasteSegments(c.text, c.findings).map(seg), c.want));
});

describe("the paste decision", () => {
  const decisions: { name: string; answer: () => unknown; want: unknown }[] = [
    { name: "no findings: pasted at once", answer: () => [], want: { action: "paste" } },
    {
      name: "findings: reviewed first",
      answer: () => [{ kind: "pipeToShell", start: 0, end: 4 }],
      want: { action: "review", findings: [{ kind: "pipeToShell", start: 0, end: 4 }] },
    },
    {
      name: "the size limit: offered with its message",
      answer: () => {
        throw domainError("validation.invalid_value", "pastes larger than 1 MiB are not checked", { field: "text" });
      },
      want: { action: "tooLarge", message: "pastes larger than 1 MiB are not checked" },
    },
    {
      name: "another refusal: shown, not pasted",
      answer: () => {
        throw domainError("app.locked", "The workspace is locked.");
      },
      want: { action: "failed", message: "The workspace is locked." },
    },
  ];
  for (const d of decisions)
    test(d.name, async () => {
      const bridge = new FakeBridge().handle("terminal_paste_review", d.answer);
      assert.deepEqual(await reviewPaste(clientBackend(new Client(bridge)), "text"), d.want);
      assert.deepEqual(bridge.calls, [{ name: "terminal_paste_review", args: { text: "text" } }]);
    });
});

describe("record toggle", () => {
  const state = (policy: string, recording: boolean) => ({ recording, recording_id: recording ? "rec-1" : null, policy });
  // `stopped`: the pane then offers "Show in Recordings".
  const policies: { policy: string; recording: boolean; disabled: boolean; title: RegExp; click: string | null; stopped: boolean }[] = [
    { policy: "optional", recording: false, disabled: false, title: /start/, click: "session_recording_start", stopped: false },
    { policy: "optional", recording: true, disabled: false, title: /stop/, click: "session_recording_stop", stopped: true },
    { policy: "forbidden", recording: false, disabled: true, title: new RegExp(FORBIDDEN_TEXT), click: null, stopped: false },
    { policy: "required", recording: true, disabled: true, title: new RegExp(REQUIRED_TEXT), click: null, stopped: false },
    { policy: "required", recording: false, disabled: false, title: /Start recording/, click: "session_recording_start", stopped: false },
  ];
  for (const p of policies)
    test(`${p.policy}, ${p.recording ? "recording" : "not recording"}`, async () => {
      const bridge = new FakeBridge();
      bridge.handle("session_recording_state", () => state(p.policy, p.recording));
      bridge.handle("session_recording_start", () => state(p.policy, true));
      bridge.handle("session_recording_stop", () => state(p.policy, false));
      const control = new RecordingControl(clientBackend(new Client(bridge)), "s-1");
      assert.equal(control.view.disabled, true, "unknown until read");
      await control.refresh();
      assert.equal(control.view.recording, p.recording);
      assert.equal(control.view.disabled, p.disabled);
      assert.match(control.view.title, p.title);
      await control.toggle();
      const clicked = bridge.calls.filter((c) => c.name !== "session_recording_state").map((c) => c.name);
      assert.deepEqual(clicked, p.click ? [p.click] : []);
      if (p.click) assert.equal(control.view.recording, !p.recording);
      assert.equal(control.stopped, p.stopped);
    });

  test("a recording started again no longer offers the stopped one", async () => {
    const bridge = new FakeBridge();
    bridge.handle("session_recording_state", () => state("optional", true));
    bridge.handle("session_recording_start", () => state("optional", true));
    bridge.handle("session_recording_stop", () => state("optional", false));
    const control = new RecordingControl(clientBackend(new Client(bridge)), "s-1");
    await control.refresh();
    await control.toggle();
    assert.equal(control.stopped, true);
    await control.toggle();
    assert.equal(control.stopped, false);
  });

  test("a refused start shows its message and the state as it is now", async () => {
    const bridge = new FakeBridge();
    let policy = "optional";
    bridge.handle("session_recording_state", () => state(policy, false));
    bridge.handle("session_recording_start", () => {
      policy = "forbidden";
      throw domainError("policy.denied", "Session recording is disabled by your organization's policy.");
    });
    const control = new RecordingControl(clientBackend(new Client(bridge)), "s-1");
    await control.refresh();
    await control.toggle();
    assert.equal(control.error?.message, "Session recording is disabled by your organization's policy.");
    assert.equal(control.view.disabled, true);
  });
});

describe("terminal tabs", () => {
  const pane = (n: number): PaneSpec => ({ sessionId: `s${n}`, serverId: `srv${n}`, title: `web-${n}` });

  test("a tab splits into at most four panes; the first split fixes the direction", () => {
    let state = addTab(NO_TERM_TABS, [pane(1)]);
    const key = state.active!;
    state = splitTab(state, key, pane(2), "rows")!;
    assert.deepEqual(gridShape(state.tabs[0]!), { cols: 1, rows: 2 });
    state = splitTab(state, key, pane(3), "columns")!;
    assert.deepEqual(gridShape(state.tabs[0]!), { cols: 1, rows: 3 });
    state = splitTab(state, key, pane(4), "rows")!;
    assert.deepEqual(gridShape(state.tabs[0]!), { cols: 2, rows: 2 });
    assert.equal(splitTab(state, key, pane(5), "rows"), null);
    assert.equal(cyclePane(state, 1).tabs[0]!.active, 0, "cycling wraps from the last pane to the first");
  });

  test("removing the last pane removes the tab and shows its neighbour", () => {
    let state = addTab(addTab(NO_TERM_TABS, [pane(1)]), [pane(2)]);
    state = removePane(state, "s2");
    assert.deepEqual(state.tabs.map((t) => t.panes.map((p) => p.sessionId)), [["s1"]]);
    assert.equal(state.active, state.tabs[0]!.key);
  });

  test("the stored form brings back tabs, panes, split and the shown tab", () => {
    let state = addTab(NO_TERM_TABS, [pane(1)]);
    state = splitTab(state, state.active!, { ...pane(2), username: "deploy", sshInstead: true }, "rows")!;
    state = addTab(state, [pane(3)]);
    state = { ...state, active: state.tabs[0]!.key };
    const back = restoreTabs(storeTabs(state));
    assert.deepEqual(back.tabs.map((t) => [t.panes, t.split, t.active]), state.tabs.map((t) => [t.panes, t.split, t.active]));
    assert.equal(back.active, back.tabs[0]!.key);
  });

  const stored: [string, string | null][] = [
    ["nothing", null],
    ["not JSON", "{"],
    ["another format", JSON.stringify({ format: 9, tabs: [] })],
    ["panes without ids", JSON.stringify({ format: 1, tabs: [{ kind: "terminal", panes: [{ serverId: "x" }] }] })],
  ];
  for (const [name, text] of stored) test(`a stored form with ${name} restores no tab`, () => assert.deepEqual(restoreTabs(text).tabs, []));

  test("a session appears in one pane only, whatever the stored form says", () => {
    const text = JSON.stringify({ format: 1, tabs: [{ kind: "terminal", panes: [pane(1), pane(1)] }, { kind: "terminal", panes: [pane(1)] }] });
    assert.deepEqual(restoreTabs(text).tabs.map((t) => t.panes.length), [1]);
  });

  test("a moved terminal tab carries its sessions, servers, titles and split, beside screen tabs", () => {
    let state = addTab(NO_TERM_TABS, [pane(1)]);
    state = splitTab(state, state.active!, pane(2), "columns")!;
    const payload = terminalTabPayload(state.tabs[0]!);
    const value = JSON.parse(payload);
    assert.equal(value.tabs[0].kind, "terminal");
    const [tab] = readTerminalTabs(payload);
    assert.deepEqual(tab!.panes, [pane(1), pane(2)]);
    assert.equal(tab!.split, "columns");
    // The frame's reader skips terminal tabs, and the terminal reader skips screens.
    assert.deepEqual(readTabsPayload(payload), []);
    assert.deepEqual(readTerminalTabs(tabsPayload(["audit"])), []);
  });
});
