// The Incidents screen's logic: the status graph's moves, the source and server texts, the note
// counter on astral characters, the timeline filters, the backend's order for equal times, the
// forms the dialog sends, the model's create and note refusals, and the collections from servers:
// the incident's window, the source states in words, the merge with the incident's timeline and
// a run that is cancelled by its own id.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { CrossHostView, Incident, IncidentDetail, TimelineEntry } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { allowedMoves, compareEntries, filterTimeline, formInput, hostOffsetText, incidentWindow, IncidentsModel, localInput, localInputToRfc3339, mergeTimelines, newForm, noteLength, offsetText, serversText, sourceStateText, sourceText } from "../src/features/incidents/incidents";
import { FakeBridge } from "./fake_bridge";

process.env.TZ = "Europe/Berlin";

function entry(id: string, kind: string, at: string, server: string | null = null): TimelineEntry {
  return { id, kind, at, server_id: server, ref_id: null, summary: id, verdict: null, author: null, clock_offset_ms: null, server_clock_offset_ms: null };
}

function incident(changes: Partial<Incident> = {}): Incident {
  return {
    id: "i1",
    title: "disk full",
    status: "open",
    severity: "high",
    owner: null,
    owner_user_id: null,
    server_ids: ["s1"],
    source: "manual",
    source_ref: null,
    started_at: "2025-06-04T10:00:00.000Z",
    created_at: "2025-06-04T10:00:00.000Z",
    updated_at: "2025-06-04T10:00:00.000Z",
    mitigated_at: null,
    resolved_at: null,
    shared_org_id: null,
    shared_item_id: null,
    ...changes,
  };
}

describe("the status graph", () => {
  test("offers only the moves the backend allows", () => {
    const moves = (s: string) => allowedMoves(s).map((m) => `${m.to}:${m.label}`);
    assert.deepEqual(moves("open"), ["investigating:Start investigating", "mitigated:Mark mitigated", "resolved:Resolve"]);
    assert.deepEqual(moves("investigating"), ["mitigated:Mark mitigated", "resolved:Resolve"]);
    assert.deepEqual(moves("mitigated"), ["investigating:Start investigating", "resolved:Resolve"]);
    assert.deepEqual(moves("resolved"), ["investigating:Reopen"]);
    assert.deepEqual(moves("closed"), []);
    for (const s of ["open", "investigating", "mitigated", "resolved"]) {
      assert.ok(!allowedMoves(s).some((m) => m.to === s || m.to === "open"), s);
    }
  });
});

describe("texts", () => {
  test("the source in words", () => {
    assert.equal(sourceText({ source: "manual", source_ref: null }), "by hand");
    assert.equal(sourceText({ source: "alert", source_ref: "a1" }), "from an alert");
    assert.equal(sourceText({ source: "recipe", source_ref: "disk_full" }), "from a diagnosis: disk_full");
  });
  test("servers as the first two names and how many more", () => {
    assert.equal(serversText(["web-1"]), "web-1");
    assert.equal(serversText(["web-1", "db-1"]), "web-1, db-1");
    assert.equal(serversText(["web-1", "db-1", "a", "b", "c"]), "web-1, db-1 +3");
  });
  test("the clock offset", () => {
    assert.equal(offsetText(5200), "server clock +5.2 s");
    assert.equal(offsetText(-2000), "server clock -2.0 s");
    assert.equal(offsetText(45249), "server clock +45.2 s");
  });
  test("the note counter counts characters as the backend does", () => {
    assert.equal(noteLength("a b"), 3);
    assert.equal(noteLength("😀😀"), 2);
    assert.equal("😀".length, 2);
    assert.equal(noteLength("é\n"), 2);
  });
});

