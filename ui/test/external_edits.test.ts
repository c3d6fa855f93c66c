// The watches list of files edited outside, against the fake bridge: the list at load and from
// every event, what a watch offers by its status, the opens and their refusals (Settings offered
// only for a missing editor), the answers sent, and the question before a stop that loses changes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { WatchInfo } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { needsEditor, RESOLVES, statusText, STOP_WARNING, stopQuestion, watchActions, WatchStore } from "../src/features/files/external/watches";
import { domainError, FakeBridge } from "./fake_bridge";

function watch(over: Partial<WatchInfo> = {}): WatchInfo {
  return {
    id: "0123456789abcdef0123456789abcdef",
    server_id: "srv-1",
    path: "/etc/app.conf",
    local_path: "/home/ann/.local/share/kelvantrim/external-edit/0123456789abcdef0123456789abcdef/app.conf",
    status: { kind: "watching" },
    uploaded_at: null,
    ...over,
  };
}
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
}

describe("the watches list", () => {
  test("is read at load, replaced by each event, and counts the changes it tells", async () => {
    const bridge = new FakeBridge().handle("external_edits_list", () => [watch()]);
    const store = new WatchStore(new Client(bridge));
    let told = 0;
    store.subscribe(() => told++);
    const off = store.start();
    await settle();
    assert.deepEqual(store.watches, [watch()]);
    const second = watch({ id: "f".repeat(32), path: "/srv/<b>x</b>.txt", status: { kind: "uploading" } });
    bridge.emit("external-edits", [watch({ uploaded_at: 1_767_225_600_000 }), second]);
    assert.equal(store.watches.length, 2);
    assert.equal(store.watches[0]!.uploaded_at, 1_767_225_600_000);
    bridge.emit("external-edits", []);
    assert.deepEqual(store.watches, []);
    assert.ok(told >= 3);
    // A second start listens again but does not read the list again.
    off();
    store.start();
    await settle();
    assert.equal(bridge.calls.filter((c) => c.name === "external_edits_list").length, 1);
    bridge.emit("external-edits", [second]);
    assert.deepEqual(store.watches, [second]);
  });

  test("a refused read is kept as the list's error and the next read clears it", async () => {
    let locked = true;
    const bridge = new FakeBridge().handle("external_edits_list", () => {
      if (locked) throw domainError("app.locked", "Kelvantrim is locked. Unlock the workspace to continue.");
      return [watch()];
    });
    const store = new WatchStore(new Client(bridge));
    await store.load();
    assert.equal(store.error?.code, "app.locked");
    locked = false;
    await store.load();
    assert.equal(store.error, null);
    assert.equal(store.watches.length, 1);
  });
});

describe("what a watch offers", () => {
  const cases: { kind: string; message?: string; actions: string[]; stop: string | null; text: string }[] = [
    { kind: "watching", actions: ["open_again", "stop"], stop: null, text: "watching" },
    { kind: "uploading", actions: ["open_again", "stop"], stop: null, text: "uploading" },
    { kind: "conflict", actions: ["open_again", "overwrite", "reload", "retry", "stop"], stop: STOP_WARNING, text: "conflict" },
    { kind: "failed", message: "the transfer was cancelled", actions: ["open_again", "overwrite", "reload", "retry", "stop"], stop: STOP_WARNING, text: "failed: the transfer was cancelled" },
  ];
  for (const c of cases)
    test(c.kind, () => {
      const w = watch({ status: c.message === undefined ? { kind: c.kind } : { kind: c.kind, message: c.message } });
      assert.deepEqual(watchActions(w), c.actions);
      assert.equal(stopQuestion(w), c.stop);
      assert.equal(statusText(w), c.text);
    });

  test("the three answers, each with one line on what it does", () => {
    assert.deepEqual(
      RESOLVES.map((r) => [r.action, r.label]),
      [
        ["overwrite", "Overwrite the server copy"],
        ["reload", "Reload from the server"],
        ["retry", "Try again"],
      ],
    );
    for (const r of RESOLVES) assert.ok(r.what.length > 10 && !r.what.includes("\n"), r.action);
  });
});

