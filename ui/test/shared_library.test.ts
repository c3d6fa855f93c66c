import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  emptyLibraryLines,
  itemActions,
  permissionWords,
  publishChoices,
  readItems,
  readLibrary,
  removeQuestion,
  restoreQuestion,
  versionFacts,
  type SharedItem,
} from "../src/features/organization/shared_library";
import { playerRow, sharedRowText } from "../src/features/recordings/shared_recordings";
import { canRun, runConfirmations, runEnd } from "../src/features/snippets/shared_run";
import type { SharedRecording, SharedSnippet, StreamSummary } from "@klv/commands";

const item = (extra: Partial<SharedItem> = {}): SharedItem => ({
  item_id: "i1",
  kind: "runbook",
  name: "Rotate logs",
  description: "",
  content: "name: Rotate logs\n",
  tags: [],
  versions: [{ number: 3, author: "u@example.com", created_at: "2026-12-28T10:00:00+00:00", plan_hash: "0123456789abcdef", content_yaml: "y", restored_from: 1 }],
  permissions: ["view", "use"],
  ...extra,
});

describe("shared library", () => {
  test("permission words and the actions they allow", () => {
    const cases: [string[], string, boolean, string[]][] = [
      [[], "no access", false, []],
      [["view"], "view", false, ["versions"]],
      [["view", "use"], "view, run or copy", false, ["copy", "versions"]],
      [["view", "use", "edit"], "view, run or copy, change", false, ["copy", "publish", "remove", "versions", "restore"]],
      [["view", "approve"], "view, approve", true, ["versions", "permissions"]],
      [["manage", "view", "use", "edit", "approve"], "view, run or copy, change, approve, manage", true, ["copy", "publish", "remove", "versions", "restore", "permissions"]],
    ];
    for (const [levels, words, admin, shown] of cases) {
      assert.equal(permissionWords(levels), words);
      const actions = itemActions(item({ permissions: levels }), admin);
      assert.deepEqual(
        Object.entries(actions).flatMap(([k, v]) => (v ? [k] : [])),
        shown,
        levels.join(","),
      );
    }
    // A snippet has no versions, restores or resource permissions.
    const snippet = itemActions(item({ kind: "snippet", permissions: ["view", "use", "edit", "manage"] }), true);
    assert.deepEqual([snippet.versions, snippet.restore, snippet.permissions], [false, false, false]);
  });

  test("the version list's texts", () => {
    assert.deepEqual(versionFacts(item().versions[0]!), ["version 3", "u@example.com", "plan 0123456789ab", "restored from version 1"]);
    assert.deepEqual(versionFacts({ number: 1, author: "", created_at: "", plan_hash: "", content_yaml: null, restored_from: null }), ["version 1", "unknown author", "YAML no longer kept"]);
    assert.equal(restoreQuestion(item(), 1), "Make version 1 current again? It is recorded as version 4.");
    assert.equal(removeQuestion("Rotate logs", "Acme"), "Remove Rotate logs from Acme? Every member loses it at their next sync.");
    assert.deepEqual(emptyLibraryLines("Acme", false), ["Nothing is shared in Acme yet."]);
    assert.deepEqual(emptyLibraryLines("Acme", true), ["Nothing is shared in Acme yet.", "Publishing the first item creates the shared library."]);
  });

  test("sharing offers an update of the shared item of the same name and kind the user may change", () => {
    const items = [
      item({ item_id: "a", permissions: ["view", "use", "edit"] }),
      item({ item_id: "b", permissions: ["view", "use"] }),
      item({ item_id: "c", kind: "snippet", permissions: ["edit"] }),
      item({ item_id: "d", name: "rotate logs", permissions: ["edit"] }),
    ];
    assert.deepEqual(publishChoices("runbook", "Rotate logs", "Acme", items), [
      { label: "Share with Acme as a new item", itemId: null },
      { label: "Update Rotate logs", itemId: "a" },
    ]);
    assert.deepEqual(publishChoices("snippet", "Other", "Acme", items), [{ label: "Share with Acme as a new item", itemId: null }]);
  });

  test("the readers take missing lists as empty and skip what they cannot read", () => {
    const read = readItems([
      { item_id: "i1", kind: "runbook", name: "<b>x</b>", versions: [{ number: 2, content_yaml: null, extra: 1 }, { author: "no number" }], unknown: true },
      { item_id: "i2", kind: "snippet", content: "uptime", tags: ["a", 3] },
      { item_id: "i3", kind: "other" },
      "junk",
    ]);
    assert.equal(read.length, 2);
    assert.equal(read[0]!.name, "<b>x</b>");
    assert.deepEqual(read[0]!.versions, [{ number: 2, author: "", created_at: "", plan_hash: "", content_yaml: null, restored_from: null }]);
    assert.deepEqual(read[0]!.permissions, []);
    assert.deepEqual(read[1]!.tags, ["a"]);
    assert.deepEqual(readItems(null), []);
    assert.deepEqual(readLibrary({}), { vault_id: null, permissions: [] });
    assert.deepEqual(readLibrary({ vault_id: "v", permissions: ["view"] }), { vault_id: "v", permissions: ["view"] });
  });
});

