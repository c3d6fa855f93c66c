// The audit log's details and targets in words: error codes as sentences with the code kept as
// the tooltip, ids of saved servers and runs as their names, and texts that only look like codes
// or hold unknown ids left as they are.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { actionText, detailPieces, namedPieces, type Piece } from "../src/features/audit/words";

const SERVER = "0b6a2f0e-3c1d-4e5f-8a9b-0c1d2e3f4a5b";
const RUN = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
const GONE = "11111111-2222-4333-8444-555555555555";
const NAMES = new Map([
  [SERVER, "web-1"],
  [RUN, "“uptime”"],
]);

const shown = (pieces: Piece[]) => pieces.map((p) => (p.title === undefined ? p.text : `[${p.text}|${p.title}]`)).join("");

test("details in words", () => {
  const cases: [string, string][] = [
    ["validation.invalid_value (name)", "[Name was not accepted|validation.invalid_value (name)]"],
    ["validation.invalid_value", "[A value was not accepted|validation.invalid_value]"],
    ["remote.operation_failed", "[The server could not do it|remote.operation_failed]"],
    ["app.locked", "[Kelvantrim was locked|app.locked]"],
    ["incorrect passphrase · app_lock.incorrect", "incorrect passphrase · [Wrong passphrase|app_lock.incorrect]"],
    ["app_lock.reset_required", "[App lock: reset required|app_lock.reset_required]"],
    ["policy session_recording", "[Refused by the policy “Session recording”|policy session_recording]"],
    // A code without words of its own still reads as its area and kind.
    ["sync.vault_full", "[Sync: vault full|sync.vault_full]"],
    // An event's own detail before the error's code.
    ["uploads · remote.operation_failed", "uploads · [The server could not do it|remote.operation_failed]"],
    [`run ${RUN}`, `run [“uptime”|${RUN}]`],
    [`targets ${SERVER}, ${GONE} · batches of 2`, `targets [web-1|${SERVER}], ${GONE} · batches of 2`],
    // AI Control's settings and approvals in their words, the recorded text kept as the tooltip.
    [
      "permissions · read=allow input=ask open=deny run=ask files=allow close=ask production_always_ask=true",
      "permissions · [read screens: allowed, type: asks first, open sessions: refused, run commands: asks first, list files: allowed, close sessions: asks first, always ask on production: yes|read=allow input=ask open=deny run=ask files=allow close=ask production_always_ask=true]",
    ],
    [
      "open_ssh · approved · new_connection,not_opened_by_agent · production",
      "[Open an SSH session|open_ssh] · approved · [asked for a new connection and a session the agent did not open|new_connection,not_opened_by_agent] · [asked for a production server|production]",
    ],
    ["validation.invalid_value (host_identity)", "[Host identity was not accepted|validation.invalid_value (host_identity)]"],
    // Settings-like texts with unknown keys or values stay as they are.
    ["mode=fast", "mode=fast"],
    ["read=maybe", "read=maybe"],
    // Texts that look like codes but are not: a file name, a detail of words.
    ["notes.txt", "notes.txt"],
    ["forbidden by policy", "forbidden by policy"],
    ["", ""],
  ];
  for (const [detail, want] of cases) assert.equal(shown(detailPieces(detail, NAMES)), want, detail);
});

test("targets by name, an unknown id kept", () => {
  assert.equal(shown(namedPieces(SERVER.toUpperCase(), NAMES)), `[web-1|${SERVER.toUpperCase()}]`);
  assert.equal(shown(namedPieces(GONE, NAMES)), GONE);
  assert.equal(shown(namedPieces("/srv/app.conf", NAMES)), "/srv/app.conf");
});

// Every action the backend records has words of its own, never its stored name: the list is
// read from the backend's own table of actions, so an action added there without words fails.
test("every recorded action in words", () => {
  const src = process.env.KLV_UI_SRC;
  assert.ok(src, "KLV_UI_SRC names the page's sources");
  const table = readFileSync(join(src, "..", "..", "src", "audit_log", "actions.inc"), "utf8");
  const names = [...table.matchAll(/KLV_AUDIT_ACTION\(\w+, "([^"]+)"\)/g)].map((m) => m[1]!);
  assert.ok(names.length > 100, `read ${names.length} actions`);
  const said = new Map<string, string>();
  for (const name of names) {
    const words = actionText(name);
    assert.doesNotMatch(words, /[._]/, `${name} reads ${words}`);
    assert.notEqual(words.toLowerCase(), name.replace(/[._]+/g, " "), `${name} is only spelled out`);
    assert.equal(said.get(words), undefined, `${name} and ${said.get(words)} both read ${words}`);
    said.set(words, name);
  }
  const cases: [string, string][] = [
    ["terminal.open", "Terminal opened"],
    ["ai_control.read", "AI agent read a screen"],
    ["server.save", "Server saved"],
    ["runbook.schedule.disable", "Schedule turned off"],
    // A name a newer build records, without words here yet: spelled out, never dropped.
    ["quantum.entangle", "Quantum entangle"],
  ];
  for (const [name, words] of cases) assert.equal(actionText(name), words);
});
