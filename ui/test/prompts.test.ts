import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { askerName, PromptCenter } from "../src/features/sign_in/prompts";
import { domainError, FakeBridge } from "./fake_bridge";
import { settle } from "./terminal_fakes";

const record = (id: string, at: string, extra: Record<string, unknown> = {}) => ({
  id,
  server_id: "srv-1",
  server_name: "db-1",
  kind: "secret",
  prompt: `Enter passphrase for key ${id}:`,
  created_at: at,
  ...extra,
});

function world(pending: unknown[] = []) {
  const bridge = new FakeBridge();
  bridge.handle("ssh_auth_prompts_pending", () => pending);
  bridge.handle("ssh_auth_prompt_answer", () => null).handle("ssh_auth_prompt_dismiss", () => null);
  const center = new PromptCenter(new Client(bridge));
  center.start();
  return { bridge, center, ids: () => center.current.prompts.map((p) => p.id) };
}

describe("sign-in prompts", () => {
  test("the pending list and events merge by id, oldest first", async () => {
    const w = world([record("b", "2026-12-19T10:00:02.000Z"), record("a", "2026-12-19T10:00:01.000Z")]);
    w.bridge.emit("ssh-auth://prompt", record("c", "2026-12-19T10:00:00.500Z"));
    w.bridge.emit("ssh-auth://prompt", record("b", "2026-12-19T10:00:02.000Z", { prompt: "again" }));
    await w.center.load();
    assert.deepEqual(w.ids(), ["c", "a", "b"]);
    await w.center.load();
    assert.deepEqual(w.ids(), ["c", "a", "b"], "loading again adds no copies");
  });

  test("a prompt without a server is asked by Kelvantrim; an unknown kind is read as a secret", async () => {
    const w = world([record("x", "1", { server_id: null, server_name: null, kind: "strange" })]);
    await w.center.load();
    const [p] = w.center.current.prompts;
    assert.equal(askerName(p!), "Kelvantrim");
    assert.equal(p!.kind, "secret");
  });

  const outcomes: [string, RegExp | null][] = [
    ["answered", null],
    ["declined", null],
    ["expired", /expired/],
    ["withdrawn", /withdrawn/],
  ];
  for (const [outcome, note] of outcomes)
    test(`resolved elsewhere as ${outcome}: the prompt closes here${note ? " with a note" : ""}`, async () => {
      const w = world([record("a", "1"), record("b", "2")]);
      await w.center.load();
      w.bridge.emit("ssh-auth://resolved", { id: "a", outcome });
      assert.deepEqual(w.ids(), ["b"]);
      const notes = w.center.current.notes.map((n) => n.text);
      if (note) assert.match(notes.join(), note);
      else assert.deepEqual(notes, []);
      // A late pending list that still holds it does not bring it back.
      await w.center.load();
      assert.deepEqual(w.ids(), ["b"]);
    });

  test("answer and dismiss call the backend with the prompt's id and close it", async () => {
    const w = world([record("a", "1"), record("b", "2")]);
    await w.center.load();
    await w.center.answer("a", "hunter2");
    await w.center.dismiss("b");
    assert.deepEqual(
      w.bridge.calls.filter((c) => c.name !== "ssh_auth_prompts_pending"),
      [
        { name: "ssh_auth_prompt_answer", args: { id: "a", answer: "hunter2" } },
        { name: "ssh_auth_prompt_dismiss", args: { id: "b" } },
      ],
    );
    assert.deepEqual(w.ids(), []);
  });

  test("a refused answer keeps the prompt, shows the backend's text as given, and never holds the answer", async () => {
    const w = world([record("a", "1")]);
    w.bridge.handle("ssh_auth_prompt_answer", () => {
      throw domainError("validation.invalid_value", "this prompt is no longer waiting", { field: "id" });
    });
    await w.center.load();
    await w.center.answer("a", "s3cret-answer");
    assert.deepEqual(w.ids(), ["a"]);
    assert.equal(w.center.current.error?.message, "this prompt is no longer waiting");
    assert.ok(!JSON.stringify(w.center.current).includes("s3cret-answer"));
    assert.ok(!JSON.stringify(w.center.current.error?.details).includes("s3cret-answer"));
  });

  test("a locked backend refuses the pending list quietly; it is read after the unlock", async () => {
    const w = world();
    w.bridge.handle("ssh_auth_prompts_pending", () => {
      throw domainError("app.locked", "The workspace is locked.");
    });
    await w.center.load();
    assert.equal(w.center.current.error, null);
    w.bridge.handle("ssh_auth_prompts_pending", () => [record("a", "1")]);
    await w.center.load();
    assert.deepEqual(w.ids(), ["a"]);
  });

  test("a notice is closed by OK without a call", async () => {
    const w = world([record("n", "1", { kind: "notice" })]);
    await w.center.load();
    w.center.acknowledge("n");
    await settle();
    assert.deepEqual(w.ids(), []);
    assert.equal(w.bridge.calls.length, 1);
  });
});
