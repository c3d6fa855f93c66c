// The Remote view's session state as the viewer's events move it, the calls to this computer
// waiting in turn, the sharing banner's reader, and the privacy-settings row against the fake
// bridge.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { offersSettings, openPrivacySettings } from "../src/features/connect/connect";
import {
  applyEvent,
  bannerText,
  dropCall,
  ended,
  MAX_WAITING_CALLS,
  newSession,
  queueCall,
  readHostShare,
  rangOut,
  readIncoming,
  ringingCalls,
  sendsInput,
  sharingText,
  stateLine,
  timeLeftText,
  type IncomingCall,
  type ViewSession,
} from "../src/features/connect/session";
import { domainError, FakeBridge } from "./fake_bridge";

const connected = {
  type: "connected",
  session_id: "s1",
  path: "direct",
  sas: "0042 0815",
  host_info: {
    hostname: "lab-1",
    os: "Debian GNU/Linux 12",
    displays: [
      { index: 0, name: "HDMI-1", width: 1920, height: 1080 },
      { index: 1, name: "DP-1", width: 1280, height: 1024 },
    ],
    active_display: 1,
    permissions: { control: true, clipboard: false },
  },
};

function run(s: ViewSession, ...events: unknown[]): ViewSession {
  return events.reduce<ViewSession>((acc, e) => applyEvent(acc, e), s);
}

describe("a Remote view session", () => {
  test("from the call to the picture: the code, host, displays, format, stats and permissions", () => {
    const start = newSession("k", "Ada", "laptop", "control");
    assert.equal(stateLine(start), "Calling Ada on laptop…");
    assert.equal(sendsInput(start), false);
    assert.equal(stateLine(run(start, { type: "connecting", sas: "0042 0815" })), "Compare this code with the other computer: 0042 0815");
    assert.equal(applyEvent(start, { type: "ringing", expires_in: 30 }, 5_000).expiresAt, 35_000);

    const s = run(start, connected, { type: "video_format", display: 1, width: 1280, height: 1024, codec: "jpeg" }, { type: "stats", fps: 29, kbps: 2100, rtt_ms: 12, path: "direct" });
    assert.equal(s.state, "connected");
    assert.equal(stateLine(s), null);
    assert.equal(s.sas, "0042 0815");
    assert.equal(s.hostname, "lab-1");
    assert.deepEqual(
      s.displays.map((d) => d.name),
      ["HDMI-1", "DP-1"],
    );
    assert.equal(s.display, 1);
    assert.deepEqual(s.format, { width: 1280, height: 1024, codec: "jpeg" });
    assert.deepEqual(s.stats, { fps: 29, kbps: 2100, rtt_ms: 12 });
    assert.equal(sendsInput(s), true);

    // The host switches control off: input stops; on again, it flows.
    const off = run(s, { type: "permissions", control: false, clipboard: true });
    assert.equal(sendsInput(off), false);
    assert.equal(off.permissions.clipboard, true);
    assert.equal(sendsInput(run(off, { type: "permissions", control: true, clipboard: true })), true);
  });

  test("a view-only session never sends input, whatever the host grants", () => {
    assert.equal(sendsInput(run(newSession("k", "Ada", "laptop", "view"), connected)), false);
  });

  test("the end is final, in words, and an unknown or malformed event changes nothing", () => {
    const s = run(newSession("k", "Ada", "laptop", "control"), connected);
    assert.equal(run(s, { type: "sparkles" }, null, 7, "text", [1]), s);
    const gone = run(s, { type: "ended", session_id: "s1", reason: "peer_ended" });
    assert.equal(stateLine(gone), "The other computer ended the session.");
    // Nothing after the end revives it.
    assert.equal(run(gone, connected, { type: "ended", reason: "connection_lost" }), gone);
    assert.equal(stateLine(ended(newSession("k", "Ada", "laptop", "control"), "rejected", "the device is busy")), "The call was refused: the device is busy");
  });

  test("a call that never connects ends in words, whoever refused it", () => {
    const calling = newSession("k", "Ada", "laptop", "control");
    for (const [reason, line] of [
      ["cancelled", "The call was cancelled."],
      ["declined", "The call was declined."],
      ["expired", "No answer: the call was not answered in time."],
      ["offline", "Connect went offline."],
      ["busy", "The call was refused: busy"],
      [undefined, "The call was declined."],
    ] as const) {
      const s = run(calling, { type: "ringing", expires_in: 30 }, { type: "rejected", session_id: "s1", reason });
      assert.equal(s.state, "ended", String(reason));
      assert.equal(stateLine(s), line);
      assert.equal(run(s, connected), s);
    }
  });

  test("the host's clipboard waits as a notice and is never applied by itself", () => {
    const s = run(newSession("k", "Ada", "laptop", "control"), connected, { type: "clipboard", text: "<b>x</b>" });
    assert.equal(s.hostClipboard, "<b>x</b>");
    assert.equal(run(s, { type: "clipboard", text: 5 }).hostClipboard, "<b>x</b>");
  });
});

