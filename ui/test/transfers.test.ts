// Transfers from the Files screen against the fake bridge: the requests a selection makes, the
// conflict policy and the names "Keep both" picks, refusals per item, and the job list: events,
// speed and time left, actions by status, a retry taking the row, the status line and the list
// saved as JSON.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { LocalListing, TransferConflictPolicy, TransferJob, TransferRequest } from "@klv/commands";
import { Client } from "../src/bridge/client";
import type { FileEntry } from "../src/features/files/backend";
import { filesStore, FilesStore, LOCAL_KEY, REMOTE_KEY, SERVER_KEY, watchTransfers } from "../src/features/files/files";
import {
  ACTIVE,
  buildRequests,
  JobStore,
  keepBothName,
  leftText,
  numberedName,
  progressText,
  RETRYABLE,
  speedText,
  statusLine,
  verifyNote,
} from "../src/features/files/transfers";
import { domainError, FakeBridge } from "./fake_bridge";
import { savedServer } from "./servers_fixture";

function file(name: string, over: Partial<FileEntry> = {}): FileEntry {
  return { name, is_dir: false, size: 10, permissions: "-rw-r--r--", modified: 1_700_000_000, ...over };
}
function dir(name: string): FileEntry {
  return file(name, { is_dir: true, permissions: "drwxr-xr-x", size: 0 });
}
function job(over: Partial<TransferJob>): TransferJob {
  return {
    id: "j1",
    server_id: "srv-1",
    direction: "upload",
    source: "/home/ann/a.txt",
    destination: "/srv/",
    recursive: false,
    status: "running",
    total_bytes: 1000,
    transferred_bytes: 0,
    progress_percent: 0,
    started_at: "2026-03-01T09:30:00Z",
    ended_at: null,
    error: null,
    transport: "sftp",
    verify: false,
    sha256: null,
    ...over,
  };
}
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
}
if (!(globalThis as { sessionStorage?: unknown }).sessionStorage) {
  const map = new Map<string, string>();
  Object.defineProperty(globalThis, "sessionStorage", {
    value: { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => map.set(k, v), removeItem: (k: string) => map.delete(k) },
  });
}

describe("the requests of a selection", () => {
  test("uploads into the server folder with a trailing slash, downloads into the local folder, folders recursive", () => {
    const items = [file("a.txt"), dir("logs"), file("to-dir", { permissions: "lrwxrwxrwx", link_target_dir: true })];
    const cases: { direction: "upload" | "download"; from: string; to: string; want: Omit<TransferRequest, "server_id" | "direction" | "verify">[] }[] = [
      {
        direction: "upload",
        from: "/home/ann",
        to: "/srv/www",
        want: [
          { source: "/home/ann/a.txt", destination: "/srv/www/", recursive: false },
          { source: "/home/ann/logs", destination: "/srv/www/", recursive: true },
          { source: "/home/ann/to-dir", destination: "/srv/www/", recursive: true },
        ],
      },
      {
        direction: "upload",
        from: "/",
        to: "/",
        want: [
          { source: "/a.txt", destination: "/", recursive: false },
          { source: "/logs", destination: "/", recursive: true },
          { source: "/to-dir", destination: "/", recursive: true },
        ],
      },
      {
        direction: "download",
        from: "/srv/www",
        to: "/home/ann/Downloads",
        want: [
          { source: "/srv/www/a.txt", destination: "/home/ann/Downloads", recursive: false },
          { source: "/srv/www/logs", destination: "/home/ann/Downloads", recursive: true },
          { source: "/srv/www/to-dir", destination: "/home/ann/Downloads", recursive: true },
        ],
      },
    ];
    for (const c of cases) {
      const got = buildRequests(c.direction, "srv-1", items, c.from, c.to, false);
      assert.deepEqual(
        got,
        c.want.map((w) => ({ server_id: "srv-1", direction: c.direction, verify: false, ...w })),
      );
    }
  });
  test("the check is for files only: folders go without it, with a note only while it is on", () => {
    assert.equal(verifyNote([file("a"), file("b")], true), null);
    assert.equal(verifyNote([file("a"), dir("b")], false), null);
    assert.equal(verifyNote([file("a"), dir("b")], true), "Folders are copied without the SHA-256 check; the files chosen with them are checked.");
    assert.deepEqual(buildRequests("upload", "s", [file("a")], "/l", "/r", true).map((r) => r.verify), [true]);
    assert.deepEqual(buildRequests("upload", "s", [file("a"), dir("b")], "/l", "/r", true).map((r) => r.verify), [true, false]);
    assert.deepEqual(buildRequests("upload", "s", [file("a"), dir("b")], "/l", "/r", false).map((r) => r.verify), [false, false]);
  });
  test("a renamed item names its target in full", () => {
    const renamed = new Map([["a.txt", "a (1).txt"]]);
    assert.deepEqual(buildRequests("upload", "s", [file("a.txt"), file("b")], "/l", "/srv", false, renamed).map((r) => r.destination), ["/srv/a (1).txt", "/srv/"]);
    assert.deepEqual(buildRequests("download", "s", [file("a.txt")], "/srv", "/home/ann", false, renamed).map((r) => r.destination), ["/home/ann/a (1).txt"]);
  });
});

