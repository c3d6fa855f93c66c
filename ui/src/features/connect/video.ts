// What the Remote view does with the host's pictures: the binary frames of the session's
// `frames` channel read, JPEG tile payloads taken apart and drawn, and the choice of the codecs to offer,
// which depends on what this window's WebCodecs can decode.

export type Codec = "h264" | "jpeg";

export interface VideoFrame {
  codec: Codec;
  keyframe: boolean;
  seq: number;
  timestampUs: bigint;
  payload: Uint8Array;
}

// One binary message of the frames channel: byte 0 the codec (0 H.264, 1 JPEG tiles), byte 1
// the keyframe flag, bytes 2-5 seq, 6-13 the timestamp, then the payload. Null for anything
// shorter or with an unknown codec.
export function readFrame(bytes: Uint8Array): VideoFrame | null {
  if (bytes.length < 14) return null;
  if (bytes[0] !== 0 && bytes[0] !== 1) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    codec: bytes[0] === 0 ? "h264" : "jpeg",
    keyframe: bytes[1] === 1,
    seq: view.getUint32(2),
    timestampUs: view.getBigUint64(6),
    payload: bytes.subarray(14),
  };
}

// One entry of a JPEG tile payload: a JPEG image of its rectangle, a copy onto it of the
// rectangle at (fromX, fromY) of the picture as it was before the payload, or a fill of one colour.
export type Tile =
  | { kind: "jpeg"; x: number; y: number; w: number; h: number; jpeg: Uint8Array }
  | { kind: "copy"; x: number; y: number; w: number; h: number; fromX: number; fromY: number }
  | { kind: "fill"; x: number; y: number; w: number; h: number; red: number; green: number; blue: number };

const COPY_MARK = 0xffffffff;
const FILL_MARK = 0xfffffffe;
const FIRST_MARK = 0xffff0000;

// A JPEG tile payload: a 16-bit count, then per entry x, y, w, h (16 bits each) and a 32-bit
// field: below 0xFFFF0000 the length of the JPEG data that follows; 0xFFFFFFFF a copy, with the
// source's x and y (16 bits each); 0xFFFFFFFE a fill, with red, green, blue and a zero byte. Each
// record's payload stands alone, so a picture split over several records is drawn as each
// arrives. A payload whose count or lengths do not add up to its size, or that holds an entry
// of another kind, is refused whole, so that no rectangle is drawn from misread bytes.
export function readTiles(payload: Uint8Array): Tile[] | string {
  if (payload.length < 2) return "the tile payload is truncated";
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const count = view.getUint16(0);
  const tiles: Tile[] = [];
  let at = 2;
  for (let i = 0; i < count; i++) {
    if (payload.length - at < 12) return "the tile count is larger than the payload";
    const x = view.getUint16(at);
    const y = view.getUint16(at + 2);
    const w = view.getUint16(at + 4);
    const h = view.getUint16(at + 6);
    const field = view.getUint32(at + 8);
    at += 12;
    if (field >= FIRST_MARK) {
      if (payload.length - at < 4) return "a tile is longer than the payload";
      if (field === COPY_MARK) tiles.push({ kind: "copy", x, y, w, h, fromX: view.getUint16(at), fromY: view.getUint16(at + 2) });
      else if (field === FILL_MARK) tiles.push({ kind: "fill", x, y, w, h, red: view.getUint8(at), green: view.getUint8(at + 1), blue: view.getUint8(at + 2) });
      else return "a tile of an unknown kind";
      at += 4;
      continue;
    }
    if (payload.length - at < field) return "a tile is longer than the payload";
    tiles.push({ kind: "jpeg", x, y, w, h, jpeg: payload.subarray(at, at + field) });
    at += field;
  }
  if (at !== payload.length) return "the tile payload has bytes after its last tile";
  return tiles;
}

// What drawing a payload needs of a canvas, so that the page's own tests can stand in for it.
export interface TileCanvas {
  // Keeps a copy of the rectangle (x, y, w, h) of the picture as it is now.
  snapshot(x: number, y: number, w: number, h: number): unknown;
  // Draws the part of a snapshot taken at (sx, sy) that starts at (fromX, fromY) onto (x, y).
  drawSnapshot(shot: unknown, sx: number, sy: number, t: { x: number; y: number; w: number; h: number; fromX: number; fromY: number }): void;
  fill(x: number, y: number, w: number, h: number, colour: string): void;
  drawJpeg(jpeg: Uint8Array, x: number, y: number): Promise<void>;
}

// Draws one payload's entries: every copy from the picture as it was before the payload (one
// snapshot of the area they read), then the fills and the images in order. An image that does
// not decode leaves its rectangle as it was; the next keyframe mends it.
export async function drawTiles(canvas: TileCanvas, tiles: Tile[]): Promise<void> {
  const copies = tiles.filter((t) => t.kind === "copy");
  if (copies.length > 0) {
    const left = Math.min(...copies.map((t) => t.fromX));
    const top = Math.min(...copies.map((t) => t.fromY));
    const right = Math.max(...copies.map((t) => t.fromX + t.w));
    const bottom = Math.max(...copies.map((t) => t.fromY + t.h));
    const shot = canvas.snapshot(left, top, right - left, bottom - top);
    for (const t of copies) canvas.drawSnapshot(shot, left, top, t);
  }
  for (const t of tiles) {
    if (t.kind === "fill") canvas.fill(t.x, t.y, t.w, t.h, `rgb(${t.red}, ${t.green}, ${t.blue})`);
    else if (t.kind === "jpeg") {
      try {
        await canvas.drawJpeg(t.jpeg, t.x, t.y);
      } catch {
        // left as it was
      }
    }
  }
}

