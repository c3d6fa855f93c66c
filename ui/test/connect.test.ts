// The Connect screen's texts and readers: the status lines for each state, where each refusal
// of the profile form goes, and the directory replies read defensively.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { ConnectStatus } from "@klv/commands";
import { deviceRows, lookupFailureText, NO_SERVICE_TEXT, NOT_FOUND_TEXT, personLine, profileField, SIGNED_OUT_TEXT, statusView } from "../src/features/connect/connect";
import { readLookup, readProfile } from "../src/features/connect/replies";

const base: ConnectStatus = {
  available: true,
  signed_in: true,
  online: false,
  accept_incoming: false,
  auto_accept_own: false,
  host_supported: false,
  handle: null,
  display_name: null,
  device_id: null,
  device_name: null,
  permissions: { screen: "not_required", accessibility: "not_required" },
  error: null,
};

describe("status texts", () => {
  const cases: { name: string; status: Partial<ConnectStatus>; notice: string | null; signIn: boolean; computer: string | null; known: string | null }[] = [
    { name: "no service", status: { available: false, signed_in: false }, notice: NO_SERVICE_TEXT, signIn: false, computer: null, known: null },
    { name: "signed out", status: { signed_in: false }, notice: SIGNED_OUT_TEXT, signIn: true, computer: null, known: null },
    { name: "not welcomed", status: {}, notice: null, signIn: false, computer: null, known: null },
    {
      name: "welcomed",
      status: { online: true, device_name: "laptop", handle: "ops.anna", display_name: "<b>Anna</b>", device_id: "d1" },
      notice: null,
      signIn: false,
      computer: "This computer: laptop",
      known: "Known to Connect as <b>Anna</b> (@ops.anna)",
    },
    { name: "welcomed without names", status: { online: true, device_id: "d1" }, notice: null, signIn: false, computer: null, known: null },
  ];
  for (const c of cases)
    test(c.name, () => {
      const v = statusView({ ...base, ...c.status });
      assert.equal(v.notice, c.notice);
      assert.equal(v.signIn, c.signIn);
      assert.equal(v.computer, c.computer);
      assert.equal(v.known, c.known);
    });
  test("the last problem as written", () => {
    assert.equal(statusView({ ...base, error: "Signed out of Kelvantrim." }).problem, "Signed out of Kelvantrim.");
    assert.deepEqual(statusView(null).marks, { available: false, signedIn: false, online: false });
  });
});

describe("refusals", () => {
  test("each beside its field", () => {
    assert.equal(profileField("connect.invalid_handle", "A username is 3-32 letters"), "handle");
    assert.equal(profileField("connect.handle_taken", "That username is taken."), "handle");
    assert.equal(profileField("connect.invalid", "A display name has at most 64 characters."), "display_name");
    assert.equal(profileField("connect.invalid", "The Connect service sent an invalid answer."), "top");
    assert.equal(profileField("connect.offline", "The Connect service cannot be reached."), "top");
    assert.equal(lookupFailureText("connect.not_found", "Enter a username or email."), NOT_FOUND_TEXT);
    assert.equal(lookupFailureText("connect.rate_limited", "Slow down."), "Slow down.");
  });
});

describe("reply readers", () => {
  test("a device without is_self and null names", () => {
    const r = readLookup({ user: { handle: null }, devices: [{ device_id: "d1", device_name: "desk", platform: "linux" }, { device_name: "no id" }] });
    assert.deepEqual(r.user, { handle: null, display_name: null });
    assert.deepEqual(deviceRows(r), [{ id: "d1", name: "desk", platform: "linux", self: false }]);
    assert.deepEqual(personLine(r), { name: null, handle: null });
  });
  test("the service's order is kept", () => {
    const r = readLookup({ user: { handle: "ops.anna", display_name: "Anna" }, devices: [{ device_id: "b", device_name: "B", platform: "p", is_self: true }, { device_id: "a", device_name: "A", platform: "p", is_self: false }] });
    assert.deepEqual(
      deviceRows(r).map((d) => d.id),
      ["b", "a"],
    );
    assert.deepEqual(personLine(r), { name: "Anna", handle: "@ops.anna" });
  });
  test("a profile of odd values reads as absent", () => {
    assert.deepEqual(readProfile({ handle: 5, display_name: ["x"] }), { handle: null, display_name: null });
    assert.deepEqual(readProfile(null), { handle: null, display_name: null });
  });
});
