// The server pane's search against the fake bridge: a fresh run id per search that Cancel names,
// the hits with their truncated and stopped texts, refusals placed under their fields, only the
// latest answer shown, and where a hit opens.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { SearchResult } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { hitPlace, refusalField, SearchModel, stoppedText, TRUNCATED_TEXT } from "../src/features/files/search/search";
import { domainError, FakeBridge } from "./fake_bridge";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function model(bridge: FakeBridge) {
  let n = 0;
  return new SearchModel(new Client(bridge), () => `run-${++n}`);
}

describe("search states", () => {
  test("each search has its own run id, which Cancel names, and the stop is shown", async () => {
    const bridge = new FakeBridge();
    const answers = [deferred<SearchResult>(), deferred<SearchResult>()];
    let asked = 0;
    bridge.handle("sftp_search", () => answers[asked++]!.promise);
    bridge.handle("sftp_search_cancel", (args) => args.runId === "run-2");
    const search = model(bridge);
    search.setName("report");
    const first = search.run("srv", "/srv");
    assert.equal(search.phase, "running");
    assert.equal(search.runId, "run-1");
    assert.equal(search.showing, true);
    // A second search before the first answered: only its answer counts.
    const second = search.run("srv", "/var/log");
    answers[0]!.resolve({ hits: [{ path: "/srv/old", is_dir: false, line: null }], truncated: false, stopped: null });
    await first;
    assert.equal(search.phase, "running");
    assert.deepEqual(search.hits, []);
    assert.equal(await search.cancel(), true);
    answers[1]!.resolve({ hits: [{ path: "/var/log/a.log", is_dir: false, line: "ERROR disk full" }], truncated: false, stopped: "cancelled" });
    await second;
    assert.equal(search.phase, "done");
    assert.deepEqual(search.hits, [{ path: "/var/log/a.log", is_dir: false, line: "ERROR disk full" }]);
    assert.equal(stoppedText(search.stopped), "Stopped: cancelled");
    assert.equal(search.runId, null);
    // Nothing runs now: Cancel sends nothing.
    assert.equal(await search.cancel(), false);
    const sent = bridge.calls.filter((c) => c.name.startsWith("sftp_search"));
    assert.deepEqual(
      sent.map((c) => [c.name, (c.args as { runId: string }).runId]),
      [
        ["sftp_search", "run-1"],
        ["sftp_search", "run-2"],
        ["sftp_search_cancel", "run-2"],
      ],
    );
    assert.deepEqual((sent[1]!.args as { request: unknown }).request, { path: "/var/log", name: "report", content: "" });
  });

  test("texts of a truncated and a timed-out search", () => {
    assert.equal(TRUNCATED_TEXT, "500 shown; more matched");
    assert.equal(stoppedText("timed_out"), "Stopped: the search took longer than 2 minutes");
    assert.equal(stoppedText(null), null);
  });

  test("a refusal stays under its field and keeps the listing", async () => {
    const cases: { message: string; field: "name" | "content" | "search" }[] = [
      { message: "the name is too long (at most 256 characters)", field: "name" },
      { message: "the text must be on one line", field: "content" },
      { message: "enter a name or a text to search for", field: "search" },
    ];
    for (const c of cases) {
      const bridge = new FakeBridge();
      bridge.handle("sftp_search", () => {
        throw domainError("validation.invalid_value", c.message, { field: "request" });
      });
      const search = model(bridge);
      search.setName("x");
      await search.run("srv", "/srv");
      assert.equal(search.phase, "failed", c.message);
      assert.equal(search.showing, false, c.message);
      assert.equal(refusalField(search.error!), c.field, c.message);
      assert.equal(search.error!.message, c.message);
      assert.equal(search.name, "x", "the typed text is kept");
    }
    // A failure on the server shows in place of the hits.
    const bridge = new FakeBridge();
    bridge.handle("sftp_search", () => {
      throw domainError("remote.operation_failed", "searching needs a shell on the server, and this account has none");
    });
    const search = model(bridge);
    await search.run("srv", "/srv");
    assert.equal(search.showing, true);
    assert.equal(refusalField(search.error!), "search");
  });

  test("Back to folder stops a running search", async () => {
    const bridge = new FakeBridge();
    const answer = deferred<SearchResult>();
    bridge.handle("sftp_search", () => answer.promise);
    bridge.handle("sftp_search_cancel", () => true);
    const search = model(bridge);
    const running = search.run("srv", "/srv");
    search.back();
    assert.equal(search.showing, false);
    answer.resolve({ hits: [], truncated: false, stopped: "cancelled" });
    await running;
    assert.ok(bridge.calls.some((c) => c.name === "sftp_search_cancel"));
  });

  test("a hit opens its folder with its name", () => {
    const cases = [
      { path: "/srv/app/Q3-Report.PDF", folder: "/srv/app", name: "Q3-Report.PDF" },
      { path: "/etc", folder: "/", name: "etc" },
      { path: "/srv/logs/", folder: "/srv", name: "logs" },
    ];
    for (const c of cases) assert.deepEqual(hitPlace({ path: c.path, is_dir: false, line: null }), { folder: c.folder, name: c.name });
  });
});
