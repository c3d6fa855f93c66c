import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { OrganizationModel, backgroundTeamError, replaceKeyQuestion } from "../src/features/organization/organization";
import { FakeBridge } from "./fake_bridge";
import { alsoHere, initials, presenceChips, PresenceReporter, readPresence, REPORT_DELAY_MS, reportSet, terminalPresence, type PresenceMember, type ReportTimers } from "../src/components/presence";
import { presenceLocked } from "../src/features/settings/settings_fields";
import {
  beginEditing,
  canSave,
  changedUnderneath,
  conflictParts,
  edit,
  keepEditing,
  noteArrived,
  readSharedNote,
  reload,
  saveArgs,
  type SharedNote,
} from "../src/components/shared_note.ts";

describe("background team access line", () => {
  test("only a non-empty text from the sync status is shown", () => {
    const cases: [unknown, string | null][] = [
      [{ team_error: "The sync service is unavailable (HTTP 500)." }, "The sync service is unavailable (HTTP 500)."],
      [{ team_error: "<b>not markup</b>" }, "<b>not markup</b>"],
      [{ team_error: "" }, null],
      [{ team_error: null }, null],
      [{ team_error: 7 }, null],
      [{}, null],
      [null, null],
      ["team_error", null],
    ];
    for (const [status, expected] of cases) assert.equal(backgroundTeamError(status), expected, JSON.stringify(status));
  });
});

describe("conflict text of a shared note", () => {
  const conflict = "<<<<<<< w@example.test (2026-12-28T10:00:00Z)\nDisk at 95%\n=======\nDisk at 91% on /var\n>>>>>>> u@example.test (2026-12-28T09:59:00Z)\n";
  test("the two versions come with their editor and time", () => {
    const p = conflictParts(conflict);
    assert.deepEqual(p, {
      before: "",
      first: { editor: "w@example.test", time: "2026-12-28T10:00:00Z", text: "Disk at 95%" },
      second: { editor: "u@example.test", time: "2026-12-28T09:59:00Z", text: "Disk at 91% on /var" },
      after: "",
    });
  });
  test("CRLF line ends read as LF and multi-line versions keep their lines", () => {
    const p = conflictParts("top\r\n<<<<<<< a (t1)\r\none\r\ntwo\r\n=======\r\nthree\r\n>>>>>>> b (t2)\r\ntail");
    assert.equal(p?.before, "top");
    assert.equal(p?.first.text, "one\ntwo");
    assert.equal(p?.second.text, "three");
    assert.equal(p?.after, "tail");
  });
  test("texts without a whole conflict in order give none", () => {
    const cases = [
      "plain text",
      "<<<<<<< \n=======\n>>>>>>> \n".replace(/ \n/g, "\n"), // markers shorter than eight bytes
      "<<<<<<< a (t)\nno middle\n>>>>>>> b (t)\n",
      ">>>>>>> b (t)\n=======\n<<<<<<< a (t)\n",
      "<<<<<<< a (t)\nx\n=======\ny\n",
      " <<<<<<< a (t)\nx\n=======\ny\n>>>>>>> b (t)\n",
    ];
    for (const text of cases) assert.equal(conflictParts(text), null, JSON.stringify(text));
  });
  test("a marker line that is only the marker is an editor without a time", () => {
    const p = conflictParts("<<<<<<< \nx\n=======\ny\n>>>>>>> b (t)\n");
    assert.deepEqual(p?.first, { editor: "", time: "", text: "x" });
  });
});

