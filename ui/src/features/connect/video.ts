// What the Remote view does with the host's pictures: the binary frames of the session's
// `frames` channel read, JPEG tile payloads taken apart, and the choice of the codecs to offer,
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

export interface Tile {
  x: number;
  y: number;
  w: number;
  h: number;
  jpeg: Uint8Array;
}

// A JPEG tile payload: a 16-bit count, then per rectangle x, y, w, h (16 bits each) and a 32-bit
// length before its JPEG data. Each record's payload stands alone, so a picture split over
// several records is drawn as each arrives. A payload whose count or lengths do not add up to
// its size is refused whole, so that no rectangle is drawn from misread bytes.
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
    const length = view.getUint32(at + 8);
    at += 12;
    if (payload.length - at < length) return "a tile is longer than the payload";
    tiles.push({ x, y, w, h, jpeg: payload.subarray(at, at + length) });
    at += length;
  }
  if (at !== payload.length) return "the tile payload has bytes after its last tile";
  return tiles;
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
