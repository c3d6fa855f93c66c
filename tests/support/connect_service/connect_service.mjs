// A stand-in for the account service's Connect side, for tests: the relay at /v1/connect/relay
// over HTTPS (Node's https module, the WebSocket side from the `ws` package, so that framing,
// masking, close codes and pings are checked against code that is not ours).
//
//   node connect_service.mjs <cert.pem> <key.pem>
//
// Prints its origin ("https://127.0.0.1:<port>") as its first line; the same port also listens
// on 127.0.0.2 where it can (for host-name checks). Reads control lines (JSON) on standard
// input, answers each with one JSON line, and stops when its input closes:
//   {"cmd":"relay_session","session":"s","token":"t"}       admit this session
//   {"cmd":"relay_mode","session":"s", ...}                   misbehave for it, members:
//       drop_after: n      forward the first n messages of the session, drop the rest
//       flip: k            flip the last byte of the k-th message (1-based) of the session
//       text_frame: role   send a text frame to that side once it is connected
//       big_message: role  send a 2,097,217-byte binary message to that side once connected
//       ping_ms: n         ping both sides every n milliseconds
//       close_after: n     close both sides after forwarding n messages
//   {"cmd":"requests"}   every upgrade seen: {"target","headers"}
//   {"cmd":"counts"}     per session and direction: {"messages","bytes"}

import fs from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';

const [cert, key] = [fs.readFileSync(process.argv[2]), fs.readFileSync(process.argv[3])];
const sessions = new Map();
const requests = [];
const wss = new WebSocketServer({ noServer: true, maxPayload: 8 * 1024 * 1024 });

function session(id) {
  if (!sessions.has(id)) {
    sessions.set(id, {
      token: null, mode: {}, sides: {}, pending: { host: [], viewer: [] }, forwarded: 0,
      counts: { host_to_viewer: { messages: 0, bytes: 0 }, viewer_to_host: { messages: 0, bytes: 0 } },
      timers: [],
    });
  }
  return sessions.get(id);
}

function refuse(socket, status) {
  socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function onUpgrade(req, socket, head) {
  requests.push({ target: req.url, headers: req.headers });
  const url = new URL(req.url, 'https://relay.invalid');
  const id = url.searchParams.get('session');
  const role = url.searchParams.get('role');
  const s = id !== null ? sessions.get(id) : undefined;
  if (url.pathname !== '/v1/connect/relay' || !s || s.token === null ||
      (role !== 'host' && role !== 'viewer') || req.headers['x-relay-token'] !== s.token) {
    refuse(socket, '401 Unauthorized');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => joined(s, role, ws));
}

function other(role) { return role === 'host' ? 'viewer' : 'host'; }

function deliver(s, from, data) {
  const to = s.sides[other(from)];
  if (!to) {
    s.pending[from].push(data);
    return;
  }
  s.forwarded += 1;
  const n = s.forwarded;
  if (s.mode.drop_after !== undefined && n > s.mode.drop_after) return;
  let out = data;
  if (s.mode.flip === n) {
    out = Buffer.from(data);
    out[out.length - 1] ^= 0x01;
  }
  const c = s.counts[`${from}_to_${other(from)}`];
  c.messages += 1;
  c.bytes += out.length;
  to.send(out, { binary: true });
  if (s.mode.close_after !== undefined && n >= s.mode.close_after) {
    for (const side of Object.values(s.sides)) side.close(1000);
  }
}

function joined(s, role, ws) {
  s.sides[role] = ws;
  ws.on('message', (data, isBinary) => {
    if (isBinary) deliver(s, role, data);
  });
  ws.on('close', () => {
    if (s.sides[role] === ws) delete s.sides[role];
    const peer = s.sides[other(role)];
    if (peer) peer.close(1000);
  });
  ws.on('error', () => {});
  if (s.mode.text_frame === role) ws.send('not a record', { binary: false });
  if (s.mode.big_message === role) ws.send(Buffer.alloc(2_097_217, 7), { binary: true });
  if (s.mode.ping_ms !== undefined) {
    const t = setInterval(() => { if (ws.readyState === ws.OPEN) ws.ping(); }, s.mode.ping_ms);
    s.timers.push(t);
    ws.on('close', () => clearInterval(t));
  }
  // What the side that came first sent waits for this one.
  const waiting = s.pending[other(role)];
  s.pending[other(role)] = [];
  for (const data of waiting) deliver(s, other(role), data);
}

function answer(line) {
  let m;
  try { m = JSON.parse(line); } catch { return { error: 'not JSON' }; }
  switch (m.cmd) {
    case 'relay_session': session(m.session).token = m.token; return { ok: true };
    case 'relay_mode': {
      const s = session(m.session);
      const { cmd, session: _, ...mode } = m;
      Object.assign(s.mode, mode);
      return { ok: true };
    }
    case 'requests': return { requests };
    case 'counts': {
      const counts = {};
      for (const [id, s] of sessions) counts[id] = s.counts;
      return { counts };
    }
    default: return { error: `unknown command ${m.cmd}` };
  }
}

const server = https.createServer({ cert, key }, (req, res) => { res.writeHead(404); res.end(); });
server.on('upgrade', onUpgrade);
function serve(port) {
  process.stdout.write(`https://127.0.0.1:${port}\n`);
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => process.stdout.write(JSON.stringify(answer(line)) + '\n'));
  rl.on('close', () => process.exit(0));
}

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const second = https.createServer({ cert, key }, (req, res) => { res.writeHead(404); res.end(); });
  second.on('upgrade', onUpgrade);
  second.once('error', () => serve(port));
  second.listen(port, '127.0.0.2', () => serve(port));
});
