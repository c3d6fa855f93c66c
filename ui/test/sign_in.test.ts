// The Account screen's sign-in logic against the fake bridge, on a manual clock and timer queue:
// the poll interval with one call in flight, expiry, the refusal codes, cancel, a reload that
// goes on waiting, the pause while locked; the sync line per phase; and the ended session that
// another window was told about.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { AccountSyncStatus } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { EXPIRED_TEXT, SignInModel, STORAGE_KEY, syncDetails, syncLine } from "../src/features/account/sign_in";
import { localTime } from "../src/components/dates";
import { domainError, FakeBridge } from "./fake_bridge";

function status(over: Partial<AccountSyncStatus> = {}): AccountSyncStatus {
  return { phase: "unavailable", prompt_unlock: false, last_sync_at: null, last_error: null, last_error_code: null, team_error: null, offline: false, syncing: false, pending: 0, failures: [], synced_key_users: 0, service_configured: true, document_error: null, document_error_since: null, ...over };
}

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem(k: string): string | null {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string): void {
    this.items.set(k, v);
  }
  removeItem(k: string): void {
    this.items.delete(k);
  }
}

// A page with a manual clock: timers run only when the test moves the time.
function world(options: { pollAnswer?: (n: number) => unknown; expiresIn?: number; interval?: number; storage?: MemoryStorage } = {}) {
  const bridge = new FakeBridge();
  let now = 1_000_000;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let nextId = 1;
  const opened: string[] = [];
  const toasts: string[] = [];
  let polls = 0;
  let signedIn = false;
  const pending: { resolve: () => void }[] = [];
  let holdPolls = false;
  bridge.handle("sync_status", () => status(signedIn ? { phase: "off" } : {}));
  bridge.handle("policy_status", () => ({ organization: { id: "o", name: "<b>Acme</b>", role: "admin", team: { name: "Ops" } } }));
  bridge.handle("license_sign_in_start", () => ({
    challenge_id: "c-1",
    user_code: "<i>WXYZ</i>-1234",
    verification_uri: "https://example.com/activate",
    verification_uri_complete: "https://example.com/activate?code=WXYZ",
    expires_in: options.expiresIn ?? 60,
    interval: options.interval ?? 5,
  }));
  bridge.handle("license_sign_in_poll", () => {
    polls += 1;
    const answer = options.pollAnswer ? options.pollAnswer(polls) : { state: "authorization_pending" };
    if ((answer as { state?: string }).state === "authorized") signedIn = true;
    if (holdPolls) return new Promise<unknown>((resolve) => pending.push({ resolve: () => resolve(answer) }));
    if (answer instanceof Error) throw (answer as Error & { raw: unknown }).raw;
    return answer;
  });
  bridge.handle("license_sign_out", () => {
    signedIn = false;
    return null;
  });
  const storage = options.storage ?? new MemoryStorage();
  const make = () =>
    new SignInModel({
      client: new Client(bridge),
      now: () => now,
      setTimer: (fn, ms) => {
        const id = nextId++;
        timers.push({ at: now + ms, fn, id });
        return id;
      },
      clearTimer: (id) => (timers = timers.filter((t) => t.id !== id)),
      storage,
      navigate: (url) => opened.push(url),
      toast: (t) => toasts.push(t),
    });
  const model = make();
  const settle = () => new Promise((r) => setTimeout(r, 0));
  // Moves the clock by `ms`, running every timer that comes due, and lets the calls answer.
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const due = timers[0];
      if (!due || due.at > end) break;
      timers = timers.slice(1);
      now = due.at;
      due.fn();
      for (let i = 0; i < 5; i++) await settle();
    }
    now = end;
    for (let i = 0; i < 5; i++) await settle();
  };
  return {
    bridge,
    model,
    make,
    storage,
    opened,
    toasts,
    advance,
    settle,
    polls: () => polls,
    hold: (on: boolean) => (holdPolls = on),
    release: () => pending.splice(0).forEach((p) => p.resolve()),
    timerCount: () => timers.length,
  };
}

function refusal(code: string, message: string) {
  const e = new Error(code) as Error & { raw: unknown };
  e.raw = domainError(code, message);
  return e;
}

