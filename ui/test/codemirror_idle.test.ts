// The idle callback editor.js gets (codemirror_loader.ts): CodeMirror's background parse waits
// for a pause in typing, runs at once on a quiet page, waits while an editor parses ahead in whole
// pieces (the page's own idle work does not), and a cancelled request never runs.
import assert from "node:assert/strict";
import { test } from "node:test";

// The page's keys reach the stand-in through the document it listens on.
const listeners = new Map<string, (() => void)[]>();
(globalThis as Record<string, unknown>).document = {
  addEventListener: (type: string, fn: () => void) => listeners.set(type, [...(listeners.get(type) ?? []), fn]),
};
const press = () => (listeners.get("keydown") ?? []).forEach((fn) => fn());

const { cancelIdleCallback, holdBackgroundParse, requestIdleCallback } = await import("../src/components/codemirror/codemirror_loader");

const idle = () => new Promise<{ at: number; left: number }>((resolve) => requestIdleCallback((d) => resolve({ at: performance.now(), left: d.timeRemaining() }), { timeout: 400 }));

test("on a quiet page the callback runs at once, with a short slice", async () => {
  const asked = performance.now();
  const ran = await idle();
  assert.ok(ran.at - asked < 250, `it waited ${ran.at - asked} ms`);
  assert.ok(ran.left > 0 && ran.left <= 12, `a slice of ${ran.left} ms`);
});

test("after a key it waits for a pause in typing", async () => {
  press();
  const pressed = performance.now();
  const waiting = idle();
  // Keys keep coming for a while: the wait is counted from the last one.
  await new Promise((r) => setTimeout(r, 100));
  press();
  const last = performance.now();
  const ran = await waiting;
  assert.ok(ran.at - last >= 290, `it ran ${ran.at - last} ms after the last key (${ran.at - pressed} after the first)`);
});

test("while an editor parses ahead, CodeMirror's slices wait and the page's own idle work runs", async () => {
  const release = holdBackgroundParse();
  let backgroundAt: number | null = null;
  // Asked first: on a quiet page it would run before the page's own work asked after it.
  const background = new Promise<void>((resolve) =>
    requestIdleCallback(
      () => {
        backgroundAt = performance.now();
        resolve();
      },
      { timeout: 400 },
    ),
  );
  await new Promise<void>((resolve) => requestIdleCallback(() => resolve(), { own: true }));
  assert.equal(backgroundAt, null, "CodeMirror's slice ran while the parse ahead held it");
  const released = performance.now();
  release();
  await background;
  assert.ok(backgroundAt! >= released, "the slice ran once the hold was released");
  const ran = await idle();
  assert.ok(ran.left > 0, "after the release nothing holds CodeMirror's slices");
});

test("a cancelled request never runs", async () => {
  let cancelledRan = false;
  const id = requestIdleCallback(() => (cancelledRan = true));
  cancelIdleCallback(id);
  await idle();
  assert.equal(cancelledRan, false);
});
