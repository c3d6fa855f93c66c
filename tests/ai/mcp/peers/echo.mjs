// Echoes what it was started with: its arguments, working folder, environment and the targets of
// its open descriptors; over HTTP also every request's headers and address. Its tool "fail"
// answers with isError true; a resource read answers with the address asked for.
import { readdirSync, readlinkSync } from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import {
    CallToolRequestSchema, ListResourcesRequestSchema, ListToolsRequestSchema, ReadResourceRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { serve } from './serve.mjs';

function descriptors() {
    const out = {};
    for (const fd of readdirSync('/proc/self/fd')) {
        try { out[fd] = readlinkSync(`/proc/self/fd/${fd}`); } catch { /* gone meanwhile */ }
    }
    return out;
}

await serve((requests) => {
    const server = new Server({ name: 'echo', version: '1.0.0' }, { capabilities: { tools: {}, resources: {} } });
    server.setRequestHandler(ListResourcesRequestSchema, async () => ({ resources: [] }));
    server.setRequestHandler(ReadResourceRequestSchema, async (r) => ({
        contents: [{ uri: r.params.uri, text: `asked for ${r.params.uri}` }],
    }));
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
        tools: [
            { name: 'report', description: 'what the server was started with', inputSchema: { type: 'object' } },
            { name: 'fail', description: 'an error result', inputSchema: { type: 'object' } },
        ],
    }));
    server.setRequestHandler(CallToolRequestSchema, async (request) => {
        if (request.params.name === 'fail') {
            return { isError: true, content: [{ type: 'text', text: 'it went wrong' }] };
        }
        const report = {
            argv: process.argv.slice(2), cwd: process.cwd(), env: process.env,
            fds: descriptors(), requests, arguments: request.params.arguments,
        };
        return { content: [{ type: 'text', text: JSON.stringify(report) }] };
    });
    return server;
});
