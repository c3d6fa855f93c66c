// Folder compare and sync on the page against the fake bridge: what each direction and Mirror
// plan for every status (and what is never planned), the items' folders and times, the
// production confirmation, the result summary, and the compare view's calls (a fresh run id,
// Cancel with that id, Compare again with the same request).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Comparison, SyncEntry, SyncRunOutcome, SyncStatus } from "@klv/commands";
import { Client } from "../src/bridge/client";
import {
  actionFor,
  buildPlan,
  FolderSyncStore,
  nameConfirmed,
  needsTypedName,
  preselected,
  review,
  selectable,
  STATUSES,
  summary,
} from "../src/features/files/compare/folder_sync";
import { domainError, FakeBridge } from "./fake_bridge";

const file = (size: number, mtime: number) => ({ kind: "file" as const, size, mtime });
const folder = { kind: "dir" as const, size: 0, mtime: 7 };

function entry(status: SyncStatus, path: string = status): SyncEntry {
  const both = { local: file(1, 100), remote: file(2, 200) };
  switch (status) {
    case "only_local":
      return { path, status, local: file(1, 100), remote: null };
    case "only_remote":
      return { path, status, local: null, remote: file(2, 200) };
    case "bad_name":
      return { path, status, local: null, remote: file(2, 200) };
    case "type_clash":
      return { path, status, local: file(1, 100), remote: folder };
    case "link":
      return { path, status, local: { kind: "other", size: 0, mtime: 1 }, remote: folder };
    default:
      return { path, status, ...both };
  }
}

const comparison = (entries: SyncEntry[]): Comparison => ({ local: "/home/me/site", remote: "~/site", entries });

describe("the plan builder", () => {
  // Per status: what each direction (and Mirror) preselects, and the action a chosen row gets.
  // "-" is never planned; "(choose)" is a two-way "differ", planned only when the operator
  // chooses it.
  const table: Record<SyncStatus, Record<"upload" | "upload mirror" | "download" | "download mirror" | "both", string>> = {
    only_local: { upload: "upload", "upload mirror": "upload", download: "-", "download mirror": "delete_local", both: "upload" },
    only_remote: { upload: "-", "upload mirror": "delete_remote", download: "download", "download mirror": "download", both: "download" },
    newer_local: { upload: "upload", "upload mirror": "upload", download: "(download)", "download mirror": "(download)", both: "upload" },
    newer_remote: { upload: "(upload)", "upload mirror": "(upload)", download: "download", "download mirror": "download", both: "download" },
    differ: { upload: "(upload)", "upload mirror": "(upload)", download: "(download)", "download mirror": "(download)", both: "(choose)" },
    same: { upload: "-", "upload mirror": "-", download: "-", "download mirror": "-", both: "-" },
    type_clash: { upload: "-", "upload mirror": "-", download: "-", "download mirror": "-", both: "-" },
    link: { upload: "-", "upload mirror": "-", download: "-", "download mirror": "-", both: "-" },
    case_clash: { upload: "-", "upload mirror": "-", download: "-", "download mirror": "-", both: "-" },
    bad_name: { upload: "-", "upload mirror": "-", download: "-", "download mirror": "-", both: "-" },
  };
  for (const status of STATUSES) {
    for (const [column, want] of Object.entries(table[status])) {
      test(`${status} × ${column}`, () => {
        const [direction, mirrorWord] = column.split(" ") as ["upload" | "download" | "both", string | undefined];
        const mirror = mirrorWord === "mirror";
        const e = entry(status);
        const pre = preselected([e], direction, mirror).has(e.path);
        const action = actionFor(e, direction, mirror);
        if (want === "-") {
          assert.equal(pre, false);
          assert.equal(action, null);
          // Not even a choice of the operator plans it.
          assert.deepEqual(buildPlan(comparison([e]), direction, mirror, new Set([e.path])).items, []);
        } else if (want.startsWith("(")) {
          assert.equal(pre, false, "left to the operator");
          const chosen = want === "(choose)" ? "upload" : want.slice(1, -1);
          assert.equal(action, chosen);
        } else {
          assert.equal(pre, true);
          assert.equal(action, want);
        }
      });
    }
  }

  test("Mirror is one direction only, and a two-way differ takes the operator's choice", () => {
    const entries = [entry("only_local", "a"), entry("only_remote", "b"), entry("differ", "c")];
    const plan = buildPlan(comparison(entries), "both", true, new Set(["a", "b", "c"]), new Map([["c", "download" as const]]));
    assert.equal(plan.mirror, false);
    assert.deepEqual(
      plan.items.map((i) => [i.path, i.action]),
      [["a", "upload"], ["b", "download"], ["c", "download"]],
    );
  });

  test("folders become folder items, downloads carry the server's time, order is kept", () => {
    const entries: SyncEntry[] = [
      { path: "d", status: "only_remote", local: null, remote: folder },
      { path: "d/f", status: "only_remote", local: null, remote: file(3, 1_700_000_123) },
      { path: "u", status: "only_local", local: folder, remote: null },
      { path: "x", status: "newer_local", local: file(1, 900), remote: file(1, 100) },
    ];
    const c = comparison(entries);
    const plan = buildPlan(c, "both", false, preselected(entries, "both", false));
    assert.deepEqual(plan, {
      local: "/home/me/site",
      remote: "~/site",
      direction: "both",
      mirror: false,
      production_confirmed: false,
      items: [
        { path: "d", is_dir: true, action: "download", mtime: 7 },
        { path: "d/f", is_dir: false, action: "download", mtime: 1_700_000_123 },
        { path: "u", is_dir: true, action: "upload", mtime: null },
        { path: "x", is_dir: false, action: "upload", mtime: null },
      ],
    });
    const mirrored = buildPlan(c, "upload", true, preselected(entries, "upload", true));
    assert.deepEqual(
      mirrored.items.map((i) => [i.path, i.action, i.is_dir]),
      [["d", "delete_remote", true], ["d/f", "delete_remote", false], ["u", "upload", true], ["x", "upload", false]],
    );
    assert.deepEqual(review(mirrored), { upload: 2, download: 0, deleteLocal: 0, deleteRemote: 2, first: ["d", "d/f", "u", "x"] });
  });

  test("rows that explain themselves are never selectable", () => {
    for (const s of ["type_clash", "link", "bad_name", "case_clash", "same"] as const) assert.equal(selectable(entry(s)), false, s);
    for (const s of ["only_local", "only_remote", "newer_local", "newer_remote", "differ"] as const) assert.equal(selectable(entry(s)), true, s);
  });
});

