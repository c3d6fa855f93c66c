import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client, validChannelId } from "../src/bridge/client";
import { ARGUMENT_REFUSED, BRIDGE_FAILED, CALL_REFUSED, CommandError, decodeError } from "../src/bridge/errors";
import { encodeFrame, type Frame } from "../src/bridge/frames";
import { domainError, FakeBridge } from "./fake_bridge";

describe("command calls", () => {
  test("send the arguments as given and resolve with the reply", async () => {
    const bridge = new FakeBridge().handle("app_lock_unlock", () => ({ configured: true, locked: false, idle_lock_in_secs: 900, recovery: null }));
    const client = new Client(bridge);
    const state = await client.call("app_lock_unlock", { passphrase: "correct horse" });
    assert.equal(state.locked, false);
    assert.deepEqual(bridge.calls, [{ name: "app_lock_unlock", args: { passphrase: "correct horse" } }]);
  });

  test("a command without arguments is sent an empty object", async () => {
    const bridge = new FakeBridge().handle("app_lock_state", () => ({ configured: false, locked: false, idle_lock_in_secs: null, recovery: null }));
    await new Client(bridge).call("app_lock_state");
    assert.deepEqual(bridge.calls[0]!.args, {});
  });

  // What each kind of refusal becomes: the message stays exactly as the backend gave it.
  const refusals: { name: string; raw: unknown; code: string; message: string; id: string | null; context: Record<string, string> }[] = [
    {
      name: "a DomainError",
      raw: domainError("app_lock.throttled", "Too many incorrect passphrases. Try again in 4 seconds.", { retry_secs: "4" }),
      code: "app_lock.throttled",
      message: "Too many incorrect passphrases. Try again in 4 seconds.",
      id: "6f1c2a7e-0000-4000-8000-000000000001",
      context: { retry_secs: "4" },
    },
    {
      name: "an argument that cannot be read",
      raw: "invalid args `passphrase` for command `app_lock_unlock`: invalid type: integer `5`, expected a string",
      code: ARGUMENT_REFUSED,
      message: "The form sent a value that could not be read.",
      id: null,
      context: { argument: "passphrase", reader: "invalid type: integer `5`, expected a string" },
    },
    {
      name: "an unknown command",
      raw: "Command nope_nope not found",
      code: CALL_REFUSED,
      message: "This build of Kelvantrim cannot do that yet.",
      id: null,
      context: { reason: "Command nope_nope not found" },
    },
    { name: "a thrown Error", raw: new Error("postMessage failed"), code: BRIDGE_FAILED, message: "postMessage failed", id: null, context: {} },
    { name: "the bridge script's own refusal", raw: { code: "internal", message: "the bridge is not available" }, code: "internal", message: "the bridge is not available", id: null, context: {} },
    { name: "something without a message", raw: 42, code: BRIDGE_FAILED, message: "the call failed without an error message", id: null, context: {} },
    {
      name: "a context with values that are not text",
      raw: { code: "validation.invalid_value", message: "bad", context: { field: "theme", depth: 3 }, correlation_id: "" },
      code: "validation.invalid_value",
      message: "bad",
      id: null,
      context: { field: "theme" },
    },
  ];
  for (const r of refusals) {
    test(`a refusal from ${r.name} is decoded`, async () => {
      const bridge = new FakeBridge().handle("app_lock_unlock", () => {
        throw r.raw;
      });
      const error = await new Client(bridge).call("app_lock_unlock", { passphrase: "x" }).then(
        () => assert.fail("the call should fail"),
        (e: unknown) => e,
      );
      assert.ok(error instanceof CommandError);
      assert.equal(error.code, r.code);
      assert.equal(error.message, r.message);
      assert.equal(error.correlationId, r.id);
      assert.deepEqual({ ...error.context }, r.context);
      assert.equal(error.command, "app_lock_unlock");
    });
  }

  // The reader's text never reaches the operator: the field that held the value is found in what
  // was sent and named in a sentence.
  const sent = { input: { name: "web-1", port: 70000, ftp_port: null, protocols: ["ssh", "gopher"], ssh_options: { keepalive_secs: "ten" } } };
  const fields: { reason: string; field: string | null; message: string }[] = [
    { reason: "invalid value: integer `70000`, expected u16", field: "port", message: "Port must be a whole number from 0 to 65535." },
    { reason: "invalid type: string \"ten\", expected u32", field: "keepalive_secs", message: "Keepalive secs must be a whole number from 0 to 4294967295." },
    { reason: "unknown variant `gopher`, expected one of `ssh`, `sftp`", field: "protocols", message: "Protocols “gopher” is not one of the choices." },
    { reason: "missing field `host`", field: "host", message: "Host is required." },
    // One null is sent, but so would be any other: no field can be told.
    { reason: "invalid type: null, expected u16", field: "ftp_port", message: "Ftp port must be a whole number from 0 to 65535." },
    { reason: "invalid length 3, expected struct X with 2 elements", field: null, message: "The form sent a value that could not be read." },
  ];
  for (const f of fields)
    test(`an argument refused with “${f.reason}” names ${f.field ?? "no field"}`, () => {
      const error = decodeError(`invalid args \`input\` for command \`server_save\`: ${f.reason}`, "server_save", sent);
      assert.equal(error.code, ARGUMENT_REFUSED);
      assert.equal(error.context.field, f.field ?? undefined);
      assert.equal(error.message, f.message);
      assert.ok(!error.message.includes("`"), error.message);
      assert.equal(error.context.reader, f.reason);
    });

  test("a value found twice in what was sent names no field", () => {
    const error = decodeError("invalid args `input` for command `server_save`: invalid type: null, expected u16", "server_save", { input: { port: null, ftp_port: null } });
    assert.equal(error.context.field, undefined);
    assert.equal(error.message, "The form sent a value that could not be read.");
  });

  test("the details shown on request name the code, command, correlation id and context", () => {
    const error = decodeError(domainError("validation.invalid_value", "The theme is unknown.", { field: "theme" }), "settings_save");
    assert.deepEqual(error.details, ["code: validation.invalid_value", "command: settings_save", "correlation id: 6f1c2a7e-0000-4000-8000-000000000001", "field: theme"]);
  });

  test("the busy count rises during calls and falls after success and failure alike", async () => {
    const bridge = new FakeBridge().handle("app_lock_state", () => ({})).handle("app_lock_engage", () => {
      throw domainError("app.locked", "locked");
    });
    const client = new Client(bridge);
    const seen: number[] = [];
    client.onBusy((n) => seen.push(n));
    await Promise.allSettled([client.call("app_lock_state"), client.call("app_lock_engage")]);
    assert.deepEqual(seen, [1, 2, 1, 0]);
  });

  // The page's first call is sent before the client exists (public/first_call.js) and adopted by
  // it: nothing is sent again, and the answer or the refusal reaches the caller as call() gives it.
  const adopted: { name: string; answer: (bridge: FakeBridge) => Promise<unknown>; locked?: boolean; code?: string }[] = [
    { name: "an answer", answer: (bridge) => bridge.invoke("app_lock_state", {}), locked: true },
    { name: "a refusal", answer: () => Promise.reject(domainError("app.locked", "The workspace is locked.")), code: "app.locked" },
  ];
  for (const a of adopted) {
    test(`an adopted call gives ${a.name} as a call would`, async () => {
      const bridge = new FakeBridge().handle("app_lock_state", () => ({ configured: true, locked: true, idle_lock_in_secs: 900, recovery: null }));
      const pending = a.answer(bridge);
      const client = new Client(bridge);
      const busy: number[] = [];
      const succeeded: string[] = [];
      client.onBusy((n) => busy.push(n));
      client.onSuccess((name) => succeeded.push(name));
      const outcome = await client.adopt("app_lock_state", pending).then(
        (state) => state,
        (e: unknown) => e,
      );
      assert.equal(bridge.calls.length, a.code ? 0 : 1);
      assert.deepEqual(busy, [1, 0]);
      if (a.code) {
        assert.ok(outcome instanceof CommandError);
        assert.equal(outcome.code, a.code);
        assert.equal(outcome.command, "app_lock_state");
        assert.deepEqual(succeeded, []);
      } else {
        assert.equal((outcome as { locked: boolean }).locked, a.locked);
        assert.deepEqual(succeeded, ["app_lock_state"]);
      }
    });
  }
});

