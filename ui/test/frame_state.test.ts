import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Server } from "@klv/commands";
import { matchActions, serverActions, type Action } from "../src/components/palette";
import { recentFirst, splitRecent } from "../src/components/recent";
import { savedServer } from "./servers_fixture";
import { activeScreen, closeTab, cycleTab, detachedLabel, MAX_TABS, NO_TABS, openTab, readTabsPayload, SCREENS, tabsPayload } from "../src/components/tabs";

describe("tabs", () => {
  test("a screen has one tab; opening it again shows that tab", () => {
    let tabs = openTab(openTab(NO_TABS, "audit"), "settings");
    tabs = openTab(tabs, "audit");
    assert.deepEqual(tabs.open.map((t) => t.screen), ["audit", "settings"]);
    assert.equal(activeScreen(tabs), "audit");
  });

  test("tabs do not pile up: a new one beyond the bound closes the oldest that holds no work", () => {
    const others = SCREENS.filter((s) => s !== "terminals" && s !== "editor");
    let tabs = (["terminals", "editor", ...others] as const).reduce((t, s) => openTab(t, s), NO_TABS);
    assert.equal(tabs.open.length, MAX_TABS);
    const shown = tabs.open.map((t) => t.screen);
    assert.deepEqual(shown.slice(0, 2), ["terminals", "editor"]);
    assert.deepEqual(shown.slice(2), others.slice(others.length - (MAX_TABS - 2)));
    assert.equal(activeScreen(tabs), others[others.length - 1]);
    // Showing an open one again adds nothing and closes nothing.
    tabs = openTab(tabs, "terminals");
    assert.equal(tabs.open.length, MAX_TABS);
    assert.equal(activeScreen(tabs), "terminals");
  });

  test("closing the shown tab shows its right neighbour, else its left one", () => {
    let tabs = ["audit", "policy", "settings"].reduce((t, s) => openTab(t, s as never), NO_TABS);
    const [a, p, s] = tabs.open;
    tabs = { ...tabs, active: p!.key };
    tabs = closeTab(tabs, p!.key);
    assert.equal(activeScreen(tabs), "settings");
    tabs = closeTab(tabs, s!.key);
    assert.equal(activeScreen(tabs), "audit");
    tabs = closeTab(tabs, a!.key);
    assert.deepEqual(tabs, { open: [], active: null });
    assert.deepEqual(closeTab(tabs, "gone"), tabs);
  });

  test("closing another tab keeps the shown one", () => {
    const tabs = openTab(openTab(NO_TABS, "audit"), "lock");
    assert.equal(activeScreen(closeTab(tabs, tabs.open[0]!.key)), "lock");
  });

  test("cycling wraps both ways", () => {
    const tabs = ["audit", "policy", "settings"].reduce((t, s) => openTab(t, s as never), NO_TABS);
    assert.equal(activeScreen(cycleTab(tabs, 1)), "audit");
    assert.equal(activeScreen(cycleTab(tabs, -1)), "policy");
    assert.equal(activeScreen(cycleTab(cycleTab(tabs, 1), -1)), "settings");
    assert.deepEqual(cycleTab(NO_TABS, 1), NO_TABS);
  });

  test("tabs survive the move to another window", () => {
    assert.deepEqual(readTabsPayload(tabsPayload(["audit", "policy"])), ["audit", "policy"]);
  });

  const payloads: [string, string, string[]][] = [
    ["not JSON", "{", []],
    ["another format", JSON.stringify({ format: 2, tabs: [{ screen: "audit" }] }), []],
    ["no list", JSON.stringify({ format: 1, tabs: "audit" }), []],
    ["unknown screens and repeats", JSON.stringify({ format: 1, tabs: [{ screen: "terminal" }, { screen: "audit" }, null, { screen: "audit" }, { screen: "__proto__" }] }), ["audit"]],
  ];
  for (const [name, text, want] of payloads) test(`a payload with ${name}`, () => assert.deepEqual(readTabsPayload(text), want));

  test("a window label the backend accepts", () => {
    const label = detachedLabel("3F2B9C1E-8D4A-4F6B-9E2D-7A1C5B3E9F00");
    assert.match(label, /^detached-[a-z0-9-]{1,48}$/);
    assert.equal(label, "detached-3f2b9c1e-8d4a-4f6b-9e2d-7a1c5b3e9f00");
  });
});