describe("Keep both names", () => {
  test("the number goes before the last extension; folders, dot files and bare names get it at the end", () => {
    const cases: [string, boolean, string][] = [
      ["report.pdf", false, "report (1).pdf"],
      ["archive.tar.gz", false, "archive.tar (1).gz"],
      [".env", false, ".env (1)"],
      ["README", false, "README (1)"],
      ["site.d", true, "site.d (1)"],
      ["été 2024 (final).txt", false, "été 2024 (final) (1).txt"],
    ];
    for (const [name, folder, want] of cases) assert.equal(numberedName(name, 1, folder), want, name);
  });
  test("the first number not taken", () => {
    const taken = new Set(["a (1).txt", "a (2).txt"]);
    assert.equal(keepBothName("a.txt", false, (c) => taken.has(c)), "a (3).txt");
  });
});

describe("the status line and the row texts", () => {
  test("counts running and queued jobs; nothing while none is active", () => {
    assert.equal(statusLine([job({ status: "completed" }), job({ status: "failed" })]), null);
    assert.equal(statusLine([job({ status: "running" }), job({ status: "queued" }), job({ status: "queued" }), job({ status: "completed" })]), "1 transferring · 2 queued");
    assert.equal(statusLine([job({ status: "queued" })]), "0 transferring · 1 queued");
  });
  test("progress with and without a total", () => {
    assert.equal(progressText(job({ total_bytes: 4 * 1024 * 1024, transferred_bytes: 1024 * 1024, progress_percent: 25 })), "25% · 1.0 MiB of 4.0 MiB");
    assert.equal(progressText(job({ total_bytes: null, transferred_bytes: 2048, progress_percent: null })), "2.0 KiB");
    assert.equal(progressText(job({ total_bytes: null, transferred_bytes: null, progress_percent: null })), "");
  });
  test("actions by status", () => {
    const cases: [string, boolean, boolean][] = [
      ["queued", true, false],
      ["running", true, false],
      ["completed", false, false],
      ["failed", false, true],
      ["cancelled", false, true],
    ];
    for (const [status, cancel, retry] of cases) {
      assert.equal(ACTIVE.has(status), cancel, status);
      assert.equal(RETRYABLE.has(status), retry, status);
    }
  });
});