describe("a call that rings to its end", () => {
  const ringing = applyEvent(newSession("k", "Ada", "laptop", "control"), { type: "ringing", expires_in: 30 }, 1_000);
  test("ends unanswered at its time, on this side as on the other", () => {
    const cases: [number, string][] = [
      [30_999, "calling"],
      [31_000, "ended"],
      [500_000, "ended"],
    ];
    for (const [now, state] of cases) assert.equal(rangOut(ringing, now).state, state, String(now));
    const out = rangOut(ringing, 31_000);
    assert.equal(stateLine(out), "No answer: the call was not answered in time.");
    // Only a ringing call: a connected or an unringing one is left as it is.
    const connected = applyEvent(ringing, { type: "connected", session_id: "s1", host_info: {} }, 2_000);
    assert.equal(rangOut(connected, 500_000), connected);
    const unrung = newSession("k", "Ada", "laptop", "control");
    assert.equal(rangOut(unrung, 500_000), unrung);
  });
  test("the calls to this computer whose time is up are no longer offered", () => {
    const at = (id: string, expiresIn?: number) =>
      readIncoming({ session_id: id, mode: "control", from: { handle: "ada" }, ...(expiresIn === undefined ? {} : { expires_in: expiresIn }) }, 0)!;
    const calls = [at("a", 10), at("b", 30), at("c")];
    assert.equal(ringingCalls(calls, 9_999), calls);
    assert.deepEqual(ringingCalls(calls, 10_000).map((c) => c.sessionId), ["b", "c"]);
    assert.deepEqual(ringingCalls(calls, 99_000).map((c) => c.sessionId), ["c"]);
    assert.equal(timeLeftText(calls[0]!.expiresAt, 0), "10 s left");
  });
});

describe("calls to this computer", () => {
  const call = (id: string, over: Record<string, unknown> = {}) => readIncoming({ session_id: id, mode: "control", from: { handle: "ada", device_name: "laptop", platform: "linux", same_account: true }, ...over }, 1_000)!;

  test("the caller by display name, else handle, else e-mail; the mode; the expiry", () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ display_name: "Ada L.", handle: "ada", email: "a@x" }, "Ada L."],
      [{ display_name: " ", handle: "ada", email: "a@x" }, "ada"],
      [{ email: "a@x" }, "a@x"],
    ];
    for (const [peer, name] of cases) assert.equal(readIncoming({ session_id: "s", mode: "view", from: peer }, 0)?.caller, name);
    const c = call("s1", { expires_in: 30, mode: "bogus" });
    assert.equal(c.mode, "view");
    assert.equal(c.expiresAt, 31_000);
    assert.equal(c.sameAccount, true);
    // The backend names the end of the ringing as a time.
    assert.equal(call("s2", { expires_at: new Date(61_000).toISOString() }).expiresAt, 61_000);
    assert.equal(readIncoming({ mode: "control" }, 0), null);
  });

  test("up to three wait in turn, a repeat is not added twice, a closed one leaves", () => {
    let list: IncomingCall[] = [];
    for (const id of ["a", "b", "a", "c", "d"]) list = queueCall(list, call(id));
    assert.equal(MAX_WAITING_CALLS, 3);
    assert.deepEqual(
      list.map((c) => c.sessionId),
      ["a", "b", "c"],
    );
    list = dropCall(list, "a");
    assert.equal(list[0]?.sessionId, "b");
  });
});

test("the sharing banner names the viewer with the device, the code and the path", () => {
  const share = readHostShare({ session_id: "h1", state: "active", peer: { display_name: "Bob", device_name: "desk" }, sas: "1234 5678", path: "relay", permissions: { control: true, clipboard: false }, view_only: false })!;
  assert.equal(bannerText(share.peer, share.sas, share.path), "Your screen is shared with Bob (desk) · 1234 5678 · relay");
  // The strip across the window says whether the other side only sees the screen or controls it.
  assert.equal(sharingText(share), share.control ? "Bob (desk) is viewing and controlling this screen" : "Bob (desk) is viewing this screen");
  assert.equal(sharingText({ ...share, control: true }), "Bob (desk) is viewing and controlling this screen");
  assert.equal(sharingText({ ...share, control: false }), "Bob (desk) is viewing this screen");
  assert.equal(share.control, true);
  assert.equal(readHostShare({ state: "active" }), null);
});

test("system settings are offered only for a denied or unknown permission, and a refusal is shown", async () => {
  assert.deepEqual(
    ["granted", "denied", "unknown", "not_required", undefined].map(offersSettings),
    [false, true, true, false, false],
  );
  const bridge = new FakeBridge();
  const asked: unknown[] = [];
  bridge.handle("connect_open_privacy_settings", (args) => {
    asked.push(args["kind"]);
    throw domainError("remote.failed", `privacy settings for "${String(args["kind"])}" only exist on macOS`);
  });
  assert.equal(await openPrivacySettings(new Client(bridge), "screen"), 'privacy settings for "screen" only exist on macOS');
  assert.deepEqual(asked, ["screen"]);
});
