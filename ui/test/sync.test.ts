// The Sync screen's logic against the fake bridge on a manual clock: the strength rule over the
// case file the backend's tests read too, the set-up steps with cancel, expiry and the lock
// interruption, the unlock countdown, the status lines per phase and error, and the palette per
// phase.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import type { AccountSyncStatus } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { checkPassphrase, verdict, type Weakness } from "../src/features/sync/passphrase_strength";
import { BOTH_GROUPS, canContinue, errorAction, REPEAT_DIFFERS, repeatProblem, INTERRUPTED_TEXT, paletteEntries, statusLines, SyncModel } from "../src/features/sync/sync";
import { domainError, FakeBridge } from "./fake_bridge";
import { documentProblem } from "../src/components/account_document";
import { localTime } from "../src/components/dates";

const KEY = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ-0000-1111-2222-3333-4444-5555";

function status(over: Partial<AccountSyncStatus> = {}): AccountSyncStatus {
  return { phase: "off", prompt_unlock: false, last_sync_at: null, last_error: null, last_error_code: null, team_error: null, offline: false, syncing: false, pending: 0, failures: [], synced_key_users: 0, service_configured: true, document_error: null, document_error_since: null, ...over };
}

function world() {
  const bridge = new FakeBridge();
  let now = 1_000_000;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let nextId = 1;
  const toasts: string[] = [];
  let current = status();
  bridge.handle("sync_status", () => current);
  const model = new SyncModel({
    client: new Client(bridge),
    now: () => now,
    setTimer: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimer: (id) => (timers = timers.filter((t) => t.id !== id)),
    toast: (t) => toasts.push(t),
  });
  const settle = async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const due = timers[0];
      if (!due || due.at > end) break;
      timers = timers.slice(1);
      now = due.at;
      due.fn();
      await settle();
    }
    now = end;
    await settle();
  };
  return { bridge, model, wizard: () => model.wizard, toasts, settle, advance, set: (s: AccountSyncStatus) => (current = s), calls: (name: string) => bridge.calls.filter((c) => c.name === name) };
}

describe("the passphrase rule", () => {
  test("agrees with the shared case file", () => {
    const file = join(process.env.KLV_UI_SRC ?? "ui/src", "..", "..", "tests", "account", "sync_account", "data", "passphrases.json");
    const cases = JSON.parse(readFileSync(file, "utf8")) as { passphrase: string; verdict: Weakness | null; why: string }[];
    assert.ok(cases.length > 10);
    for (const c of cases) assert.equal(checkPassphrase(c.passphrase), c.verdict, `${c.passphrase} (${c.why})`);
  });
  test("the verdict as typed, and Continue only when both match", () => {
    assert.equal(verdict("Password1234"), "Avoid common words and patterns like Password1234.");
    assert.equal(verdict("abcdefghijk"), "Use at least 12 characters.");
    assert.equal(verdict("violet canyon drift"), "Strong enough");
    assert.equal(canContinue("violet canyon drift", "violet canyon drif"), false);
    assert.equal(canContinue("violet canyon drift", "violet canyon drift"), true);
    assert.equal(canContinue("Password1234", "Password1234"), false);
  });
  test("a repeat that can no longer match says so; one still being typed does not", () => {
    const cases: [string, string, string | null][] = [
      ["violet canyon drift", "", null],
      ["violet canyon drift", "violet can", null],
      ["violet canyon drift", "violet canyon drift", null],
      ["violet canyon drift", "violet canyon drifT", REPEAT_DIFFERS],
      ["violet canyon drift", "violet canyon drift!", REPEAT_DIFFERS],
      ["violet canyon drift", "violent", REPEAT_DIFFERS],
    ];
    for (const [pass, repeat, problem] of cases) assert.equal(repeatProblem(pass, repeat), problem, repeat);
  });
});

