// The Recordings screen's logic against the fake bridge: the header and row texts, the filter,
// the keys, exports and deletes with the backend's refusals as given.
process.env.TZ = "UTC"; // the start times in names and questions are local times

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Bookmark, RecordingList, RecordingSummary } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { decodeError } from "../src/bridge/errors";
import {
  deleteQuestion,
  durationText,
  exportName,
  filterRows,
  headerLines,
  RecordingsModel,
  rowText,
  SHARE_REQUIRED_TEXT,
  sizeText,
  STOP_FIRST_TEXT,
} from "../src/features/recordings/recordings";
import { domainError, FakeBridge } from "./fake_bridge";

const MARKUP = `<img src=x onerror=alert(1)> & "web" <b>`;

function bookmark(n: number): Bookmark {
  return { id: `b-${n}`, at_ms: n * 1000, note: "", created_at: "2026-03-01T09:30:00Z" };
}

function rec(over: Partial<RecordingSummary>): RecordingSummary {
  return {
    id: "0f8e6d3c-1111-4000-8000-000000000001",
    title: "web-1",
    kind: "ssh",
    session_id: "s-1",
    server_id: "srv-1",
    server_name: "web-1",
    environment: "staging",
    shell: null,
    part: 1,
    started_at: "2026-03-01T09:30:00Z",
    duration_secs: 7.4,
    size_bytes: 1536,
    width: 80,
    height: 24,
    active: false,
    bookmarks: [],
    ...over,
  };
}

function listOf(recordings: RecordingSummary[], over: Partial<RecordingList> = {}): RecordingList {
  return {
    recordings,
    policy: "optional",
    total_bytes: recordings.reduce((n, r) => n + r.size_bytes, 0),
    cap_bytes: 2048 * 1024 * 1024,
    retention_days: 30,
    share: null,
    shared_ids: [],
    share_required: false,
    ...over,
  };
}

