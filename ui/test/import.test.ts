import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { ImportCandidate, ImportPreview, Server } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { actionsOf, buildRows, candidateInput, chooseRow, DEFAULT_OPTIONS, findMatch, leftOutNote, runImport, saveOrder, setAction, summaryText, updateChanges, type UpdateChanges } from "../src/features/import/plan";
import { candidatesFromResolved, failureLine, listedPatterns, PROXY_COMMAND_NOTE, SSH_CONFIG_NOTE, usableAlias } from "../src/features/import/ssh_config";
import { importWizard, ImportWizard, routeImports } from "../src/features/import/wizard";
import { request } from "../src/components/inventory_hub";
import { domainError, FakeBridge } from "./fake_bridge";
import { savedServer } from "./servers_fixture";

// Node has no sessionStorage; the wizard keeps its recent imports there.
if (!(globalThis as { sessionStorage?: unknown }).sessionStorage) {
  const store = new Map<string, string>();
  Object.defineProperty(globalThis, "sessionStorage", {
    value: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) },
  });
}

function candidate(part: Partial<ImportCandidate>): ImportCandidate {
  return {
    name: "web",
    host: "10.0.0.5",
    protocol: "ssh",
    port: 22,
    username: "",
    private_key_path: null,
    tags: ["csv"],
    group_name: null,
    environment: null,
    notes: "Imported from a CSV inventory.",
    problem: null,
    route: [],
    profile: null,
    ...part,
  };
}

const server = (part: Partial<Server>): Server => savedServer(part);

describe("a candidate as it is saved", () => {
  const cases: { name: string; c: Partial<ImportCandidate>; ports: [number, number | null, number | null, number | null]; overrides: string[] }[] = [
    { name: "ssh on 22, no user", c: {}, ports: [22, null, null, null], overrides: [] },
    { name: "ssh on 2222 with a user and environment", c: { port: 2222, username: "deploy", environment: "production" }, ports: [2222, null, null, null], overrides: ["environment", "port", "username"] },
    { name: "rdp", c: { protocol: "rdp", port: 3390 }, ports: [22, 3390, null, null], overrides: [] },
    { name: "vnc", c: { protocol: "vnc", port: 5901 }, ports: [22, null, 5901, null], overrides: [] },
    { name: "telnet", c: { protocol: "telnet", port: 23 }, ports: [22, null, null, 23], overrides: [] },
  ];
  for (const { name, c, ports, overrides } of cases)
    test(name, () => {
      const { input, links } = candidateInput(candidate(c), DEFAULT_OPTIONS);
      assert.deepEqual([input.port, input.rdp_port, input.vnc_port, input.console_options?.telnet_port ?? null], ports);
      assert.deepEqual(input.protocols, [c.protocol ?? "ssh"]);
      assert.equal(input.auth_type, "key");
      assert.deepEqual(links, { identity_id: null, overrides });
    });

  test("the options fill what the source left empty and put the folder below the chosen one", () => {
    const options = { folder: "/imported/", username: "ops", environment: "staging" };
    const { input } = candidateInput(candidate({ group_name: "eu/web" }), options);
    assert.deepEqual([input.username, input.environment, input.group_name], ["ops", "staging", "imported/eu/web"]);
    const own = candidateInput(candidate({ username: "deploy", environment: "dev" }), options).input;
    assert.deepEqual([own.username, own.environment, own.group_name], ["deploy", "dev", "imported"]);
  });

  test("an exchange file's profile gives the protocols, ports and SSH options, marked as its own", () => {
    const profile = {
      protocols: ["ssh", "sftp", "rdp"],
      port: 2200,
      rdp_port: 3389,
      vnc_port: null,
      ssh_options: { forward_agent: false, keepalive_secs: 30, startup_command: null, certificate_path: null, identity_agent: null, forward_x11: null, compression: true },
    };
    const { input, links } = candidateInput(candidate({ port: 2200, username: "u", profile }), DEFAULT_OPTIONS);
    assert.deepEqual(input.protocols, ["ssh", "sftp", "rdp"]);
    assert.deepEqual([input.port, input.rdp_port], [2200, 3389]);
    assert.equal(input.ssh_options?.keepalive_secs, 30);
    assert.deepEqual(links.overrides, ["port", "ssh_options", "username"]);
    const plain = candidateInput(candidate({ profile: { ...profile, port: 22, ssh_options: { ...profile.ssh_options, keepalive_secs: null, compression: false } } }), DEFAULT_OPTIONS);
    assert.deepEqual(plain.links.overrides, [], "a profile without own SSH options leaves them to folder defaults");
  });
});

