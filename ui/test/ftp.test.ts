// The FTP pane's logic against the fake bridge: the plain-FTP question and the consent the window
// keeps per server, the rename onto an existing name with Replace, the mode's digits and boxes in
// step, and copies one at a time with their status line.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import type { FileEntry } from "../src/features/files/backend";
import { boxesOf, copyName, FtpStore, ftpServers, isStranded, leftOutText, modeFromPermissions, modeOf, plainQuestion } from "../src/features/files/ftp/ftp";
import { decodeError } from "../src/bridge/errors";
import { domainError, FakeBridge } from "./fake_bridge";
import { savedServer } from "./servers_fixture";

const ftpServer = savedServer({ id: "f1", name: "Files box", host: "10.0.0.9", ftp_port: 2121, protocols: ["ssh", "ftp"] });
const file = (name: string, over: Partial<FileEntry> = {}): FileEntry => ({ name, is_dir: false, size: 1, permissions: "-rw-r--r--", modified: 1_700_000_000, ...over });
const listing = (entries: FileEntry[], left_out = 0) => ({ entries, left_out });
const plainRefusal = () => domainError("validation.invalid_value", "10.0.0.9:2121 does not offer encrypted FTP (AUTH TLS): the user name, the password and the files would cross the network unencrypted", { field: "allowPlain" });

// A bridge whose FTP server refuses to run without TLS unless allowPlain is sent.
function plainBridge(entries: FileEntry[] = [file("a.txt")]): FakeBridge {
  return new FakeBridge()
    .handle("servers_list", () => [savedServer(), ftpServer])
    .handle("ftp_list", (a) => {
      if (a.allowPlain !== true) throw plainRefusal();
      return listing(entries);
    });
}
const calls = (bridge: FakeBridge, name: string) => bridge.calls.filter((c) => c.name === name).map((c) => c.args as Record<string, unknown>);
// Waits until `check` holds, letting the store's promises run.
async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 0));
  assert.ok(check());
}

describe("plain FTP", () => {
  test("the question names the server and its endpoint", () => {
    assert.equal(plainQuestion(ftpServer), "Files box (10.0.0.9:2121) does not offer encrypted FTP. If you continue, your FTP user name, password and files cross the network unencrypted.");
    assert.deepEqual(ftpServers([savedServer(), ftpServer]).map((s) => s.id), ["f1"]);
  });

  test("Cancel leaves the refusal and asks again next time; Continue retries and the consent stays while the window is open", async () => {
    const bridge = plainBridge();
    const store = new FtpStore(new Client(bridge));
    await store.loadServers();
    const first = store.choose("f1");
    await until(() => store.plain !== null);
    assert.equal(store.plain!.server.id, "f1");
    store.answerPlain(false);
    assert.equal(await first, false);
    assert.equal(store.pane!.error!.message.startsWith("10.0.0.9:2121 does not offer encrypted FTP"), true);
    assert.equal(store.unencrypted(), false);
    assert.deepEqual(calls(bridge, "ftp_list").map((a) => a.allowPlain), [undefined]);

    const second = store.pane!.refresh();
    await until(() => store.plain !== null);
    store.answerPlain(true);
    assert.equal(await second, true);
    assert.deepEqual(store.pane!.rows.map((r) => r.name), ["a.txt"]);
    assert.equal(store.unencrypted(), true);
    assert.deepEqual(store.pane!.badge, { text: "Unencrypted", reason: null });
    // Later calls go with the consent at once, no question.
    bridge.handle("ftp_create", (a) => {
      if (a.allowPlain !== true) throw plainRefusal();
      return null;
    });
    store.startCreate(true);
    store.setCreateName("new");
    await store.create();
    assert.equal(store.plain, null);
    assert.deepEqual(calls(bridge, "ftp_create"), [{ serverId: "f1", path: "/new", folder: true, allowPlain: true }]);
    assert.deepEqual(calls(bridge, "ftp_list").map((a) => a.allowPlain), [undefined, undefined, true, true]);

    // "Require encryption again" drops the consent: the next listing asks.
    store.requireEncryption();
    await until(() => store.plain !== null);
    store.answerPlain(false);
    await until(() => store.pane!.loading === false);
    assert.equal(store.unencrypted(), false);
  });

  test("another refusal is no question", async () => {
    const bridge = new FakeBridge().handle("servers_list", () => [ftpServer]).handle("ftp_list", () => {
      throw domainError("validation.invalid_value", "FTP is not enabled for this server profile; enable FTP and set its port and password in the profile first", { field: "server" });
    });
    const store = new FtpStore(new Client(bridge));
    await store.loadServers();
    assert.equal(await store.choose("f1"), false);
    assert.equal(store.plain, null);
    assert.equal(calls(bridge, "ftp_list").length, 1);
  });
});

