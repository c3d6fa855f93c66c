import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { GroupDefaults, Identity, Server } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { serverAddress } from "../src/components/server_address";
import { choices, colourValue, knownIcon } from "../src/features/servers/appearance";
import { defaultsFormFrom, defaultsRecord } from "../src/features/servers/dialogs";
import { exportSummary } from "../src/features/servers/export";
import {
  bulkEdit,
  bulkProblems,
  bulkSummary,
  editorProblems,
  emptyBulkForm,
  envVarsFromText,
  formFromServer,
  keepTyped,
  namesText,
  newForm,
  numberProblem,
  passwordTooShort,
  sameName,
  saveArgs,
  setIdentity,
  setKeep,
  type NumberField,
} from "../src/features/servers/forms";
import { effectiveHints, hintText, readOverview, storedLinks, type Overview } from "../src/features/servers/overview";
import { buildTree, compareNames, indexServers, isProduction, matches, parseFilter, rowRange, type Grouping, type Row } from "../src/features/servers/tree";
import { InventoryStore } from "../src/features/servers/inventory";
import { FakeBridge } from "./fake_bridge";
import { savedServer } from "./servers_fixture";

let next = 0;
function server(name: string, change: Partial<Server> = {}): Server {
  next += 1;
  return savedServer({ id: `id-${name}-${next}`, name, host: `${name}.example`, ...change });
}

// A row as a line of text: groups as "[label count]", servers by name, indented by depth.
function lines(rows: Row[]): string[] {
  return rows.map((r) => `${"  ".repeat(r.depth)}${r.kind === "group" ? `[${r.label} ${r.count}${r.defaultsOnly ? " defaults-only" : ""}${r.hasDefaults ? " *" : ""}]` : r.item.server.name}`);
}

function tree(servers: Server[], grouping: Grouping, filter = "", open: string[] | "all" = "all", defaults: string[] = []) {
  const items = indexServers(servers);
  const keys = open === "all" ? new Set<string>() : new Set(open);
  // Opens every group, level by level, until no new one shows.
  for (let size = -1; open === "all" && size !== keys.size; ) {
    size = keys.size;
    for (const r of buildTree({ items, grouping, filter: parseFilter(""), defaultFolders: defaults, open: keys }).rows) if (r.kind === "group") keys.add(r.key);
  }
  return buildTree({ items, grouping, filter: parseFilter(filter), defaultFolders: defaults, open: keys });
}

describe("production rule", () => {
  for (const [text, expected] of [
    ["production", true],
    [" Production ", true],
    ["PRODUCTION", true],
    ["prod", false],
    ["production-eu", false],
    ["", false],
  ] as const)
    test(JSON.stringify(text), () => assert.equal(isProduction(text), expected));
});

describe("server tree", () => {
  const fleet = [
    server("web-b", { group_name: "prod/eu", tags: ["web", "eu"], environment: "production" }),
    server("Web-a", { group_name: " prod / eu ", tags: ["web"], environment: "Production" }),
    server("db", { group_name: "prod", tags: ["db"], environment: "staging" }),
    server("lab-1", { group_name: "Lab" }),
    server("loose", { environment: "" }),
  ];

  test("folders nest from the path, sort case-insensitively, count what is below, and list No folder last", () => {
    assert.deepEqual(lines(tree(fleet, "folders").rows), ["[Lab 1]", "  lab-1", "[prod 3]", "  [eu 2]", "    Web-a", "    web-b", "  db", "[No folder 1]", "  loose"]);
  });

  test("closed folders hide what is inside; folders known only from defaults are listed and marked", () => {
    const t = tree(fleet, "folders", "", [], ["archive/old", "prod"]);
    assert.deepEqual(lines(t.rows), ["[archive 0 defaults-only]", "[Lab 1]", "[prod 3 *]", "[No folder 1]"]);
  });

  test("tags list a server under each of its tags, No tags last", () => {
    assert.deepEqual(lines(tree(fleet, "tags").rows), ["[db 1]", "  db", "[eu 1]", "  web-b", "[web 2]", "  Web-a", "  web-b", "[No tags 2]", "  lab-1", "  loose"]);
  });

  test("environments put production first", () => {
    const t = lines(tree(fleet, "environments").rows).filter((l) => l.startsWith("["));
    assert.deepEqual(t, ["[Production 1]", "[production 1]", "[dev 1]", "[staging 1]", "[No environment 1]"]);
  });

  test("names sort ASCII case-insensitively, ties by code point", () => {
    assert.deepEqual(["b", "B", "a", "A", "_", "é", "Z"].sort(compareNames), ["_", "A", "a", "B", "b", "Z", "é"]);
  });

  test("a filter opens the folders that hold matches, hides the rest, and counts follow", () => {
    const t = tree(fleet, "folders", "WEB", []);
    assert.deepEqual(lines(t.rows), ["[prod 2]", "  [eu 2]", "    Web-a", "    web-b"]);
    assert.deepEqual(
      t.matching.map((i) => i.server.name),
      ["Web-a", "web-b"],
    );
  });

  test("a server under several tags is one match", () => {
    assert.equal(tree(fleet, "tags", "web-b").matching.length, 1);
  });
});

