// The MCP SDK's own McpServer over streamable HTTP, for the AI Control benchmark: tools named
// like ours that answer fixed texts (read from files), one server per session as the SDK's
// documentation shows.
//   node ai_control_sdk_server.mjs <node_modules> <port> <list_sessions text file> <list_servers text file>
// Prints "listening <port>" once it accepts.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, port, sessionsFile, serversFile] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const { McpServer } = await sdk('server/mcp.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { isInitializeRequest } = await sdk('types.js');

const texts = { list_sessions: readFileSync(sessionsFile, 'utf8'), list_servers: readFileSync(serversFile, 'utf8') };

function make() {
    const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
    for (const [name, text] of Object.entries(texts)) {
        server.registerTool(name, { description: name }, async () => ({ content: [{ type: 'text', text }] }));
    }
    return server;
}

const sessions = new Map();
const handler = async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    const body = text ? JSON.parse(text) : undefined;
    const id = req.headers['mcp-session-id'];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport && body && isInitializeRequest(body)) {
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            onsessioninitialized: (sid) => sessions.set(sid, transport),
        });
        transport.onclose = () => {
            if (transport.sessionId) sessions.delete(transport.sessionId);
        };
        await make().connect(transport);
    }
    if (!transport) {
        res.writeHead(400, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32000, message: 'no such session' } }));
        return;
    }
    await transport.handleRequest(req, res, body);
};
const server = http.createServer(handler);
server.listen(Number(port), '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
