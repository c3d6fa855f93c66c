// The Updates screen's readers against the fake bridge: the install's progress frames (a bar with
// a total, a count without, the later phases, and frames the page must ignore), and the store
// request with its refusal, and what the screen says of a refusal or a cancel.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { decodeError } from "../src/bridge/errors";
import { openStore, readPhase, refusalLines } from "../src/features/updates/updates_screen";
import { domainError, FakeBridge } from "./fake_bridge";

describe("install progress frames", () => {
  const cases: { frame: unknown; read: unknown }[] = [
    { frame: { phase: "downloading", downloaded: 0, total: 1000 }, read: { phase: "downloading", downloaded: 0, total: 1000 } },
    { frame: { phase: "downloading", downloaded: 512, total: null }, read: { phase: "downloading", downloaded: 512, total: null } },
    { frame: { phase: "verifying" }, read: { phase: "verifying" } },
    { frame: { phase: "installing" }, read: { phase: "installing" } },
    { frame: { phase: "downloading" }, read: null },
    { frame: { phase: "rebooting" }, read: null },
    { frame: "downloading", read: null },
    { frame: null, read: null },
  ];
  for (const c of cases)
    test(JSON.stringify(c.frame), () => {
      assert.deepEqual(readPhase(c.frame), c.read);
    });
});

describe("open the store", () => {
  test("the refusal of this platform is shown with its field", async () => {
    const bridge = new FakeBridge().handle("app_update_open_store", () => {
      throw domainError("validation.invalid_value", "this copy of Kelvantrim was not installed from Microsoft Store", { field: "updater" });
    });
    const error = await openStore(new Client(bridge));
    assert.equal(error?.message, "this copy of Kelvantrim was not installed from Microsoft Store");
    assert.equal(error?.context.field, "updater");
    assert.deepEqual(bridge.calls, [{ name: "app_update_open_store", args: {} }]);
  });
  test("a store that opens gives no error", async () => {
    const bridge = new FakeBridge().handle("app_update_open_store", () => null);
    assert.equal(await openStore(new Client(bridge)), null);
  });
});

describe("what a refusal says", () => {
  const refused = (code: string, message: string) => decodeError(domainError("remote.operation_failed", message, { statusCode: code }));
  test("a cancel is one message, at once and when the download's own answer comes", () => {
    assert.deepEqual(refusalLines(null, true), { words: "Download cancelled", detail: null });
    assert.deepEqual(refusalLines(refused("cancelled", "update download cancelled"), false), { words: "Download cancelled", detail: null });
    assert.deepEqual(refusalLines(refused("cancelled", "update download cancelled"), true), { words: "Download cancelled", detail: null });
  });
  test("other refusals keep the backend's words under their own", () => {
    const cases: { code: string; words: string | null }[] = [
      { code: "available_via_package_manager", words: "Update through your package manager" },
      { code: "available_for_download", words: "Download the new version from the Kelvantrim website" },
      { code: "signature_invalid", words: "The signature cannot be verified" },
      { code: "something_new", words: null },
    ];
    for (const c of cases) {
      const error = refused(c.code, `refused: ${c.code}`);
      const lines = refusalLines(error, false);
      assert.equal(lines.words, c.words, c.code);
      assert.equal(lines.detail?.message, `refused: ${c.code}`, c.code);
    }
    assert.deepEqual(refusalLines(null, false), { words: null, detail: null });
  });
});
