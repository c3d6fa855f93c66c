// Answers its tool "sized" with a result whose compact JSON is `length` bytes long as sent
// (its text begins with `prefix`); its tools list holds entries of the lengths in TOOL_LENGTHS
// (comma-separated), and its prompts list one entry of PROMPT_LENGTH bytes.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import {
    CallToolRequestSchema, ListPromptsRequestSchema, ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { serve } from './serve.mjs';

function padded(make, length) {
    const bare = JSON.stringify(make('')).length;
    return make('x'.repeat(Math.max(0, length - bare)));
}

await serve(() => {
    const server = new Server({ name: 'sized', version: '1.0.0' },
                              { capabilities: { tools: {}, prompts: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
        tools: (process.env.TOOL_LENGTHS ?? '').split(',').filter(Boolean).map((l, i) =>
            padded((d) => ({ description: d, inputSchema: { type: 'object' }, name: `t${i}` }), Number(l))),
    }));
    server.setRequestHandler(ListPromptsRequestSchema, async () => ({
        prompts: process.env.PROMPT_LENGTH
            ? [padded((d) => ({ description: d, name: 'p' }), Number(process.env.PROMPT_LENGTH))]
            : [],
    }));
    server.setRequestHandler(CallToolRequestSchema, async (r) => {
        const { length, prefix = '' } = r.params.arguments;
        return padded((t) => ({ content: [{ text: prefix + t, type: 'text' }] }),
                      Number(length));
    });
    return server;
});