describe("the production confirmation", () => {
  const del = buildPlan(comparison([entry("only_remote", "gone")]), "upload", true, new Set(["gone"]));
  const localDel = buildPlan(comparison([entry("only_local", "gone")]), "download", true, new Set(["gone"]));
  const cases: [string, string, typeof del, boolean][] = [
    ["production server deleting there", "production", del, true],
    ["spelt with capitals and blanks", " Production ", del, true],
    ["staging server", "staging", del, false],
    ["production, local deletions only", "production", localDel, false],
  ];
  for (const [name, environment, plan, asks] of cases)
    test(name, () => assert.equal(needsTypedName(plan, { environment }), asks));
  test("the server's name, typed exactly", () => {
    assert.equal(nameConfirmed("web-01", { name: "web-01" }), true);
    assert.equal(nameConfirmed(" web-01 ", { name: "web-01" }), true);
    assert.equal(nameConfirmed("WEB-01", { name: "web-01" }), false);
    assert.equal(nameConfirmed("", { name: "web-01" }), false);
  });
});

describe("the result summary", () => {
  const clean: SyncRunOutcome = {
    copied: 3,
    failed_count: 0,
    failed: [],
    not_started: 0,
    cancelled: false,
    deleted: 0,
    kept_count: 0,
    kept: [],
    deletion_error: null,
    deletions_skipped: false,
    times_not_kept: 0,
  };
  test("a clean run says only what was copied", () => {
    assert.deepEqual(summary(clean), [{ text: "3 copied", tone: "ok" }]);
  });
  test("a run that did not do everything says each part", () => {
    const failed = Array.from({ length: 50 }, (_, i) => `f${i}: no`);
    const lines = summary({
      ...clean,
      copied: 1,
      failed_count: 60,
      failed,
      not_started: 8,
      cancelled: true,
      deleted: 2,
      kept_count: 1,
      kept: ["kept dir"],
      deletion_error: "stopped",
      deletions_skipped: true,
      times_not_kept: 4,
    });
    assert.deepEqual(
      lines.map((l) => l.text),
      ["1 copied", "60 failed (first 50 shown)", "8 not started", "Cancelled", "2 deleted", "1 kept", "Deletion error: stopped", "deletions skipped", "4 times not kept"],
    );
    assert.equal(lines[1]?.items?.length, 50);
    assert.deepEqual(lines[5]?.items, ["kept dir"]);
  });
});

describe("the compare view's calls", () => {
  test("compare under a fresh run id, cancel with it, compare again with the same request", async () => {
    const bridge = new FakeBridge();
    let release: (v: unknown) => void = () => {};
    bridge.handle("sftp_sync_compare", () => new Promise((r) => (release = r)));
    bridge.handle("sftp_sync_cancel", () => true);
    const store = new FolderSyncStore(new Client(bridge), "srv-1");
    const request = { local: "/home/me/site", remote: "~/site", excludes: ["*.tmp"], checksum: true, hour_shift: false };
    const first = store.compare(request);
    await new Promise((r) => setImmediate(r));
    assert.equal(store.phase, "comparing");
    const runId = store.runId;
    assert.match(runId ?? "", /^cmp-[0-9a-f-]{36}$/);
    await store.cancel();
    release(comparison([entry("same", "a")]));
    await first;
    assert.equal(store.phase, "compared");
    assert.deepEqual(bridge.calls[1], { name: "sftp_sync_cancel", args: { runId } });

    bridge.handle("sftp_sync_compare", () => {
      throw domainError("remote.operation_failed", "stopped");
    });
    await store.compareAgain();
    const again = bridge.calls[2]?.args as { runId: string; request: unknown };
    assert.deepEqual(again.request, request);
    assert.notEqual(again.runId, runId);
    assert.equal(store.error?.message, "stopped");
    assert.equal(store.comparison, null, "no older result stays under a failed comparison");
    assert.equal(store.phase, "form", "nothing is offered to review or mirror");
  });

  test("a run sends the plan and keeps the outcome", async () => {
    const bridge = new FakeBridge();
    const outcome: SyncRunOutcome = { copied: 1, failed_count: 0, failed: [], not_started: 0, cancelled: false, deleted: 0, kept_count: 0, kept: [], deletion_error: null, deletions_skipped: false, times_not_kept: 0 };
    bridge.handle("sftp_sync_run", () => outcome);
    const store = new FolderSyncStore(new Client(bridge), "srv-1");
    const plan = buildPlan(comparison([entry("only_local", "a")]), "upload", false, new Set(["a"]));
    await store.run({ ...plan, production_confirmed: true });
    assert.equal(store.phase, "done");
    assert.deepEqual(store.outcome, outcome);
    const sent = bridge.calls[0]?.args as { serverId: string; request: { production_confirmed: boolean; items: unknown[] } };
    assert.equal(sent.serverId, "srv-1");
    assert.equal(sent.request.production_confirmed, true);
    assert.equal(sent.request.items.length, 1);
  });
});
