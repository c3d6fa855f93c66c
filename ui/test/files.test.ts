// The Files screen's logic against the fake bridge: the order of a pane's rows, the selection keys
// and type-ahead, the remote paths and "~", the listings (latest answer only, a failure over the
// last good rows with Retry), the transport badge, and the local New folder and Delete.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import type { Server } from "@klv/commands";
import { Client } from "../src/bridge/client";
import type { LocalListing } from "@klv/commands";
import type { FileEntry } from "../src/features/files/backend";
import { deleteQuestion, FilesStore, LOCAL_KEY, REMOTE_KEY, SERVER_KEY, sshServers } from "../src/features/files/files";
import {
  click,
  completions,
  expandRemoteHome,
  NAME_SORT,
  NO_SELECTION,
  remoteAncestors,
  remoteParent,
  selectionKey,
  sortEntries,
  TypeAhead,
  type Selection,
  type Sort,
} from "../src/features/files/listing";
import { isHostKeyRefusal, localSource, PaneModel, remoteSource } from "../src/features/files/pane";
import { leftOutText } from "../src/features/files/ftp/ftp";
import { decodeError } from "../src/bridge/errors";
import { domainError, FakeBridge } from "./fake_bridge";
import { savedServer as server } from "./servers_fixture";

function file(name: string, over: Partial<FileEntry> = {}): FileEntry {
  return { name, is_dir: false, size: 0, permissions: "-rw-r--r--", modified: 1_700_000_000, ...over };
}
function dir(name: string, over: Partial<FileEntry> = {}): FileEntry {
  return file(name, { is_dir: true, permissions: "drwxr-xr-x", ...over });
}
const names = (rows: readonly FileEntry[]) => rows.map((r) => r.name);

class MemoryStorage {
  private readonly map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}
const memory = new MemoryStorage();
Object.defineProperty(globalThis, "sessionStorage", { value: memory, configurable: true });

// Lets the page's pending promises and the fake bridge's microtasks run.
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
}

describe("the order of a pane's rows", () => {
  const entries = [
    file("b.txt", { size: 30, modified: 300, permissions: "-rw-------" }),
    file("A.txt", { size: 10, modified: null, permissions: "-rwxr-xr-x" }),
    dir("zeta", { modified: 100 }),
    file("link-to-dir", { permissions: "lrwxrwxrwx", link_target_dir: true }),
    dir("Alpha", { modified: 50 }),
    file(".env", { hidden: true, size: 20, modified: 200 }),
    file("a.txt", { size: 20, modified: 100 }),
  ];
  const cases: { sort: Sort; hidden?: boolean; want: string[] }[] = [
    // Folders and links to folders first, then lower-cased names; "A.txt" before "a.txt" on a tie.
    { sort: NAME_SORT, want: ["Alpha", "link-to-dir", "zeta", ".env", "A.txt", "a.txt", "b.txt"] },
    { sort: { key: "name", descending: true }, want: ["zeta", "link-to-dir", "Alpha", "b.txt", "a.txt", "A.txt", ".env"] },
    { sort: NAME_SORT, hidden: false, want: ["Alpha", "link-to-dir", "zeta", "A.txt", "a.txt", "b.txt"] },
    { sort: { key: "size", descending: false }, want: ["Alpha", "link-to-dir", "zeta", "A.txt", ".env", "a.txt", "b.txt"] },
    { sort: { key: "size", descending: true }, want: ["zeta", "link-to-dir", "Alpha", "b.txt", "a.txt", ".env", "A.txt"] },
    // An unknown time sorts first.
    { sort: { key: "modified", descending: false }, want: ["Alpha", "zeta", "link-to-dir", "A.txt", "a.txt", ".env", "b.txt"] },
    { sort: { key: "permissions", descending: false }, want: ["Alpha", "zeta", "link-to-dir", "b.txt", ".env", "a.txt", "A.txt"] },
  ];
  for (const c of cases)
    test(`${c.sort.key} ${c.sort.descending ? "descending" : "ascending"}${c.hidden === false ? " without hidden" : ""}`, () => {
      assert.deepEqual(names(sortEntries(entries, c.sort, c.hidden ?? true)), c.want);
    });
  test("a remote name starting with a dot is hidden without the local flag", () => {
    assert.deepEqual(names(sortEntries([file(".profile"), file("notes")], NAME_SORT, false)), ["notes"]);
  });
});

