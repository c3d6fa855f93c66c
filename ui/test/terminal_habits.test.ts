// The habits of the terminal panes that need no window: numbered titles of one server's
// terminals, tab names with their stored and moved forms, the font zoom, the one-line paste and
// the words of the paste review's findings.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { stepZoom, zoomedSize, zoomKey, ZOOM_MAX_PX, ZOOM_MIN_PX } from "../src/features/terminals/font_zoom";
import { hasLineBreak, oneLine, riskWords, RISK_WORDS } from "../src/features/terminals/paste";
import {
  addTab,
  MAX_TAB_NAME,
  nextCopy,
  NO_TERM_TABS,
  numbered,
  paneTitle,
  readTerminalTabs,
  removePane,
  renameTab,
  restoreTabs,
  splitTab,
  storeTabs,
  tabTitle,
  terminalTabPayload,
  type PaneSpec,
  type TermTabs,
} from "../src/features/terminals/terminal_tabs";

const NAMES: Record<string, string> = { web: "web-1", db: "db-1" };
const nameOf = (id: string) => NAMES[id] ?? id;

// Opens a terminal of `serverId` in a new tab, numbered as the manager numbers it.
function open(state: TermTabs, sessionId: string, serverId: string): TermTabs {
  const copy = nextCopy(state, serverId);
  const spec: PaneSpec = { sessionId, serverId, title: nameOf(serverId), ...(copy > 1 ? { copy } : {}) };
  return addTab(state, [spec]);
}

function titles(state: TermTabs): string[] {
  return state.tabs.flatMap((t) => t.panes.map((p) => paneTitle(p, nameOf(p.serverId))));
}

describe("titles of several terminals of one server", () => {
  test("the second and third are numbered; other servers count on their own", () => {
    let state = open(NO_TERM_TABS, "a", "web");
    state = open(state, "b", "web");
    state = open(state, "c", "db");
    state = open(state, "d", "web");
    assert.deepEqual(titles(state), ["web-1", "web-1 (2)", "db-1", "web-1 (3)"]);
    assert.deepEqual(state.tabs.map((t) => tabTitle(t, nameOf)), ["web-1", "web-1 (2)", "db-1", "web-1 (3)"]);
  });

  test("a number freed by a closed terminal is given to the next one, and a split pane is numbered too", () => {
    let state = open(open(open(NO_TERM_TABS, "a", "web"), "b", "web"), "c", "web");
    state = removePane(state, "b");
    state = open(state, "d", "web");
    assert.deepEqual(titles(state), ["web-1", "web-1 (3)", "web-1 (2)"]);
    const copy = nextCopy(state, "web");
    state = splitTab(state, state.tabs[0]!.key, { sessionId: "e", serverId: "web", title: "web-1", copy }, "columns")!;
    assert.deepEqual(titles(state), ["web-1", "web-1 (4)", "web-1 (3)", "web-1 (2)"]);
  });

  const arriving: { name: string; here: string[]; copy?: number; want: string }[] = [
    { name: "a first terminal into a window without the server", here: [], copy: 2, want: "web-1 (2)" },
    { name: "its number taken here: the lowest free one", here: ["a", "b"], copy: 2, want: "web-1 (3)" },
    { name: "an unnumbered one beside a first here", here: ["a"], want: "web-1 (2)" },
    { name: "an unnumbered one into an empty window", here: [], want: "web-1" },
  ];
  for (const c of arriving)
    test(`a terminal that arrives keeps its number unless it is taken: ${c.name}`, () => {
      let state = NO_TERM_TABS;
      for (const id of c.here) state = open(state, id, "web");
      const spec = numbered(state, { sessionId: "moved", serverId: "web", title: "web-1", ...(c.copy ? { copy: c.copy } : {}) });
      assert.equal(paneTitle(spec, "web-1"), c.want);
    });
});

describe("renaming a tab", () => {
  const cases: { name: string; typed: string; want: string; named: boolean }[] = [
    { name: "a name", typed: "deploy logs", want: "deploy logs", named: true },
    { name: "white space around it trimmed", typed: "  build  ", want: "build", named: true },
    { name: "an empty name gives the title back", typed: "   ", want: "web-1 (2)", named: false },
    { name: "markup kept as text", typed: "<b>x</b>", want: "<b>x</b>", named: true },
    { name: "a long name cut to the limit in characters", typed: "é".repeat(MAX_TAB_NAME + 20), want: "é".repeat(MAX_TAB_NAME), named: true },
  ];
  for (const c of cases)
    test(c.name, () => {
      let state = open(open(NO_TERM_TABS, "a", "web"), "b", "web");
      const key = state.tabs[1]!.key;
      state = renameTab(state, key, "old name");
      state = renameTab(state, key, c.typed);
      const tab = state.tabs[1]!;
      assert.equal(tabTitle(tab, nameOf), c.want);
      assert.equal(tab.name !== undefined, c.named);
      assert.equal(tabTitle(state.tabs[0]!, nameOf), "web-1", "the other tab keeps its title");
    });

  test("the name and the numbers stay through a reload and go with a moved tab", () => {
    let state = open(open(NO_TERM_TABS, "a", "web"), "b", "web");
    state = renameTab(state, state.tabs[1]!.key, "tail of the log");
    const back = restoreTabs(storeTabs(state));
    assert.deepEqual(back.tabs.map((t) => [tabTitle(t, nameOf), t.panes.map((p) => paneTitle(p, nameOf(p.serverId)))]), [
      ["web-1", ["web-1"]],
      ["tail of the log", ["web-1 (2)"]],
    ]);
    const [moved] = readTerminalTabs(terminalTabPayload(state.tabs[1]!));
    assert.equal(moved!.name, "tail of the log");
    assert.equal(moved!.panes[0]!.copy, 2);
  });

  test("a stored name or number of the wrong shape is dropped", () => {
    const text = JSON.stringify({
      format: 1,
      tabs: [{ kind: "terminal", name: 7, panes: [{ sessionId: "a", serverId: "web", title: "web-1", copy: "2" }] }, { kind: "terminal", name: " ", panes: [{ sessionId: "b", serverId: "web", copy: 1.5 }] }],
    });
    const tabs = restoreTabs(text).tabs;
    assert.deepEqual(tabs.map((t) => [t.name, t.panes[0]!.copy]), [
      [undefined, undefined],
      [undefined, undefined],
    ]);
  });
});

