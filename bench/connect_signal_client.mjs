// The npm `ws` side of klv_bench_connect_signal: one long-lived Node process that, for each line
// "go" on its input, opens the signalling link (TCP, TLS, upgrade with the same headers), sends the
// same hello and waits for the welcome, then closes, and prints the milliseconds from the start of
// the opening to the welcome. Node's own start is not counted.
// usage: node connect_signal_client.mjs <ws folder> <wss url> <CA file> <token> <hello>
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

const [folder, url, caFile, token, hello] = process.argv.slice(2);
const { default: WebSocket } = await import(pathToFileURL(path.join(folder, "node_modules/ws/wrapper.mjs")).href);
const ca = fs.readFileSync(caFile);
const headers = {
  Authorization: `Bearer ${token}`,
  "User-Agent": "Kelvantrim/0.8.0",
  "x-kelvantrim-capabilities": "sync.identities,sync.routes",
};

function once() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const ws = new WebSocket(url, { headers, ca, maxPayload: 65536 });
    ws.on("open", () => ws.send(hello));
    ws.on("message", (data) => {
      const m = JSON.parse(data.toString());
      if (m.type !== "welcome") return;
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      ws.close();
      ws.on("close", () => resolve(ms));
    });
    ws.on("error", reject);
  });
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (line !== "go") continue;
  try {
    console.log(String(await once()));
  } catch (e) {
    console.log(`error ${e.message}`);
  }
}
