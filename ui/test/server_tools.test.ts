import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { ProcessRow } from "@klv/commands";
import { canSend, diskBars, elapsedText, managerText, pathBar, processRows, serviceQuestion, signalQuestion, stoppedText } from "../src/features/server_tools/server_tools";

const proc = (pid: number, more: Partial<ProcessRow> = {}): ProcessRow => ({
  pid, ppid: 1, uid: 0, user: "root", cpu: 0, mem: 0, rss_kb: 0, elapsed_secs: 0, stat: "S", comm: "sleep", args: "sleep 300", started_at: 1, session: false, ...more,
});

describe("sending a signal", () => {
  test("asks with the process, its user and the server, and warns of KILL", () => {
    const row = proc(4242, { comm: "nginx", user: "www-data" });
    assert.deepEqual(signalQuestion("TERM", row, { name: "web-1", environment: "dev" }), {
      text: "Send TERM to process 4242 (nginx) of www-data on web-1?",
      warning: null,
      production: null,
    });
    assert.equal(signalQuestion("KILL", row, { name: "web-1", environment: "dev" }).warning, "KILL ends it at once; it cannot save its work.");
  });

  test("waits on a production server until the confirmation is ticked", () => {
    const cases: { environment: string; production: boolean }[] = [
      { environment: "production", production: true },
      { environment: " Production ", production: true },
      { environment: "PRODUCTION", production: true },
      { environment: "prod", production: false },
      { environment: "production-eu", production: false },
    ];
    for (const c of cases) {
      const q = signalQuestion("TERM", proc(1), { name: "db-1", environment: c.environment });
      assert.equal(q.production, c.production ? "db-1 is a production server. I confirm." : null, c.environment);
      assert.equal(canSend(q, false), !c.production, c.environment);
      assert.equal(canSend(q, true), true);
    }
  });
});

describe("the process table", () => {
  test("filters on every word and sorts numbers largest first", () => {
    const rows = [proc(3, { cpu: 5, user: "alice", args: "python3 app.py" }), proc(1, { cpu: 50, args: "<img src=x onerror=alert(1)>" }), proc(2, { cpu: 5, user: "bob" })];
    assert.deepEqual(processRows(rows, "", "cpu").map((r) => r.pid), [1, 2, 3]);
    assert.deepEqual(processRows(rows, "", "pid").map((r) => r.pid), [1, 2, 3]);
    assert.deepEqual(processRows(rows, "ALICE app", "pid").map((r) => r.pid), [3]);
    assert.deepEqual(processRows(rows, "onerror", "pid").map((r) => r.pid), [1]);
    assert.deepEqual(processRows(rows, "", "user").map((r) => r.user), ["alice", "bob", "root"]);
  });

  test("writes elapsed times as ps does", () => {
    assert.equal(elapsedText(59), "00:59");
    assert.equal(elapsedText(3600), "01:00:00");
    assert.equal(elapsedText(90061), "1-01:01:01");
  });
});

describe("service actions", () => {
  test("Stop, Restart and Disable ask first; the others run at once", () => {
    assert.equal(serviceQuestion("stop", "nginx.service", "web-1"), "Stop nginx.service on web-1?");
    assert.equal(serviceQuestion("restart", "nginx.service", "web-1"), "Restart nginx.service on web-1?");
    assert.equal(serviceQuestion("disable", "nginx.service", "web-1"), "Disable nginx.service on web-1?");
    for (const a of ["start", "reload", "enable"] as const) assert.equal(serviceQuestion(a, "nginx.service", "web-1"), null);
  });
});

describe("disk usage", () => {
  test("the path bar leads back to every folder above", () => {
    assert.deepEqual(pathBar("/"), [{ label: "/", path: "/" }]);
    assert.deepEqual(pathBar("/var/log/"), [
      { label: "/", path: "/" },
      { label: "var", path: "/var" },
      { label: "log", path: "/var/log" },
    ]);
  });

  test("bars are largest first, each a share of the largest", () => {
    const bars = diskBars({ entries: [{ path: "/var/a", size_kb: 10 }, { path: "/var/b", size_kb: 40 }, { path: "/var/c", size_kb: 0 }] });
    assert.deepEqual(bars.map((b) => [b.name, b.share]), [["b", 1], ["a", 0.25], ["c", 0]]);
    assert.deepEqual(diskBars({ entries: [] }), []);
  });

  test("a stopped scan says why, with what it measured", () => {
    assert.equal(stoppedText(null), null);
    assert.equal(stoppedText("cancelled"), "Cancelled; what was measured so far is shown.");
    assert.equal(stoppedText("timed_out"), "Timed out; what was measured so far is shown.");
  });
});

describe("followed logs", () => {
  test("frames become lines, a line cut between pieces is joined, and the end is read", async () => {
    const { FollowedLog } = await import("../src/features/server_tools/server_tools");
    const log = new FollowedLog(3);
    assert.equal(log.take({ event: "output", data: { stream: "stdout", text: "one\ntw" } }), true);
    assert.deepEqual(log.lines, ["one"]);
    assert.equal(log.take({ event: "output", data: { stream: "stderr", text: "err " } }), false);
    log.take({ event: "output", data: { stream: "stdout", text: "o\n<b>three</b>\nfour\n" } });
    // At most the limit is kept, the oldest dropped; markup stays text.
    assert.deepEqual(log.lines, ["two", "<b>three</b>", "four"]);
    assert.equal(log.take({ event: "nonsense" }), false);
    log.take({ event: "finished", data: { exit_code: null, cancelled: true } });
    assert.deepEqual(log.lines, ["<b>three</b>", "four", "err "]);
    assert.deepEqual(log.finished, { cancelled: true, exit_code: null });
  });
});

test("the service manager in words, an unknown one as it came", () => {
  assert.equal(managerText("systemd"), "systemd");
  assert.equal(managerText("systemd-not-running"), "systemd is installed but not running here, so its services cannot be listed");
  assert.equal(managerText("unknown"), "No service manager found");
  assert.equal(managerText("s6"), "s6");
});