describe("the match rule", () => {
  const saved = [
    server({ id: "a", host: "Web.Example", port: 22, username: "root" }),
    server({ id: "b", host: "desk", rdp_port: 3389, username: "admin" }),
    server({ id: "c", host: "sw", console_options: { telnet_port: 2323, serial: null }, username: "x" }),
  ];
  const cases: [string, Partial<ImportCandidate>, string | null][] = [
    ["host without letter case, same port and user", { host: "web.EXAMPLE", username: "root" }, "a"],
    ["no user in the candidate matches any user", { host: "web.example" }, "a"],
    ["another user", { host: "web.example", username: "deploy" }, null],
    ["another SSH port", { host: "web.example", port: 2222 }, null],
    ["the RDP port for an RDP candidate", { host: "desk", protocol: "rdp", port: 3389 }, "b"],
    ["the SSH port is not the RDP port", { host: "desk", protocol: "rdp", port: 22 }, null],
    ["the telnet port", { host: "sw", protocol: "telnet", port: 2323 }, "c"],
  ];
  for (const [name, c, id] of cases) test(name, () => assert.equal(findMatch(candidate(c), saved)?.id ?? null, id));
});

// A bastion (0), a server behind it (1), a matching server (2) and one with a problem (3).
const PREVIEW: ImportPreview = {
  format: "klvservers",
  left_out: 0,
  candidates: [
    candidate({ name: "bastion", host: "b.example" }),
    candidate({ name: "app", host: "app.example", route: [0] }),
    candidate({ name: "known", host: "10.0.0.5", tags: ["new-tag"], notes: "from the file" }),
    candidate({ name: "broken", host: "x", port: 1, problem: "port 70000 is not between 1 and 65535" }),
  ],
};

describe("the preview rows", () => {
  test("a match defaults to Update existing; a problem is never chosen; a bastion is chosen with the row behind it", () => {
    let rows = buildRows(PREVIEW, [server({ id: "known-id" })]);
    assert.deepEqual(rows.map((r) => [r.chosen, r.action]), [[true, "add"], [true, "add"], [true, "update"], [false, "add"]]);
    assert.equal(rows[0]!.neededAsBastion, true);
    rows = chooseRow(rows, 3, true);
    assert.equal(rows[3]!.chosen, false);
    rows = chooseRow(rows, 0, false);
    assert.equal(rows[0]!.chosen, true, "a bastion stays chosen while a chosen row needs it");
    rows = chooseRow(chooseRow(rows, 1, false), 0, false);
    assert.equal(rows[0]!.chosen, false);
    rows = chooseRow(rows, 1, true);
    assert.deepEqual([rows[0]!.chosen, rows[0]!.neededAsBastion], [true, true]);
    assert.equal(setAction(rows, 0, "update")[0]!.action, "add", "Update existing needs a match");
  });

  test("Keep as is comes right after Update existing", () => {
    const rows = buildRows(PREVIEW, [server({ id: "known-id" }), server({ id: "saved-bastion", host: "b.example" })]);
    assert.deepEqual(actionsOf(rows[2]!), ["update", "skip", "add"]);
    assert.deepEqual(actionsOf(rows[0]!), ["update", "skip"], "a bastion that is needed is not added twice");
    assert.deepEqual(actionsOf(rows[1]!), ["add"]);
  });

  test("new rows are saved bastions first, whatever their order in the preview", () => {
    const reversed: ImportPreview = { format: "csv", left_out: 0, candidates: [candidate({ name: "app", route: [1] }), candidate({ name: "jump", host: "j" })] };
    assert.deepEqual(saveOrder(buildRows(reversed, [])), [1, 0]);
  });
});

