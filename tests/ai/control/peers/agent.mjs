// An AI agent on the SDK's own client over streamable HTTP: connects to the URL with the bearer
// token, then runs the steps given as JSON lines on standard input, one JSON line out per step.
// Steps: {"op":"tools"}, {"op":"call","name":...,"arguments":{...}}, {"op":"ping"},
// {"op":"close"}. A call with "progress": true asks for progress and reports what came; a step
// with "tag" runs without holding up the next one, and its line carries the tag; {"op":"storm",
// "name":..., "count": n} makes n calls at once and reports their texts. The SDK is loaded from
// the folder named by KLV_SDK_MODULES.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const modules = process.env.KLV_SDK_MODULES;
const load = (p) => import(pathToFileURL(`${modules}/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Client } = await load('client/index.js');
const { StreamableHTTPClientTransport } = await load('client/streamableHttp.js');

const [url, token] = process.argv.slice(2);
const client = new Client({ name: 'klv-agent', title: 'Test Agent', version: '4.5.6' });
const out = (v) => process.stdout.write(JSON.stringify(v) + '\n');
try {
    await client.connect(new StreamableHTTPClientTransport(new URL(url), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }));
    out({ event: 'connected', server: client.getServerVersion(),
          instructions: client.getInstructions() });
} catch (e) {
    out({ event: 'error', message: String(e) });
    process.exit(1);
}
const call = async (step) => {
    const progress = [];
    const options = { timeout: 120000, resetTimeoutOnProgress: true };
    if (step.progress) options.onprogress = (p) => progress.push(p);
    const result = await client.callTool(
        { name: step.name, arguments: step.arguments ?? {} }, undefined, options);
    return step.progress ? { event: 'call', result, progress } : { event: 'call', result };
};
const run = async (step) => {
    if (step.op === 'tools') return { event: 'tools', result: await client.listTools() };
    if (step.op === 'ping') return { event: 'ping', result: await client.ping() };
    if (step.op === 'call') return await call(step);
    if (step.op === 'storm') {
        const all = await Promise.allSettled(Array.from({ length: step.count }, () => call(step)));
        return { event: 'storm', texts: all.map((c) => (c.status === 'fulfilled'
            ? c.value.result.content[0].text : `transport: ${c.reason}`)) };
    }
    return { event: 'error', message: `unknown step ${step.op}` };
};
const tagged = (step, v) => (step.tag === undefined ? v : { ...v, tag: step.tag });
const background = [];
for await (const line of createInterface({ input: process.stdin })) {
    const step = JSON.parse(line);
    if (step.op === 'close') {
        await Promise.allSettled(background);
        await client.close();
        out({ event: 'closed' });
        break;
    }
    const work = run(step).then((v) => out(tagged(step, v)),
                                (e) => out(tagged(step, { event: 'error', message: String(e) })));
    if (step.tag === undefined) await work;
    else background.push(work);
}