describe("the timeline", () => {
  const rows = [entry("n", "note", "2025-06-04T10:00:00.000Z"), entry("a", "alert", "2025-06-04T10:00:00.000Z", "s1"), entry("h", "health", "2025-06-04T10:00:00.000Z", "s2"), entry("j", "journal", "2025-06-04T09:00:00.000Z", "s1")];
  test("filters by kind group and server", () => {
    const ids = (groups: string[], serverId = "") => filterTimeline(rows, { groups: new Set(groups as never[]), serverId }).map((e) => e.id);
    assert.deepEqual(ids([]), ["n", "a", "h", "j"]);
    assert.deepEqual(ids(["alerts", "health"]), ["a", "h"]);
    assert.deepEqual(ids(["notes"]), ["n"]);
    assert.deepEqual(ids([], "s1"), ["a", "j"]);
    assert.deepEqual(ids(["alerts"], "s2"), []);
  });
  test("orders equal times by kind rank, then by id, as the backend does", () => {
    const sorted = [...rows, entry("b", "alert", "2025-06-04T10:00:00.000Z"), entry("late", "note", "not a time"), entry("x", "restart", "2025-06-04T10:00:00.000Z")].sort(compareEntries).map((e) => e.id);
    assert.deepEqual(sorted, ["j", "h", "a", "b", "n", "x", "late"]);
    assert.equal(compareEntries(entry("ab", "audit", "2025-06-04T10:00:00Z"), entry("a", "audit", "2025-06-04T10:00:00.000Z")), 1);
  });
});

describe("the new-incident form", () => {
  test("from an alert: its message as title, its server first and no start time", () => {
    const form = newForm({ alert: { alertId: "a1", serverId: "s3", message: "cpu 99", firedAt: "2025-06-04T10:00:00+00:00" } });
    assert.equal(form.title, "cpu 99");
    assert.equal(form.severity, "");
    assert.deepEqual(form.serverIds, ["s3"]);
    form.startedAt = "2025-06-04T11:00";
    assert.deepEqual(formInput(form), { title: "cpu 99", severity: "", owner: null, server_ids: ["s3"], started_at: null, alert_id: "a1", recipe_run_id: null });
  });
  test("from a diagnosis: the recipe and cause as title and the run id", () => {
    const form = newForm({ diagnosis: { runId: "r1", serverId: "s2", recipe: "disk_full", cause: "/ is full" } });
    assert.equal(form.title, "disk_full: / is full");
    assert.equal(formInput(form).recipe_run_id, "r1");
  });
  test("by hand: the local start time goes with its offset, empty means now", () => {
    assert.equal(localInputToRfc3339("2025-06-04T11:30"), "2025-06-04T11:30:00+02:00");
    assert.equal(localInputToRfc3339("2025-01-04T11:30:15"), "2025-01-04T11:30:15+01:00");
    assert.equal(localInputToRfc3339(""), "");
    const form = newForm();
    form.owner = "  ";
    assert.equal(formInput(form).owner, null);
    assert.equal(formInput(form).started_at, "");
  });
});

describe("the model", () => {
  test("keeps a refused form with its refusal and opens the created incident", async () => {
    const bridge = new FakeBridge();
    const detail: IncidentDetail = { incident: incident(), timeline: [entry("o", "status", "2025-06-04T10:00:00.000Z")] };
    let created = 0;
    bridge.handle("incidents_list", () => (created ? [detail.incident] : []));
    bridge.handle("incident_create", (args) => {
      const input = (args as { input: { severity: string } }).input;
      if (input.severity === "") throw { code: "validation.invalid_value", message: "unknown severity", context: { field: "severity" }, correlation_id: "c", retryable: false };
      created += 1;
      return detail;
    });
    const model = new IncidentsModel(new Client(bridge));
    model.startNew();
    model.form!.title = "disk full";
    await model.create();
    assert.equal(model.formError?.context.field, "severity");
    assert.ok(model.form);
    model.form!.severity = "high";
    await model.create();
    assert.equal(model.form, null);
    assert.equal(model.detail?.incident.id, "i1");
    assert.equal(model.list.length, 1);
  });
  test("a refused note stays in the text area", async () => {
    const bridge = new FakeBridge();
    bridge.handle("incidents_list", () => []);
    bridge.handle("incident_add_note", () => {
      throw { code: "validation.invalid_value", message: "write the note first", context: { field: "text" }, correlation_id: "c", retryable: false };
    });
    const model = new IncidentsModel(new Client(bridge));
    model.detail = { incident: incident(), timeline: [] };
    model.note = "  ";
    await model.addNote();
    assert.equal(model.note, "  ");
    assert.equal(model.noteError?.message, "write the note first");
  });
});

