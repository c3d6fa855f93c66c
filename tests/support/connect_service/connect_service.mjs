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
//   {"cmd":"requests"}   every upgrade seen: {"target","headers","at"} (at: milliseconds)
//   {"cmd":"counts"}     per session and direction: {"messages","bytes"}
//
// Signalling at /v1/connect/signal, for bearers it was told of:
//   {"cmd":"account","token","device_id","device_name","handle","display_name","email"}
//   {"cmd":"close","device":"d","code":4001}   close that device's link with the code (answers
//                                               when, in milliseconds)
//   {"cmd":"revoke","token":"t"}                forget the token, close its links with 4401
//   {"cmd":"silence","device":"d"}              stop answering that device's pings
//   {"cmd":"refuse_upgrades","status":403}      answer every upgrade so; "hold" never answers;
//                                               null accepts again
//   {"cmd":"send","device":"d","text":"..."}    a raw text message to that device
//   {"cmd":"ping_ms","ms":n}                    the service's ping interval (25 s at first)
//   {"cmd":"forward","origin":"https://...","ca":"<PEM>"}  every other HTTP request goes there
//   {"cmd":"messages"}   everything devices sent: {"device","at","text"}
//   {"cmd":"links"}      the devices linked now
// A "connect" to a linked device that accepts calls rings it; the answer, "session_ready" with a
// relay session on this service, the reveal, the cancel and the hang-ups cross between the two.
//
// The directory, for the same bearers (an account's profile is shared by its devices):
//   GET /v1/connect/lookup?user=   by handle or e-mail; the devices with is_self for the caller's
//   GET /v1/connect/profile, PUT /v1/connect/profile {"handle","display_name"}: 400
//   "invalid_handle", 409 "handle_taken"

import fs from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';

const [cert, key] = [fs.readFileSync(process.argv[2]), fs.readFileSync(process.argv[3])];
const sessions = new Map();
const requests = [];
const wss = new WebSocketServer({ noServer: true, maxPayload: 8 * 1024 * 1024 });
const signalWss = new WebSocketServer({ noServer: true, maxPayload: 65536, autoPong: false });
const started = Date.now();
const tokens = new Map();   // bearer -> account and device
const links = new Map();    // device id -> its WebSocket
const messages = [];
const silenced = new Set();
const held = [];
let refusal = null;
let forward = null;        // {origin, ca}
const profiles = new Map(); // account -> {handle, display_name}

function accountOf(req) {
  const auth = req.headers.authorization || '';
  return auth.startsWith('Bearer ') ? tokens.get(auth.slice(7)) : undefined;
}

function profileOf(account) {
  const key = account.account ?? account.device_id;
  if (!profiles.has(key)) {
    profiles.set(key, { handle: account.handle ?? null, display_name: account.display_name ?? null });
  }
  return profiles.get(key);
}

function replyJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function refusalBody(code, message) { return { error: { code, message } }; }

const HANDLE = /^[a-z0-9][a-z0-9._-]{1,30}[a-z0-9]$/;

function directory(req, res, body) {
  const account = accountOf(req);
  if (!account) return replyJson(res, 401, refusalBody('unauthorized', 'Sign in again.'));
  const url = new URL(req.url, 'https://connect.invalid');
  if (url.pathname === '/v1/connect/profile' && req.method === 'GET') {
    return replyJson(res, 200, profileOf(account));
  }
  if (url.pathname === '/v1/connect/profile' && req.method === 'PUT') {
    let m;
    try { m = JSON.parse(body); } catch { return replyJson(res, 400, refusalBody('invalid', 'Not JSON.')); }
    if (typeof m.handle !== 'string' || !HANDLE.test(m.handle)) {
      return replyJson(res, 400, refusalBody('invalid_handle', 'That username cannot be used.'));
    }
    const mine = account.account ?? account.device_id;
    for (const [key, p] of profiles) {
      if (key !== mine && p.handle === m.handle) {
        return replyJson(res, 409, refusalBody('handle_taken', 'That username is taken.'));
      }
    }
    const p = profileOf(account);
    p.handle = m.handle;
    p.display_name = m.display_name ?? null;
    return replyJson(res, 200, p);
  }
  if (url.pathname === '/v1/connect/lookup' && req.method === 'GET') {
    const wanted = (url.searchParams.get('user') || '').toLowerCase();
    let found = null;
    for (const t of tokens.values()) {
      const p = profileOf(t);
      if (p.handle === wanted || (t.email || '').toLowerCase() === wanted) { found = t; break; }
    }
    if (!found) return replyJson(res, 404, refusalBody('not_found', 'No such user.'));
    const key = found.account ?? found.device_id;
    const devices = [];
    const seen = new Set();
    for (const t of tokens.values()) {
      if ((t.account ?? t.device_id) !== key || seen.has(t.device_id)) continue;
      seen.add(t.device_id);
      devices.push({ device_id: t.device_id, device_name: t.device_name ?? t.device_id, platform: 'linux',
                     is_self: t.device_id === account.device_id });
    }
    return replyJson(res, 200, { user: profileOf(found), devices });
  }
  return replyJson(res, 404, refusalBody('not_found', 'No such route.'));
}

