// The Remote view's readers and input: the binary frames and JPEG tile payloads, the codecs
// offered for each answer of the decoder probe, input batching, and the end texts.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { EscapeCounter, fitSize, InputBatcher, type InputEvent, keyOf, MAX_BATCH, toPicture, wheelOf } from "../src/features/connect/input";
import { bannerText, callerName, endText } from "../src/features/connect/session";
import { type DecodedPicture, drawTiles, H264View, offeredCodecs, readFrame, readTiles, type Tile, type TileCanvas } from "../src/features/connect/video";

function tilePayload(tiles: { x: number; y: number; w: number; h: number; jpeg: number[] }[], count = tiles.length): Uint8Array {
  const parts: number[] = [count >> 8, count & 0xff];
  for (const t of tiles) {
    for (const v of [t.x, t.y, t.w, t.h]) parts.push(v >> 8, v & 0xff);
    const n = t.jpeg.length;
    parts.push((n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff, ...t.jpeg);
  }
  return new Uint8Array(parts);
}

describe("frames", () => {
  test("the header and the payload of one frame", () => {
    const bytes = new Uint8Array([1, 1, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0x30, 0x39, 9, 8]);
    const f = readFrame(bytes);
    assert.ok(f);
    assert.equal(f.codec, "jpeg");
    assert.equal(f.keyframe, true);
    assert.equal(f.seq, 258);
    assert.equal(f.timestampUs, 12345n);
    assert.deepEqual([...f.payload], [9, 8]);
    // A frame with an empty payload is still a frame; anything shorter or of another codec is not.
    assert.equal(readFrame(bytes.subarray(0, 14))?.payload.length, 0);
    assert.equal(readFrame(bytes.subarray(0, 13)), null);
    assert.equal(readFrame(new Uint8Array([7, ...bytes.subarray(1)])), null);
  });

  test("a picture over two records draws each record's tiles", () => {
    const first = readTiles(tilePayload([{ x: 0, y: 0, w: 64, h: 64, jpeg: [0xff, 0xd8, 1] }]));
    const second = readTiles(tilePayload([{ x: 64, y: 0, w: 64, h: 64, jpeg: [0xff, 0xd8, 2] }, { x: 128, y: 0, w: 32, h: 64, jpeg: [0xff, 0xd8] }]));
    assert.ok(Array.isArray(first) && Array.isArray(second));
    const jpegs = (tiles: Tile[]) => tiles.flatMap((t) => (t.kind === "jpeg" ? [t] : []));
    assert.deepEqual(jpegs(first).map((t) => [t.x, t.y, t.w, t.h, t.jpeg.length]), [[0, 0, 64, 64, 3]]);
    assert.deepEqual(jpegs(second).map((t) => [t.x, t.w, [...t.jpeg]]), [[64, 64, [0xff, 0xd8, 2]], [128, 32, [0xff, 0xd8]]]);
  });

  // A copy or a fill: x, y, w, h, the mark, then 4 bytes of its own.
  function marked(x: number, y: number, w: number, h: number, mark: number, rest: number[]): number[] {
    const out: number[] = [];
    for (const v of [x, y, w, h]) out.push(v >> 8, v & 0xff);
    out.push((mark >>> 24) & 0xff, (mark >>> 16) & 0xff, (mark >>> 8) & 0xff, mark & 0xff, ...rest);
    return out;
  }

  test("copies and fills are read beside the images", () => {
    const image = tilePayload([{ x: 8, y: 0, w: 2, h: 1, jpeg: [0xff, 0xd8] }]).subarray(2);
    const payload = new Uint8Array([0, 3, ...marked(0, 1, 640, 300, 0xffffffff, [0, 0, 0x01, 0x2c]), ...marked(64, 300, 128, 4, 0xfffffffe, [0x20, 0x28, 0x30, 0]), ...image]);
    const tiles = readTiles(payload);
    assert.ok(Array.isArray(tiles));
    assert.deepEqual(tiles[0], { kind: "copy", x: 0, y: 1, w: 640, h: 300, fromX: 0, fromY: 300 });
    assert.deepEqual(tiles[1], { kind: "fill", x: 64, y: 300, w: 128, h: 4, red: 0x20, green: 0x28, blue: 0x30 });
    assert.equal(tiles[2]?.kind, "jpeg");
    const cases: [string, number[]][] = [
      ["an unknown kind", [0, 1, ...marked(0, 0, 1, 1, 0xfffffffd, [0, 0, 0, 0])]],
      ["a copy cut short", [0, 1, ...marked(0, 0, 1, 1, 0xffffffff, [0, 0, 0])]],
      ["a fill with bytes after it", [0, 1, ...marked(0, 0, 1, 1, 0xfffffffe, [1, 2, 3, 0, 9])]],
    ];
    for (const [name, bytes] of cases) assert.equal(typeof readTiles(new Uint8Array(bytes)), "string", name);
  });

  // A picture of one number a pixel, drawn on as a canvas would be.
  class Picture implements TileCanvas {
    px: number[][];
    constructor(rows: number[][]) { this.px = rows.map((r) => [...r]); }
    snapshot(x: number, y: number, w: number, h: number) { return this.px.slice(y, y + h).map((r) => r.slice(x, x + w)); }
    drawSnapshot(shot: unknown, sx: number, sy: number, t: { x: number; y: number; w: number; h: number; fromX: number; fromY: number }) {
      const s = shot as number[][];
      for (let r = 0; r < t.h; r++) for (let c = 0; c < t.w; c++) this.set(t.x + c, t.y + r, s[t.fromY - sy + r]?.[t.fromX - sx + c] ?? -2);
    }
    fill(x: number, y: number, w: number, h: number, colour: string) {
      for (let r = y; r < y + h; r++) for (let c = x; c < x + w; c++) this.set(c, r, colour === "rgb(0, 0, 9)" ? 9 : -1);
    }
    async drawJpeg(jpeg: Uint8Array, x: number, y: number) {
      if (jpeg[0] !== 0xff) throw new Error("does not decode");
      this.set(x, y, jpeg[1] ?? -3);
    }
    private set(x: number, y: number, v: number) {
      const row = this.px[y];
      assert.ok(row !== undefined && x < row.length, `(${x}, ${y}) is outside the picture`);
      row[x] = v;
    }
  }

  test("a scroll draws from the picture before it, then the fills and images", async () => {
    const p = new Picture([[1, 2, 3], [4, 5, 6], [7, 8, 9], [0, 0, 0]]);
    const tiles: Tile[] = [
      // Up by one row, and the first column down by two: each reads the old picture.
      { kind: "copy", x: 1, y: 0, w: 2, h: 2, fromX: 1, fromY: 1 },
      { kind: "copy", x: 0, y: 2, w: 1, h: 2, fromX: 0, fromY: 0 },
      { kind: "fill", x: 1, y: 2, w: 2, h: 1, red: 0, green: 0, blue: 9 },
      { kind: "jpeg", x: 1, y: 3, w: 1, h: 1, jpeg: new Uint8Array([0xff, 42]) },
      { kind: "jpeg", x: 2, y: 3, w: 1, h: 1, jpeg: new Uint8Array([0, 43]) },
    ];
    await drawTiles(p, tiles);
    assert.deepEqual(p.px, [[1, 5, 6], [4, 8, 9], [1, 9, 9], [4, 42, 0]]);
  });

  test("payloads whose count or lengths lie are refused whole", () => {
    const one = [{ x: 1, y: 2, w: 3, h: 4, jpeg: [1, 2, 3] }];
    const cases: [string, Uint8Array][] = [
      ["a count too large", tilePayload(one, 2)],
      ["a count too small", tilePayload([...one, ...one], 1)],
      ["a length past the end", tilePayload(one).subarray(0, 16)],
      ["no count", new Uint8Array([0])],
    ];
    for (const [name, payload] of cases) assert.equal(typeof readTiles(payload), "string", name);
  });
});

describe("codec choice", () => {
  const cases: { name: string; decoder: Parameters<typeof offeredCodecs>[0]; codecs: string[] }[] = [
    { name: "no WebCodecs", decoder: undefined, codecs: ["jpeg"] },
    { name: "H.264 decodes", decoder: { isConfigSupported: async () => ({ supported: true }) }, codecs: ["h264", "jpeg"] },
    { name: "H.264 does not decode", decoder: { isConfigSupported: async () => ({ supported: false }) }, codecs: ["jpeg"] },
    { name: "the probe throws", decoder: { isConfigSupported: async () => { throw new Error("no"); } }, codecs: ["jpeg"] },
  ];
  for (const c of cases) test(c.name, async () => assert.deepEqual(await offeredCodecs(c.decoder), c.codecs));

  test("the probe asks for baseline up to 4K at low latency", async () => {
    let asked: unknown = null;
    await offeredCodecs({ isConfigSupported: async (config) => { asked = config; return { supported: true }; } });
    assert.deepEqual(asked, { codec: "avc1.42E01F", codedWidth: 3840, codedHeight: 2160, optimizeForLatency: true });
  });
});

describe("H.264 view", () => {
  // A stand-in for WebCodecs: each decoder records what it is given, and the test lets pictures
  // come out or the decoder fail as a real one would.
  class FakeDecoder {
    chunks: { type: string; timestamp: number }[] = [];
    configured: unknown = null;
    closed = false;
    throwOnDecode = false;
    constructor(readonly init: { output: (p: DecodedPicture) => void; error: (e: unknown) => void }) {}
    configure(c: unknown) { this.configured = c; }
    decode(chunk: unknown) {
      if (this.closed) throw new Error("InvalidStateError");
      if (this.throwOnDecode) throw new Error("DataError");
      this.chunks.push(chunk as { type: string; timestamp: number });
    }
    close() { this.closed = true; }
    out(timestamp: number) { this.init.output({ timestamp, close: () => undefined }); }
  }
  function view() {
    const decoders: FakeDecoder[] = [];
    const drawn: number[] = [];
    const acks: [number, number][] = [];
    const v = new H264View(
      { newDecoder: (init) => { const d = new FakeDecoder(init); decoders.push(d); return d; }, newChunk: (init) => init },
      (p) => drawn.push(p.timestamp),
      (seq, arrived) => acks.push([seq, arrived]),
    );
    const push = (seq: number, keyframe: boolean, arrived = seq * 10) =>
      v.push({ codec: "h264", keyframe, seq, timestampUs: 0n, payload: new Uint8Array([0, 0, 0, 1, 0x65]) }, arrived);
    const dec = (i: number): FakeDecoder => {
      const d = decoders[i];
      assert.ok(d, `decoder ${i} exists`);
      return d;
    };
    return { v, decoders, dec, drawn, acks, push };
  }

  test("decoding starts at a keyframe and each picture is acknowledged once drawn", () => {
    const t = view();
    t.push(1, false);
    assert.equal(t.decoders.length, 0, "a delta before any keyframe starts nothing");
    t.push(2, true);
    t.push(3, false);
    const d = t.dec(0);
    assert.deepEqual(d.configured, { codec: "avc1.42E01F", optimizeForLatency: true });
    assert.deepEqual(d.chunks.map((c) => [c.type, c.timestamp]), [["key", 2], ["delta", 3]]);
    assert.deepEqual(t.acks, [], "nothing is acknowledged before it is drawn");
    d.out(2);
    d.out(3);
    assert.deepEqual(t.drawn, [2, 3]);
    assert.deepEqual(t.acks, [[2, 20], [3, 30]]);
  });

  const failures: { name: string; fail: (d: FakeDecoder, push: (seq: number, key: boolean) => void) => void }[] = [
    { name: "an error reported by the decoder", fail: (d, push) => { push(3, false); d.init.error(new Error("decode")); } },
    { name: "a chunk the decoder refuses at once", fail: (d, push) => { d.throwOnDecode = true; push(3, false); } },
  ];
  for (const f of failures) {
    test(`after ${f.name}, pictures wait for the next keyframe on a new decoder`, () => {
      const t = view();
      t.push(2, true);
      const first = t.dec(0);
      f.fail(first, t.push);
      assert.ok(first.closed);
      t.push(4, false);
      t.push(5, false);
      assert.equal(t.decoders.length, 1, "deltas after a failure are not decoded");
      t.push(6, true);
      assert.equal(t.decoders.length, 2);
      assert.deepEqual(t.dec(1).chunks.map((c) => c.timestamp), [6]);
      first.out(2); // a late picture of the failed decoder
      t.dec(1).out(6);
      assert.deepEqual(t.drawn, [6]);
      assert.deepEqual(t.acks, [[6, 60]], "the pictures lost are never acknowledged, so the host sends a keyframe");
    });
  }

  test("a picture that never came out is not acknowledged by a later one", () => {
    const t = view();
    t.push(2, true);
    t.push(3, false);
    t.push(4, false);
    t.dec(0).out(2);
    t.dec(0).out(4);
    t.dec(0).out(3);
    assert.deepEqual(t.acks, [[2, 20], [4, 40]]);
  });
});

describe("input", () => {
  test("one flush per animation frame, at most 512 events a call, in order", () => {
    const sent: InputEvent[][] = [];
    let scheduled: (() => void)[] = [];
    const b = new InputBatcher((e) => sent.push(e), (f) => scheduled.push(f));
    for (let i = 0; i < 1100; i++) b.push({ t: "mouse_move", x: i, y: 0 });
    assert.equal(scheduled.length, 1);
    const flush = scheduled[0];
    assert.ok(flush);
    flush();
    scheduled = [];
    assert.deepEqual(sent.map((s) => s.length), [MAX_BATCH, MAX_BATCH, 76]);
    assert.deepEqual(sent.flat().map((e) => (e.t === "mouse_move" ? e.x : -1)), [...Array(1100).keys()]);
  });

  test("losing the keyboard sends what was queued, then lets everything go", () => {
    const sent: InputEvent[][] = [];
    const b = new InputBatcher((e) => sent.push(e), () => {});
    b.push({ t: "key", code: "KeyA", down: true });
    b.releaseAll();
    assert.deepEqual(sent, [[{ t: "key", code: "KeyA", down: true }, { t: "release_all" }]]);
  });

  test("three Escapes within a second give the keyboard back", () => {
    const e = new EscapeCounter();
    assert.deepEqual([e.press(0), e.press(400), e.press(1500), e.press(1700), e.press(1900)], [false, false, false, false, true]);
  });

  test("positions, wheel and keys as the host reads them", () => {
    // A 1920 x 1080 picture shown at half size.
    assert.deepEqual(toPicture(110, 60, { left: 10, top: 10, width: 960, height: 540 }, { width: 1920, height: 1080 }), { x: 200, y: 100 });
    assert.deepEqual(toPicture(5000, -3, { left: 0, top: 0, width: 960, height: 540 }, { width: 1920, height: 1080 }), { x: 1919, y: 0 });
    assert.deepEqual(wheelOf(0, 3, 1), { t: "wheel", dx: 0, dy: -360 });
    assert.deepEqual(wheelOf(10, -25, 0), { t: "wheel", dx: 10, dy: 25 });
    assert.deepEqual(keyOf("KeyA", "a", true), { t: "key", code: "KeyA", down: true });
    assert.deepEqual(keyOf("", "é", true), { t: "text", text: "é" });
    assert.equal(keyOf("", "Dead", true), null);
  });
});

describe("session texts", () => {
  const cases: [string, string | null, string][] = [
    ["peer_ended", null, "The other computer ended the session."],
    ["peer_locked", null, "The other computer was locked."],
    ["connection_failed", null, "The other computer could not be reached, directly or through the relay."],
    ["rejected", "busy", "The call was refused: busy"],
    ["something_new", null, "The session ended (something_new)."],
  ];
  for (const [reason, service, text] of cases) test(reason, () => assert.equal(endText(reason, service), text));

  test("the caller and the banner", () => {
    assert.equal(callerName({ display_name: "", handle: "ops.anna", email: "a@example.org" }), "ops.anna");
    assert.equal(callerName({ email: "a@example.org" }), "a@example.org");
    assert.equal(bannerText("<b>Anna</b>", "0042 0815", "direct"), "Your screen is shared with <b>Anna</b> · 0042 0815 · direct");
  });
});

describe("fit mode", () => {
  test("the whole remote screen fits in the pane, its shape kept, and the pointer reaches every corner", () => {
    const cases: { pane: [number, number]; picture: [number, number]; drawn: [number, number] | null }[] = [
      // A wide pane and a tall picture: the height decides, never the width alone.
      { pane: [1200, 500], picture: [1280, 1024], drawn: [625, 500] },
      { pane: [800, 900], picture: [1920, 1080], drawn: [800, 450] },
      { pane: [640, 480], picture: [640, 480], drawn: [640, 480] },
      { pane: [0, 480], picture: [640, 480], drawn: null },
      { pane: [640, 480], picture: [0, 0], drawn: null },
    ];
    for (const c of cases) {
      const drawn = fitSize({ width: c.pane[0], height: c.pane[1] }, { width: c.picture[0], height: c.picture[1] });
      assert.deepEqual(drawn && [drawn.width, drawn.height], c.drawn, JSON.stringify(c));
      if (!drawn) continue;
      assert.ok(drawn.width <= c.pane[0] && drawn.height <= c.pane[1], JSON.stringify(c));
      const rect = { left: 0, top: 0, width: drawn.width, height: drawn.height };
      const picture = { width: c.picture[0], height: c.picture[1] };
      assert.deepEqual(toPicture(drawn.width - 0.01, drawn.height - 0.01, rect, picture), { x: c.picture[0] - 1, y: c.picture[1] - 1 }, JSON.stringify(c));
    }
  });
});