describe("selection keys", () => {
  const rows = ["a", "b", "c", "d", "e", "f", "g"].map((n) => file(n));
  const at = (cursor: number, chosen: string[] = [], anchor = cursor): Selection => ({ names: new Set(chosen), cursor, anchor });
  type Case = { name: string; from: Selection; key: { key: string; ctrl?: boolean; shift?: boolean }; cursor: number; chosen: string[] };
  const cases: Case[] = [
    { name: "down from nothing starts at the first row", from: NO_SELECTION, key: { key: "ArrowDown" }, cursor: 0, chosen: ["a"] },
    { name: "down moves and selects", from: at(1, ["b"]), key: { key: "ArrowDown" }, cursor: 2, chosen: ["c"] },
    { name: "up stops at the first row", from: at(0, ["a"]), key: { key: "ArrowUp" }, cursor: 0, chosen: ["a"] },
    { name: "shift+down extends from the anchor", from: at(2, ["c"]), key: { key: "ArrowDown", shift: true }, cursor: 3, chosen: ["c", "d"] },
    { name: "ctrl+down moves the cursor alone", from: at(2, ["c"]), key: { key: "ArrowDown", ctrl: true }, cursor: 3, chosen: ["c"] },
    { name: "space adds the cursor's row", from: at(3, ["c"]), key: { key: " " }, cursor: 3, chosen: ["c", "d"] },
    { name: "space takes a selected row out", from: at(2, ["c", "d"]), key: { key: " " }, cursor: 2, chosen: ["d"] },
    { name: "home", from: at(4, ["e"]), key: { key: "Home" }, cursor: 0, chosen: ["a"] },
    { name: "shift+end", from: at(4, ["e"]), key: { key: "End", shift: true }, cursor: 6, chosen: ["e", "f", "g"] },
    { name: "page down by the rows in view less one", from: at(0, ["a"]), key: { key: "PageDown" }, cursor: 2, chosen: ["c"] },
    { name: "page down stops at the end", from: at(5, ["f"]), key: { key: "PageDown" }, cursor: 6, chosen: ["g"] },
    { name: "page up", from: at(5, ["f"]), key: { key: "PageUp" }, cursor: 3, chosen: ["d"] },
    { name: "ctrl+a selects every row", from: at(1, ["b"]), key: { key: "a", ctrl: true }, cursor: 1, chosen: ["a", "b", "c", "d", "e", "f", "g"] },
  ];
  for (const c of cases)
    test(c.name, () => {
      const next = selectionKey(c.from, rows, c.key, 3)!;
      assert.equal(next.cursor, c.cursor);
      assert.deepEqual([...next.names].sort(), c.chosen);
    });
  test("a letter is no selection key, nor is any key in an empty folder", () => {
    assert.equal(selectionKey(at(0), rows, { key: "x" }, 3), null);
    assert.equal(selectionKey(NO_SELECTION, [], { key: "ArrowDown" }, 3), null);
  });
  test("clicks: plain, ctrl adds and removes, shift ranges from the last plain click", () => {
    let s = click(NO_SELECTION, rows, 1, {});
    s = click(s, rows, 4, { ctrl: true });
    assert.deepEqual([...s.names].sort(), ["b", "e"]);
    s = click(s, rows, 1, { ctrl: true });
    assert.deepEqual([...s.names], ["e"]);
    s = click(s, rows, 2, {});
    s = click(s, rows, 5, { shift: true });
    assert.deepEqual([...s.names].sort(), ["c", "d", "e", "f"]);
    s = click(s, rows, 0, { shift: true });
    assert.deepEqual([...s.names].sort(), ["a", "b", "c"], "a new range from the same anchor");
  });
});

describe("type-ahead", () => {
  const rows = ["alpha", "beta", "Bravo", "bz", "charlie"].map((n) => file(n));
  test("letters in quick succession, a repeated letter, and a pause", () => {
    let now = 0;
    const ta = new TypeAhead(() => now);
    assert.equal(ta.find(rows, 0, "b"), 1);
    now += 100;
    assert.equal(ta.find(rows, 1, "r"), 2, "\"br\" finds Bravo, case aside");
    now += 2000;
    assert.equal(ta.find(rows, 2, "b"), 3, "after a pause a new search: the next row starting with b");
    now += 100;
    assert.equal(ta.find(rows, 3, "b"), 1, "the same letter again wraps round to the first b");
    now += 2000;
    assert.equal(ta.find(rows, 1, "q"), null);
  });
  test("a pane's other keys and a new listing end the search at once", async () => {
    const bridge = new FakeBridge();
    bridge.handle("local_list", () => listing("/w", rows));
    const pane = new PaneModel(localSource(new Client(bridge)), () => 0);
    await pane.go("/w");
    pane.key({ key: "c" }, 10);
    pane.key({ key: "ArrowUp" }, 10);
    pane.key({ key: "a" }, 10);
    assert.equal(pane.rows[pane.selection.cursor]?.name, "alpha", "not a search for \"ca\"");
    pane.key({ key: "b" }, 10);
    await pane.refresh();
    pane.key({ key: "c" }, 10);
    assert.equal(pane.rows[pane.selection.cursor]?.name, "charlie");
  });
});