describe("device sign-in", () => {
  test("polls every interval with one call in flight until authorized", async () => {
    const w = world({ pollAnswer: (n) => (n < 3 ? { state: "authorization_pending" } : { state: "authorized" }) });
    await w.model.refresh();
    assert.equal(w.model.phase, "signed_out");
    await w.model.start("  laptop  ");
    assert.deepEqual(w.bridge.calls.find((c) => c.name === "license_sign_in_start")?.args, { deviceName: "laptop" });
    assert.equal(w.model.phase, "waiting");
    assert.equal(w.model.challenge?.userCode, "<i>WXYZ</i>-1234");
    assert.deepEqual(w.opened, ["https://example.com/activate?code=WXYZ"]); // once
    await w.advance(4999);
    assert.equal(w.polls(), 0);
    await w.advance(1);
    assert.equal(w.polls(), 1);
    // A poll that has not answered holds the next back.
    w.hold(true);
    await w.advance(5000);
    assert.equal(w.polls(), 2);
    await w.advance(15000);
    assert.equal(w.polls(), 2);
    w.hold(false);
    w.release();
    await w.advance(0);
    assert.equal(w.polls(), 2);
    await w.advance(5000);
    assert.equal(w.polls(), 3);
    assert.equal(w.model.phase, "signed_in");
    assert.deepEqual(w.toasts, ["Signed in"]);
    assert.equal(w.model.organization?.name, "<b>Acme</b>");
    assert.equal(w.storage.items.size, 0);
    assert.equal(w.timerCount(), 0);
    w.model.openPage(); // nothing left to open
    assert.equal(w.opened.length, 1);
  });

  test("expiry, refusals and cancel", async () => {
    // Expired by the clock: no poll after expires_at.
    let w = world({ expiresIn: 12, interval: 5 });
    await w.model.start("");
    assert.deepEqual(w.bridge.calls.find((c) => c.name === "license_sign_in_start")?.args, {});
    await w.advance(20000);
    assert.equal(w.polls(), 2);
    assert.equal(w.model.phase, "expired");
    assert.equal(EXPIRED_TEXT, "Sign-in expired. Start sign-in again.");

    // The backend's codes.
    const cases: { code: string; phase: string; error: string | null; pollError: string | null; polling: boolean }[] = [
      { code: "account.sign_in_ended", phase: "expired", error: null, pollError: null, polling: false },
      { code: "account.erasure_pending", phase: "signed_out", error: "being deleted", pollError: null, polling: false },
      { code: "remote.operation_failed", phase: "waiting", error: null, pollError: "could not reach", polling: true },
    ];
    for (const c of cases) {
      w = world({ pollAnswer: (n) => (n === 1 ? refusal(c.code, c.code === "remote.operation_failed" ? "could not reach" : "being deleted") : { state: "authorization_pending" }) });
      await w.model.start("");
      await w.advance(5000);
      assert.equal(w.model.phase, c.phase, c.code);
      assert.equal(w.model.error?.message ?? null, c.error, c.code);
      assert.equal(w.model.pollError, c.pollError, c.code);
      await w.advance(5000);
      assert.equal(w.polls(), c.polling ? 2 : 1, c.code);
      if (c.polling) assert.equal(w.model.pollError, null, "cleared by the next answer");
    }

    // Cancel stops polling and forgets the challenge.
    w = world();
    await w.model.start("");
    await w.advance(5000);
    w.model.cancel();
    await w.advance(60000);
    assert.equal(w.polls(), 1);
    assert.equal(w.model.phase, "signed_out");
    assert.equal(w.storage.items.has(STORAGE_KEY), false);

    // A refused start is shown as given.
    w = world();
    w.bridge.handle("license_sign_in_start", () => {
      throw domainError("remote.operation_failed", "Commercial account services are not configured in this build.");
    });
    await w.model.start("");
    assert.equal(w.model.phase, "signed_out");
    assert.equal(w.model.error?.message, "Commercial account services are not configured in this build.");
  });

  test("a reload goes on with the same challenge and polling pauses while locked", async () => {
    const storage = new MemoryStorage();
    const w = world({ storage });
    await w.model.start("");
    await w.advance(5000);
    assert.equal(w.polls(), 1);
    // The page reloads: a new model finds the challenge and polls it.
    const again = w.make();
    assert.equal(again.phase, "waiting");
    assert.equal(again.challenge?.challengeId, "c-1");
    // The old page is gone: its timer stops with it.
    w.model.setLocked(true);
    const before = w.polls();
    again.setLocked(true);
    await w.advance(30000);
    assert.equal(w.polls(), before);
    again.setLocked(false);
    await w.advance(5000);
    assert.equal(w.polls(), before + 1);
    const last = w.bridge.calls.filter((c) => c.name === "license_sign_in_poll").pop();
    assert.deepEqual(last?.args, { challengeId: "c-1" });
  });

  test("sign-out, a refused sign-out, and an ended session from another window", async () => {
    const w = world({ pollAnswer: () => ({ state: "authorized" }) });
    await w.model.start("");
    await w.advance(5000);
    assert.equal(w.model.phase, "signed_in");
    w.bridge.handle("license_sign_out", () => {
      throw domainError("remote.operation_failed", "failed to delete secret from keyring");
    });
    assert.equal(await w.model.signOut(), false);
    assert.equal(w.model.phase, "signed_in");
    assert.equal(w.model.error?.message, "failed to delete secret from keyring");
    w.bridge.handle("license_sign_out", () => null);
    w.bridge.handle("sync_status", () => status());
    assert.equal(await w.model.signOut(), true);
    assert.equal(w.model.phase, "signed_out");

    // Signed in again, then another window hears that the session ended.
    w.bridge.handle("sync_status", () => status({ phase: "on" }));
    await w.model.refresh();
    assert.equal(w.model.phase, "signed_in");
    w.bridge.handle("sync_status", () => status());
    w.model.sessionEndedElsewhere();
    assert.equal(w.model.sessionEnded, true);
    assert.equal(w.model.phase, "signed_out");
    await w.settle();
    assert.equal(w.model.phase, "signed_out");
  });
});