describe("the job list", () => {
  test("each event replaces the rows; speed and time left come from successive events", () => {
    const bridge = new FakeBridge();
    bridge.handle("transfer_jobs_list", () => []);
    bridge.handle("transfer_multiplexing", () => true);
    let now = 0;
    const jobs = new JobStore(new Client(bridge), () => now);
    jobs.start();
    bridge.emit("transfer-jobs", [job({ transferred_bytes: 0 })]);
    assert.deepEqual(jobs.rates.of(jobs.jobs[0]!), { speed: null, left: null }, "one event gives no speed");
    now = 1000;
    bridge.emit("transfer-jobs", [job({ transferred_bytes: 100 })]);
    let rate = jobs.rates.of(jobs.jobs[0]!);
    assert.equal(rate.speed, 100);
    assert.equal(rate.left, 9);
    assert.equal(speedText(rate), "100 B/s");
    assert.equal(leftText(rate), "9 s left");
    now = 1500;
    bridge.emit("transfer-jobs", [job({ transferred_bytes: 200 }), job({ id: "j2", status: "queued", transferred_bytes: null })]);
    rate = jobs.rates.of(jobs.jobs[0]!);
    assert.equal(rate.speed, 100 + 0.3 * (200 - 100), "the new pace weighed into the last");
    assert.deepEqual(jobs.jobs.map((j) => j.id), ["j1", "j2"]);
    assert.equal(jobs.counts(), "1 transferring · 1 queued");
    now = 2000;
    bridge.emit("transfer-jobs", [job({ status: "completed", transferred_bytes: 1000 })]);
    assert.deepEqual(jobs.rates.of(jobs.jobs[0]!), { speed: null, left: null }, "a finished job has no speed");
    assert.equal(jobs.counts(), null);
  });

  test("a job's end is told once, whatever event shows it", () => {
    const bridge = new FakeBridge();
    bridge.handle("transfer_jobs_list", () => []);
    bridge.handle("transfer_multiplexing", () => true);
    const jobs = new JobStore(new Client(bridge));
    const ended: string[] = [];
    jobs.onEnd((j, before) => ended.push(`${j.id} ${before}→${j.status}`));
    jobs.start();
    bridge.emit("transfer-jobs", [job({ id: "a" }), job({ id: "b", status: "queued" })]);
    bridge.emit("transfer-jobs", [job({ id: "a", status: "failed", error: "scp: /x: Permission denied" }), job({ id: "b", status: "queued" })]);
    bridge.emit("transfer-jobs", [job({ id: "a", status: "failed" }), job({ id: "b", status: "cancelled" })]);
    assert.deepEqual(ended, ["a running→failed", "b queued→cancelled"]);
  });

  test("Retry's new job takes the old row; Cancel all cancels only active jobs; Hide finished", async () => {
    const bridge = new FakeBridge();
    bridge.handle("transfer_jobs_list", () => [job({ id: "a", status: "queued" }), job({ id: "b", status: "failed" }), job({ id: "c", status: "completed" }), job({ id: "d" })]);
    bridge.handle("transfer_multiplexing", () => false);
    bridge.handle("transfer_cancel", () => null);
    bridge.handle("transfer_retry", (args) => {
      if (args.id === "c") throw domainError("validation.invalid_value", "only a failed or cancelled transfer can be retried", { field: "id" });
      return job({ id: "b2", status: "queued" });
    });
    const jobs = new JobStore(new Client(bridge));
    jobs.start();
    await settle();
    assert.equal(jobs.multiplexing, false);
    await jobs.retry("b");
    assert.deepEqual(jobs.jobs.map((j) => j.id), ["a", "b2", "c", "d"]);
    assert.equal(await jobs.retry("c"), null);
    assert.equal(jobs.error?.message, "only a failed or cancelled transfer can be retried");
    await jobs.cancelAll();
    assert.deepEqual(bridge.calls.filter((c) => c.name === "transfer_cancel").map((c) => (c.args as { id: string }).id), ["a", "b2", "d"]);
    jobs.setHideFinished(true);
    assert.deepEqual(jobs.shown.map((j) => j.id), ["a", "b2", "d"]);
  });

  test("Save list writes the rows as JSON where the dialog says; no path, no write", async () => {
    const bridge = new FakeBridge();
    const rows = [job({ id: "a", source: "/home/ann/<img src=x onerror=alert(1)>" })];
    bridge.handle("transfer_jobs_list", () => rows);
    bridge.handle("transfer_multiplexing", () => true);
    bridge.handle("save_text_file", () => null);
    const jobs = new JobStore(new Client(bridge));
    jobs.start();
    await settle();
    bridge.dialogAnswers = [null, "/home/ann/transfers.json"];
    assert.equal(await jobs.saveList(), null);
    assert.equal(await jobs.saveList(), "/home/ann/transfers.json");
    const saved = bridge.calls.filter((c) => c.name === "save_text_file").map((c) => c.args as { path: string; content: string });
    assert.equal(saved.length, 1);
    assert.equal(saved[0]!.path, "/home/ann/transfers.json");
    assert.deepEqual(JSON.parse(saved[0]!.content), rows);
  });
});