describe("recordings header and rows", () => {
  test("the header counts, sizes and the policy, and the sharing rule only when required", () => {
    const cases: { list: RecordingList; summary: string; share: string | null }[] = [
      { list: listOf([]), summary: "0 recordings · 0 B of 2 GiB · kept 30 days · recording is optional", share: null },
      {
        list: listOf([rec({})], { retention_days: 1, policy: "required", cap_bytes: 64 * 1024 * 1024 }),
        summary: "1 recording · 1.5 KiB of 64 MiB · kept 1 day · recording is required",
        share: null,
      },
      {
        list: listOf([rec({ size_bytes: 700 }), rec({ id: "b", size_bytes: 5 * 1024 * 1024 + 300 })], { share_required: true, policy: "forbidden" }),
        summary: "2 recordings · 5 MiB of 2 GiB · kept 30 days · recording is forbidden",
        share: SHARE_REQUIRED_TEXT,
      },
    ];
    for (const c of cases) assert.deepEqual(headerLines(c.list), { summary: c.summary, share: c.share });
    assert.equal(SHARE_REQUIRED_TEXT, "Your organization requires recordings of production servers to be shared and kept");
  });

  test("sizes and durations", () => {
    const sizes: [number, string][] = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1024, "1 KiB"],
      [1536, "1.5 KiB"],
      [12 * 1024 + 700, "13 KiB"],
      [68 * 1024 * 1024, "68 MiB"],
      [3 * 1024 ** 3, "3 GiB"],
    ];
    for (const [bytes, text] of sizes) assert.equal(sizeText(bytes), text, `${bytes} bytes`);
    const durations: [number, string][] = [
      [0, "0:00"],
      [0.4, "0:00"],
      [0.6, "0:01"],
      [7.4, "0:07"],
      [750, "12:30"],
      [3723.4, "1:02:03"],
      [Number.NaN, "0:00"],
    ];
    for (const [secs, text] of durations) assert.equal(durationText(secs), text, `${secs} s`);
  });

  test("each kind, later parts, bookmarks and a recording being written", () => {
    const cases: { r: RecordingSummary; kind: string; server: string; part: string | null; bookmarks: string | null; active: string | null }[] = [
      { r: rec({}), kind: "SSH", server: "web-1", part: null, bookmarks: null, active: null },
      { r: rec({ kind: "serial", part: 2, bookmarks: [bookmark(1)] }), kind: "serial", server: "web-1", part: "part 2", bookmarks: "1 bookmark", active: null },
      { r: rec({ kind: "telnet", bookmarks: [bookmark(1), bookmark(2), bookmark(3)] }), kind: "telnet", server: "web-1", part: null, bookmarks: "3 bookmarks", active: null },
      { r: rec({ kind: "local", shell: "zsh", server_id: null, server_name: null, active: true }), kind: "local shell (zsh)", server: "", part: null, bookmarks: null, active: "recording now" },
      { r: rec({ kind: "local", shell: null, server_name: null }), kind: "local shell", server: "", part: null, bookmarks: null, active: null },
      { r: rec({ kind: "unknown", server_name: null }), kind: "unknown", server: "", part: null, bookmarks: null, active: null },
    ];
    for (const c of cases) {
      const t = rowText(c.r);
      assert.deepEqual(
        { kind: t.kind, server: t.server, part: t.part, bookmarks: t.bookmarks, active: t.active, duration: t.duration, size: t.size },
        { kind: c.kind, server: c.server, part: c.part, bookmarks: c.bookmarks, active: c.active, duration: "0:07", size: "1.5 KiB" },
        c.r.kind,
      );
    }
  });

  test("markup in a title or a server name stays the text it is", () => {
    const r = rec({ title: MARKUP, server_name: MARKUP });
    const t = rowText(r);
    assert.equal(t.title, MARKUP);
    assert.equal(t.server, MARKUP);
    assert.ok(deleteQuestion(r).includes(MARKUP));
  });

  test("the delete question names the title and the start", () => {
    assert.equal(
      deleteQuestion(rec({ title: "db-2 (part 2)" })),
      `Delete the recording db-2 (part 2) of ${new Date("2026-03-01T09:30:00Z").toLocaleString(undefined, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" })}? Its bookmarks go with it. This cannot be undone.`,
    );
  });

  test("export names: the title and the local start, without slashes, controls or colons", () => {
    const cases: { title: string; format: "cast" | "txt"; name: string }[] = [
      { title: "web-1", format: "cast", name: "web-1 2026-03-01 09-30-00.cast" },
      { title: "web-1 (part 2)", format: "txt", name: "web-1 (part 2) 2026-03-01 09-30-00.txt" },
      { title: "a/b/../c", format: "cast", name: "a-b-..-c 2026-03-01 09-30-00.cast" },
      { title: "bell\u0007 and\ttab", format: "txt", name: "bell andtab 2026-03-01 09-30-00.txt" },
      { title: " \u001b ", format: "cast", name: "recording 2026-03-01 09-30-00.cast" },
    ];
    for (const c of cases) assert.equal(exportName({ title: c.title, started_at: "2026-03-01T09:30:00Z" }, c.format), c.name, JSON.stringify(c.title));
  });
});

describe("recordings filter", () => {
  const rows = [
    rec({ id: "1", title: "web-1", server_name: "web-1" }),
    rec({ id: "2", title: "Local shell (zsh)", kind: "local", shell: "zsh", server_name: null }),
    rec({ id: "3", title: "db-primary", server_name: "db-primary", kind: "serial" }),
    rec({ id: "4", title: "router", server_name: "Core Router", kind: "telnet" }),
  ];
  const cases: [string, string[]][] = [
    ["", ["1", "2", "3", "4"]],
    ["  ", ["1", "2", "3", "4"]],
    ["WEB", ["1"]],
    ["core", ["4"]], // the server's name
    ["ssh", ["1"]], // the kind
    ["local shell", ["2"]],
    ["serial db", ["3"]], // every word, in any field
    ["serial web", []],
    ["nothing", []],
  ];
  for (const [filter, ids] of cases)
    test(JSON.stringify(filter), () =>
      assert.deepEqual(
        filterRows(rows, filter).map((r) => r.id),
        ids,
      ),
    );
});

