// The frames of a channel: 1 byte of kind (0 binary, 1 JSON text), the body's length as 4 bytes
// big-endian, the body. Batches arrive as the backend flushed them, so a frame may start in one
// batch and end in another; the reader keeps what it has not used yet.

export type Frame = { kind: "binary"; data: Uint8Array } | { kind: "json"; value: unknown };

export const FRAME_BINARY = 0;
export const FRAME_JSON = 1;
const HEADER = 5;

export class FrameError extends Error {}

export class FrameReader {
  private pending: Uint8Array = new Uint8Array(0);
  private readonly decoder = new TextDecoder("utf-8", { fatal: true });

  // Takes one batch and returns the frames it completes, in order. Throws FrameError on a kind
  // it does not know or a JSON body that does not parse; the channel cannot be read past that.
  push(batch: Uint8Array): Frame[] {
    let bytes = batch;
    if (this.pending.length > 0) {
      bytes = new Uint8Array(this.pending.length + batch.length);
      bytes.set(this.pending, 0);
      bytes.set(batch, this.pending.length);
    }
    const frames: Frame[] = [];
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let at = 0;
    while (bytes.length - at >= HEADER) {
      const kind = bytes[at]!;
      const length = view.getUint32(at + 1, false);
      if (kind !== FRAME_BINARY && kind !== FRAME_JSON) throw new FrameError(`unknown frame kind ${kind}`);
      if (bytes.length - at - HEADER < length) break;
      const body = bytes.subarray(at + HEADER, at + HEADER + length);
      if (kind === FRAME_BINARY) {
        frames.push({ kind: "binary", data: body.slice() });
      } else {
        let value: unknown;
        try {
          value = JSON.parse(this.decoder.decode(body));
        } catch (e) {
          throw new FrameError(`a JSON frame does not parse: ${(e as Error).message}`);
        }
        frames.push({ kind: "json", value });
      }
      at += HEADER + length;
    }
    this.pending = bytes.slice(at);
    return frames;
  }

  // Bytes of a frame begun but not finished (the channel ended in the middle of one when > 0).
  get buffered(): number {
    return this.pending.length;
  }
}

// One frame as the backend writes it; for tests and fakes.
export function encodeFrame(frame: Frame): Uint8Array {
  const body = frame.kind === "binary" ? frame.data : new TextEncoder().encode(JSON.stringify(frame.value));
  const out = new Uint8Array(HEADER + body.length);
  out[0] = frame.kind === "binary" ? FRAME_BINARY : FRAME_JSON;
  new DataView(out.buffer).setUint32(1, body.length, false);
  out.set(body, HEADER);
  return out;
}