describe("opening, answering and stopping", () => {
  test("an open adds its watch at once; a refusal is kept with its path, and only a missing editor offers Settings", async () => {
    const refusals: Record<string, unknown> = {
      "/srv/a.txt": domainError("validation.invalid_value", "choose an editor in Settings → Editor first", { field: "external_editor_path" }),
      "/srv/run.sh": domainError("validation.invalid_value", "run.sh could run as a program in its default app; choose an editor in Settings → Editor to open it", { field: "path" }),
    };
    const bridge = new FakeBridge().handle("sftp_external_open", (args) => {
      const refusal = refusals[args.path as string];
      if (refusal) throw refusal;
      return watch({ path: args.path as string });
    });
    const store = new WatchStore(new Client(bridge));
    assert.equal(await store.open("srv-1", "/srv/a.txt", true), null);
    assert.equal(store.openError?.path, "/srv/a.txt");
    assert.equal(needsEditor(store.openError!.error), true);
    assert.equal(await store.open("srv-1", "/srv/run.sh", false), null);
    assert.equal(store.openError?.error.message, "run.sh could run as a program in its default app; choose an editor in Settings → Editor to open it");
    assert.equal(needsEditor(store.openError!.error), false);
    const opened = await store.open("srv-1", "/etc/app.conf", false);
    assert.equal(opened?.path, "/etc/app.conf");
    assert.equal(store.openError, null);
    assert.deepEqual(store.watches, [watch()]);
    // The event that follows does not list it twice.
    assert.equal((await store.open("srv-1", "/etc/app.conf", false))?.id, watch().id);
    assert.equal(store.watches.length, 1);
    assert.deepEqual(
      bridge.calls.map((c) => c.args),
      [
        { serverId: "srv-1", path: "/srv/a.txt", withEditor: true },
        { serverId: "srv-1", path: "/srv/run.sh", withEditor: false },
        { serverId: "srv-1", path: "/etc/app.conf", withEditor: false },
        { serverId: "srv-1", path: "/etc/app.conf", withEditor: false },
      ],
    );
  });

  test("Open again asks for the same server and path", async () => {
    const bridge = new FakeBridge().handle("sftp_external_open", (args) => watch({ path: args.path as string }));
    const store = new WatchStore(new Client(bridge));
    await store.openAgain(watch({ server_id: "srv-9", path: "/var/x.log" }), true);
    assert.deepEqual(bridge.calls[0], { name: "sftp_external_open", args: { serverId: "srv-9", path: "/var/x.log", withEditor: true } });
  });

  test("an answer is sent with the watch's id and a refusal shows as the list's error", async () => {
    const bridge = new FakeBridge().handle("external_edit_resolve", (args) => {
      if (args.action === "retry") throw domainError("validation.invalid_value", "this file is not waiting for an answer", { field: "id" });
      return null;
    });
    const store = new WatchStore(new Client(bridge));
    for (const r of RESOLVES) await store.resolve("abc", r.action);
    assert.deepEqual(
      bridge.calls.map((c) => c.args),
      RESOLVES.map((r) => ({ id: "abc", action: r.action })),
    );
    assert.equal(store.error?.message, "this file is not waiting for an answer");
  });

  test("a watch in step stops at once; one with unsent changes asks first, and Keep watching sends nothing", async () => {
    const bridge = new FakeBridge().handle("external_edit_stop", () => null);
    const store = new WatchStore(new Client(bridge));
    const clean = watch({ id: "a".repeat(32) });
    const conflict = watch({ id: "b".repeat(32), status: { kind: "conflict" } });
    store.replace([clean, conflict]);
    store.askStop(clean);
    await settle();
    assert.deepEqual(bridge.calls, [{ name: "external_edit_stop", args: { id: clean.id } }]);
    assert.deepEqual(store.watches, [conflict]);

    store.askStop(conflict);
    assert.equal(store.stopping?.id, conflict.id);
    store.cancelStop();
    assert.equal(store.stopping, null);
    assert.equal(bridge.calls.length, 1);

    store.askStop(conflict);
    await store.confirmStop();
    assert.deepEqual(bridge.calls[1], { name: "external_edit_stop", args: { id: conflict.id } });
    assert.deepEqual(store.watches, []);
    assert.equal(store.snapshot().stopping, null);
  });

  test("a question about a watch that an event removed is dropped", () => {
    const store = new WatchStore(new Client(new FakeBridge()));
    const failed = watch({ status: { kind: "failed", message: "down" } });
    store.replace([failed]);
    store.askStop(failed);
    assert.equal(store.snapshot().stopping, failed.id);
    store.replace([]);
    assert.equal(store.stopping, null);
  });
});