describe("a preview that left entries out", () => {
  test("says how many and why; none left out says nothing", () => {
    const cases: [number | undefined, string | null][] = [
      [1000, "1000 more entries of the file were left out: one import takes at most 2000 servers. Split the file to import the rest."],
      [1, "1 more entry of the file was left out: one import takes at most 2000 servers. Split the file to import the rest."],
      [0, null],
      [undefined, null],
    ];
    for (const [count, note] of cases) assert.equal(leftOutNote(count), note, String(count));
  });
});

describe("what Update existing changes", () => {
  const none: UpdateChanges = { name: null, folder: null, tagsAdded: [], notesAppended: false };
  const saved = server({ name: "web-1", group_name: "lab/loopback", tags: ["old", "web"], notes: "Kept note.\n\nImported from OpenSSH config.\n\n" });
  const into = { ...DEFAULT_OPTIONS, folder: "imported" };
  const cases: [string, Partial<ImportCandidate>, typeof DEFAULT_OPTIONS, Partial<UpdateChanges>][] = [
    [
      "the name, the folder below the import folder, new tags once and new notes",
      { name: "web", group_name: "eu", tags: ["ssh_config", "web", "ssh_config"], notes: "Imported from a CSV inventory." },
      into,
      { name: { from: "web-1", to: "web" }, folder: { from: "lab/loopback", to: "imported/eu" }, tagsAdded: ["ssh_config"], notesAppended: true },
    ],
    ["the same name, folder (as the backend normalises it), tags and notes", { name: "\u00a0web-1\u0085", group_name: " loopback / ", tags: ["web"], notes: " Imported from OpenSSH config. " }, { ...DEFAULT_OPTIONS, folder: "/lab/" }, {}],
    ["a blank name and no folder keep the saved ones; blank notes add nothing", { name: " ", group_name: null, tags: [], notes: "\t" }, DEFAULT_OPTIONS, {}],
    ["U+FEFF is no white space to the backend", { name: "\ufeffweb-1", tags: [], notes: "" }, DEFAULT_OPTIONS, { name: { from: "web-1", to: "\ufeffweb-1" } }],
    ["a server without a folder or notes", { name: "web-1", group_name: "lab", tags: [], notes: "new" }, DEFAULT_OPTIONS, { folder: { from: null, to: "lab" }, notesAppended: true }],
  ];
  for (const [name, c, options, want] of cases)
    test(name, () => {
      const match = name.startsWith("a server without") ? server({ name: "web-1" }) : saved;
      assert.deepEqual(updateChanges(candidate(c), match, options), { ...none, ...want });
    });
});

