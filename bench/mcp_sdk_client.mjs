// The MCP SDK's own client, timed inside one node process, for the MCP benchmark:
//   node mcp_sdk_client.mjs <peers folder> <latency|whole|catalog> <count> stdio <command> <args...>
//   node mcp_sdk_client.mjs <peers folder> <latency|whole|catalog> <count> http <url>
// latency: one session, <count> sequential callTool of echo; whole: <count> times connect, one
// echo, close; catalog: <count> times connect, the four lists (every page), close. Prints the
// microseconds of one operation (the median over the runs of whole and catalog).
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peers, mode, countText, transport, ...target] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(peers, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const count = Number(countText);

function open() {
    const client = new Client({ name: 'bench', version: '1.0.0' });
    const t = transport === 'stdio'
        ? new StdioClientTransport({ command: target[0], args: target.slice(1), stderr: 'ignore' })
        : new StreamableHTTPClientTransport(new URL(target[0]));
    return client.connect(t).then(() => client);
}
async function all(list, key) {
    let cursor;
    do {
        const page = await list(cursor ? { cursor } : undefined);
        cursor = page.nextCursor;
        void page[key];
    } while (cursor);
}
const echo = (c) => c.callTool({ name: 'echo', arguments: { message: 'hello' } });
const now = () => Number(process.hrtime.bigint()) / 1000;

if (mode === 'latency') {
    const c = await open();
    await echo(c);
    const start = now();
    for (let i = 0; i < count; i++) await echo(c);
    process.stdout.write(String((now() - start) / count));
    await c.close();
} else {
    const times = [];
    for (let i = 0; i < count; i++) {
        const start = now();
        const c = await open();
        if (mode === 'whole') {
            await echo(c);
        } else {
            await all((p) => c.listTools(p), 'tools');
            await all((p) => c.listResources(p), 'resources');
            await all((p) => c.listResourceTemplates(p), 'resourceTemplates');
            await all((p) => c.listPrompts(p), 'prompts');
        }
        await c.close();
        times.push(now() - start);
    }
    times.sort((a, b) => a - b);
    process.stdout.write(String(times[Math.floor(times.length / 2)]));
}
process.exit(0);
