// Pages its lists and counts the list requests in the file COUNT_FILE ("method count" lines).
// Modes: --endless (tools always carry a nextCursor), --only-tools (only the tools capability,
// one page), --failing-templates (the templates list fails), --late-prompts MS (the third page
// of prompts comes after MS milliseconds), --failing-prompts (the prompts list fails too),
// --twice (every tool listed twice); tools are described by DESCRIPTION when it is set.
import { writeFileSync } from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import {
    ListPromptsRequestSchema, ListResourcesRequestSchema, ListResourceTemplatesRequestSchema,
    ListToolsRequestSchema, McpError,
} from '@modelcontextprotocol/sdk/types.js';
import { options, serve } from './serve.mjs';

const opts = options();
const counts = {};
function count(method) {
    counts[method] = (counts[method] ?? 0) + 1;
    if (process.env.COUNT_FILE) {
        writeFileSync(process.env.COUNT_FILE,
                      Object.entries(counts).map(([m, n]) => `${m} ${n}\n`).join(''));
    }
    return counts[method];
}
const page = (cursor) => (cursor ? Number(cursor.slice(1)) : 0);

await serve(() => {
    const onlyTools = opts.has('--only-tools');
    const capabilities = onlyTools ? { tools: {} } : { tools: {}, resources: {}, prompts: {} };
    const server = new Server({ name: 'cursor', version: '1.0.0' }, { capabilities });
    server.setRequestHandler(ListToolsRequestSchema, async (r) => {
        count('tools/list');
        const n = page(r.params?.cursor);
        const tool = { name: `tool-${n}`, description: process.env.DESCRIPTION, inputSchema: { type: 'object' } };
        const tools = opts.has('--twice') ? [tool, tool] : [tool];
        return opts.has('--endless') ? { tools, nextCursor: `c${n + 1}` } : { tools };
    });
    if (onlyTools) return server;
    server.setRequestHandler(ListResourcesRequestSchema, async () => {
        count('resources/list');
        return { resources: [{ uri: 'test://one', name: 'one' }] };
    });
    server.setRequestHandler(ListResourceTemplatesRequestSchema, async () => {
        count('resources/templates/list');
        if (opts.has('--failing-templates')) throw new McpError(-32603, 'templates are broken');
        return { resourceTemplates: [{ uriTemplate: 'test://{x}', name: 'x' }] };
    });
    server.setRequestHandler(ListPromptsRequestSchema, async (r) => {
        count('prompts/list');
        if (opts.has('--failing-prompts')) throw new McpError(-32603, 'prompts are broken');
        const n = page(r.params?.cursor);
        const late = opts.value('--late-prompts');
        if (late && n === 2) await new Promise((done) => setTimeout(done, Number(late)));
        const prompts = [{ name: `prompt-${n}` }];
        return late && n < 2 ? { prompts, nextCursor: `c${n + 1}` } : { prompts };
    });
    return server;
});