describe("the font zoom", () => {
  test("steps a pixel at a time within the bounds, whatever the set size, and Ctrl+0 resets", () => {
    assert.equal(stepZoom(0, 13, "in"), 1);
    assert.equal(stepZoom(2, 13, "out"), 1);
    assert.equal(stepZoom(5, 13, "reset"), 0);
    let zoom = 0;
    for (let i = 0; i < 100; ++i) zoom = stepZoom(zoom, 24, "in");
    assert.equal(zoomedSize(24, zoom), ZOOM_MAX_PX);
    for (let i = 0; i < 100; ++i) zoom = stepZoom(zoom, 24, "out");
    assert.equal(zoomedSize(24, zoom), ZOOM_MIN_PX);
    // A zoom kept from a larger set size is brought back inside the bounds by the next step.
    assert.equal(zoomedSize(10, stepZoom(40, 10, "in")), ZOOM_MAX_PX);
  });

  const keys: { name: string; key: string; code?: string; shift?: boolean; alt?: boolean; ctrl?: boolean; want: string | null }[] = [
    { name: "Ctrl+=", key: "=", want: "in" },
    { name: "Ctrl++ (Shift and =)", key: "+", shift: true, want: "in" },
    { name: "the keypad's +", key: "+", code: "NumpadAdd", want: "in" },
    { name: "Ctrl+-", key: "-", want: "out" },
    { name: "Ctrl+0", key: "0", want: "reset" },
    { name: "0 without Ctrl", key: "0", ctrl: false, want: null },
    { name: "Ctrl+Alt+=", key: "=", alt: true, want: null },
    { name: "Ctrl+C", key: "c", want: null },
  ];
  for (const k of keys)
    test(`the key ${k.name}`, () =>
      assert.equal(zoomKey({ key: k.key, code: k.code ?? "", ctrlKey: k.ctrl ?? true, altKey: k.alt ?? false, metaKey: false }), k.want));
});

describe("pasting on one line", () => {
  const cases: [string, string, string][] = [
    ["two commands", "echo a\necho b\n", "echo a echo b"],
    ["CR LF and CR line ends", "echo a\r\necho b\recho c", "echo a echo b echo c"],
    ["a continued line loses its backslash", "ls \\\n  -l \\\n  /tmp", "ls -l /tmp"],
    ["an escaped backslash at a line's end stays", "echo x\\\\\necho y", "echo x\\\\ echo y"],
    ["empty lines and the breaks around the text go", "\n\n  uptime  \n\n", "uptime"],
    ["a line without a break is left alone", "echo 'a  b'", "echo 'a  b'"],
  ];
  for (const [name, text, want] of cases) test(name, () => assert.equal(oneLine(text), want));

  test("the choice is offered only for a text with a line break", () => {
    assert.equal(hasLineBreak("echo a\necho b"), true);
    assert.equal(hasLineBreak("echo a\recho b"), true);
    assert.equal(hasLineBreak("echo a; echo b"), false);
  });
});

describe("the paste review's findings in words", () => {
  // The kinds the backend's review reports, read from its source.
  function backendKinds(): string[] {
    const source = process.env.KLV_UI_SRC;
    assert.ok(source, "KLV_UI_SRC names the page's sources");
    const text = readFileSync(join(source, "..", "..", "src", "terminal", "shell_syntax", "paste_risk.cpp"), "utf8");
    const body = text.slice(text.indexOf("kind_name(PasteRiskKind kind)"));
    const kinds = [...body.slice(0, body.indexOf("\n}\n")).matchAll(/return "([A-Za-z]+)";/g)].map((m) => m[1]!);
    assert.ok(kinds.length >= 8, `the kinds read from the review: ${kinds}`);
    return kinds;
  }

  test("every kind the backend reports has words, and no words name a kind", () => {
    const kinds = backendKinds();
    assert.deepEqual(Object.keys(RISK_WORDS).sort(), [...kinds].sort());
    for (const kind of kinds) {
      const words = riskWords(kind);
      for (const text of [words.says, words.explains]) {
        assert.ok(!/[a-z][A-Z]/.test(text), `${kind}: ${text} reads like an internal name`);
        for (const other of kinds) assert.ok(!text.includes(other), `${kind}: ${text} names ${other}`);
      }
    }
    assert.equal(riskWords("recursiveDelete").says, "deletes files recursively");
    assert.equal(riskWords("pipeToShell").says, "pipes a download into a shell");
  });

  test("a kind this page does not know is told in words too, never by its name", () => {
    for (const kind of ["newKindOfRisk", "toString", "__proto__"]) {
      const words = riskWords(kind);
      assert.ok(!words.says.includes(kind) && !words.explains.includes(kind), kind);
      assert.match(words.says, /risk/);
    }
  });
});
