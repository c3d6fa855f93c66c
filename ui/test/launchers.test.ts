import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { CommandError } from "../src/bridge/errors";
import { launch, launchersFor, newLaunchForm, rdpOptions, type LaunchForm } from "../src/features/servers/launchers";
import { domainError, FakeBridge } from "./fake_bridge";

describe("the launch menu", () => {
  test("offers the launchers of the profile's protocols, in a fixed order", () => {
    assert.deepEqual(launchersFor({ protocols: ["ssh"] }), []);
    assert.deepEqual(
      launchersFor({ protocols: ["rdp", "ssh", "anydesk", "vnc"] }).map((l) => l.label),
      ["Open in AnyDesk", "Open in VNC viewer", "Open in RDP client"],
    );
    assert.deepEqual(launchersFor({ protocols: ["rdp"] }).map((l) => l.kind), ["rdp"]);
  });

  test("asks for a window size only for a plain window, trimmed, and never a blank one", () => {
    const form = (more: Partial<LaunchForm>) => ({ ...newLaunchForm(), ...more });
    const cases: { form: LaunchForm; resolution: string | null }[] = [
      { form: form({ resolution: " 1280x720 " }), resolution: "1280x720" },
      { form: form({ resolution: "   " }), resolution: null },
      { form: form({ resolution: "1280x720", fullscreen: true }), resolution: null },
      { form: form({ resolution: "1280x720", dynamicResolution: true }), resolution: null },
      { form: form({ resolution: "1280x720", multiMonitor: true }), resolution: null },
    ];
    for (const c of cases) assert.equal(rdpOptions(c.form).resolution, c.resolution);
    // The defaults are the client's: clipboard and sound on, the rest off.
    assert.deepEqual(rdpOptions(newLaunchForm()), { fullscreen: false, resolution: null, clipboard: true, audio: true, dynamicResolution: false, multiMonitor: false });
  });
});

describe("a launch", () => {
  test("sends each launcher its options and reads its result as a sentence", async () => {
    const bridge = new FakeBridge()
      .handle("anydesk_launch", (a) => ({ state: a.serverId === "s1" ? "handed_off" : "client_running", path: "/usr/bin/anydesk", ignored_options: [] }))
      .handle("vnc_launch", () => null)
      .handle("rdp_launch", () => null);
    const client = new Client(bridge);
    const form = { ...newLaunchForm(), fileTransfer: true, fullscreen: true };
    assert.equal(await launch(client, "anydesk", "s1", form), "AnyDesk took over the connection");
    assert.equal(await launch(client, "anydesk", "s2", form), "AnyDesk is running");
    assert.equal(await launch(client, "vnc", "s1", form), "VNC viewer started");
    assert.equal(await launch(client, "rdp", "s1", newLaunchForm()), "RDP client started");
    assert.deepEqual(
      bridge.calls.map((c) => [c.name, c.args]),
      [
        ["anydesk_launch", { serverId: "s1", options: { file_transfer: true, fullscreen: true } }],
        ["anydesk_launch", { serverId: "s2", options: { file_transfer: true, fullscreen: true } }],
        ["vnc_launch", { serverId: "s1", options: { fullscreen: true } }],
        ["rdp_launch", { serverId: "s1", options: rdpOptions(newLaunchForm()) }],
      ],
    );
  });

  test("passes a refusal on as given, with the field it names", async () => {
    const bridge = new FakeBridge().handle("anydesk_launch", () => {
      throw domainError("validation.invalid_value", "this server has no AnyDesk ID or alias", { field: "anydesk_id" });
    });
    await assert.rejects(launch(new Client(bridge), "anydesk", "s1", newLaunchForm()), (e: unknown) => {
      assert.ok(e instanceof CommandError);
      assert.equal(e.message, "this server has no AnyDesk ID or alias");
      assert.equal(e.context.field, "anydesk_id");
      return true;
    });
  });
});