describe("filter", () => {
  const items = indexServers([
    server("api-1", { host: "10.0.0.5", username: "deploy", tags: ["Blue", "api"], group_name: "prod/eu", environment: "Production" }),
    server("api-2", { tags: ["green"], group_name: "prod/eu-west", environment: "staging" }),
    server("mail", { group_name: "Prod", environment: "dev" }),
  ]);
  const found = (text: string) => items.filter((i) => matches(i, parseFilter(text))).map((i) => i.server.name);
  for (const [text, expected] of [
    ["", ["api-1", "api-2", "mail"]],
    ["API", ["api-1", "api-2"]],
    ["api 10.0", ["api-1"]],
    ["deploy", ["api-1"]],
    ["eu-west", ["api-2"]],
    ["tag:blue", ["api-1"]],
    ["tag:blu", []],
    ["env:PRODUCTION", ["api-1"]],
    ["env:staging tag:green", ["api-2"]],
    ["in:prod", ["api-1", "api-2", "mail"]],
    ["in:prod/eu", ["api-1"]],
    ["in:PROD/EU api", ["api-1"]],
    ["in:pro", []],
  ] as const)
    test(JSON.stringify(text), () => assert.deepEqual(found(text), expected));
});

describe("windowed list", () => {
  for (const [name, args, expected] of [
    ["top of a long list", [0, 280, 28, 10000, 5], { first: 0, last: 16 }],
    ["scrolled into the middle", [28 * 500, 280, 28, 10000, 5], { first: 495, last: 516 }],
    ["at the end", [28 * 9990, 280, 28, 10000, 5], { first: 9985, last: 10000 }],
    ["a list shorter than the view", [0, 280, 28, 3, 5], { first: 0, last: 3 }],
    ["an empty list", [0, 280, 28, 0, 5], { first: 0, last: 0 }],
  ] as const)
    test(name, () => assert.deepEqual(rowRange(...(args as unknown as [number, number, number, number, number])), expected));

  test("never more rows than the view and its overscan, wherever it is scrolled", () => {
    for (let top = 0; top < 28 * 10000; top += 28 * 37) {
      const { first, last } = rowRange(top, 600, 28, 10000, 12);
      assert.ok(last - first <= Math.ceil(600 / 28) + 1 + 24);
    }
  });
});

describe("icons and colours", () => {
  test("unknown names show the default icon and no colour, and stay choosable as they are", () => {
    assert.equal(knownIcon("database"), "database");
    assert.equal(knownIcon("hologram"), "server");
    assert.equal(colourValue("teal") !== null, true);
    assert.equal(colourValue("chartreuse"), null);
    assert.deepEqual(choices(["a", "b"], "zz")[0], { value: "zz", label: "unknown: zz" });
    assert.equal(choices(["a", "b"], "a").length, 2);
  });
});

const identity = (id: string, name: string): Identity => ({ id, name, username: `${name}-user`, auth_type: "key", private_key_path: null, created_at: "", updated_at: "", server_count: 0 });
const defaults = (group_name: string, change: Partial<GroupDefaults>): GroupDefaults => ({
  group_name,
  username: null,
  port: null,
  identity_id: null,
  environment: null,
  ssh_options: null,
  updated_at: "",
  ...change,
});