describe("rename", () => {
  test("onto an existing name offers Replace, which sends overwrite", async () => {
    const bridge = new FakeBridge()
      .handle("servers_list", () => [ftpServer])
      .handle("ftp_list", () => listing([file("a.txt"), file("b.txt")]))
      .handle("ftp_rename", (a) => {
        if (a.overwrite !== true) throw domainError("remote.operation_failed", `${a.to as string} already exists`);
        return null;
      });
    const store = new FtpStore(new Client(bridge));
    await store.loadServers();
    await store.choose("f1", "/in");
    store.pane!.cursorTo("a.txt");
    store.startRename();
    assert.deepEqual(store.renaming && { from: store.renaming.from, to: store.renaming.to }, { from: "/in/a.txt", to: "a.txt" });
    store.setRenameTo("b.txt");
    assert.equal(await store.rename(), false);
    assert.equal(store.renaming!.exists, true);
    assert.equal(store.renaming!.error!.message, "/in/b.txt already exists");
    assert.equal(await store.rename(true), true);
    assert.equal(store.renaming, null);
    assert.deepEqual(calls(bridge, "ftp_rename"), [
      { serverId: "f1", from: "/in/a.txt", to: "/in/b.txt" },
      { serverId: "f1", from: "/in/a.txt", to: "/in/b.txt", overwrite: true },
    ]);
  });

  test("another failure is shown as given, with no Replace", async () => {
    const bridge = new FakeBridge()
      .handle("servers_list", () => [ftpServer])
      .handle("ftp_list", () => listing([file("a.txt")]))
      .handle("ftp_rename", () => {
        throw domainError("remote.operation_failed", "/in/d is a folder and cannot be replaced");
      });
    const store = new FtpStore(new Client(bridge));
    await store.loadServers();
    await store.choose("f1", "/in");
    store.startRename();
    store.setRenameTo("/in/d");
    assert.equal(await store.rename(), false);
    assert.equal(store.renaming!.exists, false);
    assert.equal(store.renaming!.error!.message, "/in/d is a folder and cannot be replaced");
  });
});

