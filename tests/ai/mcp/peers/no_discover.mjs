// Drops `server/discover` unanswered and answers `initialize` (the SDK's Server refuses the
// unknown method, so it is taken off the input before the SDK sees it).
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const server = new Server({ name: 'no-discover', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: [] }));
const transport = new StdioServerTransport();
await server.connect(transport);
const inner = transport.onmessage;
transport.onmessage = (message, extra) => {
    if (message.method === 'server/discover') return;
    inner(message, extra);
};