describe("shared note editor", () => {
  const note = (over: Partial<SharedNote> = {}): SharedNote => ({
    org_id: "acme",
    text: "A",
    edited_by: "w@example.test",
    edited_at: "2026-12-28T10:00:00Z",
    pending: false,
    conflict: false,
    editable: true,
    ...over,
  });
  test("only a well-formed note reads; other fields default safely", () => {
    assert.equal(readSharedNote(null), null);
    assert.equal(readSharedNote({ text: "x" }), null);
    assert.deepEqual(readSharedNote({ org_id: "o", text: "", pending: "yes", editable: 1 }), {
      org_id: "o",
      text: "",
      edited_by: null,
      edited_at: null,
      pending: false,
      conflict: false,
      editable: false,
    });
  });
  test("a save sends the text shown when editing began, empty for a new note", () => {
    let e = edit(beginEditing(note({ text: "", edited_by: null, edited_at: null })), "Disk at 91% on /var");
    assert.deepEqual(saveArgs("s1", e), { serverId: "s1", text: "Disk at 91% on /var", startedFrom: "" });
    e = edit(beginEditing(note({ text: "A" })), "B");
    assert.equal(saveArgs("s1", e).startedFrom, "A");
  });
  test("over a conflict the stored conflict text is what the save started from", () => {
    const text = "<<<<<<< a (t1)\nC\n=======\nB\n>>>>>>> b (t2)\n";
    const e = edit(beginEditing(note({ text, conflict: true })), conflictParts(text)!.second.text);
    assert.deepEqual(saveArgs("s1", e), { serverId: "s1", text: "B", startedFrom: text });
    assert.ok(canSave(e));
  });
  test("Save waits for a change, an editable note and a text within 64 KiB", () => {
    const cases: [string, NoteEditorCase, boolean][] = [
      ["unchanged", (n) => beginEditing(n), false],
      ["changed", (n) => edit(beginEditing(n), "B"), true],
      ["read only", (n) => edit(beginEditing({ ...n, editable: false }), "B"), false],
      ["exactly 64 KiB", (n) => edit(beginEditing(n), "x".repeat(65536)), true],
      ["one byte over", (n) => edit(beginEditing(n), "x".repeat(65535) + "é"), false],
    ];
    for (const [name, make, expected] of cases) assert.equal(canSave(make(note())), expected, name);
  });
  test("a note that changes under unsaved text waits for Reload or Keep editing", () => {
    const start = edit(beginEditing(note({ text: "A" })), "mine");
    // Nothing unsaved: the new note is taken at once.
    assert.equal(noteArrived(beginEditing(note()), note({ text: "B" })).draft, "B");
    // The same text again (an upload cleared pending) changes nothing for the user.
    const same = noteArrived(start, note({ text: "A", pending: false }));
    assert.equal(changedUnderneath(same), false);
    assert.equal(same.draft, "mine");
    const changed = noteArrived(start, note({ text: "B" }));
    assert.ok(changedUnderneath(changed));
    assert.equal(changed.draft, "mine");
    assert.equal(canSave(changed), false);
    const reloaded = reload(changed);
    assert.deepEqual([reloaded.draft, reloaded.startedFrom, changedUnderneath(reloaded)], ["B", "B", false]);
    // Keeping the draft still saves from what the user began with, so the backend sees both.
    const kept = keepEditing(changed);
    assert.ok(canSave(kept));
    // The same changed note read again does not ask a second time.
    assert.equal(changedUnderneath(noteArrived(kept, note({ text: "B", pending: true }))), false);
    assert.equal(saveArgs("s1", kept).startedFrom, "A");
  });
});

type NoteEditorCase = (n: SharedNote) => ReturnType<typeof beginEditing>;

describe("replacing this device's member key", () => {
  const overview = (fingerprint: string, published: boolean) => ({
    vaults: [],
    managed_servers: [],
    key_alerts: [],
    member_keys: [{ org_id: "acme", public_key: "ssh-ed25519 AAAA", fingerprint, published }],
    grants: [],
  });
  const setup = () => {
    const bridge = new FakeBridge();
    let current = overview("SHA256:old", true);
    bridge.handle("access_overview", () => current);
    const model = new OrganizationModel(new Client(bridge), () => {});
    return { bridge, model, made: (f: string) => (current = overview(f, false)) };
  };
  test("the question names the organisation", () => {
    assert.match(replaceKeyQuestion("Acme <b>"), /^Make a new member key for Acme <b>\? The servers it grants you accept the new key/);
  });
  test("Cancel sends nothing", () => {
    const { bridge, model } = setup();
    model.askReplaceKey("acme", "Acme");
    model.cancelReplaceKey();
    assert.equal(model.keyReplace, null);
    assert.deepEqual(bridge.calls, []);
  });
  test("a confirmed replacement shows the new key, not announced yet, and reads the overview again", async () => {
    const { bridge, model, made } = setup();
    bridge.handle("access_my_key_replace", (args) => {
      made("SHA256:new");
      return { org_id: args.orgId, public_key: "ssh-ed25519 BBBB", fingerprint: "SHA256:new", published: false };
    });
    await model.loadOverview();
    model.askReplaceKey("acme", "Acme");
    await model.replaceKey();
    assert.equal(model.keyReplace, null);
    assert.deepEqual(
      bridge.calls.filter((c) => c.name === "access_my_key_replace").map((c) => c.args),
      [{ orgId: "acme" }],
    );
    const org = { org_id: "acme", name: "Acme", key: model.overview!.member_keys[0] ?? null, rows: [] };
    assert.deepEqual([model.memberKey(org)?.fingerprint, model.memberKey(org)?.published], ["SHA256:new", false]);
  });
  test("a refusal stays in the dialog and the old key stays shown", async () => {
    const { bridge, model } = setup();
    bridge.handle("access_my_key_replace", () => {
      throw { code: "validation.invalid_value", message: "ssh-keygen failed", context: {} };
    });
    await model.loadOverview();
    model.askReplaceKey("acme", "Acme");
    await model.replaceKey();
    assert.equal(model.keyReplace?.busy, false);
    assert.equal(model.keyReplace?.error?.message, "ssh-keygen failed");
    const org = { org_id: "acme", name: "Acme", key: model.overview!.member_keys[0] ?? null, rows: [] };
    assert.equal(model.memberKey(org)?.fingerprint, "SHA256:old");
  });
});

