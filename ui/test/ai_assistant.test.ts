// The AI assistant's page logic: the context a pane sends, outdated answers dropped, what a
// chosen suggestion types, the action model's preview, send and fresh preview after a changed
// request, and the readers of the five answers.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { AiActionModel, CHANGED_MESSAGE, readAnswer, refusedRequest, riskLines, unsupportedLine, type AiCaller, type AiPhase } from "../src/components/ai_action";
import { TypedLine } from "../src/features/terminals/typed_line";
import { remainder, rowParts, shellOf, suggestContext, SuggestTurns, UNKNOWN_LINE } from "../src/features/terminals/ai_suggest";
import { NOTHING_SENT, recentLines, whereRequestsGo } from "../src/features/settings/ai_texts";

describe("the suggestion context of a pane", () => {
  test("a known line goes with the pane's submitted lines; an unknown one is refused", () => {
    assert.deepEqual(suggestContext({ kind: "local", program: "/bin/bash", typed: "git st", submitted: ["ls", "cd /srv"] }), {
      context: { line: "git st", cwd: null, shell: "posix", os_family: "linux", recent: ["ls", "cd /srv"] },
    });
    assert.deepEqual(suggestContext({ kind: "local", program: "bash", typed: null, submitted: [] }), { refused: UNKNOWN_LINE });
    const ssh = suggestContext({ kind: "ssh", program: "/bin/zsh", typed: "ls ", submitted: [] });
    assert.ok("context" in ssh);
    assert.equal(ssh.context.shell, null);
    assert.equal(ssh.context.os_family, null);
    assert.equal(ssh.context.line, "ls ");
  });
  test("the advice of an unknown line makes the line known again", () => {
    // Each key the refusal names, after an arrow made the line unknown; Ctrl+U does not do it.
    const named = [...UNKNOWN_LINE.matchAll(/Ctrl\+([A-Z])|\bEnter\b/g)].map((m) => (m[1] ? String.fromCharCode(m[1].charCodeAt(0) - 64) : "\r"));
    assert.deepEqual(named, ["\x03", "\r"]);
    for (const key of named) {
      const line = new TypedLine();
      line.feed("ls \x1b[D", () => "ls ");
      assert.equal(line.current, null);
      line.feed(key, () => "ls ");
      line.feed("df -h", () => "df -h");
      assert.equal(line.current, "df -h", JSON.stringify(key));
    }
    const cleared = new TypedLine();
    cleared.feed("ls \x1b[D\x15df", () => "df");
    assert.equal(cleared.current, null, "Ctrl+U leaves the line unknown");
  });
  test("only bash, sh and zsh are named", () => {
    const cases: [string | null, string | null][] = [["/bin/sh", "posix"], ["/usr/bin/zsh", "zsh"], ["fish", null], ["/bin/dash", null], [null, null]];
    for (const [program, shell] of cases) assert.equal(shellOf({ kind: "local", program }), shell, String(program));
  });
});

describe("answers and rows", () => {
  test("an answer for a changed line or an older request is not shown", () => {
    const turns = new SuggestTurns();
    const first = turns.ask("git st");
    assert.equal(first("git st"), "show");
    assert.equal(first("git sta"), "changed");
    const second = turns.ask("git sta");
    assert.equal(first("git st"), "stale");
    assert.equal(second("git sta"), "show");
    assert.equal(second(null), "changed");
  });
  test("choosing a suggestion types only what it adds", () => {
    assert.equal(remainder("git st", "git status"), "atus");
    assert.equal(remainder("git ", "git  x"), " x");
    assert.equal(remainder("git st", "git st"), null);
    assert.equal(remainder("git st", "ls"), null);
    assert.equal(remainder("git st", "git status\nrm -rf /"), null);
    assert.deepEqual(rowParts("git st", "git stash"), { typed: "git st", added: "ash" });
  });
});

function fakeCaller(replies: (name: string, args: unknown) => unknown): { caller: AiCaller; calls: [string, unknown][] } {
  const calls: [string, unknown][] = [];
  const caller = {
    call: async (name: string, args: unknown) => {
      calls.push([name, args]);
      const r = replies(name, args);
      if (r instanceof Error || (typeof r === "object" && r !== null && "code" in r)) throw r;
      return r;
    },
  } as unknown as AiCaller;
  return { caller, calls };
}

const preview = { body: { max_tokens: 4096, model: "llama3.2" }, headers: { "content-type": "application/json" }, method: "POST", url: "http://127.0.0.1:1/v1/chat/completions" };