describe("events", () => {
  test("listeners get the payload until they stop listening", () => {
    const bridge = new FakeBridge();
    const client = new Client(bridge);
    const closed: string[] = [];
    const off = client.on("workspace-window-closed", (label) => closed.push(label));
    bridge.emit("workspace-window-closed", "detached-a1");
    off();
    bridge.emit("workspace-window-closed", "detached-b2");
    assert.deepEqual(closed, ["detached-a1"]);
    assert.equal(bridge.listenerCount("workspace-window-closed"), 0);
  });
});

describe("file dialogs", () => {
  test("pass title, name and filters to the shell and give the chosen path", async () => {
    const bridge = new FakeBridge();
    bridge.dialogAnswers = ["/home/op/audit.csv", null, ""];
    const client = new Client(bridge);
    const options = { title: "Export", suggestedName: "audit.csv", filters: [{ name: "CSV files", patterns: ["*.csv"] }] };
    assert.equal(await client.saveFile(options), "/home/op/audit.csv");
    assert.equal(await client.saveFile(options), null);
    assert.equal(await client.openFile(options), null);
    assert.deepEqual(bridge.dialogs.map((d) => d.kind), ["save", "save", "open"]);
    assert.deepEqual(bridge.dialogs[0]!.options, options);
  });
});

