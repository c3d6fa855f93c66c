// What every small MCP server of the tests shares: it runs over standard I/O, or over streamable
// HTTP (argument "http", the port in PORT; "https" with CERT and KEY files; JSON_RESPONSE=1 for
// JSON bodies instead of event streams), one SDK Server per session, made by `make(requests)`,
// where `requests` is every HTTP request's method, URL and headers so far.
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { spawn, spawnSync } from 'node:child_process';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

export function options() {
    const args = process.argv.slice(2);
    return {
        transport: args.includes('https') ? 'https' : args.includes('http') ? 'http' : 'stdio',
        has: (flag) => args.includes(flag),
        value: (flag) => {
            const i = args.indexOf(flag);
            return i >= 0 ? args[i + 1] : undefined;
        },
    };
}

// Modes shared by the servers: a grandchild in the same process group whose pid is written to
// the file after --grandchild, one in a session of its own (setsid) after --detached-grandchild,
// a daemon after --double-forked-grandchild (its parent shell ends at once, and it runs in a
// session of its own with a clean environment, `env -i`), and SIGTERM ignored with --ignore-term.
export function modes(opts) {
    const pidFile = opts.value('--grandchild');
    if (pidFile) {
        const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
            stdio: 'ignore',
        });
        writeFileSync(pidFile, String(child.pid));
    }
    const detachedFile = opts.value('--detached-grandchild');
    if (detachedFile) {
        // detached: the child calls setsid(), leaving the server's group and session.
        const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
            stdio: 'ignore',
            detached: true,
        });
        child.unref();
        writeFileSync(detachedFile, String(child.pid));
    }
    const daemonFile = opts.value('--double-forked-grandchild');
    if (daemonFile) {
        // The shell backgrounds the daemon and ends; the daemon writes its own pid.
        spawnSync('/bin/sh', ['-c',
            'env -i /usr/bin/setsid /bin/sh -c \'echo $$ > "$0.part" && mv "$0.part" "$0" && exec sleep 1000\' "$0" ' +
            '</dev/null >/dev/null 2>&1 &', daemonFile], { stdio: 'ignore' });
    }
    if (opts.has('--ignore-term')) process.on('SIGTERM', () => {});
}

export async function serve(make) {
    const opts = options();
    modes(opts);
    const requests = [];
    if (opts.transport === 'stdio') {
        await make(requests).connect(new StdioServerTransport());
        return;
    }
    const sessions = new Map();
    const handler = async (req, res) => {
        requests.push({ method: req.method, url: req.url, headers: req.headers });
        const chunks = [];
        for await (const c of req) chunks.push(c);
        const text = Buffer.concat(chunks).toString('utf8');
        const body = text ? JSON.parse(text) : undefined;
        const id = req.headers['mcp-session-id'];
        let transport = id ? sessions.get(id) : undefined;
        if (!transport && body && isInitializeRequest(body)) {
            transport = new StreamableHTTPServerTransport({
                sessionIdGenerator: () => randomUUID(),
                enableJsonResponse: process.env.JSON_RESPONSE === '1',
                onsessioninitialized: (sid) => sessions.set(sid, transport),
            });
            await make(requests).connect(transport);
        }
        if (!transport) {
            res.writeHead(400, { 'content-type': 'application/json' });
            res.end(JSON.stringify({ jsonrpc: '2.0', id: null,
                                     error: { code: -32000, message: 'no such session' } }));
            return;
        }
        await transport.handleRequest(req, res, body);
    };
    const server = opts.transport === 'https'
        ? https.createServer({ cert: readFileSync(process.env.CERT), key: readFileSync(process.env.KEY) }, handler)
        : http.createServer(handler);
    server.listen(Number(process.env.PORT), '127.0.0.1', () => {
        process.stdout.write(`listening ${server.address().port}\n`);
    });
}