// The model over a fake bridge whose list the test sets; what the frame would show is recorded.
function world(recordings: RecordingSummary[]) {
  const bridge = new FakeBridge();
  let list = listOf(recordings);
  bridge.handle("session_recordings_list", () => list);
  const toasts: { kind: string; text: string }[] = [];
  const failures: string[] = [];
  const played: { id: string; rows: string[] }[] = [];
  const model = new RecordingsModel(
    {
      client: new Client(bridge),
      toast: (kind, text) => toasts.push({ kind, text }),
      fail: (e) => failures.push(decodeError(e).message),
      track: (_label, work) => work,
    },
    (row, rows) => played.push({ id: row.id, rows: rows.map((r) => r.id) }),
  );
  const lists = () => bridge.calls.filter((c) => c.name === "session_recordings_list").length;
  return { bridge, model, toasts, failures, played, lists, setList: (l: RecordingList) => (list = l) };
}

describe("recordings keys", () => {
  const rows = [rec({ id: "a", title: "alpha" }), rec({ id: "b", title: "bravo", active: true }), rec({ id: "c", title: "charlie" })];

  test("arrows move within the shown rows, Enter plays with the whole list", async () => {
    const w = world(rows);
    await w.model.load();
    assert.equal(w.model.key("Enter", false), false, "nothing selected");
    const steps: [string, string][] = [
      ["ArrowDown", "a"],
      ["ArrowUp", "a"],
      ["ArrowDown", "b"],
      ["ArrowDown", "c"],
      ["ArrowDown", "c"],
    ];
    for (const [key, id] of steps) {
      assert.equal(w.model.key(key, false), true);
      assert.equal(w.model.selected, id, key);
    }
    w.model.setFilter("ha"); // alpha and charlie
    assert.equal(w.model.key("ArrowUp", true), true);
    assert.equal(w.model.selected, "a", "bravo is hidden");
    assert.equal(w.model.key("Enter", true), true);
    assert.deepEqual(w.played, [{ id: "a", rows: ["a", "b", "c"] }]);
    assert.equal(w.model.key("x", false), false);
  });

  test("Delete asks on the list, not in the filter, and never for a recording being written", async () => {
    const w = world(rows);
    await w.model.load();
    const asked = () => w.model.asking?.row.id ?? null; // read afresh each time
    w.model.select("a");
    assert.equal(w.model.key("Delete", true), false, "the filter's own Delete");
    assert.equal(asked(), null);
    assert.equal(w.model.key("Delete", false), true);
    assert.equal(asked(), "a");
    w.model.cancelDelete();
    w.model.select("b");
    w.model.key("Delete", false);
    assert.equal(asked(), null);
    assert.deepEqual(w.toasts, [{ kind: "info", text: STOP_FIRST_TEXT }]);
    assert.equal(STOP_FIRST_TEXT, "Stop the recording before deleting it.");
    assert.ok(!w.bridge.calls.some((c) => c.name === "session_recording_delete"));
  });
});

describe("recordings export", () => {
  test("the dialog's name and filter, the export call and its toast", async () => {
    for (const format of ["cast", "txt"] as const) {
      const w = world([rec({})]);
      const path = `/home/op/web-1.${format}`;
      w.bridge.handle("session_recording_export", () => null);
      w.bridge.dialogAnswers.push(path);
      await w.model.exportAs(rec({}), format);
      assert.equal(w.bridge.dialogs[0]!.options.suggestedName, `web-1 2026-03-01 09-30-00.${format}`);
      assert.ok(w.bridge.dialogs[0]!.options.filters![0]!.patterns.includes(`*.${format}`));
      const call = w.bridge.calls.find((c) => c.name === "session_recording_export");
      assert.deepEqual(call?.args, { recordingId: rec({}).id, path, format });
      assert.deepEqual(w.toasts, [{ kind: "success", text: `Exported to ${path}` }]);
      assert.deepEqual(w.failures, []);
    }
  });

  test("a cancelled dialog exports nothing", async () => {
    const w = world([rec({})]);
    w.bridge.handle("session_recording_export", () => null);
    await w.model.exportAs(rec({}), "txt");
    assert.ok(!w.bridge.calls.some((c) => c.name === "session_recording_export"));
    assert.deepEqual([w.toasts, w.failures], [[], []]);
  });

  test("refusals are shown as the backend gave them", async () => {
    const refusals = [
      domainError("policy.denied", "Your organization's policy does not allow exporting diagnostic data.", { policy_key: "data.diagnostic_export" }),
      domainError("validation.invalid_value", "the file must end in .txt or .log", { field: "path" }),
      domainError("validation.invalid_value", "could not write the file: No space left on device", { field: "path" }),
      domainError("validation.invalid_value", "the recording no longer exists", { field: "recording_id" }),
    ];
    for (const refusal of refusals) {
      const w = world([rec({})]);
      w.bridge.handle("session_recording_export", () => {
        throw refusal;
      });
      w.bridge.dialogAnswers.push("/tmp/x.txt");
      await w.model.exportAs(rec({}), "txt");
      assert.deepEqual(w.failures, [refusal.message]);
      assert.deepEqual(w.toasts, []);
    }
  });
});