describe("channels", () => {
  test("ids the dispatcher takes", () => {
    for (const [id, ok] of [
      ["3f2b9c1e-8d4a-4f6b-9e2d-7a1c5b3e9f00", true],
      ["a", true],
      ["A".repeat(64), true],
      ["A".repeat(65), false],
      ["", false],
      ["with space", false],
      ["under_score", false],
      ["../x", false],
      ["é", false],
    ] as const)
      assert.equal(validChannelId(id), ok, id);
  });

  // No streaming command exists yet: any command with a text argument stands in for one here.
  test("a streaming command gets a fresh channel id and its frames are read", async () => {
    const bridge = new FakeBridge().handle("clipboard_write_text", () => null);
    const client = new Client(bridge);
    const frames: Frame[] = [];
    let ended = 0;
    const { channel } = await client.stream("clipboard_write_text", "text", {}, { onFrame: (f) => frames.push(f), onEnd: () => ended++ });
    const sent = bridge.calls[0]!.args as { text: string };
    assert.equal(sent.text, channel.id);
    assert.ok(validChannelId(channel.id));
    const fake = bridge.channels.get(channel.id)!;
    fake.data(encodeFrame({ kind: "json", value: { type: "output", data: "hi" } }));
    fake.end();
    assert.deepEqual(frames, [{ kind: "json", value: { type: "output", data: "hi" } }]);
    assert.equal(ended, 1);
  });

  test("a refused streaming command closes its channel and rejects", async () => {
    const bridge = new FakeBridge().handle("clipboard_write_text", () => {
      throw domainError("validation.invalid_value", "this output channel is already in use");
    });
    const client = new Client(bridge);
    await assert.rejects(client.stream("clipboard_write_text", "text", {}, { onFrame: () => undefined }), { message: "this output channel is already in use" });
    const [fake] = bridge.channels.values();
    assert.equal(fake!.closed, true);
  });

  test("a channel that ends inside a frame, or with an error, reports it once", () => {
    const bridge = new FakeBridge();
    const client = new Client(bridge);
    const ends: (string | undefined)[] = [];
    client.openChannel("c1", { onFrame: () => undefined, onEnd: (e) => ends.push(e?.message) });
    const whole = encodeFrame({ kind: "binary", data: new Uint8Array([1, 2, 3]) });
    bridge.channels.get("c1")!.data(whole.subarray(0, 6));
    bridge.channels.get("c1")!.end();
    bridge.channels.get("c1")!.end();
    client.openChannel("c2", { onFrame: () => undefined, onEnd: (e) => ends.push(e?.message) });
    bridge.channels.get("c2")!.end(new Error("channel c2: HTTP 410"));
    assert.deepEqual(ends, ["the channel ended inside a frame", "channel c2: HTTP 410"]);
  });

  test("a frame of an unknown kind ends the channel and closes it", () => {
    const bridge = new FakeBridge();
    const client = new Client(bridge);
    const frames: Frame[] = [];
    const ends: (string | undefined)[] = [];
    client.openChannel("c3", { onFrame: (f) => frames.push(f), onEnd: (e) => ends.push(e?.message) });
    const bad = new Uint8Array([7, 0, 0, 0, 0]);
    const fake = bridge.channels.get("c3")!;
    fake.data(bad);
    fake.data(encodeFrame({ kind: "json", value: 1 }));
    assert.deepEqual(frames, []);
    assert.deepEqual(ends, ["unknown frame kind 7"]);
    assert.equal(fake.closed, true);
  });

  test("an id the dispatcher would refuse is refused before anything is opened", () => {
    const bridge = new FakeBridge();
    assert.throws(() => new Client(bridge).openChannel("bad id", { onFrame: () => undefined }), /1 to 64 letters/);
    assert.equal(bridge.channels.size, 0);
  });
});
