import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after as atTheEnd, describe, test } from "node:test";
import { handleEdits, requestEdit, type EditRequest } from "../src/components/editor_hub";
import { handle, request } from "../src/components/inventory_hub";
import { after, hubRoad, Piece, routeLazily, type Road } from "../src/frame/screen_loading";

// The pieces are real module files in a private folder, loaded by node's own import() as the
// window loads them from its page folder.
const folder = mkdtempSync(path.join(tmpdir(), "klv-pieces-"));
(globalThis as { document?: unknown }).document = { baseURI: pathToFileURL(folder + "/").href };
atTheEnd(() => rmSync(folder, { recursive: true, force: true }));

function writePiece(name: string, text: string): void {
  const file = path.join(folder, "pieces", name + ".js");
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

describe("a piece", () => {
  test("that failed to load loads on the next try; it runs once, and its waiters hear of it before the callers of load", async () => {
    const piece = new Piece<{ value: number }>("features/late/late");
    await assert.rejects(piece.load());
    assert.equal(piece.loaded, null);
    writePiece("features/late/late", "globalThis.lateRuns = (globalThis.lateRuns ?? 0) + 1; export const value = 7;");
    const heard: string[] = [];
    piece.whenLoaded((m) => heard.push(`waiter ${m.value}`));
    const [first, second] = await Promise.all([piece.load().then((m) => (heard.push("caller"), m)), piece.load()]);
    assert.deepEqual(heard, ["waiter 7", "caller"]);
    assert.equal(first, second);
    assert.equal(await piece.load(), first);
    assert.equal(piece.loaded, first);
    assert.equal((globalThis as { lateRuns?: number }).lateRuns, 1, "the module ran once");
    piece.whenLoaded((m) => heard.push(`late waiter ${m.value}`));
    assert.deepEqual(heard, ["waiter 7", "caller", "late waiter 7"], "a waiter after the load hears at once");
  });
});

describe("a screen after its state's piece", () => {
  test("gets its module only once the state's route has run, and not at all while the screen's piece fails", async () => {
    writePiece("features/pair/state", "export const kind = 'state';");
    const state = new Piece<{ kind: string }>("features/pair/state");
    const screen = new Piece<{ kind: string }>("features/pair/screen");
    const both = after(state, screen);
    const heard: string[] = [];
    state.whenLoaded(() => heard.push("route"));
    await assert.rejects(both.load());
    assert.deepEqual([heard, both.loaded], [["route"], null]);
    writePiece("features/pair/screen", "export const kind = 'screen';");
    const m = await both.load().then((m) => (heard.push("screen"), m));
    assert.deepEqual([heard, m.kind, both.loaded?.kind], [["route", "screen"], "screen", "screen"]);
  });
});

// The same story over both roads a request takes: the inventory hub and the editor's.
const roads: { name: string; road: Road<unknown>; ask: (id: string) => void; route: (got: string[]) => () => void }[] = [
  {
    name: "the inventory hub",
    road: hubRoad("openTunnels") as Road<unknown>,
    ask: (id) => request("openTunnels", { serverId: id }),
    route: (got) => handle("openTunnels", (r) => got.push(r.serverId ?? "")),
  },
  {
    name: "the editor's hub",
    road: { listen: handleEdits, send: requestEdit } as Road<unknown>,
    ask: (id) => requestEdit({ serverId: id, serverName: id, path: `/etc/${id}` }),
    route: (got) => handleEdits((r: EditRequest) => got.push(r.serverId)),
  },
];

describe("requests of a feature not loaded yet", () => {
  for (const [i, { name, road, ask, route }] of roads.entries())
    test(`over ${name}: open the screen, wait through a failed load, then reach the feature's own route in their order`, async () => {
      const piece = new Piece<{ loaded: boolean }>(`features/routed/routed_${i}`);
      const got: string[] = [];
      let opened = 0;
      let routes = 0;
      const stop = routeLazily(road, piece, () => (opened += 1), () => ((routes += 1), route(got)));
      ask("a");
      ask("b");
      await assert.rejects(piece.load(), "the piece is not there yet");
      assert.deepEqual([opened, got], [2, []], "each request opens the screen; none is lost to the failed load");
      writePiece(`features/routed/routed_${i}`, "export const loaded = true;");
      await piece.load();
      assert.deepEqual(got, ["a", "b"]);
      ask("c");
      assert.deepEqual([opened, routes, got], [2, 1, ["a", "b", "c"]], "later requests go to the feature's route alone");
      stop();
      ask("d");
      assert.deepEqual(got, ["a", "b", "c"], "stopped: the route no longer hears");
      // What the stopped road left waiting goes to the next listener, not to this test's others.
      road.listen(() => undefined)();
    });

  test("a piece loaded by its screen first takes over the road before any request", async () => {
    writePiece("features/routed/first", "export const loaded = true;");
    const piece = new Piece<{ loaded: boolean }>("features/routed/first");
    const got: string[] = [];
    let opened = 0;
    const stop = routeLazily(hubRoad("openContainers"), piece, () => (opened += 1), () => handle("openContainers", (r) => got.push(r.serverId)));
    await piece.load();
    request("openContainers", { serverId: "x" });
    assert.deepEqual([opened, got], [0, ["x"]]);
    stop();
  });
});