describe("recordings delete and refresh", () => {
  test("a confirmed delete calls the backend once and reads the list again", async () => {
    const gone = rec({ id: "gone" });
    const w = world([gone, rec({ id: "kept" })]);
    w.bridge.handle("session_recording_delete", () => {
      w.setList(listOf([rec({ id: "kept" })]));
      return null;
    });
    await w.model.load();
    w.model.askDelete(gone);
    assert.equal(w.model.asking?.row.id, "gone");
    await w.model.confirmDelete();
    assert.deepEqual(
      w.bridge.calls.filter((c) => c.name === "session_recording_delete").map((c) => c.args),
      [{ recordingId: "gone" }],
    );
    assert.equal(w.model.asking, null);
    assert.deepEqual(
      w.model.rows.map((r) => r.id),
      ["kept"],
    );
    assert.equal(w.lists(), 2);
  });

  test("a refused delete keeps the question with the refusal as given", async () => {
    const refusals = [
      domainError("validation.invalid_value", "stop the recording before deleting it", { field: "recording_id" }),
      domainError("policy.denied", "Your organization's policy requires terminal sessions to be recorded. Contact your organization admin.", { policy_key: "history.session_recording" }),
      domainError(
        "policy.denied",
        "Your organization requires recordings of production servers to be shared with it and kept. Contact your organization admin.",
        { policy_key: "recordings.share_required" },
      ),
    ];
    for (const refusal of refusals) {
      const w = world([rec({})]);
      w.bridge.handle("session_recording_delete", () => {
        throw refusal;
      });
      await w.model.load();
      w.model.askDelete(rec({}));
      await w.model.confirmDelete();
      assert.equal(w.model.asking?.error?.message, refusal.message);
      assert.equal(w.model.asking?.busy, false);
      assert.equal(w.lists(), 2, "read again after the refusal");
    }
  });

  test("the policy event reads the list again until the screen goes", async () => {
    const w = world([rec({})]);
    const stop = w.model.start();
    await new Promise((r) => setImmediate(r));
    assert.equal(w.lists(), 1);
    w.setList(listOf([rec({}), rec({ id: "new" })], { policy: "required" }));
    w.bridge.emit("session-recording-policy-applied", null);
    await new Promise((r) => setImmediate(r));
    assert.equal(w.lists(), 2);
    assert.equal(w.model.list?.policy, "required");
    stop();
    assert.equal(w.bridge.listenerCount("session-recording-policy-applied"), 0);
  });

  test("a failed list shows its refusal; only the latest answer counts", async () => {
    const w = world([rec({})]);
    let answer: (v: unknown) => void = () => undefined;
    w.bridge.handle("session_recordings_list", () => new Promise((r) => (answer = r)));
    const first = w.model.load();
    await new Promise((r) => setImmediate(r)); // the bridge has asked the handler
    const firstAnswer = answer;
    w.bridge.handle("session_recordings_list", () => listOf([rec({ id: "second" })]));
    await w.model.load();
    firstAnswer(listOf([rec({ id: "first" })]));
    await first;
    assert.deepEqual(
      w.model.rows.map((r) => r.id),
      ["second"],
    );
    w.bridge.handle("session_recordings_list", () => {
      throw domainError("app.locked", "The app is locked.");
    });
    await w.model.load();
    assert.equal(w.model.error?.message, "The app is locked.");
  });
});
