// The MCP SDK's own client, timed inside one node process, for the AI Control benchmark:
//   node ai_control_sdk_client.mjs <node_modules> <url> <token> <mode> <count> [tool] [sessions]
// calls: one session, <count> sequential callTool of <tool>; prints {"us_per_call", "chars"}.
// sessions: <count> times connect ("initialize"), tools/list, close; prints {"us_per_session"}.
// storm: <count> calls of <tool> at once over <sessions> sessions; prints {"ms", "ok", "busy",
//   "failed"} (busy: answered "Too many ..."; failed: closed or refused by the transport).
// timed: connects, prints {"ready": true}, then for each line "go" on standard input makes one
//   call of <tool> and prints {"sent_ms", "received_ms", "error"} on the wall clock in ms.
import { createInterface } from 'node:readline';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, url, token, mode, countText, tool = 'list_sessions', sessionsText = '1'] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const count = Number(countText);
const out = (v) => process.stdout.write(JSON.stringify(v) + '\n');
const wall = () => performance.timeOrigin + performance.now();

async function open() {
    const client = new Client({ name: 'bench', version: '1.0.0' });
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
    return client;
}
const call = (client) => client.callTool({ name: tool, arguments: {} }, undefined, { timeout: 120000 });
const textOf = (r) => r.content[0].text;

if (mode === 'calls') {
    const client = await open();
    let chars = 0;
    const start = performance.now();
    for (let i = 0; i < count; ++i) {
        const r = await call(client);
        if (r.isError) throw new Error(textOf(r));
        chars = textOf(r).length;
    }
    const us = ((performance.now() - start) * 1000) / count;
    await client.close();
    out({ us_per_call: us, chars });
} else if (mode === 'sessions') {
    const start = performance.now();
    for (let i = 0; i < count; ++i) {
        const client = await open();
        await client.listTools();
        await client.close();
    }
    out({ us_per_session: ((performance.now() - start) * 1000) / count });
} else if (mode === 'storm') {
    const clients = await Promise.all(Array.from({ length: Number(sessionsText) }, open));
    const start = performance.now();
    const all = await Promise.allSettled(Array.from({ length: count }, (_, i) => call(clients[i % clients.length])));
    const ms = performance.now() - start;
    let ok = 0, busy = 0, failed = 0;
    for (const c of all) {
        if (c.status !== 'fulfilled') ++failed;
        else if (!c.value.isError) ++ok;
        else if (textOf(c.value).startsWith('Too many')) ++busy;
        else ++failed;
    }
    await Promise.allSettled(clients.map((c) => c.close()));
    out({ ms, ok, busy, failed });
} else if (mode === 'timed') {
    const client = await open();
    out({ ready: true });
    for await (const line of createInterface({ input: process.stdin })) {
        if (line.trim() !== 'go') break;
        const sent_ms = wall();
        const r = await call(client);
        out({ sent_ms, received_ms: wall(), error: r.isError ? textOf(r) : null });
    }
    await client.close();
} else {
    throw new Error(`unknown mode ${mode}`);
}
process.exit(0);
