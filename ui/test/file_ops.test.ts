// The SFTP pane's operations against the fake bridge: the permissions model (boxes and octal in
// step, only changed fields sent, the count label, the production confirmation), the duplicate
// and rename name proposals, the delete dialog's texts and production word, and the flows that
// resend (Replace) or ask first (a tree's change, a production delete).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { PermissionsProbe, Server } from "@klv/commands";
import { Client } from "../src/bridge/client";
import type { FileEntry } from "../src/features/files/backend";
import { PaneModel, remoteSource } from "../src/features/files/pane";
import { deleteAllowed, duplicateName, NAME_REFUSAL, remoteDeleteQuestion, renameSelection } from "../src/features/files/ops/names";
import { addRemoteMenuItem, RemoteOps, remoteMenuItems } from "../src/features/files/ops/ops";
import { countLabel, ONLY_ROOT, PermissionsModel } from "../src/features/files/ops/permissions";
import { domainError, FakeBridge } from "./fake_bridge";
import { savedServer } from "./servers_fixture";

const ROOT: PermissionsProbe = { owner: "root", group: "root", root: true, shell: true };
const USER: PermissionsProbe = { owner: "ann", group: "ann", root: false, shell: true };
const NO_SHELL: PermissionsProbe = { owner: null, group: null, root: false, shell: false };
const dirStat = { kind: "dir", mode: "0755", permissions: "drwxr-xr-x" };
const fileStat = { kind: "file", mode: "0644", permissions: "-rw-r--r--" };