function forwarded(req, res, body) {
  if (!forward) {
    res.writeHead(404);
    res.end();
    return;
  }
  const target = new URL(forward.origin);
  const headers = { ...req.headers, host: target.host };
  const out = https.request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers, ca: forward.ca },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
  out.on('error', () => { res.writeHead(502); res.end(); });
  out.end(body);
}

function onRequest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    requests.push({ target: req.url, method: req.method, headers: req.headers, at: now() });
    if (req.url.startsWith('/v1/connect/')) return directory(req, res, body.toString());
    forwarded(req, res, body);
  });
}
let pingMs = 25000;

function now() { return Date.now() - started; }

function onSignal(req, socket, head) {
  if (refusal === 'hold') {
    held.push(socket);
    return;
  }
  if (refusal !== null) {
    refuse(socket, `${refusal} Refused`);
    return;
  }
  const account = accountOf(req);
  if (!account) {
    refuse(socket, '401 Unauthorized');
    return;
  }
  const token = req.headers.authorization.slice(7);
  signalWss.handleUpgrade(req, socket, head, (ws) => linked(account, token, ws));
}

function linked(account, token, ws) {
  const device = account.device_id;
  let helloSeen = false;
  ws.klvToken = token;
  ws.on('ping', (data) => { if (!silenced.has(device)) ws.pong(data); });
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    messages.push({ device, at: now(), text, binary: isBinary });
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!helloSeen) {
      if (m.type !== 'hello') { ws.close(4400); return; }
      helloSeen = true;
      // The hello says whether the device takes calls; a new sign-in starts with it, not with
      // what an earlier bearer of the device said.
      account.accept_incoming = m.accept_incoming === true;
      // A second link of one device replaces the first.
      const old = links.get(device);
      if (old && old !== ws) old.close(4001);
      links.set(device, ws);
      ws.klvAccount = account;
      const p = profileOf(account);
      ws.send(JSON.stringify({
        type: 'welcome', device_id: device, device_name: account.device_name ?? null,
        user: { handle: p.handle, display_name: p.display_name },
      }));
      return;
    }
    if (m.type === 'presence') account.accept_incoming = m.accept_incoming;
    route(account, device, m);
  });
  const timer = setInterval(() => {
    if (ws.readyState === ws.OPEN && !silenced.has(device)) ws.ping();
  }, pingMs);
  ws.on('close', () => {
    clearInterval(timer);
    if (links.get(device) === ws) links.delete(device);
  });
  ws.on('error', () => {});
}

// Calls between linked devices, as the service plays its part: a "connect" rings the target
// device, the host's answer goes to the viewer with the relay, "session_ready" gives the host the
// same relay, and the reveal, the cancel and the hang-ups cross to the other side.
const calls = new Map(); // session id -> {viewer, host, hostAccount}
let callCount = 0;
let relayOrigin = null;  // "wss://127.0.0.1:<port>"

function sendTo(device, value) {
  const ws = links.get(device);
  if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify(value));
}

function accountKey(a) { return a.account ?? a.device_id; }