describe("presence texts", () => {
  const m = (email: string, kind: "terminal" | "files", started_at = "2026-12-28T10:00:00Z"): PresenceMember => ({ user_id: `u-${email}`, email, kind, started_at });
  test("malformed rows and members are left out", () => {
    const got = readPresence([
      { server_id: "s1", members: [{ user_id: "u", email: "w@example.test", kind: "terminal", started_at: "t" }, { user_id: "u", email: "x", kind: "shell", started_at: "t" }] },
      { server_id: "s2", members: [{ email: "no id" }] },
      { members: [] },
      "junk",
    ]);
    assert.deepEqual([...got.keys()], ["s1"]);
    assert.equal(got.get("s1")?.length, 1);
    assert.equal(readPresence(null).size, 0);
  });
  test("initials come from the e-mail's local part", () => {
    const cases: [string, string][] = [
      ["w@example.test", "W"],
      ["ana.lopez@example.test", "AL"],
      ["bob_smith-jr@x", "BS"],
      ["<b>@x", "<"],
      ["@x", "@"],
    ];
    for (const [email, expected] of cases) assert.equal(initials(email), expected, email);
  });
  test("chips group by member, at most three and +n, titled per kind", () => {
    const time = (v: string) => `T(${v})`;
    const one = presenceChips([m("w@example.test", "terminal", "a"), m("w@example.test", "files", "b")], time);
    assert.deepEqual(one, { chips: [{ initials: "W", title: "w@example.test — terminal since T(a)\nw@example.test — files since T(b)" }], more: null });
    const five = presenceChips(["a@x", "b@x", "c@x", "d@x", "e@x"].map((e) => m(e, "terminal")), time);
    assert.deepEqual([five.chips.map((c) => c.initials), five.more], [["A", "B", "C"], "+2"]);
  });
  test("Also here names each member and kind once", () => {
    assert.equal(alsoHere([]), null);
    assert.equal(alsoHere([m("w@example.test", "terminal"), m("v@example.test", "files"), m("w@example.test", "terminal")]), "Also here: w@example.test (terminal), v@example.test (files)");
  });
  test("the report holds saved servers only, duplicates merged, with the window label", () => {
    const got = reportSet(
      [
        { serverId: "s2", kind: "terminal" },
        { serverId: null, kind: "terminal" }, // a local shell or an unsaved connection
        { serverId: "s1", kind: "terminal" },
        { serverId: "s2", kind: "terminal" },
        { serverId: "s1", kind: "files" },
      ],
      "files-1",
    );
    assert.deepEqual(got, {
      sessions: [
        { server_id: "s1", kind: "files" },
        { server_id: "s1", kind: "terminal" },
        { server_id: "s2", kind: "terminal" },
      ],
      window: "files-1",
    });
    assert.deepEqual(reportSet([], "main"), { sessions: [], window: "main" });
  });
});