function file(name: string, over: Partial<FileEntry> = {}): FileEntry {
  return { name, is_dir: false, size: 0, permissions: "-rw-r--r--", modified: 1_700_000_000, ...over };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("permissions model", () => {
  test("boxes and the octal field stay in step", () => {
    const m = new PermissionsModel("/srv/a", fileStat, ROOT, "dev");
    assert.equal(m.octal, "0644");
    m.toggle(0o100);
    m.toggle(0o4000);
    assert.equal(m.octal, "4744");
    m.setOctal("0750");
    assert.deepEqual([m.has(0o400), m.has(0o040), m.has(0o010), m.has(0o004), m.has(0o4000)], [true, true, true, false, false]);
    m.setOctal("75");
    assert.equal(m.octalValid, false);
    assert.equal(m.canApply, false, "an invalid octal field is never sent");
  });

  test("only what changed is sent", () => {
    const cases: { name: string; edit: (m: PermissionsModel) => void; want: unknown }[] = [
      { name: "nothing", edit: () => undefined, want: null },
      { name: "mode", edit: (m) => m.setOctal("0600"), want: { path: "/srv/d", recursive: false, production_confirmed: false, mode: "0600" } },
      { name: "owner only", edit: (m) => (m.owner = "www-data"), want: { path: "/srv/d", recursive: false, production_confirmed: false, owner: "www-data" } },
      { name: "group kept", edit: (m) => (m.group = "root"), want: null },
      { name: "a tree takes the mode", edit: (m) => m.setRecursive(true), want: { path: "/srv/d", recursive: true, production_confirmed: false, mode: "0755" } },
    ];
    for (const c of cases) {
      const m = new PermissionsModel("/srv/d", dirStat, ROOT, "dev");
      c.edit(m);
      assert.deepEqual(m.change(), c.want, c.name);
    }
  });

  test("owner fields need root, recursion needs a shell and a folder", () => {
    const user = new PermissionsModel("/srv/d", dirStat, USER, "dev");
    assert.equal(user.ownerEnabled, false);
    assert.equal(user.ownerNote, ONLY_ROOT);
    user.owner = "root";
    assert.equal(user.change(), null, "a disabled owner field sends nothing");
    const bare = new PermissionsModel("/srv/d", dirStat, NO_SHELL, "dev");
    assert.equal(bare.recursionOffered, false);
    bare.setRecursive(true);
    assert.equal(bare.recursive, false);
    assert.equal(new PermissionsModel("/srv/f", fileStat, ROOT, "dev").recursionOffered, false);
  });

  test("the count's label, the button and the question", () => {
    assert.equal(countLabel(1), "1 entry");
    assert.equal(countLabel(250), "250 entries");
    assert.equal(countLabel(100_000), "100,000 entries");
    assert.equal(countLabel(100_001), "more than 100,000 entries");
    const m = new PermissionsModel("/srv/d", dirStat, ROOT, "dev");
    m.setRecursive(true);
    assert.equal(m.canApply, false, "not before the count is known");
    m.count = { state: "done", n: 1234 };
    assert.equal(m.applyLabel, "Apply to 1,234 entries");
    assert.equal(m.question, "Change 1,234 entries under /srv/d?");
    assert.equal(m.canApply, true);
  });

  test("a production server asks for the confirmation of a tree or an owner", () => {
    const cases: { env: string; edit: (m: PermissionsModel) => void; needs: boolean }[] = [
      { env: "Production ", edit: (m) => m.setOctal("0700"), needs: false },
      { env: "Production ", edit: (m) => (m.setRecursive(true), (m.count = { state: "done", n: 3 })), needs: true },
      { env: "PRODUCTION", edit: (m) => (m.owner = "www-data"), needs: true },
      { env: "staging", edit: (m) => (m.owner = "www-data"), needs: false },
    ];
    for (const c of cases) {
      const m = new PermissionsModel("/srv/d", dirStat, ROOT, c.env);
      c.edit(m);
      assert.equal(m.needsConfirmation, c.needs, c.env);
      assert.equal(m.canApply, !c.needs, c.env);
      m.confirmed = true;
      assert.equal(m.canApply, true);
      assert.equal(m.change()!.production_confirmed, c.needs);
    }
  });
});

describe("names", () => {
  test("a duplicate's proposal skips listed names", () => {
    const cases: [string, string[], string][] = [
      ["app", [], "app copy"],
      ["app", ["app copy", "app copy 2"], "app copy 3"],
      ["report.txt", ["report copy.txt"], "report copy 2.txt"],
      [".bashrc", [], ".bashrc copy"],
      ["archive.tar.gz", [], "archive.tar copy.gz"],
    ];
    for (const [name, listed, want] of cases) assert.equal(duplicateName(name, listed), want, name);
  });

  test("a rename selects the name before its extension", () => {
    assert.deepEqual(renameSelection("notes.txt", false), [0, 5]);
    assert.deepEqual(renameSelection(".profile", false), [0, 8]);
    assert.deepEqual(renameSelection("site.d", true), [0, 6]);
  });

  test("the delete dialog names ten items and asks production for its word", () => {
    const names = Array.from({ length: 12 }, (_, i) => `f${i}`);
    const q = remoteDeleteQuestion(names, "web-1", false);
    assert.equal(q.text, "Delete 12 items from web-1? Folders go with everything in them; this cannot be undone.");
    assert.equal(q.names.length, 10);
    assert.equal(q.more, "and 2 more");
    assert.equal(q.word, null);
    assert.equal(deleteAllowed(q, ""), true);
    const prod = remoteDeleteQuestion(["a"], "db-1", true);
    assert.equal(prod.text, "Delete 1 item from db-1? Folders go with everything in them; this cannot be undone.");
    assert.equal(prod.more, null);
    assert.equal(prod.wordPrompt, "This is a production server: type DELETE to confirm.");
    assert.equal(deleteAllowed(prod, "delete"), false);
    assert.equal(deleteAllowed(prod, "DELETE"), true);
  });
});

describe("operations", () => {
  async function world(environment = "dev") {
    const bridge = new FakeBridge();
    const listing = [file("Readme"), file("README"), file("app", { is_dir: true, permissions: "drwxr-xr-x" })];
    bridge.handle("sftp_home", () => "/srv");
    bridge.handle("sftp_list", () => ({ entries: listing, left_out: 0 }));
    bridge.handle("sftp_transport", () => ({ transport: "sftp", reason: null }));
    const client = new Client(bridge);
    const pane = new PaneModel(remoteSource(client, "s1"));
    await pane.go("/srv");
    const server: Server = savedServer({ id: "s1", name: "web-1", environment });
    const toasts: string[] = [];
    const host = { toast: (_: string, t: string) => void toasts.push(t), fail: (e: unknown) => void toasts.push(String((e as Error).message ?? e)), track: <T>(_: string, w: Promise<T>) => w };
    const ops = new RemoteOps(client, host, () => pane, () => server);
    const select = (name: string) => pane.click(pane.rows.findIndex((r) => r.name === name), {});
    const sent = (name: string) => bridge.calls.filter((c) => c.name === name).map((c) => c.args);
    return { bridge, pane, ops, select, sent, toasts };
  }

  test("a rename onto an existing name offers Replace, which resends with overwrite", async () => {
    const { bridge, ops, select, sent } = await world();
    bridge.handle("sftp_rename", (a) => {
      if (!a.overwrite) throw domainError("remote.operation_failed", "cannot rename /srv/Readme: /srv/README already exists");
      return null;
    });
    select("Readme");
    ops.startInline("rename");
    assert.equal(ops.inline!.name, "Readme");
    ops.setInlineName("README");
    assert.equal(await ops.submitInline(), false);
    assert.equal(ops.inline!.replace!.question, "Replace README? Its current content is lost.");
    assert.equal(ops.inline!.name, "README", "the typed name is kept");
    assert.equal(await ops.confirmReplace(), true);
    assert.deepEqual(sent("sftp_rename"), [
      { serverId: "s1", from: "/srv/Readme", to: "/srv/README", overwrite: false },
      { serverId: "s1", from: "/srv/Readme", to: "/srv/README", overwrite: true },
    ]);
    assert.equal(ops.inline, null);
  });

  test("create keeps the typed name under a refusal; a blank name never leaves the page", async () => {
    const { bridge, ops, sent } = await world();
    bridge.handle("sftp_create", () => {
      throw domainError("remote.operation_failed", "cannot create /srv/app: /srv/app already exists");
    });
    ops.startInline("folder");
    ops.setInlineName("  ");
    await ops.submitInline();
    assert.equal(ops.inline!.error!.message, NAME_REFUSAL);
    assert.equal(sent("sftp_create").length, 0);
    ops.setInlineName("app");
    await ops.submitInline();
    assert.equal(ops.inline!.error!.message, "cannot create /srv/app: /srv/app already exists");
    assert.equal(ops.inline!.name, "app");
    assert.deepEqual(sent("sftp_create"), [{ serverId: "s1", path: "/srv/app", folder: true }]);
  });

  test("duplicate proposes a free name; delete on production waits for its word", async () => {
    const { bridge, ops, select, sent } = await world("production");
    bridge.handle("sftp_duplicate", () => null);
    bridge.handle("sftp_delete", () => null);
    select("app");
    ops.startInline("duplicate");
    assert.equal(ops.inline!.name, "app copy");
    assert.equal(await ops.submitInline(), true);
    assert.deepEqual(sent("sftp_duplicate"), [{ serverId: "s1", from: "/srv/app", to: "/srv/app copy" }]);
    select("Readme");
    ops.askDelete();
    assert.equal(ops.deleting!.question.word, "DELETE");
    assert.equal(await ops.confirmDelete(), false);
    assert.equal(sent("sftp_delete").length, 0);
    ops.setDeleteWord("DELETE");
    assert.equal(await ops.confirmDelete(), true);
    assert.deepEqual(sent("sftp_delete"), [{ serverId: "s1", remotePaths: ["/srv/Readme"] }]);
  });

  test("a tree's change shows its count, asks, then sends the confirmed change", async () => {
    const { bridge, ops, select, sent } = await world("production");
    bridge.handle("sftp_permissions_probe", () => ROOT);
    bridge.handle("sftp_stat", () => ({ path: "/srv/app", kind: "dir", size: null, permissions: "drwxr-xr-x", mode: "0755", uid: 0, gid: 0, modified: null }));
    bridge.handle("sftp_permissions_count", () => 100_001);
    bridge.handle("sftp_permissions_apply", () => null);
    select("app");
    await ops.openPermissions();
    ops.editPermissions((m) => (m.owner = "65534"));
    await ops.setRecursive(true);
    const m = ops.permissions!.model!;
    assert.equal(m.applyLabel, "Apply to more than 100,000 entries");
    assert.equal(m.canApply, false, "production needs its confirmation");
    ops.editPermissions((x) => (x.confirmed = true));
    assert.equal(await ops.applyPermissions(), false, "the first press asks");
    assert.equal(ops.permissions!.asking, true);
    assert.equal(m.question, "Change more than 100,000 entries under /srv/app?");
    assert.equal(await ops.applyPermissions(), true);
    assert.deepEqual(sent("sftp_permissions_apply"), [
      { serverId: "s1", change: { path: "/srv/app", recursive: true, production_confirmed: true, mode: "0755", owner: "65534" } },
    ]);
    await tick();
  });

  test("the context menu takes items from elsewhere", () => {
    const before = remoteMenuItems().length;
    addRemoteMenuItem({ id: "x-edit", label: "Edit elsewhere", enabled: () => true, run: () => undefined }, "delete");
    const ids = remoteMenuItems().map((i) => i.id);
    assert.equal(ids.length, before + 1);
    assert.equal(ids[ids.indexOf("delete") - 1], "x-edit");
  });
});
