// An AI agent on the SDK's own client over streamable HTTP: connects to the URL with the bearer
// token, then runs the steps given as JSON lines on standard input, one JSON line out per step.
// Steps: {"op":"tools"}, {"op":"call","name":...,"arguments":{...}}, {"op":"ping"},
// {"op":"close"}. The SDK is loaded from the folder named by KLV_SDK_MODULES.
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
for await (const line of createInterface({ input: process.stdin })) {
    const step = JSON.parse(line);
    try {
        if (step.op === 'tools') out({ event: 'tools', result: await client.listTools() });
        else if (step.op === 'ping') out({ event: 'ping', result: await client.ping() });
        else if (step.op === 'call')
            out({ event: 'call', result: await client.callTool(
                { name: step.name, arguments: step.arguments ?? {} }, undefined,
                { timeout: 120000, resetTimeoutOnProgress: true }) });
        else if (step.op === 'close') {
            await client.close();
            out({ event: 'closed' });
            break;
        }
    } catch (e) {
        out({ event: 'error', message: String(e) });
    }
}