describe("presence report of a window", () => {
  test("the terminals give SSH panes of saved servers only", () => {
    const saved = new Set(["s1", "s2"]);
    const got = terminalPresence(
      [
        { serverId: "s1" }, // an SSH pane from before pane kinds
        { kind: "ssh", serverId: "s2" }, // Mosh and container shells are SSH panes
        { kind: "local", serverId: "" },
        { kind: "serial", serverId: "s1" },
        { kind: "telnet", serverId: "s2" },
        { kind: "ssh", serverId: "gone" }, // a connection that was never saved
      ],
      (id) => saved.has(id),
    );
    assert.deepEqual(got, [
      { serverId: "s1", kind: "terminal" },
      { serverId: "s2", kind: "terminal" },
    ]);
  });

  // Timers the test moves by hand.
  class HandTimers implements ReportTimers {
    now = 0;
    private due: { at: number; fn: () => void; id: number }[] = [];
    private ids = 0;
    set(fn: () => void, ms: number) {
      const id = ++this.ids;
      this.due.push({ at: this.now + ms, fn, id });
      return id;
    }
    clear(handle: unknown) {
      this.due = this.due.filter((d) => d.id !== handle);
    }
    advance(ms: number) {
      this.now += ms;
      const ready = this.due.filter((d) => d.at <= this.now);
      this.due = this.due.filter((d) => d.at > this.now);
      for (const d of ready) d.fn();
    }
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test("one report 500 ms after the last change, the union of the sources, the same set once", async () => {
    const timers = new HandTimers();
    const sent: unknown[] = [];
    const reporter = new PresenceReporter(async (s) => void sent.push(s), timers);
    reporter.set("terminals", [{ serverId: "s2", kind: "terminal" }]);
    timers.advance(REPORT_DELAY_MS - 1);
    reporter.set("files", [{ serverId: "s1", kind: "files" }]);
    timers.advance(REPORT_DELAY_MS - 1);
    assert.equal(sent.length, 0, "the set is still changing");
    timers.advance(1);
    assert.deepEqual(sent, [
      [
        { server_id: "s1", kind: "files" },
        { server_id: "s2", kind: "terminal" },
      ],
    ]);
    // The same tabs again: nothing new to say.
    reporter.set("terminals", [{ serverId: "s2", kind: "terminal" }]);
    timers.advance(REPORT_DELAY_MS);
    assert.equal(sent.length, 1);
    // Closing the file browser reports without it; an unlock sends the set again at once.
    reporter.set("files", []);
    timers.advance(REPORT_DELAY_MS);
    reporter.resend();
    assert.deepEqual(sent.slice(1), [[{ server_id: "s2", kind: "terminal" }], [{ server_id: "s2", kind: "terminal" }]]);
  });

  test("calls that leave the set as it is do not hold the report back", () => {
    const timers = new HandTimers();
    const sent: unknown[] = [];
    const reporter = new PresenceReporter(async (s) => void sent.push(s), timers);
    reporter.set("terminals", [{ serverId: "s1", kind: "terminal" }]);
    for (let i = 0; i < 10; i++) {
      timers.advance(100);
      reporter.set("terminals", [{ serverId: "s1", kind: "terminal" }]);
    }
    assert.deepEqual(sent, [[{ server_id: "s1", kind: "terminal" }]]);
  });

  test("a refused report is sent again with the next change, even to the same set", async () => {
    const timers = new HandTimers();
    let refuse = true;
    const sent: unknown[] = [];
    const reporter = new PresenceReporter(async (s) => {
      sent.push(s);
      if (refuse) throw new Error("app.locked");
    }, timers);
    reporter.set("terminals", [{ serverId: "s1", kind: "terminal" }]);
    timers.advance(REPORT_DELAY_MS);
    await settle();
    refuse = false;
    reporter.set("terminals", [{ serverId: "s1", kind: "terminal" }]);
    timers.advance(REPORT_DELAY_MS);
    assert.equal(sent.length, 2);
  });
});

describe("presence setting", () => {
  test("locked only when the organisation's policy says presence.opt_out is false", () => {
    const status = (value: unknown) => ({ policies: [{ key: "tunnels.local", value: false }, { key: "presence.opt_out", value }] });
    assert.equal(presenceLocked(status(false)), true);
    assert.equal(presenceLocked(status(true)), false);
    assert.equal(presenceLocked(status("false")), false);
    assert.equal(presenceLocked({ policies: [] }), false);
    assert.equal(presenceLocked(null), false);
  });
});