// A store with a local folder and a server folder shown, and the commands the transfers use.
async function twoPanes(local: FileEntry[], remote: FileEntry[], existingLocally: (names: string[]) => string[]) {
  const bridge = new FakeBridge();
  const listing = (path: string): LocalListing => ({ path, ancestors: ["/", path], entries: local.map((e) => ({ ...e, hidden: false })) });
  bridge.handle("local_list", (args) => listing(String(args.path ?? "/home")));
  bridge.handle("servers_list", () => [savedServer({ id: "srv-1", name: "web-1" })]);
  bridge.handle("sftp_home", () => "/srv");
  bridge.handle("sftp_list", () => ({ entries: remote, left_out: 0 }));
  bridge.handle("sftp_transport", () => ({ transport: "sftp", reason: null }));
  bridge.handle("local_download_conflicts", (args) => existingLocally(args.names as string[]));
  let n = 0;
  bridge.handle("transfer_start", (args) => {
    const r = (args as { request: TransferRequest }).request;
    if (r.source.includes(" ") && r.source.endsWith("space me")) throw domainError("validation.invalid_value", "the remote path contains a space, which scp cannot pass", { field: "remote_path" });
    n += 1;
    return job({ id: `j${n}`, direction: r.direction, source: r.source, destination: r.destination, status: "queued" });
  });
  const store = new FilesStore(new Client(bridge));
  store.start();
  await settle();
  await store.chooseServer("srv-1");
  return { bridge, store, starts: () => bridge.calls.filter((c) => c.name === "transfer_start").map((c) => (c.args as { request: TransferRequest }).request) };
}

