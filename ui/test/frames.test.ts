import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { encodeFrame, FrameError, FrameReader, type Frame } from "../src/bridge/frames";

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

describe("frame reader", () => {
  const binary: Frame = { kind: "binary", data: new Uint8Array([0, 255, 10, 13, 1]) };
  const json: Frame = { kind: "json", value: { type: "finished", exit_code: 0, text: "é ✓" } };
  const empty: Frame = { kind: "binary", data: new Uint8Array(0) };
  const stream = concat(encodeFrame(binary), encodeFrame(json), encodeFrame(empty));

  test("the header is the kind and a big-endian length", () => {
    const bytes = encodeFrame({ kind: "binary", data: new Uint8Array(0x010203) });
    assert.deepEqual([...bytes.subarray(0, 5)], [0, 0x00, 0x01, 0x02, 0x03]);
    assert.equal(encodeFrame({ kind: "json", value: "x" })[0], 1);
  });

  test("frames in one batch, and the same stream cut at every byte, read the same", () => {
    assert.deepEqual(new FrameReader().push(stream), [binary, json, empty]);
    for (let cut = 0; cut <= stream.length; ++cut) {
      const reader = new FrameReader();
      const frames = [...reader.push(stream.subarray(0, cut)), ...reader.push(stream.subarray(cut))];
      assert.deepEqual(frames, [binary, json, empty], `cut at ${cut}`);
      assert.equal(reader.buffered, 0);
    }
  });

  test("one byte at a time", () => {
    const reader = new FrameReader();
    const frames: Frame[] = [];
    for (const byte of stream) frames.push(...reader.push(new Uint8Array([byte])));
    assert.deepEqual(frames, [binary, json, empty]);
  });

  test("a binary body is a copy, not a view of the batch", () => {
    const batch = encodeFrame(binary);
    const [frame] = new FrameReader().push(batch);
    batch.fill(9);
    assert.deepEqual(frame, binary);
  });

  test("a length above 2^31 is read unsigned and waits for its body", () => {
    const reader = new FrameReader();
    assert.deepEqual(reader.push(new Uint8Array([0, 0x80, 0, 0, 1, 42])), []);
    assert.equal(reader.buffered, 6);
  });

  const faults: { name: string; bytes: Uint8Array; message: RegExp }[] = [
    { name: "an unknown kind", bytes: new Uint8Array([2, 0, 0, 0, 0]), message: /unknown frame kind 2/ },
    { name: "JSON that does not parse", bytes: concat(new Uint8Array([1, 0, 0, 0, 3]), new TextEncoder().encode("{x:")), message: /does not parse/ },
    { name: "JSON text that is not UTF-8", bytes: new Uint8Array([1, 0, 0, 0, 3, 0x22, 0xff, 0x22]), message: /does not parse/ },
  ];
  for (const f of faults)
    test(`${f.name} is refused`, () => {
      assert.throws(() => new FrameReader().push(f.bytes), (e: unknown) => e instanceof FrameError && f.message.test(e.message));
    });
});