describe("remote paths", () => {
  test("parents and breadcrumbs", () => {
    const cases: [string, string, string[]][] = [
      ["/", "/", ["/"]],
      ["/srv", "/", ["/", "/srv"]],
      ["/srv/www/", "/srv", ["/", "/srv", "/srv/www"]],
      ["/home/ann/docs", "/home/ann", ["/", "/home", "/home/ann", "/home/ann/docs"]],
    ];
    for (const [path, parent, ancestors] of cases) {
      assert.equal(remoteParent(path), parent, path);
      assert.deepEqual(remoteAncestors(path.replace(/(.)\/$/, "$1")), ancestors, path);
    }
  });
  test("~ and ~/… against the home folder; other paths unchanged", () => {
    const cases: [string, string, string][] = [
      ["~", "/home/ann", "/home/ann"],
      ["~/", "/home/ann", "/home/ann"],
      ["~/logs/app", "/home/ann", "/home/ann/logs/app"],
      ["~/x", "/", "/x"],
      ["~ann", "/home/me", "~ann"],
      ["/etc", "/home/ann", "/etc"],
    ];
    for (const [typed, home, want] of cases) assert.equal(expandRemoteHome(typed, home), want, typed);
  });
  test("completions are the folders starting with the typed part", () => {
    assert.deepEqual(completions("/srv/w", ["www/", "web.conf", "wiki/", "data/"]), ["/srv/www/", "/srv/wiki/"]);
    assert.deepEqual(completions("/", ["etc/", "vmlinuz"]), ["/etc/"]);
    assert.deepEqual(completions("relative", ["a/"]), []);
  });
});

function listing(path: string, entries: FileEntry[]): LocalListing {
  const parts = path.split("/").filter(Boolean);
  const ancestors = ["/", ...parts.map((_, i) => `/${parts.slice(0, i + 1).join("/")}`)];
  return { path, ancestors, entries: entries.map((e) => ({ ...e, hidden: e.hidden ?? e.name.startsWith(".") })) };
}