describe("set-up", () => {
  test("three steps, a wrong pair, then on; the key is forgotten", async () => {
    const w = world();
    w.bridge.handle("sync_setup_begin", () => ({ recovery_key: KEY, confirm_groups: [0, 13] }));
    let confirms = 0;
    w.bridge.handle("sync_setup_confirm", () => {
      confirms += 1;
      if (confirms === 1) throw domainError("sync.confirmation", "Those are not groups 1 and 14 of your recovery key.");
      return status({ phase: "on" });
    });
    await w.model.refresh();
    w.model.open("wizard", "setup");
    await w.model.begin("violet canyon drift");
    assert.deepEqual(w.wizard(), { kind: "setup", step: 2, recoveryKey: KEY, groups: [0, 13] });
    w.model.written();
    assert.equal(await w.model.confirm(["ZZZZ", "ZZZZ"]), false);
    assert.equal(w.model.error?.code, "sync.confirmation");
    assert.equal(w.wizard()?.recoveryKey, KEY);
    w.model.showKeyAgain();
    assert.equal(w.wizard()?.step, 2);
    w.model.written();
    assert.equal(await w.model.confirm(["0123", "5555"]), true);
    assert.equal(w.wizard(), null);
    assert.equal(w.model.status?.phase, "on");
    assert.deepEqual(w.toasts, ["Encrypted sync is on"]);
    assert.deepEqual(w.calls("sync_setup_confirm")[1]?.args, { answers: ["0123", "5555"] });
  });

  test("empty groups are refused on the page and spend no attempt", async () => {
    const w = world();
    w.bridge.handle("sync_setup_begin", () => ({ recovery_key: KEY, confirm_groups: [6, 7] }));
    w.bridge.handle("sync_setup_confirm", () => {
      throw domainError("sync.confirmation", "Those are not groups 7 and 8 of your recovery key.");
    });
    w.model.open("wizard", "setup");
    await w.model.begin("violet canyon drift");
    w.model.written();
    for (const answers of [["", ""], ["0123", " "], ["", "4567"]] as [string, string][]) {
      assert.equal(await w.model.confirm(answers), false);
      assert.equal(w.model.error?.message, BOTH_GROUPS);
    }
    assert.deepEqual(w.calls("sync_setup_confirm"), []);
    assert.equal(w.wizard()?.step, 3);
  });

  test("cancel drops the backend's item; expiry forgets the key", async () => {
    const w = world();
    w.bridge.handle("sync_setup_begin", () => ({ recovery_key: KEY, confirm_groups: [2, 9] }));
    w.bridge.handle("sync_setup_cancel", () => null);
    w.bridge.handle("sync_setup_confirm", () => {
      throw domainError("sync.expired", "That recovery key is no longer pending. Start again.");
    });
    w.model.open("wizard", "setup");
    await w.model.begin("violet canyon drift");
    await w.model.cancel();
    assert.equal(w.wizard(), null);
    assert.equal(w.calls("sync_setup_cancel").length, 1);
    w.model.open("wizard", "setup");
    await w.model.begin("violet canyon drift");
    w.model.written();
    assert.equal(await w.model.confirm(["89AB", "1111"]), false);
    assert.equal(w.model.error?.code, "sync.expired");
    assert.equal(w.wizard()?.recoveryKey, null);
    w.model.startAgain();
    assert.equal(w.wizard()?.step, 1);
  });

  test("a lock during the key step forgets it and cancels after the unlock", async () => {
    const w = world();
    w.bridge.handle("sync_setup_begin", () => ({ recovery_key: KEY, confirm_groups: [2, 9] }));
    w.bridge.handle("sync_setup_cancel", () => null);
    w.model.setShown(true);
    await w.settle();
    w.model.open("wizard", "setup");
    await w.model.begin("violet canyon drift");
    w.model.setLocked(true);
    assert.equal(w.wizard(), null);
    assert.equal(w.calls("sync_setup_cancel").length, 0);
    w.model.setLocked(false);
    await w.settle();
    assert.equal(w.calls("sync_setup_cancel").length, 1);
    assert.equal(w.model.notice, INTERRUPTED_TEXT);
    w.model.setShown(false);
  });
});