describe("command palette", () => {
  const noop = () => undefined;
  const actions: Action[] = [
    { id: "open-audit", title: "Open Audit log", group: "Operations", run: noop },
    { id: "open-settings", title: "Open Settings", group: "Settings", run: noop },
    { id: "lock-now", title: "Lock now", group: "App lock", run: noop },
    { id: "open-lock", title: "Open App lock", group: "Settings", run: noop },
  ];
  const ids = (query: string) => matchActions(actions, query).map((a) => a.id);

  test("an empty query lists every action in order", () => assert.deepEqual(ids("  "), ["open-audit", "open-settings", "lock-now", "open-lock"]));
  test("every word must match, in any order, case ignored", () => {
    assert.deepEqual(ids("LOG audit"), ["open-audit"]);
    assert.deepEqual(ids("settings open"), ["open-settings", "open-lock"]);
    assert.deepEqual(ids("nothing here"), []);
  });
  test("titles that start with the first word come first, then words inside titles", () => {
    assert.deepEqual(ids("lock"), ["lock-now", "open-lock"]);
  });
});

describe("servers in the palette", () => {
  const servers: Server[] = [
    savedServer({ id: "w1", name: "web-1", host: "10.1.0.1", tags: ["frontend", "eu"], group_name: "lab/loopback" }),
    savedServer({ id: "w2", name: "web-2", host: "web2.example.net", tags: ["frontend"] }),
    savedServer({ id: "db", name: "db-main", host: "10.2.0.9", tags: ["postgres"], group_name: "prod/data" }),
    savedServer({ id: "rdp", name: "desk", host: "10.3.0.4", protocols: ["rdp"] }),
  ];
  const opened: string[] = [];
  const actions = serverActions(servers, { terminal: (s) => opened.push(`terminal ${s.name}`), editor: (s) => opened.push(`editor ${s.name}`) });
  const found = (query: string) => matchActions(actions, query).map((a) => a.title);

  const queries: [string, string[]][] = [
    ["web", ["web-1", "web-2"]],
    ["10.2.0", ["db-main"]],
    ["example.net", ["web-2"]],
    ["frontend", ["web-1", "web-2"]],
    ["postgres", ["db-main"]],
    ["lab/loop", ["web-1"]],
    ["prod", ["db-main"]],
    ["eu web", ["web-1"]],
    ["nothing-like-it", []],
  ];
  for (const [query, want] of queries) test(`found by name, host, tag or folder: “${query}”`, () => assert.deepEqual(found(query), want));

  test("Enter opens a terminal, the alternate key the editor; a server without SSH opens the editor", async () => {
    opened.length = 0;
    const [web, , , desk] = actions;
    await web!.run();
    await web!.alternate!.run();
    await desk!.run();
    assert.deepEqual(opened, ["terminal web-1", "editor web-1", "editor desk"]);
    assert.equal(web!.alternate!.key, "Ctrl+E");
    assert.equal(desk!.alternate, undefined);
    assert.equal(web!.detail, "10.1.0.1 · lab/loopback · frontend, eu");
  });
});

describe("recently opened first", () => {
  const list = ["a", "b", "c", "d"].map((id) => ({ id }));
  const cases: [string, string[], string[]][] = [
    ["no history keeps the order", [], ["a", "b", "c", "d"]],
    ["newest first, each server once", ["c", "a", "c", "c"], ["c", "a", "b", "d"]],
    ["servers no longer saved are skipped", ["gone", "d"], ["d", "a", "b", "c"]],
  ];
  for (const [name, history, want] of cases)
    test(name, () => assert.deepEqual(recentFirst(list, history.map((server_id) => ({ server_id }))).map((s) => s.id), want));

  test("the split keeps the recent apart from the rest", () => {
    const { recent, rest } = splitRecent(list, [{ server_id: "b" }]);
    assert.deepEqual([recent.map((s) => s.id), rest.map((s) => s.id)], [["b"], ["a", "c", "d"]]);
  });
});