describe("shared recordings", () => {
  const rec = (extra: Partial<SharedRecording> = {}): SharedRecording => ({
    item_id: "i1",
    org_id: "o1",
    mine: false,
    removable: false,
    pending: false,
    title: "<b>web-1</b>",
    kind: "ssh",
    server_name: "web-1",
    environment: " Production ",
    started_at: "2026-12-28T10:00:00Z",
    duration_secs: 61.5,
    shared_by: "u@example.com",
    shared_at: "2026-12-28T10:05:00Z",
    bookmarks: [],
    size_bytes: 2048,
    ...extra,
  });

  test("rows say what is pending, whose it is and whether it is production", () => {
    const t = sharedRowText(rec({ pending: true, mine: true, bookmarks: [{ id: "b", at_ms: 1, note: "n" }] as SharedRecording["bookmarks"] }));
    assert.equal(t.title, "<b>web-1</b>");
    assert.deepEqual(t.state, ["waiting to upload", "yours"]);
    assert.equal(t.production, true);
    assert.equal(t.duration, "1:02");
    assert.equal(t.size, "2 KiB");
    assert.equal(t.bookmarks, "1 bookmark");
    assert.deepEqual(sharedRowText(rec({ environment: "staging" })).state, []);
    assert.equal(sharedRowText(rec({ environment: null })).production, false);
  });

  test("the player reads a shared recording by its item", () => {
    const row = playerRow(rec());
    assert.equal(row.id, "i1");
    assert.equal(row.active, false);
    assert.equal(row.part, 1);
  });
});

describe("shared snippets", () => {
  const snippet = (permissions: string[]): SharedSnippet => ({ item_id: "s1", org_id: "o1", label: "disk", command: "df -h", tags: [], permissions });

  test("only a snippet the user may use is offered to run", () => {
    assert.equal(canRun(snippet(["view", "use"])), true);
    assert.equal(canRun(snippet(["view"])), false);
    assert.equal(canRun(snippet([])), false);
  });

  test("a run asks for the production and the destructive confirmation as every run does", () => {
    const review = (destructive: boolean, confirm_all = false) => ({ destructive, confirm_all });
    const none = { production: false, destructive: false };
    const both = { production: true, destructive: true };
    const cases: [string, { environment: string } | null, ReturnType<typeof review> | null, typeof none, [boolean, boolean, boolean]][] = [
      ["no server chosen", null, review(false), both, [false, false, false]],
      ["the command not judged yet", { environment: "dev" }, null, both, [false, false, false]],
      ["a plain run", { environment: "dev" }, review(false), none, [false, false, true]],
      ["production, unticked", { environment: " Production " }, review(false), none, [true, false, false]],
      ["production, ticked", { environment: "production" }, review(false), { production: true, destructive: false }, [true, false, true]],
      ["prod is not production", { environment: "prod" }, review(false), none, [false, false, true]],
      ["destructive, unticked", { environment: "dev" }, review(true), none, [false, true, false]],
      ["destructive on production needs both", { environment: "PRODUCTION" }, review(true), { production: true, destructive: false }, [true, true, false]],
      ["both ticked", { environment: "production" }, review(true), both, [true, true, true]],
      ["confirm-all asks both anywhere", { environment: "dev" }, review(false, true), { production: true, destructive: false }, [true, true, false]],
    ];
    for (const [what, server, r, ticked, [production, destructive, ready]] of cases) {
      const c = runConfirmations(server, r, ticked);
      assert.deepEqual([c.productionNeeded, c.destructiveNeeded, c.ready], [production, destructive, ready], what);
    }
  });

  test("the end of a run says how it ended", () => {
    const base: StreamSummary = { exit_code: 0, termination: null, timed_out: false, cancelled: false, stdout_truncated: false, stderr_truncated: false, duration_ms: 12 };
    const cases: [Partial<StreamSummary>, string][] = [
      [{}, "Finished · exit code 0"],
      [{ exit_code: 2 }, "Failed · exit code 2"],
      [{ exit_code: null, cancelled: true }, "Stopped · exit code none"],
      [{ exit_code: null, timed_out: true }, "Timed out · exit code none"],
      [{ stderr_truncated: true }, "Finished · exit code 0 · cut at the stream limit"],
    ];
    for (const [extra, text] of cases) assert.equal(runEnd({ ...base, ...extra }), text, JSON.stringify(extra));
  });
});