describe("the action model", () => {
  test("the run carries the preview exactly as received", async () => {
    const { caller, calls } = fakeCaller((name) =>
      name === "ai_action_preview"
        ? preview
        : { kind: "explain", summary: "Deletes.", privileges: "root", model_risk: "low", local_risk: "high", risk: "high" },
    );
    const phases: AiPhase["step"][] = [];
    const model = new AiActionModel(caller, { kind: "explain", command: "rm -rf /srv/old-logs", shell: null, os_family: null }, (p) => phases.push(p.step));
    await model.preview();
    const answer = await model.send();
    assert.equal(answer?.kind, "explain");
    assert.strictEqual((calls[1]![1] as { shown: unknown }).shown, preview);
    assert.deepEqual(phases, ["previewing", "preview", "sending", "answer"]);
  });
  test("a changed request is previewed again and said so, without a second send", async () => {
    let previews = 0;
    const { caller, calls } = fakeCaller((name) => {
      if (name === "ai_action_preview") return { ...preview, url: `u${++previews}` };
      return { code: "validation.invalid_value", message: CHANGED_MESSAGE, retryable: false, context: { field: "shown" } };
    });
    const model = new AiActionModel(caller, { kind: "runbook", description: "check disks" }, () => undefined);
    await model.preview();
    assert.equal(await model.send(), null);
    assert.equal(model.phase.step, "preview");
    assert.ok(model.phase.step === "preview" && model.phase.notice === CHANGED_MESSAGE && model.phase.preview.url === "u2");
    assert.deepEqual(calls.map((c) => c[0]), ["ai_action_preview", "ai_action_run", "ai_action_preview"]);
  });
  test("a request the preview warns of is sent only once confirmed, and then says so", async () => {
    const warning = "This request looks like it holds a password, a key or a token. Remove it and preview again, or confirm that it may be sent.";
    const warned = { ...preview, secret_warning: warning };
    const { caller, calls } = fakeCaller((name) => (name === "ai_action_preview" ? warned : { kind: "incident", summary: "Restarted." }));
    const model = new AiActionModel(caller, { kind: "incident", incident_id: "i1" }, () => undefined);
    await model.preview();
    assert.ok(model.phase.step === "preview" && model.phase.preview.secretWarning === warning);
    assert.equal(await model.send(), null);
    assert.equal(model.phase.step, "preview");
    assert.deepEqual(calls.map((c) => c[0]), ["ai_action_preview"]);
    const answer = await model.send(true);
    assert.equal(answer?.kind, "incident");
    assert.deepEqual(calls[1], ["ai_action_run", { action: { kind: "incident", incident_id: "i1" }, shown: warned, confirmed: true }]);
  });
  test("a request without a warning needs no confirmation and carries none", async () => {
    const { caller, calls } = fakeCaller((name) => (name === "ai_action_preview" ? { ...preview, secret_warning: null } : { kind: "incident", summary: "Quiet." }));
    const model = new AiActionModel(caller, { kind: "incident", incident_id: "i1" }, () => undefined);
    await model.preview();
    assert.ok(model.phase.step === "preview" && model.phase.preview.secretWarning === null);
    assert.equal((await model.send())?.kind, "incident");
    assert.equal("confirmed" in (calls[1]![1] as object), false);
  });
  test("a text refused before its preview goes back to its field, and an edited text previews", async () => {
    const refusal = { code: "validation.invalid_value", message: "the command holds a saved password", retryable: false, context: { field: "command" } };
    const { caller } = fakeCaller((name, args) =>
      name === "ai_action_preview" && (args as { action: { command: string } }).action.command.includes("hunter2") ? refusal : preview,
    );
    const steps: AiPhase[] = [];
    const refused = new AiActionModel(caller, { kind: "explain", command: "mysql -phunter2", shell: null, os_family: null }, (p) => steps.push(p));
    await refused.preview();
    assert.equal(refusedRequest(refused.phase)?.message, "the command holds a saved password");
    assert.deepEqual(steps.map(refusedRequest).map((e) => e?.message ?? null), [null, "the command holds a saved password"]);
    const edited = new AiActionModel(caller, { kind: "explain", command: "mysql -p", shell: null, os_family: null }, () => undefined);
    await edited.preview();
    assert.equal(edited.phase.step, "preview");
    assert.equal(refusedRequest(edited.phase), null);
  });
  test("another refusal is shown with the request kept", async () => {
    const { caller } = fakeCaller((name) =>
      name === "ai_action_preview" ? preview : { code: "remote.operation_failed", message: "the model declined to answer", retryable: true, context: {} },
    );
    const model = new AiActionModel(caller, { kind: "incident", incident_id: "i1" }, () => undefined);
    await model.preview();
    await model.send();
    assert.ok(model.phase.step === "failed" && model.phase.error.message === "the model declined to answer" && model.phase.preview?.url === preview.url);
    assert.equal(refusedRequest(model.phase), null, "a refusal after the preview keeps the dialog");
  });
});