describe("starting transfers", () => {
  test("the four policies on an upload read the shown server listing", async () => {
    const cases: { policy: TransferConflictPolicy; answer?: "overwrite" | "skip" | "keep_both" | "cancel"; want: string[] }[] = [
      { policy: "overwrite", want: ["/srv/", "/srv/"] },
      { policy: "skip", want: ["/srv/"] },
      { policy: "rename", want: ["/srv/a (2).txt", "/srv/"] },
      { policy: "ask", answer: "keep_both", want: ["/srv/a (2).txt", "/srv/"] },
      { policy: "ask", answer: "skip", want: ["/srv/"] },
      { policy: "ask", answer: "cancel", want: [] },
    ];
    for (const c of cases) {
      const { store, starts } = await twoPanes([file("a.txt"), file("new.txt")], [file("a.txt"), file("a (1).txt")], () => []);
      store.local.click(0, {});
      store.local.click(1, { shift: true });
      const running = store.transfer("upload", c.policy);
      if (c.answer) {
        await settle();
        assert.equal(store.conflict?.folder, "/srv");
        assert.deepEqual(store.conflict?.conflicts.files.map((f) => f.name), ["a.txt"]);
        assert.equal(store.conflict?.names.get("a.txt"), "a (2).txt", "checked against the listing");
        store.answerConflict(c.answer);
      }
      await running;
      assert.deepEqual(starts().map((r) => r.destination), c.want, `${c.policy} ${c.answer ?? ""}`);
      assert.equal(store.conflict, null);
    }
  });

  test("a download asks this computer which names exist, and Keep both checks its names there too", async () => {
    const present = new Set(["report.pdf", "report (1).pdf", "logs"]);
    const { store, starts, bridge } = await twoPanes([], [file("report.pdf"), dir("logs")], (names) => names.filter((n) => present.has(n)));
    store.remote!.click(0, {});
    store.remote!.click(1, { shift: true });
    const running = store.transfer("download", "ask");
    await settle();
    assert.deepEqual(store.conflict?.conflicts.folders.map((f) => f.name), ["logs"], "an existing folder is merged");
    assert.equal(store.conflict?.names.get("report.pdf"), "report (2).pdf");
    store.answerConflict("keep_both");
    await running;
    assert.deepEqual(starts(), [
      { server_id: "srv-1", direction: "download", source: "/srv/logs", destination: "/home", recursive: true, verify: false },
      { server_id: "srv-1", direction: "download", source: "/srv/report.pdf", destination: "/home/report (2).pdf", recursive: false, verify: false },
    ]);
    assert.deepEqual((bridge.calls.find((c) => c.name === "local_download_conflicts")!.args as { directory: string }).directory, "/home");
  });

  test("a refused start is shown for its item and the other items still go", async () => {
    const { store, starts } = await twoPanes([], [file("ok.txt"), file("space me")], () => []);
    store.remote!.click(0, {});
    store.remote!.click(1, { ctrl: true });
    const started = await store.transfer("download", "overwrite");
    assert.equal(started.length, 1);
    assert.equal(starts().length, 2);
    assert.deepEqual(
      store.refusals.map((r) => [r.name, r.error.message]),
      [["space me", "the remote path contains a space, which scp cannot pass"]],
    );
  });

  test("rows dropped on a folder of the other pane go into that folder", async () => {
    const { store, starts } = await twoPanes([file("a.txt")], [dir("incoming")], () => []);
    store.local.click(0, {});
    await store.transfer("upload", "ask", { folder: "/srv/incoming" });
    assert.deepEqual(starts().map((r) => r.destination), ["/srv/incoming/"]);
  });
});

describe("the window's watch of the transfers", () => {
  test("a failed job is one toast; a completed one lists the pane that shows its folder again", async () => {
    for (const key of [LOCAL_KEY, REMOTE_KEY, SERVER_KEY]) sessionStorage.removeItem(key);
    const bridge = new FakeBridge();
    let localLists = 0;
    bridge.handle("local_list", (args) => {
      localLists += 1;
      return { path: String(args.path ?? "/home/ann"), ancestors: ["/", "/home", "/home/ann"], entries: [] };
    });
    bridge.handle("servers_list", () => []);
    bridge.handle("transfer_jobs_list", () => []);
    bridge.handle("transfer_multiplexing", () => true);
    const client = new Client(bridge);
    const store = filesStore(client);
    store.start();
    const toasts: string[] = [];
    const off = watchTransfers(client, (text) => toasts.push(text));
    await settle();
    const listsBefore = localLists;
    const down = job({ id: "d", direction: "download", source: "/srv/a.txt", destination: "/home/ann/a.txt" });
    const elsewhere = job({ id: "e", direction: "download", source: "/srv/b.txt", destination: "/tmp/b.txt" });
    const bad = job({ id: "f", source: "/home/ann/c.txt" });
    bridge.emit("transfer-jobs", [down, elsewhere, bad]);
    bridge.emit("transfer-jobs", [
      { ...down, status: "completed" },
      { ...elsewhere, status: "completed" },
      { ...bad, status: "failed", error: "scp: /srv/c.txt: Permission denied" },
    ]);
    bridge.emit("transfer-jobs", [{ ...down, status: "completed" }, { ...elsewhere, status: "completed" }, { ...bad, status: "failed", error: "scp: /srv/c.txt: Permission denied" }]);
    await settle();
    assert.deepEqual(toasts, ["c.txt: scp: /srv/c.txt: Permission denied"]);
    assert.equal(localLists - listsBefore, 1, "only the download into the shown folder lists it again");
    off();
  });
});