test("the device's name and the account are read with the status", async () => {
  const w = world();
  w.bridge.handle("license_device", () => ({ device_name: "ops-laptop-2", email: "ana@example.com" }));
  await w.model.refresh();
  assert.deepEqual(w.model.device, { name: "ops-laptop-2", email: "ana@example.com" });
  w.bridge.handle("license_device", () => ({ device_name: "ops-laptop-2", email: null }));
  await w.model.refresh();
  assert.deepEqual(w.model.device, { name: "ops-laptop-2", email: null }, "signed out: no account, the name kept");
  w.bridge.handle("license_device", () => {
    throw domainError("internal.unexpected", "no");
  });
  await w.model.refresh();
  assert.equal(w.model.device, null, "a refusal costs the status nothing");
  assert.equal(w.model.phase, "signed_out");
});

test("the sync line per phase", () => {
  // The service's time with nanoseconds reads as the page's local time, never as sent.
  const at = "2026-12-29T03:33:55.975006600+00:00";
  assert.equal(syncLine(status({ phase: "on", last_sync_at: at })), `Encrypted sync is on; last synced ${localTime(at)}.`);
  assert.ok(!syncLine(status({ phase: "on", last_sync_at: at })).includes("T03:33"));
  assert.equal(syncLine(status({ phase: "on" })), "Encrypted sync is on; not synced yet.");
  assert.equal(syncLine(status({ phase: "off" })), "Encrypted sync is off on this device.");
  assert.equal(syncLine(status({ phase: "needs_unlock" })), "Encrypted sync is set up for this account, not unlocked on this device.");
  assert.equal(syncLine(status()), "");
  assert.deepEqual(syncDetails(status({ phase: "on", pending: 3, last_error: "<b>down</b>", synced_key_users: 1 })), ["3 changes waiting to sync", "Last error: <b>down</b>", "1 server uses synced SSH keys"]);
  assert.deepEqual(syncDetails(status({ phase: "off", pending: 1, synced_key_users: 2 })), ["1 change waiting to sync", "2 servers use synced SSH keys"]);
  assert.deepEqual(syncDetails(status({ pending: 5 })), []);
});