describe("where a value comes from", () => {
  const overview: Overview = readOverview({
    identities: [identity("i1", "deploy"), identity("i2", "ops")],
    group_defaults: [defaults("prod", { port: 2200, username: "admin", environment: "production", identity_id: "i2" }), defaults("prod/eu", { port: 2222 })],
    server_links: { s1: { identity_id: "i1", overrides: ["port"] } },
    sharing: { sync_enabled: false, shared: false, waiting_for: null, checked_at: null },
  });
  const texts = (folder: string | null, links = storedLinks(overview, null)) => {
    const h = effectiveHints(overview, folder, links);
    return Object.fromEntries(Object.entries(h.sources).map(([k, v]) => [k, hintText(v)]));
  };

  test("the deepest folder wins field by field; the identity gives the username", () => {
    assert.deepEqual(texts("prod/eu/db"), {
      username: "from identity ops",
      port: "from folder prod/eu",
      identity: "from folder prod",
      environment: "from folder prod",
      ssh_options: "own value",
    });
  });

  test("kept values are the server's own, and its own identity then gives the username", () => {
    const links = { identity_id: "i1", overrides: ["identity", "port"] };
    assert.deepEqual(texts("prod/eu", links), { username: "from identity deploy", port: "own value", identity: "own value", environment: "from folder prod", ssh_options: "own value" });
  });

  test("without a folder or identity everything is the server's own; a server missing from the links has none", () => {
    assert.deepEqual(new Set(Object.values(texts(null))), new Set(["own value"]));
    assert.deepEqual(storedLinks(overview, "absent"), { identity_id: null, overrides: [] });
    assert.deepEqual(storedLinks(overview, "s1"), { identity_id: "i1", overrides: ["port"] });
  });
});

describe("editor form", () => {
  const stored = server("api", { id: "s1", notes: "keep these", tags: ["a"], group_name: "lab", port: 2222 });

  test("a save of an existing server carries its stored links, changed only where the user changed them", () => {
    const form = formFromServer(stored, { identity_id: "deploy", overrides: ["port"] });
    const edited = { ...form, input: { ...form.input, tags: ["a", "b"] } };
    const call = saveArgs(edited);
    assert.deepEqual(call.links, { identity_id: "deploy", overrides: ["port"] });
    assert.equal(call.input.id, "s1");
    assert.equal(call.input.notes, "keep these", "the stored notes go back unchanged");
    assert.deepEqual(call.input.tags, ["a", "b"]);
    assert.equal("secret" in call.input, false, "an empty password leaves the stored one");

    const relinked = saveArgs(setKeep(setIdentity(edited, null), "username", true));
    assert.deepEqual(relinked.links, { identity_id: null, overrides: ["port", "username"] });
    assert.deepEqual(saveArgs(setKeep(edited, "port", false)).links, { identity_id: "deploy", overrides: [] });
  });

  test("the password goes once as the secret; short ones are flagged", () => {
    const form = { ...formFromServer(stored, { identity_id: null, overrides: [] }), password: "s3cret-pass" };
    assert.equal(saveArgs(form).input.secret, "s3cret-pass");
    assert.equal(passwordTooShort("abc"), true);
    assert.equal(passwordTooShort("abcd"), false);
    assert.equal(passwordTooShort("é1"), true, "counted in bytes");
    assert.equal(passwordTooShort(""), false);
  });

  test("a value typed over a folder's or the identity's becomes the server's own; over its own, nothing changes", () => {
    const form = formFromServer(stored, { identity_id: "deploy", overrides: [] });
    const sources = {
      username: { kind: "identity", name: "deploy" },
      port: { kind: "folder", folder: "lab" },
      identity: { kind: "own" },
      environment: { kind: "own" },
      ssh_options: { kind: "folder", folder: "lab" },
    } as const;
    assert.deepEqual(keepTyped(form, "port", sources).links.overrides, ["port"]);
    assert.deepEqual(keepTyped(keepTyped(form, "username", sources), "ssh_options", sources).links.overrides, ["ssh_options", "username"]);
    assert.equal(keepTyped(form, "environment", sources), form);
  });

  test("environment variables are read from NAME=value lines", () => {
    assert.deepEqual(envVarsFromText("A=1\n\n B = x=y\nFLAG\n"), [
      { name: "A", value: "1" },
      { name: "B", value: " x=y" },
      { name: "FLAG", value: "" },
    ]);
  });

  test("a new server from a draft starts with the draft's fields and links", () => {
    const form = newForm({ name: "web", host: "10.0.0.1", group_name: "  " }, { identity_id: null, overrides: ["username"] });
    const call = saveArgs(form);
    assert.equal(call.input.id, null);
    assert.equal(call.input.group_name, null, "a blank folder is no folder");
    assert.deepEqual(call.links.overrides, ["username"]);
  });
});

