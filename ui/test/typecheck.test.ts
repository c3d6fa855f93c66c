// The page's calls are checked against the backend's own command table when the page is built:
// a command or an argument the backend does not have, or an argument of the wrong type, fails
// the type check. (Were the generated types to lose their precision, every call would pass.)
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

const tsconfig = process.env.KLV_PAGE_TSCONFIG;
const ui = process.env.KLV_UI_SRC ? path.dirname(process.env.KLV_UI_SRC) : "";
// Writes the declarations of shapes that no command uses yet (tests/ui/page_type_probes.cpp).
const shapeProbes = process.env.KLV_PAGE_TYPE_PROBES;

// Type-checks one file with a function per body; the error codes found in each body, in order.
// The bodies see the probe shapes' types as `P`.
function check(bodies: string[]): string[][] {
  const dir = mkdtempSync(path.join(tmpdir(), "klv-typecheck-"));
  try {
    const probe = path.join(dir, "probe.ts");
    const lines = [`import { Client } from ${JSON.stringify(path.join(ui, "src/bridge/client"))};`];
    if (shapeProbes) {
      const written = spawnSync(shapeProbes, [path.join(dir, "shapes.ts")], { encoding: "utf8" });
      assert.equal(written.status, 0, written.stderr);
      lines.push(`import type * as P from "./shapes";`);
    }
    const owner: number[] = [-1];
    bodies.forEach((body, i) => {
      for (const line of [`export async function probe${i}(c: Client) {`, ...body.trim().split("\n"), "}"]) {
        lines.push(line);
        owner.push(i);
      }
    });
    writeFileSync(probe, lines.join("\n") + "\n");
    writeFileSync(path.join(dir, "tsconfig.json"), JSON.stringify({ extends: tsconfig, include: [], files: [probe] }));
    const run = spawnSync(process.execPath, [path.join(ui, "node_modules/typescript/bin/tsc"), "--noEmit", "-p", dir], { encoding: "utf8" });
    const found: string[][] = bodies.map(() => []);
    for (const m of (run.stdout + run.stderr).matchAll(/probe\.ts\((\d+),\d+\): error (TS\d+)/g)) found[owner[Number(m[1]) - 1]!]?.push(m[2]!);
    return found;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("calls as the backend takes them pass, and others are refused", { timeout: 120000 }, () => {
  assert.ok(tsconfig && ui, "KLV_PAGE_TSCONFIG and KLV_UI_SRC name the build's tsconfig and the page's sources");
  const cases: [string, string[]][] = [
    [
      `const s = await c.call("settings_get");
      const saved: number = (await c.call("settings_save", { settings: { ...s, terminal_font_size: 15 } })).terminal_font_size;
      await c.call("audit_log_list", { query: { server_id: "srv", limit: 10 } });
      await c.call("app_lock_set_passphrase", { next: "n" });
      return saved;`,
      [],
    ],
    [`await c.call("settings_gett");`, ["TS2345"]],
    [`await c.call("app_lock_unlock", { passphrase: "x", remember: true });`, ["TS2353"]],
    [`await c.call("app_lock_unlock", { passphrase: 5 });`, ["TS2322"]],
    [`await c.call("app_lock_unlock");`, ["TS2554"]],
    [`await c.call("audit_log_list", { query: { serverId: "srv" } });`, ["TS2561"]],
    [`const n: string = (await c.call("settings_get")).terminal_font_size;`, ["TS2322"]],
    [`await c.call("settings_save", { settings: { ...(await c.call("settings_get")), theme: "plaid" } });`, ["TS2322"]],
    // A maintenance window's schedule is one of its two tagged forms, each whole.
    [`await c.call("maintenance_window_save", { input: { name: "n", server_id: "s", pause_runbooks: false, schedule: { kind: "weekly", weekdays: [1], start_time: "22:00", duration_minutes: 60 } } });`, []],
    [`await c.call("maintenance_window_save", { input: { name: "n", server_id: "s", pause_runbooks: false, schedule: { kind: "weekly", start_time: "22:00", duration_minutes: 60 } } });`, ["TS2322"]],
  ];
  const found = check(cases.map(([body]) => body));
  cases.forEach(([body, codes], i) => assert.deepEqual(found[i], codes, body));
});

test("a tagged union holds each alternative to its own members", { timeout: 120000 }, () => {
  assert.ok(shapeProbes, "KLV_PAGE_TYPE_PROBES names the probe shapes' writer");
  const cases: [string, string[]][] = [
    [
      `const steps: P.StepIn[] = [{ kind: "ping", host: "h" }, { seconds: 1.5, kind: "wait" }];
      const read = (s: P.Step): number => (s.kind === "wait" ? s.seconds : (s.count ?? 0));
      return [steps, read];`,
      [],
    ],
    // A member the alternative requires is missing, though another alternative has none missing.
    [`const s: P.StepIn = { kind: "ping", count: 3 };`, ["TS2322"]],
    [`const s: P.StepIn = { kind: "wait" };`, ["TS2322"]],
    // A member of the other alternative, and a tag no alternative has.
    [`const s: P.StepIn = { kind: "wait", seconds: 1, host: "h" };`, ["TS2353"]],
    [`const s: P.StepIn = { kind: "sleep", seconds: 1 };`, ["TS2322"]],
    // Written, a member is there only once the tag says which alternative it is.
    [`const host = (s: P.Step): string => s.host;`, ["TS2339"]],
  ];
  const found = check(cases.map(([body]) => body));
  cases.forEach(([body, codes], i) => assert.deepEqual(found[i], codes, body));
});