describe("mode and copies", () => {
  test("digits and boxes stay in step", () => {
    for (const [mode, boxes] of [
      ["644", "110100100"],
      ["0755", "111101101"],
      ["000", "000000000"],
    ] as const) {
      assert.equal(boxesOf(mode)!.map((b) => (b ? "1" : "0")).join(""), boxes, mode);
      assert.equal(modeOf(boxesOf(mode)!), mode.slice(-3), mode);
    }
    for (const bad of ["8", "75", "07555", "abc"]) assert.equal(boxesOf(bad), null, bad);
    assert.equal(modeFromPermissions("-rwsr-xr-T"), "5754");
    assert.equal(modeFromPermissions("drwxr-x---"), "750");
    assert.equal(modeFromPermissions("?"), null);
    // The type letter alone: the server did not tell the mode.
    assert.equal(modeFromPermissions("-"), null);
    assert.equal(modeFromPermissions("d"), null);
    assert.equal(copyName("a.tar"), "a (copy).tar");
    assert.equal(copyName(".env"), ".env (copy)");
  });

  test("downloads ask before replacing a local file and run one at a time with the status line", async () => {
    const statuses: (string | null)[] = [];
    const bridge = new FakeBridge()
      .handle("servers_list", () => [ftpServer])
      .handle("ftp_list", () => listing([file("a"), file("b"), file("c")]))
      .handle("local_download_conflicts", () => ["b"])
      .handle("ftp_download", () => {
        statuses.push(store.status);
        return null;
      });
    let ids = 0;
    const store = new FtpStore(new Client(bridge), () => `copy-${++ids}`);
    await store.loadServers();
    await store.choose("f1", "/d");
    store.pane!.key({ key: "a", ctrl: true }, 10);
    const done = store.download("/home/me");
    await until(() => store.replacing !== null);
    assert.deepEqual(store.replacing!.names, ["b"]);
    store.answerReplace(false);
    assert.equal(await done, 2);
    assert.deepEqual(statuses, ["FTP: 1 of 2: a", "FTP: 2 of 2: c"]);
    assert.equal(store.status, null);
    assert.deepEqual(calls(bridge, "ftp_download"), [
      { serverId: "f1", remotePath: "/d/a", localPath: "/home/me/a", runId: "copy-1" },
      { serverId: "f1", remotePath: "/d/c", localPath: "/home/me/c", runId: "copy-2" },
    ]);
  });

  test("Cancel ends the running copy by its run id and no later copy starts", async () => {
    let finish: (() => void) | null = null;
    const bridge = new FakeBridge()
      .handle("servers_list", () => [ftpServer])
      .handle("ftp_list", () => listing([]))
      .handle("ftp_upload", () => new Promise<null>((_, fail) => (finish = () => fail(domainError("remote.operation_failed", "the FTP copy was cancelled")))))
      .handle("ftp_cancel", () => {
        finish!();
        return true;
      });
    const store = new FtpStore(new Client(bridge), () => "copy-1");
    await store.loadServers();
    await store.choose("f1", "/in");
    const done = store.upload("/home/me", ["r", "s"]);
    await until(() => finish !== null);
    assert.equal(store.copyRun, "copy-1");
    await store.cancelCopy();
    assert.equal(await done, 0);
    assert.deepEqual(calls(bridge, "ftp_cancel"), [{ runId: "copy-1" }]);
    assert.equal(calls(bridge, "ftp_upload").length, 1);
    assert.equal(store.error!.message, "the FTP copy was cancelled");
    assert.equal(store.copyRun, null);
  });

  test("a listing that left names out says how many", async () => {
    const bridge = new FakeBridge().handle("servers_list", () => [ftpServer]).handle("ftp_list", (a) => (a.path === "/bad" ? listing([file("ok")], 3) : listing([file("ok")])));
    const store = new FtpStore(new Client(bridge));
    await store.loadServers();
    await store.choose("f1", "/bad");
    assert.equal(store.snapshot().leftOut, '3 entries are not shown: their names hold "/" or are "." or "..", which no path on this computer can name');
    await store.choose("f1", "/good");
    assert.equal(store.snapshot().leftOut, null);
    assert.equal(leftOutText(1)!.startsWith("1 entry is not shown"), true);
  });

  test("a stranded replace stays in the pane", async () => {
    const stranded = "ftp command failed: 550; nothing is at /in/r now: the original is kept at /in/.r.klv-part-1 and the new file is at /in/.r.klv-part-2";
    const bridge = new FakeBridge()
      .handle("servers_list", () => [ftpServer])
      .handle("ftp_list", () => listing([]))
      .handle("ftp_upload", () => {
        throw domainError("remote.operation_failed", stranded);
      });
    const store = new FtpStore(new Client(bridge));
    await store.loadServers();
    await store.choose("f1", "/in");
    assert.equal(await store.upload("/home/me", ["r", "s"]), 0);
    assert.equal(store.error!.message, stranded);
    assert.equal(isStranded(store.error!), true);
    assert.equal(isStranded(decodeError(domainError("remote.operation_failed", "upload failed: x"))), false);
    assert.equal(calls(bridge, "ftp_upload").length, 1, "the run stops at the first refusal");
  });
});