describe("the import run", () => {
  function world(failName?: string) {
    const bridge = new FakeBridge();
    let next = 0;
    bridge.handle("server_save", (a) => {
      const input = a.input as { name: string };
      if (input.name === failName) throw domainError("validation.invalid_value", "host is required", { field: "host" });
      return `new-${next++}-${input.name}`;
    });
    bridge.handle("server_route_save", (a) => ({ server_id: a.serverId, hops: [], legacy: false, problem: null }));
    bridge.handle("server_import_update", () => null);
    bridge.handle("inventory_import_record", () => "batch-1");
    return bridge;
  }

  test("saves, then routes with the saved ids, then updates, then records only the servers it created", async () => {
    const bridge = world();
    const rows = buildRows(PREVIEW, [server({ id: "known-id" })]);
    const steps: string[] = [];
    const report = await runImport(new Client(bridge), PREVIEW.format, rows, DEFAULT_OPTIONS, (d, t) => steps.push(`${d} of ${t}`));
    assert.deepEqual(bridge.calls.map((c) => c.name), ["server_save", "server_save", "server_route_save", "server_import_update", "inventory_import_record"]);
    assert.deepEqual(bridge.calls[2]!.args, { serverId: "new-1-app", hops: ["new-0-bastion"] });
    assert.deepEqual(bridge.calls[3]!.args, { id: "known-id", metadata: { name: "known", tags: ["new-tag"], group_name: null, notes: "from the file" } });
    assert.deepEqual(bridge.calls[4]!.args, { format: "klvservers", serverIds: ["new-0-bastion", "new-1-app"] });
    assert.deepEqual(steps, ["1 of 3", "2 of 3", "3 of 3"]);
    assert.equal(summaryText(report), "2 added, 1 updated, 0 failed");
    assert.equal(report.batchId, "batch-1");
  });

  test("a skipped matching bastion routes through the saved server; with only updates nothing is recorded", async () => {
    const bridge = world();
    let rows = buildRows(PREVIEW, [server({ id: "saved-bastion", host: "b.example" })]);
    rows = setAction(chooseRow(chooseRow(rows, 2, false), 3, false), 0, "skip");
    await runImport(new Client(bridge), "klvservers", rows, DEFAULT_OPTIONS);
    assert.deepEqual(bridge.calls.find((c) => c.name === "server_route_save")!.args, { serverId: "new-0-app", hops: ["saved-bastion"] });

    const updatesOnly = world();
    const only = buildRows({ format: "csv", left_out: 0, candidates: [candidate({})] }, [server({ id: "x" })]);
    const report = await runImport(new Client(updatesOnly), "csv", only, DEFAULT_OPTIONS);
    assert.deepEqual(updatesOnly.calls.map((c) => c.name), ["server_import_update"]);
    assert.equal(report.batchId, null);
  });

  test("the summary counts what happened: an update that changes nothing is not sent, Keep as is touches nothing", async () => {
    const bridge = world();
    const preview: ImportPreview = {
      format: "ssh_config",
      left_out: 0,
      candidates: [
        candidate({ name: "new", host: "new.example" }),
        candidate({ name: "web", host: "web.example", tags: ["ssh_config"] }),
        candidate({ name: "same", host: "same.example", tags: ["ssh_config"], notes: "Imported." }),
        candidate({ name: "kept", host: "kept.example" }),
      ],
    };
    const saved = [
      server({ id: "web-id", name: "web-1", host: "web.example" }),
      server({ id: "same-id", name: "same", host: "same.example", tags: ["ssh_config"], notes: "Imported." }),
      server({ id: "kept-id", name: "kept-1", host: "kept.example" }),
    ];
    const rows = setAction(buildRows(preview, saved), 3, "skip");
    const report = await runImport(new Client(bridge), "ssh_config", rows, DEFAULT_OPTIONS);
    assert.deepEqual(
      bridge.calls.filter((c) => c.name === "server_import_update").map((c) => (c.args as { id: string }).id),
      ["web-id"],
    );
    assert.equal(summaryText(report), "1 added, 1 updated, 1 unchanged, 1 kept as is, 0 failed");
  });

  test("Recent imports counts what the import did, not only the servers it created", async () => {
    const bridge = world();
    bridge.handle("servers_list", () => [server({ id: "a", name: "web-1", host: "a.example" }), server({ id: "b", name: "behind-1", host: "b.example" })]);
    bridge.handle("inventory_import_preview", () => ({
      format: "csv",
      candidates: [candidate({ name: "web", host: "a.example" }), candidate({ name: "behind", host: "b.example" }), candidate({ name: "fresh", host: "c.example" })],
    }));
    bridge.handle("inventory_import_record", () => "batch-counts");
    const wizard = new ImportWizard(new Client(bridge));
    await wizard.open({ kind: "file", path: "/tmp/three.csv" });
    await wizard.run();
    const recent = wizard.current.recent[0]!;
    assert.deepEqual([recent.batchId, recent.count, summaryText(recent.counts)], ["batch-counts", 1, "1 added, 2 updated, 0 failed"]);
    assert.equal(wizard.current.summary, "1 added, 2 updated, 0 failed");
  });

  test("a failed row keeps its message and the others go on; a row behind a failed bastion is not saved", async () => {
    const bridge = world("bastion");
    const rows = buildRows(PREVIEW, []);
    const report = await runImport(new Client(bridge), "klvservers", rows, DEFAULT_OPTIONS);
    assert.equal(summaryText(report), "1 added, 0 updated, 2 failed");
    assert.deepEqual(report.rows.map((r) => [r.index, r.kind, r.message]), [
      [0, "failed", "host is required"],
      [1, "failed", "its bastion bastion was not saved"],
      [2, "added", null],
    ]);
    assert.deepEqual(bridge.calls.at(-1)!.args, { format: "klvservers", serverIds: ["new-0-known"] });
  });

  test("the wizard keeps the batch for undo in its recent imports and shows the undo's counts", async () => {
    const bridge = world();
    bridge.handle("servers_list", () => []);
    bridge.handle("inventory_import_preview", () => ({ format: "csv", candidates: [candidate({})] }));
    bridge.handle("inventory_import_undo", () => ({ removed: 1, kept: 0, failed: 0 }));
    const wizard = new ImportWizard(new Client(bridge));
    await wizard.open({ kind: "file", path: "/tmp/a.csv" });
    assert.equal(wizard.current.phase, "preview");
    await wizard.run();
    assert.equal(wizard.current.summary, "1 added, 0 updated, 0 failed");
    assert.equal(wizard.current.recent[0]?.batchId, "batch-1");
    assert.ok((sessionStorage.getItem("klv.recentImports") ?? "").includes("batch-1"));
    await wizard.undo("batch-1");
    assert.equal(wizard.current.undo, "1 removed, 0 kept because they changed since, 0 could not be removed");
    bridge.handle("inventory_import_undo", () => {
      throw domainError("validation.invalid_value", "Nothing is left to undo: this import was undone already.", { field: "batch" });
    });
    await wizard.undo("batch-1");
    assert.equal(wizard.current.undo, "Nothing is left to undo: this import was undone already.");
  });

  test("a refused preview is kept with its message for a retry", async () => {
    const bridge = new FakeBridge();
    bridge.handle("servers_list", () => []);
    let fails = true;
    bridge.handle("inventory_import_tailscale", () => {
      if (fails) throw { ...domainError("remote.operation_failed", "the tailscale command was not found: install Tailscale, sign in, and try again"), retryable: true };
      return { format: "tailscale", candidates: [] };
    });
    const wizard = new ImportWizard(new Client(bridge));
    await wizard.open({ kind: "tailscale" });
    assert.equal(wizard.current.error?.message, "the tailscale command was not found: install Tailscale, sign in, and try again");
    fails = false;
    await wizard.retry();
    assert.deepEqual([wizard.current.phase, wizard.current.error], ["preview", null]);
  });
});

