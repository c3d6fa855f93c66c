// The runbook library's page logic: where an issue path stands in a YAML text, the version diff
// and restore rules, the editor's changed-since-opened rule and its kept drafts, and a finished
// run recorded exactly once (a reload included).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Runbook, RunbookPreview, RunbookVersion } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { lineOfPath, pathParts } from "../src/components/codemirror/yaml_paths";
import { changedSinceOpened, Debounced, DraftStore, draftOf, duplicateOf, issueMarks, issuePathWords, issueWords, newDraft, savedAs, unsaved, withName, withText } from "../src/features/runbooks/editor";
import { RunModel, type RunServer, type Storage } from "../src/features/runbooks/runbook_run";
import { durationText, triggerText } from "../src/features/runbooks/runs";
import { canRestore, lineDiff, restoreQuestion, sourceText } from "../src/features/runbooks/versions";
import { domainError, FakeBridge } from "./fake_bridge";

class MemoryStorage implements Storage {
  readonly items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

const DOC = [
  "name: Deploy", // 1
  "description: ships it", // 2
  "variables:", // 3
  "  port:", // 4
  "    type: integer", // 5
  "    max: 65535", // 6
  "steps:", // 7
  "  - name: one", // 8
  "    command: echo 1", // 9
  "  - name: two", // 10
  "    command: echo 2", // 11
  "  - name: three", // 12
  "    command: echo 3", // 13
  "    when: \"{{ x }} ==\"", // 14
  "    rollback: undo", // 15
].join("\n");

describe("issue paths to lines", () => {
  const cases: [string, string, number][] = [
    ["the root", "", 1],
    ["a top-level key", "description", 2],
    ["a nested key", "variables.port.max", 6],
    ["a key of a mapping in a list", "steps[2].when", 14],
    ["a list item", "steps[1]", 10],
    ["the first item's key", "steps[0].command", 9],
    ["a missing key: its nearest parent", "steps[2].timeout_seconds", 12],
    ["an index past the end: the list's key", "steps[7].when", 7],
    ["a missing top-level key: the root", "on_failure", 1],
    ["a path through a scalar stops at it", "description.x", 2],
  ];
  for (const [what, path, line] of cases) test(what, () => assert.equal(lineOfPath(DOC, path), line));

  test("flow collections and quoted keys", () => {
    const text = 'name: x\nvariables: {"a b": 1, c: 2}\nsteps: [{name: s, command: c}, {name: t,\n  when: y}]\n';
    assert.equal(lineOfPath(text, 'variables["a b"]'), 2);
    assert.equal(lineOfPath(text, "steps[1].when"), 4);
  });

  test("a text that is not YAML still maps to a line", () => {
    assert.equal(lineOfPath("name: [unclosed\n  - x: :", "steps[0].name"), 1);
  });

  test("path parts", () => {
    assert.deepEqual(pathParts('steps[2].when'), ["steps", 2, "when"]);
    assert.deepEqual(pathParts('variables["a.b"].max'), ["variables", "a.b", "max"]);
  });

  test("issues in the editor's words: where, and what the reader found", () => {
    const paths: [string, string][] = [
      ["steps[0]", "step 1"],
      ["steps[2].when", "step 3, when"],
      ["steps[1].rollback.command", "step 2, rollback, command"],
      ['variables["a.b"].max', "variable a.b, max"],
      ["variables.port", "variable port"],
      ["on_failure", "on failure"],
      ["", ""],
    ];
    for (const [path, words] of paths) assert.equal(issuePathWords(path), words, path);
    const messages: [string, string][] = [
      ["missing field `command` at line 3 column 5", "needs a `command` key"],
      ["missing field `steps`", "needs a `steps` key"],
      ["duplicate field `name` at line 4 column 3", "has `name` twice"],
      ["invalid type: string \"x\", expected a boolean at line 2 column 9", 'holds string "x" where a boolean belongs'],
      ["timeout_seconds must be between 1 and 3600", "timeout_seconds must be between 1 and 3600"],
    ];
    for (const [message, words] of messages) assert.equal(issueWords(message), words, message);
  });

  test("issues keep their own line over their path", () => {
    const marks = issueMarks(
      [
        { path: "steps[2].when", line: null, message: "bad condition" },
        { path: "", line: 4, message: "reader error" },
      ],
      (p) => lineOfPath(DOC, p),
    );
    assert.deepEqual(marks, [
      { line: 14, message: "bad condition" },
      { line: 4, message: "reader error" },
    ]);
  });
});

function version(number: number, text: string, over: Partial<RunbookVersion> = {}): RunbookVersion {
  return { id: `v${number}`, runbook_id: "rb", number, name: "Deploy", description: "", content_yaml: text, author: "", source: "save", restored_from: null, plan_hash: "", created_at: "2026-01-01T00:00:00Z", ...over };
}

describe("versions", () => {
  test("a one-line change is one removed and one added line, the rest kept", () => {
    const diff = lineDiff("a\nb\nc\nd", "a\nB\nc\nd\ne");
    assert.deepEqual(
      diff.map((l) => `${l.kind[0]}${l.text}`),
      ["sa", "rb", "aB", "sc", "sd", "ae"],
    );
  });

  test("a diff of equal texts and of empty texts", () => {
    assert.ok(lineDiff("x\ny", "x\ny").every((l) => l.kind === "same"));
    assert.deepEqual(lineDiff("", "a"), [
      { kind: "removed", text: "" },
      { kind: "added", text: "a" },
    ]);
  });

  test("past the table's bound every changed line is removed then added", () => {
    const diff = lineDiff("h\na\nb\nt", "h\nc\nd\nt", 1);
    assert.deepEqual(
      diff.map((l) => `${l.kind[0]}${l.text}`),
      ["sh", "ra", "rb", "ac", "ad", "st"],
    );
  });

  test("sources in words", () => {
    const cases: [Partial<RunbookVersion>, string][] = [
      [{ source: "save" }, "saved"],
      [{ source: "restore", restored_from: 3 }, "restored from version 3"],
      [{ source: "sync" }, "synced"],
      [{ source: "backup" }, "from a backup"],
      [{ source: "builtin" }, "built in"],
      [{ source: "shared" }, "shared"],
    ];
    for (const [over, text] of cases) assert.equal(sourceText(version(1, "", over)), text);
  });

  test("restore: never the newest, a copy of it, or a built-in runbook", () => {
    const list = [version(3, "c"), version(2, "b"), version(1, "c")];
    assert.equal(canRestore(list[0]!, list, false), false);
    assert.equal(canRestore(list[1]!, list, false), true);
    assert.equal(canRestore(list[2]!, list, false), false, "the same text as the newest");
    assert.equal(canRestore(list[1]!, list, true), false);
    assert.equal(restoreQuestion(list[1]!, list), "Restore version 2? It is saved as version 4.");
  });
});

function runbook(over: Partial<Runbook> = {}): Runbook {
  return { id: "rb-1", name: "Deploy", description: "ships it", content_yaml: "name: Deploy\nsteps: []\n", builtin: false, created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z", ...over };
}

describe("the editor", () => {
  test("a save asks first only when the row moved since it was opened", () => {
    const d = draftOf(runbook());
    assert.equal(changedSinceOpened(d, runbook()), false);
    assert.equal(changedSinceOpened(d, runbook({ updated_at: "2026-01-02T00:00:00Z" })), true);
    assert.equal(changedSinceOpened(d, null), true, "deleted meanwhile");
    assert.equal(changedSinceOpened(newDraft("x"), null), false, "a new runbook has nothing to compare");
    // After its own save the new time is the base.
    const saved = savedAs(withText(d, "name: Deploy\n"), "rb-1", "2026-01-03T00:00:00Z");
    assert.equal(changedSinceOpened(saved, runbook({ updated_at: "2026-01-03T00:00:00Z" })), false);
    assert.equal(unsaved(saved), false);
    // Text typed while the save was under way stays unsaved.
    const sent = withText(d, "name: Deploy\n# sent\n");
    const typedMeanwhile = withText(sent, "name: Deploy\n# sent\n# typed meanwhile\n");
    const after = savedAs(typedMeanwhile, "rb-1", "later", sent);
    assert.equal(after.text, typedMeanwhile.text);
    assert.equal(after.savedText, sent.text);
    assert.equal(unsaved(after), true);
  });

  test("name and description follow the document until changed", () => {
    let d = newDraft();
    d = withText(d, "name: First\ndescription: 'one'\n");
    assert.deepEqual([d.name, d.description], ["First", "one"]);
    assert.equal(withText(newDraft(), "name: Plain   # a comment\n").name, "Plain");
    assert.equal(withText(newDraft(), 'name: "Quoted # kept" # not\n').name, "Quoted # kept");
    d = withName(d, "Mine");
    d = withText(d, "name: Second\ndescription: two\n");
    assert.deepEqual([d.name, d.description], ["Mine", "two"]);
  });

  test("a duplicate is a new runbook named as a copy", () => {
    const d = duplicateOf(runbook({ builtin: true }));
    assert.equal(d.id, null);
    assert.equal(d.name, "Copy of Deploy");
    assert.equal(d.text, runbook().content_yaml);
  });

  test("unsaved text is kept per runbook and forgotten once saved", () => {
    const storage = new MemoryStorage();
    const store = new DraftStore(storage);
    const d = withText(draftOf(runbook()), "name: Deploy\n# edited\n");
    store.put("rb-1", d);
    assert.deepEqual(new DraftStore(storage).get("rb-1"), d, "kept over a reload");
    assert.equal(store.get("rb-2"), null);
    store.put("rb-1", savedAs(d, "rb-1", "later"));
    assert.equal(store.get("rb-1"), null);
    storage.setItem("klv.runbookDraft.new", "{broken");
    assert.equal(store.get(null), null, "a broken entry is dropped");
  });

  test("a paused store writes the last draft once typing stops, and never one dropped meanwhile", () => {
    const storage = new MemoryStorage();
    let writes = 0;
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (k, v) => (writes++, setItem(k, v));
    const timers = new Map<number, () => void>();
    let next = 0;
    const store = new DraftStore(storage, 400, (fn) => (timers.set(++next, fn), next), (t) => timers.delete(t as number));
    const fire = () => {
      const due = [...timers.values()];
      timers.clear();
      due.forEach((fn) => fn());
    };
    const base = draftOf(runbook());
    const typed = ["a", "ab", "abc"].map((t) => withText(base, `name: Deploy\n# ${t}\n`));
    for (const d of typed) store.put("rb-1", d);
    assert.equal(writes, 0, "nothing is written while the keys come");
    assert.deepEqual(store.get("rb-1"), typed[2], "the waiting draft is what a reopened editor reads");
    assert.equal(timers.size, 1, "one pause, restarted by each key");
    fire();
    assert.equal(writes, 1);
    assert.deepEqual(new DraftStore(storage).get("rb-1"), typed[2], "the last text is what a reload finds");

    // Another runbook's draft first writes the one waiting; flush writes at once.
    store.put("rb-1", typed[0]!);
    store.put(null, withText(newDraft(), "steps: []\n"));
    assert.deepEqual(new DraftStore(storage).get("rb-1"), typed[0]);
    store.flush();
    assert.equal(new DraftStore(storage).get(null)?.text, "steps: []\n");

    // A discarded draft stays discarded when the editor closes (its flush) or the pause ends.
    store.put("rb-1", typed[1]!);
    store.drop("rb-1");
    store.flush();
    fire();
    assert.equal(new DraftStore(storage).get("rb-1"), null);
    assert.equal(store.get("rb-1"), null);
  });

  test("checks wait for the pause and drop replies older than the newest", async () => {
    const timers: (() => void)[] = [];
    const checker = new Debounced<string>(300, (fn) => timers.push(fn), () => undefined);
    let release!: (v: string) => void;
    checker.request(() => new Promise((r) => (release = r)));
    timers.shift()!();
    checker.request(() => Promise.resolve("new"));
    release("old");
    timers.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(checker.value, "new");
    assert.equal(checker.pending, false);
  });
});

const SERVER: RunServer = { id: "web-1", name: "web-1", host: "10.0.0.1", environment: "staging" };
function preview(): RunbookPreview {
  return {
    spec: { name: "Deploy", description: "", target_os: null, variables: {}, steps: [], on_failure: null },
    steps: [{ index: 0, name: "s0", command: "run s0", requires_confirmation: false, destructive: false, unresolved_variables: [], success_pattern: null, failure_pattern: null, rollback: { command: "undo", requires_confirmation: false, destructive: false, unresolved_variables: [] } }],
    unresolved_variables: [],
    valid: true,
    source_revision: "rev-1",
  };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("run records", () => {
  function world(recordFails = 0) {
    const bridge = new FakeBridge();
    const records: Record<string, unknown>[] = [];
    let failures = recordFails;
    bridge.handle("runbook_step_condition", () => true);
    bridge.handle("runbook_execute_saved_step", (a) => ({ name: "s0", command: a.rollback ? "undo" : "run s0", stdout: "ok", stderr: "", exit_code: 0, status: "success", ...(a.rollback ? { rollback_of: 0 } : {}) }));
    bridge.handle("runbook_record_run", (a) => {
      if (failures-- > 0) throw domainError("internal", "database is locked");
      records.push(a);
      return "run-1";
    });
    return { bridge, records, client: new Client(bridge) };
  }

  test("a finished run is recorded once with its start, status and results", async () => {
    const { client, records } = world();
    const storage = new MemoryStorage();
    const model = new RunModel(client, storage, () => Date.parse("2026-03-01T10:00:00.250Z"));
    await model.start(preview(), "rb-1", SERVER, {}, false);
    await settle();
    assert.equal(records.length, 1);
    assert.deepEqual(records[0], { runbookId: "rb-1", serverId: "web-1", startedAt: "2026-03-01T10:00:00Z", status: "success", results: [{ name: "s0", command: "run s0", stdout: "ok", stderr: "", exit_code: 0, status: "success" }] });
    // A later rollback of a step ends the run again, and is not recorded a second time.
    await model.rollbackOne(0);
    await settle();
    assert.equal(records.length, 1);
    assert.equal(model.run?.record, "recorded");
  });

  test("a reload while the record is sent never records twice", async () => {
    const { client, records } = world();
    const storage = new MemoryStorage();
    const model = new RunModel(client, storage);
    await model.start(preview(), "rb-1", SERVER, {}, false);
    // The mark is stored before the call returns.
    const kept = JSON.parse(storage.getItem("klv.runbookRun")!);
    assert.equal(kept.record === "sending" || kept.record === "recorded", true);
    storage.setItem("klv.runbookRun", JSON.stringify({ ...kept, record: "sending" }));
    const reloaded = new RunModel(client, storage);
    assert.equal(reloaded.run?.record, "recorded");
    await reloaded.retryRecord();
    await settle();
    assert.equal(records.length, 1);
  });

  test("a failed record offers Retry, which records it", async () => {
    const { client, records } = world(1);
    const model = new RunModel(client, new MemoryStorage());
    await model.start(preview(), "rb-1", SERVER, {}, false);
    await settle();
    assert.equal(model.run?.record, "failed");
    assert.equal(model.run?.recordError, "database is locked");
    await model.retryRecord();
    assert.equal(records.length, 1);
    assert.equal(model.run?.record, "recorded");
  });

  test("history texts", () => {
    assert.deepEqual(["manual", "schedule", "run_now", "alert"].map(triggerText), ["by you", "schedule", "run now", "alert"]);
    assert.equal(durationText({ started_at: "2026-01-01T00:00:00Z", ended_at: "2026-01-01T00:03:05Z" }), "3 min 5 s");
    assert.equal(durationText({ started_at: "2026-01-01T00:00:00Z", ended_at: null }), "—");
  });
});