// The configuration the H.264 path needs: baseline at level 3.1 up to 4K, for low latency.
export const H264_PROBE = {
  codec: "avc1.42E01F",
  codedWidth: 3840,
  codedHeight: 2160,
  optimizeForLatency: true,
} as const;

interface DecoderProbe {
  isConfigSupported(config: typeof H264_PROBE): Promise<{ supported?: boolean }>;
}

// The codecs this window offers: H.264 first only when WebCodecs says it decodes it here, since
// the host takes H.264 whenever it is offered and a picture that cannot be decoded stays black.
export async function offeredCodecs(decoder: DecoderProbe | undefined): Promise<Codec[]> {
  if (decoder === undefined || typeof decoder.isConfigSupported !== "function") return ["jpeg"];
  try {
    const answer = await decoder.isConfigSupported(H264_PROBE);
    return answer.supported === true ? ["h264", "jpeg"] : ["jpeg"];
  } catch {
    return ["jpeg"];
  }
}

// The probe over this window's own WebCodecs.
export function windowDecoder(): DecoderProbe | undefined {
  const g = globalThis as unknown as { VideoDecoder?: DecoderProbe };
  return typeof g.VideoDecoder === "function" ? g.VideoDecoder : undefined;
}

// ---- H.264 through WebCodecs ----

export interface DecodedPicture {
  timestamp: number;
  close(): void;
}

interface H264Decoder {
  readonly state?: string;
  configure(config: { codec: string; optimizeForLatency: boolean }): void;
  decode(chunk: unknown): void;
  close(): void;
}

// What the H.264 view needs of WebCodecs, so that the page's own tests can stand in for it.
export interface H264Platform {
  newDecoder(init: { output: (picture: DecodedPicture) => void; error: (e: unknown) => void }): H264Decoder;
  newChunk(init: { type: "key" | "delta"; timestamp: number; data: Uint8Array }): unknown;
}

export function windowH264(): H264Platform | null {
  const g = globalThis as unknown as {
    VideoDecoder?: new (init: unknown) => H264Decoder;
    EncodedVideoChunk?: new (init: unknown) => unknown;
  };
  const Decoder = g.VideoDecoder;
  const Chunk = g.EncodedVideoChunk;
  if (typeof Decoder !== "function" || typeof Chunk !== "function") return null;
  return { newDecoder: (init) => new Decoder(init), newChunk: (init) => new Chunk(init) };
}

// Annex B access units in arrival order onto one picture. A decoder starts only from a keyframe
// and, once it failed, is replaced at the next one: the pictures in between are not drawn and not
// acknowledged, and an unacknowledged picture is what makes the host send a keyframe. A picture
// is acknowledged once it is drawn, with the time from its arrival.
export class H264View {
  private decoder: H264Decoder | null = null;
  private readonly pending = new Map<number, number>(); // seq -> arrival

  constructor(
    private readonly platform: H264Platform,
    private readonly draw: (picture: DecodedPicture) => void,
    private readonly drawn: (seq: number, arrived: number) => void,
  ) {}

  push(frame: VideoFrame, arrived: number): void {
    if (this.decoder === null) {
      if (!frame.keyframe) return;
      this.decoder = this.start();
    }
    const decoder = this.decoder;
    // The chunk's timestamp is the record's seq, which names the picture when it comes out.
    this.pending.set(frame.seq, arrived);
    try {
      decoder.decode(this.platform.newChunk({ type: frame.keyframe ? "key" : "delta", timestamp: frame.seq, data: frame.payload }));
    } catch {
      this.fail(decoder);
    }
  }

  close(): void {
    const d = this.decoder;
    this.decoder = null;
    this.pending.clear();
    try {
      d?.close();
    } catch {
      // already closed by its own error
    }
  }

  private start(): H264Decoder {
    const d = this.platform.newDecoder({
      output: (picture) => {
        try {
          if (this.decoder === d) this.draw(picture);
        } finally {
          picture.close();
        }
        const arrived = this.pending.get(picture.timestamp);
        if (this.decoder !== d || arrived === undefined) return;
        // Pictures come out in order: anything older that did not come out never will.
        for (const seq of this.pending.keys()) if (seq <= picture.timestamp) this.pending.delete(seq);
        this.drawn(picture.timestamp, arrived);
      },
      error: () => this.fail(d),
    });
    d.configure({ codec: H264_PROBE.codec, optimizeForLatency: true });
    return d;
  }

  private fail(d: H264Decoder): void {
    if (this.decoder !== d) return;
    this.close();
  }
}