function route(account, device, m) {
  if (m.type === 'connect') {
    // The device as it is linked now: other bearers of it (an earlier sign-in, another
    // account) say nothing about whether it takes calls.
    const target = links.get(m.target_device_id)?.klvAccount;
    if (!target || !target.accept_incoming) {
      sendTo(device, { type: 'error', request_id: m.request_id, code: 'device_offline', message: 'That device is not online.' });
      return;
    }
    const id = `call-${++callCount}`;
    const expiresAt = new Date(Date.now() + 30000).toISOString();
    calls.set(id, { viewer: device, host: target.device_id, hostAccount: target });
    sendTo(device, { type: 'ringing', request_id: m.request_id, session_id: id, expires_at: expiresAt });
    const p = profileOf(account);
    sendTo(target.device_id, {
      type: 'incoming', session_id: id, expires_at: expiresAt, mode: m.mode,
      from: {
        handle: p.handle, display_name: p.display_name, email: account.email ?? null,
        device_name: account.device_name ?? null, platform: 'linux',
        same_account: accountKey(account) === accountKey(target),
      },
      viewer_commit: m.viewer_commit, codecs: m.codecs,
      // The caller's own-account proof goes on as it came: the service cannot make or check it.
      ...(m.account_proof !== undefined ? { account_proof: m.account_proof } : {}),
    });
    return;
  }
  const c = m.session_id !== undefined ? calls.get(m.session_id) : undefined;
  if (!c || (device !== c.viewer && device !== c.host)) return;
  const id = m.session_id;
  if (m.type === 'answer' && device === c.host) {
    if (!m.accept) {
      calls.delete(id);
      sendTo(c.viewer, m);
      return;
    }
    const token = `relay-${id}-${Math.random().toString(36).slice(2)}`;
    session(id).token = token;
    const relay = { url: `${relayOrigin}/v1/connect/relay`, token };
    sendTo(c.viewer, { ...m, host: { device_name: c.hostAccount.device_name ?? null, platform: 'linux' }, relay });
    sendTo(c.host, { type: 'session_ready', session_id: id, relay });
  } else if (m.type === 'reveal' && device === c.viewer) {
    sendTo(c.host, m);
  } else if (m.type === 'cancel' && device === c.viewer) {
    calls.delete(id);
    sendTo(c.host, { type: 'cancelled', session_id: id });
  } else if (m.type === 'hangup') {
    calls.delete(id);
    sendTo(device === c.viewer ? c.host : c.viewer, { type: 'hangup', session_id: id, reason: m.reason ?? null });
  }
}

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
  requests.push({ target: req.url, headers: req.headers, at: now() });
  if (req.url.split('?')[0] === '/v1/connect/signal') {
    onSignal(req, socket, head);
    return;
  }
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
    case 'account': {
      const { cmd, token, ...account } = m;
      // Told again of a known bearer: its links keep the record they hold.
      if (tokens.has(token)) Object.assign(tokens.get(token), account); else tokens.set(token, account);
      return { ok: true };
    }
    case 'close': {
      const ws = links.get(m.device);
      if (!ws) return { error: 'not linked' };
      if (m.code === 'drop') ws.terminate(); else ws.close(m.code);
      return { ok: true, at: now() };
    }
    case 'revoke': {
      tokens.delete(m.token);
      for (const ws of links.values()) if (ws.klvToken === m.token) ws.close(4401);
      return { ok: true };
    }
    case 'silence': silenced.add(m.device); return { ok: true };
    case 'refuse_upgrades': {
      refusal = m.status ?? null;
      if (refusal === null) for (const socket of held.splice(0)) socket.destroy();
      return { ok: true };
    }
    case 'send': {
      const ws = links.get(m.device);
      if (!ws) return { error: 'not linked' };
      ws.send(m.text);
      return { ok: true };
    }
    case 'ping_ms': pingMs = m.ms; return { ok: true };
    case 'forward': forward = { origin: m.origin, ca: m.ca }; return { ok: true };
    case 'messages': return { messages };
    case 'links': return { links: [...links.keys()] };
    case 'counts': {
      const counts = {};
      for (const [id, s] of sessions) counts[id] = s.counts;
      return { counts };
    }
    default: return { error: `unknown command ${m.cmd}` };
  }
}

const server = https.createServer({ cert, key }, onRequest);
server.on('upgrade', onUpgrade);
function serve(port) {
  process.stdout.write(`https://127.0.0.1:${port}\n`);
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => process.stdout.write(JSON.stringify(answer(line)) + '\n'));
  rl.on('close', () => process.exit(0));
}

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  relayOrigin = `wss://127.0.0.1:${port}`;
  const second = https.createServer({ cert, key }, (req, res) => { res.writeHead(404); res.end(); });
  second.on('upgrade', onUpgrade);
  second.once('error', () => serve(port));
  second.listen(port, '127.0.0.2', () => serve(port));
});
