import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { matchActions, type Action } from "../src/components/palette";
import { activeScreen, closeTab, cycleTab, detachedLabel, NO_TABS, openTab, readTabsPayload, tabsPayload } from "../src/components/tabs";

describe("tabs", () => {
  test("a screen has one tab; opening it again shows that tab", () => {
    let tabs = openTab(openTab(NO_TABS, "audit"), "settings");
    tabs = openTab(tabs, "audit");
    assert.deepEqual(tabs.open.map((t) => t.screen), ["audit", "settings"]);
    assert.equal(activeScreen(tabs), "audit");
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
