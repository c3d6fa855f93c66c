// What the SDK's own client lists from a server started over standard I/O (the command and its
// arguments follow): the names (or addresses) of its tools, resources, resource templates and
// prompts, every page, as one JSON object on standard output.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [command, ...args] = process.argv.slice(2);
const client = new Client({ name: 'sdk-lists', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore' }));
async function all(list, key, name) {
    const out = [];
    let cursor;
    do {
        const page = await list(cursor ? { cursor } : undefined);
        out.push(...page[key].map(name));
        cursor = page.nextCursor;
    } while (cursor);
    return out;
}
const result = {
    tools: await all((p) => client.listTools(p), 'tools', (t) => t.name),
    resources: await all((p) => client.listResources(p), 'resources', (r) => r.uri),
    resourceTemplates: await all((p) => client.listResourceTemplates(p), 'resourceTemplates',
                                 (t) => t.uriTemplate),
    prompts: await all((p) => client.listPrompts(p), 'prompts', (p) => p.name),
};
process.stdout.write(JSON.stringify(result));
await client.close();