describe("unlock", () => {
  test("the throttle counts down and a wrong secret keeps the view", async () => {
    const w = world();
    w.set(status({ phase: "needs_unlock", prompt_unlock: true }));
    let n = 0;
    w.bridge.handle("sync_unlock", () => {
      n += 1;
      if (n === 1) throw domainError("sync.wrong_secret", "Wrong passphrase or recovery key.");
      if (n === 2) throw domainError("sync.throttled", "Too many wrong attempts. Try again in 12 s.", { retry_after_secs: "12" });
      return status({ phase: "on" });
    });
    await w.model.refresh();
    w.model.open("unlock");
    assert.equal(await w.model.unlock("passphrase", "nope"), false);
    assert.equal(w.model.view, "unlock");
    assert.equal(w.model.error?.message, "Wrong passphrase or recovery key.");
    assert.equal(await w.model.unlock("passphrase", "nope"), false);
    assert.equal(w.model.throttleLeft(), 12);
    await w.advance(11_500);
    assert.equal(w.model.throttleLeft(), 1);
    await w.advance(500);
    assert.equal(w.model.throttleLeft(), 0);
    assert.equal(await w.model.unlock("passphrase", "right one"), true);
    assert.equal(w.model.view, "status");
  });
});

describe("status", () => {
  test("polls every 5 s, every second for a minute after Sync now", async () => {
    const w = world();
    w.set(status({ phase: "on" }));
    w.bridge.handle("sync_now", () => status({ phase: "on" }));
    w.model.setShown(true);
    await w.settle();
    const reads = () => w.calls("sync_status").length;
    const first = reads();
    await w.advance(5000);
    assert.equal(reads(), first + 1);
    await w.model.syncNow();
    const after = reads();
    await w.advance(3000);
    assert.equal(reads(), after + 3);
    await w.advance(60_000);
    const late = reads();
    await w.advance(5000);
    assert.equal(reads(), late + 1);
    w.model.setShown(false);
    await w.advance(20_000);
    assert.equal(reads(), late + 1);
  });

  test("lines per state, and the advice of an error", () => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    assert.deepEqual(statusLines(status({ phase: "off" })), []);
    assert.deepEqual(statusLines(status({ phase: "on" }), now), ["Encrypted sync is on.", "Not synced yet"]);
    const busy = statusLines(status({ phase: "on", syncing: true, pending: 3, offline: true, synced_key_users: 2, last_sync_at: "2026-03-01T11:55:00+00:00" }), now);
    assert.equal(busy[1]?.startsWith("Last synced 5 minutes ago ("), true);
    assert.deepEqual(busy.slice(2), ["Syncing…", "3 changes waiting to sync", "Offline: retrying later", "2 servers use synced SSH keys"]);
    assert.equal(errorAction(status({ phase: "on", last_error_code: "sync.reset_elsewhere" })), "turn_off");
    assert.equal(errorAction(status({ phase: "on", last_error_code: "sync.security" })), null);
  });

  test("the palette per phase", () => {
    const titles = (s: AccountSyncStatus | null) => paletteEntries(s).map((e) => e.title);
    assert.deepEqual(titles(null), ["Encrypted sync"]);
    assert.deepEqual(titles(status({ phase: "unavailable" })), ["Encrypted sync"]);
    assert.deepEqual(titles(status({ phase: "off" })), ["Encrypted sync", "Set up encrypted sync…"]);
    assert.deepEqual(titles(status({ phase: "needs_unlock" })), ["Encrypted sync", "Unlock sync…", "Reset encrypted sync…"]);
    assert.deepEqual(titles(status({ phase: "on" })), [
      "Encrypted sync",
      "Sync now",
      "Turn sync off on this device…",
      "Reset encrypted sync…",
      "Replace recovery key…",
      "Change sync passphrase…",
    ]);
  });
});

describe("account document refresh line", () => {
  test("a refusal is shown with its reason and since when, as text", () => {
    const since = "2026-12-28T10:00:00+00:00";
    const line = documentProblem({ document_error: "the account service sent an account document older than the stored one", document_error_since: since });
    assert.equal(line, `The account document could not be refreshed since ${localTime(since)}: the account service sent an account document older than the stored one`);
    assert.equal(documentProblem({ document_error: "<b>404</b>" }), "The account document could not be refreshed: <b>404</b>");
  });
  test("no text, or no status, says nothing", () => {
    for (const status of [{ document_error: "" }, { document_error: null }, { document_error: 3 }, {}, null, "document_error"])
      assert.equal(documentProblem(status), null, JSON.stringify(status));
  });
});
