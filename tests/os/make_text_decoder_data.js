// Writes data/text_decoder_node.json: Node's TextDecoder results for a fixed set of inputs, so
// that the decoder tests compare against the browsers' decoders also where Node is missing.
// Run: node tests/os/make_text_decoder_data.js > tests/os/data/text_decoder_node.json
'use strict';
let seed = 0x6b6c76;
function rand(n) {  // mulberry32
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return (((t ^ (t >>> 14)) >>> 0) % n);
}
// Bytes that exercise the multi-byte decoders: ASCII, lead bytes, trail bytes, the four-byte
// digits of GB18030 and anything else.
function streamByte() {
  switch (rand(5)) {
    case 0: return 0x20 + rand(0x5f);
    case 1: return 0x30 + rand(10);
    case 2: return 0x81 + rand(0x7e);
    case 3: return 0x40 + rand(0xc0);
    default: return rand(256);
  }
}
const labels = ['windows-1252', 'windows-1256', 'koi8-r', 'shift_jis', 'gb18030', 'euc-kr'];
const rows = [];
for (const label of labels) {
  const d = new TextDecoder(label);
  const add = (bytes) => {
    const buf = Buffer.from(bytes);
    rows.push([label, buf.toString('hex'), Buffer.from(d.decode(buf), 'utf8').toString('hex')]);
  };
  for (let b = 0; b < 256; b++) add([b]);
  if (['shift_jis', 'gb18030', 'euc-kr'].includes(label)) {
    for (let k = 0; k < 300; k++) {
      const len = 1 + rand(40);
      const bytes = [];
      for (let i = 0; i < len; i++) bytes.push(streamByte());
      add(bytes);
    }
    // Valid text: ASCII and two-byte characters that the decoder maps on their own.
    for (let k = 0; k < 150; k++) {
      const bytes = [];
      const chars = 1 + rand(24);
      while (bytes.length < chars * 2) {
        if (rand(3) === 0) {
          bytes.push(0x20 + rand(0x5f));
          continue;
        }
        const pair = [0x81 + rand(0x7e), 0x40 + rand(0xbf)];
        const text = d.decode(Buffer.from(pair));
        if ([...text].length !== 1 || text === '\ufffd' || /[\ue000-\uf8ff]/.test(text)) continue;
        bytes.push(...pair);
      }
      add(bytes);
    }
  }
}
process.stdout.write('[\n' + rows.map((r) => JSON.stringify(r)).join(',\n') + '\n]\n');
