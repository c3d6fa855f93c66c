// Synced records as the screens see them: which names are conflict copies and which record a
// copy was made beside, the Snippets model, and the reloads after a pass applied something.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { CommandSnippet } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { changedElsewhere, changedElsewhereText, conflictNote, isConflictCopy, originalName, originalOf } from "../src/components/conflict_copy";
import { inventoryStore } from "../src/features/servers/inventory";
import { changedUnderneath, formOf, inputOf, isCopy, keepSelection, newForm, otherVersion, refusedField, visible } from "../src/features/snippets/snippets";
import { FakeBridge } from "./fake_bridge";
import { savedServer } from "./servers_fixture";

describe("conflict copies", () => {
  test("only a name ending in the suffix, with something before it, is a copy", () => {
    const cases: [string, boolean][] = [
      ["web (conflict copy)", true],
      ["web (conflict copy) (conflict copy)", true],
      [" (conflict copy)", false],
      ["web (Conflict Copy)", false],
      ["web (conflict copy) ", false],
      ["<img src=x onerror=alert(1)> (conflict copy)", true],
    ];
    for (const [name, copy] of cases) assert.equal(isConflictCopy(name), copy, name);
    assert.equal(originalName("web (conflict copy) (conflict copy)"), "web (conflict copy)");
    assert.equal(originalName("web"), null);
  });

  test("the original prefers the same host, port and user, and is never the copy itself", () => {
    type S = { id: string; name: string; host: string };
    const servers: S[] = [
      { id: "1", name: "web", host: "other.example" },
      { id: "2", name: "web", host: "web.example" },
      { id: "3", name: "web (conflict copy)", host: "web.example" },
      { id: "4", name: "db", host: "web.example" },
    ];
    const copy = servers[2]!;
    const near = originalOf(copy, servers, (s) => s.name, (s) => s.host === copy.host);
    assert.equal(near?.id, "2");
    assert.equal(originalOf(copy, servers, (s) => s.name)?.id, "1");
    assert.equal(originalOf(servers[0]!, servers, (s) => s.name), null);
    assert.equal(originalOf(copy, [copy], (s) => s.name), null);
  });

  test("the note names the kind of record", () => {
    assert.match(conflictNote("snippet"), /another device changed the same snippet\. Keep/);
    // With the version it was made beside gone, the other device deleted it: no word of a change.
    const deleted = conflictNote("server", false);
    assert.match(deleted, /another device deleted this server while it was changed here/);
    assert.doesNotMatch(deleted, /changed the same|both versions/);
  });
});

describe("the Snippets model", () => {
  const s = (id: string, label: string, command = "uptime", tags: string[] = [], updated_at = "1"): CommandSnippet => ({
    id,
    label,
    command,
    tags,
    created_at: "0",
    updated_at,
  });

  test("the filter wants every word in the label, command or tags, in any case", () => {
    const list = [s("1", "Disk", "df -h", ["storage"]), s("2", "Load", "uptime", ["cpu"])];
    assert.deepEqual(visible(list, "").map((x) => x.id), ["1", "2"]);
    assert.deepEqual(visible(list, "DF storage").map((x) => x.id), ["1"]);
    assert.deepEqual(visible(list, "cpu uptime").map((x) => x.id), ["2"]);
    assert.deepEqual(visible(list, "cpu df").map((x) => x.id), []);
  });

  test("the form becomes the save's input with trimmed tags", () => {
    assert.deepEqual(inputOf({ id: null, label: "a", command: "b", tags: " x, ,y ," }), { id: null, label: "a", command: "b", tags: ["x", "y"] });
    assert.deepEqual(formOf(s("1", "Disk", "df", ["a", "b"])), { id: "1", label: "Disk", command: "df", tags: "a, b" });
  });

  test("refusals go beside their field", () => {
    const cases: [string, string | null][] = [
      ["snippet label is required", "label"],
      ["snippet label must be 80 characters or less", "label"],
      ["snippet command is required", "command"],
      ["snippet can target at most 16 tags", "tags"],
      ["The workspace is locked.", null],
    ];
    for (const [text, field] of cases) assert.equal(refusedField(text), field, text);
  });

  test("a reload keeps the selection, or the row now at its place", () => {
    const before = [s("1", "a"), s("2", "b"), s("3", "c")];
    assert.equal(keepSelection("2", before, [s("1", "a"), s("2", "b2")]), "2");
    assert.equal(keepSelection("2", before, [s("1", "a"), s("3", "c")]), "3");
    assert.equal(keepSelection("3", before, [s("1", "a")]), "1");
    assert.equal(keepSelection(null, before, before), null);
  });

  test("an open editor notices a change underneath it", () => {
    const base = s("1", "a", "uptime", [], "t1");
    const form = formOf(base);
    assert.equal(changedUnderneath(form, base, [base]), false);
    assert.equal(changedUnderneath(form, base, [s("1", "a", "w", [], "t2")]), true);
    assert.equal(changedUnderneath(form, base, []), true);
    assert.equal(changedUnderneath(newForm(), null, []), false);
  });

  test("a copy shows the other version of the same label", () => {
    const list = [s("1", "disk"), s("2", "disk (conflict copy)")];
    assert.equal(isCopy(list[1]!), true);
    assert.equal(otherVersion(list[1]!, list)?.id, "1");
    assert.equal(otherVersion(list[0]!, list), null);
  });
});

describe("reloads after a pass applied something", () => {
  test("an open editor learns that its record changed underneath, and only then", () => {
    const rows = [
      { id: "1", updated_at: "t1" },
      { id: "2", updated_at: "t5" },
    ];
    const cases: [string, string | null, string | null, boolean][] = [
      ["unchanged", "1", "t1", false],
      ["changed elsewhere", "1", "t0", true],
      ["deleted elsewhere", "9", "t1", true],
      ["not saved yet", null, null, false],
      ["saved but never opened from a row", "1", null, false],
    ];
    for (const [what, id, opened, changed] of cases) assert.equal(changedElsewhere(id, opened, rows), changed, what);
    assert.equal(changedElsewhereText("runbook"), "This runbook changed on another device; Reload or keep editing");
  });

  test("the inventory reads again once loaded, and keeps its selection and open folders", async () => {
    const bridge = new FakeBridge();
    let servers = [savedServer({ id: "a", name: "web" }), savedServer({ id: "b", name: "db" })];
    bridge.handle("servers_list", () => servers);
    bridge.handle("identities_overview", () => ({ identities: [], group_defaults: [], server_links: {} }));
    const store = inventoryStore(new Client(bridge));
    const lists = () => bridge.calls.filter((c) => c.name === "servers_list").length;
    bridge.emit("sync-applied", null);
    assert.equal(lists(), 0, "nothing is read before the first load");
    await store.ensureLoaded();
    store.selection.add("a");
    store.open.add("folder:lab");
    servers = [savedServer({ id: "a", name: "web" }), savedServer({ id: "c", name: "web (conflict copy)" })];
    bridge.emit("sync-applied", null);
    await store.reload();
    assert.equal(lists() >= 2, true);
    assert.deepEqual(store.current.servers.map((s) => s.name).sort(), ["web", "web (conflict copy)"]);
    assert.deepEqual([...store.selection], ["a"]);
    assert.equal(store.open.has("folder:lab"), true);
  });
});