describe("a pane's listings", () => {
  test("only the latest answer is shown; a failure keeps the last good rows and Retry asks the failed path again", async () => {
    const bridge = new FakeBridge();
    const answers = new Map<string, (v: unknown) => void>();
    bridge.handle("local_list", (args) => new Promise((resolve) => answers.set(String(args.path ?? "~"), resolve)));
    const pane = new PaneModel(localSource(new Client(bridge)));
    const first = pane.go("/slow");
    const second = pane.go("/home/ann");
    await settle();
    answers.get("/home/ann")!(listing("/home/ann", [file("notes.txt"), dir("docs")]));
    answers.get("/slow")!(listing("/slow", [file("late")]));
    assert.deepEqual(await Promise.all([first, second]), [false, true]);
    assert.equal(pane.location, "/home/ann");
    assert.deepEqual(names(pane.rows), ["docs", "notes.txt"]);

    bridge.handle("local_list", () => {
      throw domainError("validation.invalid_value", "cannot open the folder: Permission denied", { field: "path" });
    });
    assert.equal(await pane.go("/root"), false);
    assert.equal(pane.error?.message, "cannot open the folder: Permission denied");
    assert.equal(pane.location, "/home/ann", "the last good listing stays");
    assert.deepEqual(names(pane.rows), ["docs", "notes.txt"]);

    bridge.handle("local_list", (args) => listing(String(args.path), [file("secret")]));
    assert.equal(await pane.retry(), true);
    assert.equal(pane.location, "/root");
    assert.equal(pane.error, null);
  });

  test("Enter opens a folder or a link to one, Up returns with the cursor on the folder left", async () => {
    const bridge = new FakeBridge();
    const tree: Record<string, FileEntry[]> = {
      "/home/ann": [dir("docs"), file("to-docs", { permissions: "lrwxrwxrwx", link_target_dir: true }), file("to-file", { permissions: "lrwxrwxrwx", link_target_dir: false }), file("z")],
      "/home/ann/docs": [file("a")],
      "/home/ann/to-docs": [file("a")],
    };
    bridge.handle("local_list", (args) => listing(String(args.path), tree[String(args.path)] ?? []));
    const pane = new PaneModel(localSource(new Client(bridge)));
    await pane.go("/home/ann");
    assert.equal(await pane.open(pane.rows.findIndex((r) => r.name === "to-file")), false);
    assert.equal(await pane.open(pane.rows.findIndex((r) => r.name === "to-docs")), true);
    assert.equal(pane.location, "/home/ann/to-docs");
    await pane.up();
    await pane.open(0);
    assert.equal(pane.location, "/home/ann/docs");
    await pane.up();
    assert.equal(pane.location, "/home/ann");
    assert.equal(pane.rows[pane.selection.cursor]?.name, "docs");
  });

  test("a new listing of the same folder keeps the selection of the names still there", async () => {
    const bridge = new FakeBridge();
    let entries = [file("a"), file("b"), file("c")];
    bridge.handle("local_list", () => listing("/w", entries));
    const pane = new PaneModel(localSource(new Client(bridge)));
    await pane.go("/w");
    pane.click(1, {});
    pane.click(2, { ctrl: true });
    entries = [file("0"), file("a"), file("c")];
    await pane.refresh();
    assert.deepEqual([...pane.selection.names], ["c"]);
    assert.equal(pane.rows[pane.selection.cursor]?.name, "c");
  });

  test("the local pane hides dot files until Ctrl+H; the remote pane shows them", () => {
    const bridge = new FakeBridge();
    const client = new Client(bridge);
    assert.equal(new PaneModel(localSource(client)).showHidden, false);
    assert.equal(new PaneModel(remoteSource(client, "s")).showHidden, true);
  });

  test("host-key refusals are told from other failures", () => {
    const cases: [unknown, boolean][] = [
      [domainError("validation.invalid_value", "the server's host key is not trusted yet", { field: "host_identity" }), true],
      [domainError("remote.operation_failed", "cannot list /srv: Host key verification failed."), true],
      [domainError("remote.operation_failed", "cannot list /srv: Permission denied"), false],
    ];
    for (const [raw, want] of cases) assert.equal(isHostKeyRefusal(decodeError(raw)), want);
  });
});

describe("the remote pane", () => {
  function remoteBridge(note: unknown) {
    const bridge = new FakeBridge();
    bridge.handle("sftp_home", () => "/home/ann");
    bridge.handle("sftp_list", (args) => (args.path === "/home/ann" ? { entries: [file(".profile"), dir("logs")], left_out: 0 } : { entries: [file("app.log")], left_out: 2 }));
    bridge.handle("sftp_transport", () => note);
    return bridge;
  }
  test("starts at the home folder, resolves ~/… through it once, and shows the transport", async () => {
    const bridge = remoteBridge({ transport: "shell", reason: "subsystem request failed on channel 0" });
    const pane = new PaneModel(remoteSource(new Client(bridge), "srv-1"));
    await pane.home();
    assert.equal(pane.location, "/home/ann");
    assert.deepEqual(names(pane.rows), ["logs", ".profile"]);
    assert.deepEqual(pane.badge, { text: "Shell commands", reason: "subsystem request failed on channel 0" });
    assert.equal(pane.leftOut, 0);
    await pane.go("~/logs");
    assert.equal(pane.location, "/home/ann/logs");
    // The names the server listed that no path can hold are counted, for the note under the rows.
    assert.equal(pane.leftOut, 2);
    assert.match(leftOutText(pane.leftOut) ?? "", /^2 entries are not shown: their names hold "\/"/);
    assert.deepEqual(pane.ancestors, ["/", "/home", "/home/ann", "/home/ann/logs"]);
    assert.equal(bridge.calls.filter((c) => c.name === "sftp_home").length, 1);
    assert.deepEqual(
      bridge.calls.filter((c) => c.name === "sftp_list").map((c) => c.args),
      [
        { serverId: "srv-1", path: "/home/ann" },
        { serverId: "srv-1", path: "/home/ann/logs" },
      ],
    );
  });
  test("the badge reads SFTP, or nothing when the backend remembers nothing", async () => {
    for (const [note, want] of [
      [{ transport: "sftp", reason: null }, { text: "SFTP", reason: null }],
      [{ transport: null, reason: null }, null],
    ] as const) {
      const pane = new PaneModel(remoteSource(new Client(remoteBridge(note)), "srv-1"));
      await pane.home();
      assert.deepEqual(pane.badge, want);
    }
  });
});