describe("collections from servers", () => {
  const now = Date.parse("2025-06-04T12:00:00.000Z");
  test("the incident's window: 30 minutes before its start to 15 after its resolution, or now", () => {
    assert.deepEqual(incidentWindow(incident(), now), { from: Date.parse("2025-06-04T09:30:00.000Z"), to: now });
    assert.deepEqual(incidentWindow(incident({ resolved_at: "2025-06-04T11:00:00.000Z" }), now), { from: Date.parse("2025-06-04T09:30:00.000Z"), to: Date.parse("2025-06-04T11:15:00.000Z") });
    assert.equal(incidentWindow(incident({ resolved_at: "2025-06-04T11:50:00.000Z" }), now).to, now);
    // The form's local fields go out with their offset.
    assert.equal(localInputToRfc3339(localInput(Date.parse("2025-06-04T09:30:00.000Z"))), "2025-06-04T11:30:00+02:00");
  });
  test("each source's state in words, and offsets flagged from 2 s", () => {
    const cases: [string, string | null, string][] = [
      ["ok", null, "ok"],
      ["limited", null, "200 lines, older ones left out"],
      ["timed_out", null, "timed out"],
      ["unavailable", "docker: command not found", "not installed: docker: command not found"],
      ["failed", "permission denied", "failed: permission denied"],
      ["stopped", null, "stopped"],
    ];
    for (const [state, message, text] of cases) assert.equal(sourceStateText({ state, message, events: 0 }), text);
    assert.deepEqual(hostOffsetText(1999), { text: "server clock +2.0 s", flagged: false });
    assert.deepEqual(hostOffsetText(-2000), { text: "server clock -2.0 s", flagged: true });
    assert.equal(hostOffsetText(null).flagged, false);
  });
  test("the merge keeps the backend's order for equal times and each entry once", () => {
    const at = "2025-06-04T10:00:00.000Z";
    const own = [entry("note:1", "note", at), entry("alert:a", "alert", at, "s1")];
    const collected = [entry("journal:s1:2", "journal", at, "s1"), entry("alert:a", "alert", at, "s1"), entry("health:x", "health", at, "s1"), entry("early", "container", "2025-06-04T09:59:59.999Z")];
    const merged = mergeTimelines(own, collected);
    assert.deepEqual(
      merged.map((e) => e.id),
      ["early", "health:x", "alert:a", "note:1", "journal:s1:2"],
    );
    assert.deepEqual(merged, [...merged].sort(compareEntries));
  });
  test("a run sends a fresh id, cancels with it, and the incident's form starts from the incident", async () => {
    const bridge = new FakeBridge();
    let release: (v: CrossHostView) => void = () => {};
    bridge.handle("cross_host_collect", () => new Promise<CrossHostView>((r) => (release = r)));
    bridge.handle("diagnostics_cancel", () => true);
    bridge.handle("incident_get", () => ({ incident: incident({ server_ids: ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"] }), timeline: [] }));
    bridge.handle("incidents_list", () => []);
    const model = new IncidentsModel(new Client(bridge), () => now);
    await model.open("i1");
    const c = model.incidentCollection;
    assert.equal(c.serverIds.length, 10);
    assert.equal(localInputToRfc3339(c.from), "2025-06-04T11:30:00+02:00");
    const running = c.collect();
    assert.ok(c.running);
    const sent = bridge.calls.find((x) => x.name === "cross_host_collect")!.args as { runId: string; serverIds: string[]; from: string; to: string };
    assert.match(sent.runId, /^[0-9a-f-]{36}$/);
    assert.equal(sent.from, "2025-06-04T11:30:00+02:00");
    await c.cancel();
    assert.deepEqual(bridge.calls.find((x) => x.name === "diagnostics_cancel")!.args, { runId: sent.runId });
    const view: CrossHostView = { from: "", to: "", hosts: [], timeline: [entry("journal:a:1", "journal", "2025-06-04T10:00:00.000Z", "a")], omitted: 0 };
    release(view);
    await running;
    assert.equal(c.running, false);
    assert.equal(c.result, view);
    assert.deepEqual(model.timeline(), []);
    c.merged = true;
    assert.deepEqual(
      model.timeline().map((e) => e.id),
      ["journal:a:1"],
    );
  });
});