describe("the answer readers", () => {
  test("each of the five kinds, defensively", () => {
    const explain = readAnswer({ kind: "explain", summary: "<img src=x onerror=alert(1)>", privileges: 5, model_risk: null, local_risk: "medium", risk: "medium" });
    assert.ok(explain?.kind === "explain");
    assert.equal(explain.summary, "<img src=x onerror=alert(1)>");
    assert.equal(explain.privileges, "");
    assert.deepEqual(riskLines(explain), ["Risk: medium", "Kelvantrim's own check: medium · the model gave no risk"]);
    assert.deepEqual(riskLines({ ...explain, model_risk: "low" })[1], "Kelvantrim's own check: medium · the model said: low");
    // A risk that cannot be read is taken as the highest.
    assert.equal((readAnswer({ kind: "explain", risk: "none" }) as { risk: string }).risk, "high");
    assert.deepEqual(readAnswer({ kind: "runbook", yaml: "name: x" }), { kind: "runbook", yaml: "name: x" });
    assert.deepEqual(readAnswer({ kind: "incident", summary: "s" }), { kind: "incident", summary: "s" });
    assert.deepEqual(readAnswer({ kind: "troubleshoot_plan", checks: [{ recipe: "disk_full", target: "" }, 3], refused: ["{}", 1] }), {
      kind: "troubleshoot_plan",
      checks: [{ recipe: "disk_full", target: "" }],
      refused: ["{}"],
    });
    assert.deepEqual(
      readAnswer({ kind: "troubleshoot", claims: [{ text: "t", evidence: ["e1", 2] }], unsupported: 2, fix: "f", evidence: [{ id: "e1", run_id: "r", probe: "df" }] }),
      { kind: "troubleshoot", claims: [{ text: "t", evidence: ["e1"] }], unsupported: 2, fix: "f", evidence: [{ id: "e1", run_id: "r", probe: "df" }] },
    );
    assert.equal(readAnswer({ kind: "other" }), null);
    assert.equal(unsupportedLine(0), null);
    assert.equal(unsupportedLine(3), "3 claims were left out because they cited no evidence given");
  });
  test("the settings' texts", () => {
    assert.ok(whereRequestsGo("anthropic").includes("internet"));
    assert.ok(whereRequestsGo("openai_compatible").includes("this computer"));
    assert.deepEqual(recentLines("ls\n\n  \ncd /srv\n"), ["ls", "cd /srv"]);
    assert.ok(NOTHING_SENT.startsWith("Nothing would be sent"));
  });
});

describe("Ask AI", () => {
  const run = (recipe: string) => ({ recipe, target: "", evidence: [], outcome: "healthy", causes: [], stopped: null, error: null, duration_ms: 1, collected_at_ms: 1 }) as never;
  test("the finished runs of the chosen server, at most five ticked, go into the answer's action", async () => {
    const { AskAi } = await import("../src/features/diagnostics/diagnostics");
    let changes = 0;
    const ask = new AskAi(() => changes++);
    for (let n = 0; n < 7; n++) ask.finished(n % 2 === 0 ? "s1" : "s2", `r${n}`, run("disk_full"));
    ask.setQuestion("why is the disk full?");
    assert.deepEqual(ask.runsOn("s1").map((r) => r.runId), ["r6", "r4", "r2", "r0"]);
    assert.equal(ask.ticked.size, 5);
    const action = ask.answerAction("s1");
    assert.ok(action.kind === "troubleshoot");
    assert.deepEqual(action.run_ids, ["r4", "r2", "r0"]);
    ask.toggle("r6");
    assert.equal(ask.ticked.has("r6"), false, "a sixth tick is refused");
    ask.toggle("r0");
    ask.toggle("r6");
    assert.ok(ask.ticked.has("r6"));
    ask.took({ kind: "troubleshoot", claims: [{ text: "full", evidence: ["e1"] }], unsupported: 1, fix: "", evidence: [{ id: "e1", run_id: "r6", probe: "df" }] });
    assert.deepEqual(ask.cited("e1"), { id: "e1", run_id: "r6", probe: "df" });
    assert.equal(ask.cited("e9"), null);
    assert.ok(changes > 0);
  });
});