describe("the servers file the desktop hands over", () => {
  test("is taken at load (a locked workspace keeps it for later) and on each announcement, and opens the wizard on it", async () => {
    const bridge = new FakeBridge();
    const waiting: (string | null)[] = [];
    let locked = true;
    bridge.handle("servers_file_take", () => {
      if (locked) throw domainError("app.locked", "The workspace is locked.");
      return waiting.shift() ?? null;
    });
    bridge.handle("servers_list", () => []);
    bridge.handle("inventory_import_preview", (a) => ({ format: "klvservers", candidates: [candidate({ name: String(a.path) })] }));
    const client = new Client(bridge);
    let opened = 0;
    const failures: unknown[] = [];
    const stop = routeImports(client, () => (opened += 1), (e) => failures.push(e));
    const settle = () => new Promise((r) => setTimeout(r, 0));
    await settle();
    assert.deepEqual([opened, failures], [0, []], "the refusal of a locked workspace is no failure");
    locked = false;
    waiting.push("/home/u/team.klvservers");
    bridge.emit("servers-file://opened", null);
    const wizard = importWizard(client);
    for (let i = 0; i < 10 && wizard.current.phase !== "preview"; i++) await settle();
    assert.equal(opened, 1);
    assert.deepEqual(wizard.current.source, { kind: "file", path: "/home/u/team.klvservers" });
    assert.equal(wizard.current.rows[0]?.candidate.name, "/home/u/team.klvservers");
    request("openImport", {});
    assert.equal(opened, 2, "a menu's request opens the screen too");
    stop();
    assert.equal(bridge.listenerCount("servers-file://opened"), 0);
  });
});