describe("bulk edit form", () => {
  test("only switched-on changes are sent; an empty folder takes servers out, an empty identity unlinks", () => {
    const form = emptyBulkForm();
    assert.deepEqual(bulkEdit(form), {});
    form.addTags = { on: true, value: "rollout, canary,rollout" };
    form.removeTags = { on: false, value: "ignored" };
    form.folder = { on: true, value: "  " };
    form.environment = { on: true, value: "staging" };
    form.identity = { on: true, value: "" };
    form.compression = { on: true, value: false };
    form.keepalive = { on: true, value: "" };
    assert.deepEqual(bulkEdit(form), {
      add_tags: ["rollout", "canary"],
      group_name: "",
      environment: "staging",
      identity_id: "",
      ssh_options: { compression: false, keepalive_secs: null },
    });
  });

  test("summaries", () => {
    assert.equal(bulkSummary({ updated: 1000, managed: 1 }), "1000 servers updated; 1 managed by an organization left unchanged");
    assert.equal(bulkSummary({ updated: 3, managed: 0 }), "3 servers updated");
    assert.equal(namesText(["a", "b"]), "a, b");
    assert.equal(namesText(Array.from({ length: 13 }, (_, i) => `s${i}`)), "s0, s1, s2, s3, s4, s5, s6, s7, s8, s9 and 3 more");
    assert.equal(exportSummary({ exported: 2, bastions: 1, managed: 0, unsupported: 3 }), "2 servers and 1 bastions written; left out: 0 managed, 3 unsupported");
  });
});

describe("folder defaults form", () => {
  test("absent values go as null, and a stored record comes back unchanged through the form", () => {
    const empty = defaultsRecord("lab", defaultsFormFrom(undefined));
    assert.deepEqual(empty, { group_name: "lab", username: null, port: null, identity_id: null, environment: null, ssh_options: null });
    const stored = defaults("prod/eu", {
      username: "admin",
      port: 2200,
      identity_id: "i1",
      environment: "production",
      ssh_options: { forward_agent: true, keepalive_secs: 30, startup_command: "uptime", certificate_path: null, identity_agent: null, forward_x11: null, compression: true },
    });
    const { updated_at: _, ...record } = stored;
    assert.deepEqual(defaultsRecord(stored.group_name, defaultsFormFrom(stored), stored), record);
    const typed = { ...defaultsFormFrom(undefined), port: " 2222 ", username: "  " };
    assert.deepEqual([defaultsRecord("lab", typed).port, defaultsRecord("lab", typed).username], [2222, null]);
  });
});

describe("inventory store", () => {
  function world() {
    const bridge = new FakeBridge();
    let servers = [server("a", { id: "a" }), server("b", { id: "b", tags: ["x"] })];
    bridge.handle("servers_list", () => servers);
    bridge.handle("identities_overview", () => ({ identities: [], group_defaults: [], server_links: { a: { identity_id: null, overrides: ["port"] } } }));
    bridge.handle("server_get", (args) => servers.find((s) => s.id === args.id));
    let clock = 0;
    const store = new InventoryStore(new Client(bridge), () => clock);
    const names = () => bridge.calls.map((c) => c.name);
    return { bridge, store, names, tick: (ms: number) => (clock += ms), set: (list: Server[]) => (servers = list) };
  }

  test("the first load reads servers and identities once, and builds the search text", async () => {
    const w = world();
    await Promise.all([w.store.ensureLoaded(), w.store.ensureLoaded()]);
    await w.store.ensureLoaded();
    assert.deepEqual(w.names(), ["servers_list", "identities_overview"]);
    assert.equal(w.store.current.items[1]!.search.includes("x"), true);
    assert.deepEqual(w.store.current.overview.server_links.a, { identity_id: null, overrides: ["port"] });
  });

  test("window focus reloads only when the last load is older than 2 s", async () => {
    const w = world();
    await w.store.ensureLoaded();
    w.tick(1500);
    await w.store.focused();
    assert.equal(w.names().length, 2);
    w.tick(600);
    await w.store.focused();
    assert.equal(w.names().filter((n) => n === "servers_list").length, 2);
  });

  test("after a single save the server is read back; deleted servers leave the selection", async () => {
    const w = world();
    await w.store.ensureLoaded();
    w.store.selection.add("a");
    w.store.selection.add("b");
    w.set([server("a", { id: "a", name: "renamed" }), server("b", { id: "b" })]);
    await w.store.refreshServer("a");
    assert.equal(w.store.server("a")!.name, "renamed");
    assert.ok(w.names().includes("server_get"));
    w.store.forget(["b"]);
    assert.deepEqual([...w.store.selection], ["a"]);
    assert.equal(w.store.current.servers.length, 1);
  });

  test("folders holding servers start open, with the folders above them; one closed stays closed, one new opens", async () => {
    const w = world();
    const deep = (id: string, folder: string | null) => server(id, { id, group_name: folder });
    w.set([deep("a", "lab/loopback"), deep("b", null), deep("c", " ops ")]);
    await w.store.ensureLoaded();
    const shown = () =>
      lines(buildTree({ items: w.store.current.items, grouping: "folders", filter: parseFilter(""), pageFolders: [...w.store.pageFolders], open: w.store.open }).rows);
    assert.deepEqual(shown(), ["[lab 1]", "  [loopback 1]", "    a", "[ops 1]", "  c", "[No folder 1]", "  b"]);
    w.store.open.delete("folders:lab");
    // A save into a new folder (read back alone), then a whole reload: the closed folder stays so.
    w.set([deep("a", "lab/loopback"), deep("b", "new/one"), deep("c", "ops")]);
    await w.store.refreshServer("b");
    await w.store.reload();
    assert.deepEqual(shown(), ["[lab 1]", "[new 1]", "  [one 1]", "    b", "[ops 1]", "  c"]);
  });

  test("a reload asked during a load runs once more after it", async () => {
    const w = world();
    const first = w.store.reload();
    void w.store.reload();
    void w.store.reload();
    await first;
    assert.equal(w.names().filter((n) => n === "servers_list").length, 2);
  });
});