describe("the local operations", () => {
  beforeEach(() => memory.clear());

  test("the delete question names ten items, then how many more", () => {
    const cases: [number, number, string | null][] = [
      [1, 1, null],
      [10, 10, null],
      [12, 10, "and 2 more"],
    ];
    for (const [n, shown, more] of cases) {
      const q = deleteQuestion(Array.from({ length: n }, (_, i) => `f${i}`));
      assert.equal(q.text, `Delete ${n} items from this computer? Folders go with everything in them; this cannot be undone.`);
      assert.equal(q.names.length, shown);
      assert.equal(q.more, more);
    }
  });

  function localBridge() {
    const bridge = new FakeBridge();
    const tree = new Map<string, FileEntry[]>([["/home/ann", [file("a"), file("link", { permissions: "lrwxrwxrwx", link_target_dir: false }), file("b")]]]);
    bridge.handle("local_list", (args) => listing(String(args.path ?? "/home/ann"), tree.get(String(args.path ?? "/home/ann")) ?? []));
    bridge.handle("servers_list", () => [] as Server[]);
    return { bridge, tree };
  }

  test("Delete sends the selected paths; a refusal is shown as given and the pane lists again", async () => {
    const { bridge, tree } = localBridge();
    const refusal = "/home/ann/link: a symbolic link is not deleted from here";
    bridge.handle("local_delete", (args) => {
      tree.set("/home/ann", [file("link", { permissions: "lrwxrwxrwx", link_target_dir: false }), file("b")]);
      throw domainError("validation.invalid_value", refusal, { field: "paths" });
    });
    const store = new FilesStore(new Client(bridge));
    store.start();
    await settle();
    store.local.click(0, {});
    store.local.click(2, { shift: true });
    store.askDelete();
    assert.deepEqual(store.asking?.paths, ["/home/ann/a", "/home/ann/b", "/home/ann/link"]);
    await store.confirmDelete();
    assert.equal(store.operationError?.message, refusal);
    assert.equal(store.asking, null);
    assert.deepEqual(names(store.local.rows), ["b", "link"]);
    assert.equal(memory.getItem(LOCAL_KEY), "/home/ann");
  });

  test("New folder creates the typed name in the shown folder and puts the cursor on it; a refusal keeps the name", async () => {
    const { bridge, tree } = localBridge();
    let refuse = true;
    bridge.handle("local_create_folder", (args) => {
      if (refuse) throw domainError("validation.invalid_value", "something with that name already exists", { field: "path" });
      tree.set("/home/ann", [...tree.get("/home/ann")!, dir("reports")]);
      return null;
    });
    const store = new FilesStore(new Client(bridge));
    store.start();
    await settle();
    store.startNewFolder();
    store.setNewFolderName(" reports ");
    await store.createFolder();
    assert.equal(store.creating?.error?.message, "something with that name already exists");
    assert.equal(store.creating?.name, " reports ");
    refuse = false;
    await store.createFolder();
    assert.equal(store.creating, null);
    assert.deepEqual(bridge.calls.filter((c) => c.name === "local_create_folder").map((c) => c.args), [{ path: "/home/ann/reports" }, { path: "/home/ann/reports" }]);
    assert.equal(store.local.rows[store.local.selection.cursor]?.name, "reports");
  });

  test("a reload shows the kept server and both folders again", async () => {
    const bridge = new FakeBridge();
    bridge.handle("local_list", (args) => listing(String(args.path), []));
    bridge.handle("servers_list", () => [server({ id: "srv-1", name: "web-1" }), server({ id: "srv-2", name: "db", protocols: ["telnet"] })]);
    bridge.handle("sftp_list", () => ({ entries: [], left_out: 0 }));
    bridge.handle("sftp_transport", () => ({ transport: "sftp", reason: null }));
    memory.setItem(LOCAL_KEY, "/tmp/work");
    memory.setItem(SERVER_KEY, "srv-1");
    memory.setItem(REMOTE_KEY, "/var/log");
    const store = new FilesStore(new Client(bridge));
    store.start();
    await settle();
    assert.equal(store.local.location, "/tmp/work");
    assert.equal(store.remote?.location, "/var/log");
    assert.deepEqual(store.servers.map((s) => s.id), ["srv-1"], "only SSH servers are offered");
    assert.equal(bridge.calls.some((c) => c.name === "sftp_home"), false);
  });

  test("SSH servers in name order", () => {
    const list = [server({ id: "1", name: "web" }), server({ id: "2", name: "api", protocols: ["ssh", "telnet"] }), server({ id: "3", name: "switch", protocols: ["serial"] })];
    assert.deepEqual(sshServers(list).map((s) => s.name), ["api", "web"]);
  });
});
