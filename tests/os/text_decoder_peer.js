// Decodes byte strings with Node's TextDecoder, the browsers' decoder of the Encoding Standard.
// Input (file named by the first argument): a JSON array of [label, hex] pairs.
// Output: a JSON array with the UTF-8 bytes of each decoding, as hex.
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const decoders = new Map();
const out = cases.map(([label, hex]) => {
  if (!decoders.has(label)) decoders.set(label, new TextDecoder(label));
  const text = decoders.get(label).decode(Buffer.from(hex, 'hex'));
  return Buffer.from(text, 'utf8').toString('hex');
});
process.stdout.write(JSON.stringify(out));