describe("OpenSSH config aliases", () => {
  const ok = (lines: string[]) => ({ code: 0, stdout: lines.join("\n") + "\n", stderr: "" });
  const base = (host: string, extra: string[] = []) => ok([`user deploy`, `hostname ${host}`, `port 22`, `identityfile ~/.ssh/id_rsa`, `identityfile ~/.ssh/id_ed25519`, ...extra]);

  test("patterns are listed once; a wildcard, negation or class is not usable", () => {
    assert.deepEqual(listedPatterns({ code: 0, stdout: "web\ndb\nweb\n*.internal", stderr: "" }), ["web", "db", "*.internal"]);
    assert.deepEqual(["web", "*.internal", "db?", "!bad", "[ab]c"].map(usableAlias), [true, false, false, false, false]);
  });

  test("ProxyJump to an alias, to another host, a ProxyCommand, no known key and a failed ssh -G", () => {
    const preview = candidatesFromResolved(
      [
        { alias: "db", output: base("db.internal", ["proxyjump bastion"]) },
        { alias: "web", output: base("web.example", ["proxycommand nc %h %p"]) },
        { alias: "bastion", output: base("b.example", ["proxycommand none"]) },
        { alias: "far", output: base("far.example", ["proxyjump jump.elsewhere"]) },
        { alias: "gone", output: { code: 255, stdout: "", stderr: "warning\nBad configuration option: foo\n" } },
      ],
      "/home/u",
      ["/home/u/.ssh/id_ed25519"],
    );
    const by = new Map(preview.candidates.map((c, i) => [c.name, { c, i }]));
    assert.equal(preview.format, "ssh_config");
    assert.ok(by.get("bastion")!.i < by.get("db")!.i, "the bastion comes before the alias that jumps through it");
    assert.deepEqual(by.get("db")!.c.route, [by.get("bastion")!.i]);
    assert.deepEqual([by.get("db")!.c.host, by.get("db")!.c.username, by.get("db")!.c.port], ["db.internal", "deploy", 22]);
    assert.equal(by.get("db")!.c.private_key_path, "/home/u/.ssh/id_ed25519", "the first identity file that is a listed key");
    assert.deepEqual(by.get("db")!.c.tags, ["ssh_config"]);
    assert.equal(by.get("web")!.c.notes, `${SSH_CONFIG_NOTE} ${PROXY_COMMAND_NOTE}`);
    assert.equal(by.get("bastion")!.c.notes, SSH_CONFIG_NOTE);
    assert.equal(by.get("far")!.c.problem, "it uses ProxyJump jump.elsewhere, which is not one of the imported aliases");
    assert.equal(by.get("gone")!.c.problem, "ssh -G failed: Bad configuration option: foo");
    const nokey = candidatesFromResolved([{ alias: "x", output: base("x") }], "/home/u", []);
    assert.equal(nokey.candidates[0]!.private_key_path, null);
  });

  test("a failed ssh -G shows the line that names the option, not its summary", () => {
    const cases: Array<[string, string | undefined]> = [
      ["/home/u/.ssh/config line 3: Bad configuration option: proxyjumpp\n/home/u/.ssh/config: terminating, 1 bad configuration options\n", "/home/u/.ssh/config line 3: Bad configuration option: proxyjumpp"],
      ['/home/u/.ssh/config line 7: Unsupported option "rsaauthentication"\n/home/u/.ssh/config: terminating, 1 bad configuration options\n', '/home/u/.ssh/config line 7: Unsupported option "rsaauthentication"'],
      ["command-line line 0: missing argument.\n", "command-line line 0: missing argument."],
      ["warning\nssh: Could not resolve hostname\n", "ssh: Could not resolve hostname"],
      ["/etc/ssh/ssh_config: terminating, 2 bad configuration options\n", "/etc/ssh/ssh_config: terminating, 2 bad configuration options"],
      ["\n", undefined],
    ];
    for (const [stderr, line] of cases) assert.equal(failureLine(stderr), line, stderr);
    const preview = candidatesFromResolved([{ alias: "gone", output: { code: 255, stdout: "", stderr: cases[0]![0] } }], "/home/u", []);
    assert.equal(preview.candidates[0]!.problem, `ssh -G failed: ${cases[0]![1]}`);
  });

  test("a bastion that cannot be imported is named by its alias", () => {
    const preview = candidatesFromResolved(
      [
        { alias: "app", output: base("app.internal", ["proxyjump jump"]) },
        { alias: "jump", output: base("jump.example", ["proxyjump elsewhere.example"]) },
      ],
      "/home/u",
      [],
    );
    const app = preview.candidates.find((c) => c.name === "app")!;
    assert.equal(app.problem, "its bastion jump cannot be imported: it uses ProxyJump elsewhere.example, which is not one of the imported aliases");
  });
});
