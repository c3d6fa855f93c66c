// The MCP SDK's own client as an agent of AI Control, timed inside one node process:
//   node ai_control_tools_client.mjs <SDK node_modules> <url> <token>
// then one JSON step a line on standard input, one JSON line out for each:
//   {"op":"call","name":...,"arguments":{...},"count":n}: n calls one after the other, each timed
//     from the call to its result; out: {"us":[...],"text":<the last answer's text>};
//   {"op":"type","session_id":...,"count":n,"tag":...}: n times send_input of "echo <tag>-<i>"
//     with Enter and wait_ms 0, then read_screen until the echoed line shows; out: {"us":[...],
//     "send_us":[the send_input calls alone], "reads": the read_screen calls of the timed ones}.
// One warm-up call before each timed series.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const [modules, url, token] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(`${modules}/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Client } = await load('client/index.js');
const { StreamableHTTPClientTransport } = await load('client/streamableHttp.js');
const client = new Client({ name: 'klv-bench', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
}));
const now = () => Number(process.hrtime.bigint()) / 1000;
const options = { timeout: 600000 };
const call = (name, args) => client.callTool({ name, arguments: args }, undefined, options);
const textOf = (r) => r.content[0].text;

async function series(step) {
    await call(step.name, step.arguments);
    const us = [];
    let last;
    for (let i = 0; i < step.count; i++) {
        const start = now();
        last = await call(step.name, step.arguments);
        us.push(now() - start);
    }
    return { us, text: textOf(last) };
}

async function typing(step) {
    const us = [];
    const send = [];
    let reads = 0;
    for (let i = -1; i < step.count; i++) {
        const marker = `${step.tag}-${i + 1}`;
        // The echoed line, not the typed command: "echo " stands before the marker there.
        const shown = new RegExp(`(^|\\n)${marker}(\\n|$)`);
        const start = now();
        await call('send_input', { session_id: step.session_id, text: `echo ${marker}`, press_enter: true, wait_ms: 0 });
        if (i >= 0) send.push(now() - start);
        for (;;) {
            if (i >= 0) ++reads;
            const screen = textOf(await call('read_screen', { session_id: step.session_id }));
            if (shown.test(screen)) break;
        }
        if (i >= 0) us.push(now() - start);
    }
    return { us, send_us: send, reads };
}

for await (const line of createInterface({ input: process.stdin })) {
    const step = JSON.parse(line);
    let out;
    try {
        out = step.op === 'type' ? await typing(step) : await series(step);
    } catch (e) {
        out = { error: String(e) };
    }
    process.stdout.write(JSON.stringify(out) + '\n');
}
await client.close();