describe("what the editor checks before it sends", () => {
  // Each box's text and the sentence it gets; null: the box may be sent.
  const numbers: [NumberField, string, string | null][] = [
    ["port", "22", null],
    ["port", " 2222 ", null],
    ["port", "70000", "Port must be a number from 1 to 65535"],
    ["port", "22a", "Port must be a number from 1 to 65535"],
    ["port", "0", "Port must be a number from 1 to 65535"],
    ["port", "", "Port must be a number from 1 to 65535"],
    ["ftp_port", "", null],
    ["ftp_port", "65536", "FTP port must be a number from 1 to 65535"],
    ["keepalive_secs", "", null],
    ["keepalive_secs", "1.5", "Keep-alive must be a number from 0 to 4294967295 seconds"],
    ["proxy_port", "", "Proxy port must be a number from 1 to 65535"],
  ];
  for (const [field, text, want] of numbers) test(`${field} “${text}”`, () => assert.equal(numberProblem(field, text), want));

  test("every problem of the form at once, by field; a given user name may be left empty", () => {
    const form = newForm({ name: "n".repeat(201), host: " ", username: "", protocols: ["ssh", "rdp"] });
    form.texts.numbers = { port: "70000", rdp_port: "x" };
    assert.deepEqual(editorProblems(form), {
      name: "Name is at most 200 characters (now 201)",
      host: "Host is required",
      username: "Username is required",
      port: "Port must be a number from 1 to 65535",
      rdp_port: "RDP port must be a number from 1 to 65535",
    });
    const given = newForm({ name: "web-1", host: "10.0.0.1", username: "", environment: "" });
    assert.deepEqual(editorProblems(given, { username: true, environment: true }), {});
    // A box of a protocol the server does not use is not checked.
    const hidden = newForm({ name: "web-1", host: "10.0.0.1", username: "ops" });
    hidden.texts.numbers = { vnc_port: "x" };
    assert.deepEqual(editorProblems(hidden), {});
  });

  test("another server of the same name is named, whatever the case; the server itself is not", () => {
    const servers = [
      { id: "a", name: "web-prod" },
      { id: "b", name: "db-1" },
    ];
    assert.equal(sameName(newForm({ name: " Web-Prod " }), servers), "Another server is named web-prod");
    assert.equal(sameName({ ...newForm({ name: "web-prod" }), input: { ...newForm({ name: "web-prod" }).input, id: "a" } }, servers), null);
    assert.equal(sameName(newForm({ name: "web-2" }), servers), null);
  });

  test("a bulk edit checks only the changes switched on", () => {
    const form = emptyBulkForm();
    form.port = { on: false, value: "70000" };
    assert.deepEqual(bulkProblems(form), {});
    form.port.on = true;
    form.keepalive = { on: true, value: "soon" };
    assert.deepEqual(bulkProblems(form), { port: "Port must be a number from 1 to 65535", keepalive: "Keep-alive must be a number from 0 to 4294967295 seconds" });
  });
});

describe("a server's address", () => {
  const base = { username: "ops", host: "10.0.0.5", port: 2222, ftp_port: 2121 };
  const cases: [string[], number | null, string][] = [
    [["ssh", "sftp"], 2121, "ops@10.0.0.5:2222"],
    [["ssh", "ftp"], 2121, "ops@10.0.0.5:2222"],
    [["ftp"], 2121, "ops@10.0.0.5:2121"],
    [["ftp"], null, "ops@10.0.0.5:21"],
    [["sftp"], null, "ops@10.0.0.5:2222"],
  ];
  for (const [protocols, ftp_port, want] of cases)
    test(`${protocols.join("+")} with FTP port ${ftp_port}`, () => assert.equal(serverAddress({ ...base, protocols, ftp_port }), want));
});
