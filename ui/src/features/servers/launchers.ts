// Opening a saved server in an outside remote-desktop program: which launchers a profile's
// protocols offer, the options each one takes, and the sentence its result reads as.
import type { AnyDeskOptionsIn, RdpOptionsIn, Server, VncOptionsIn } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { featureUsed } from "../../components/telemetry";

export type LauncherKind = "anydesk" | "vnc" | "rdp";

export interface Launcher {
  kind: LauncherKind;
  label: string;
}

// In this order, each only when the profile names its protocol.
const LAUNCHERS: Launcher[] = [
  { kind: "anydesk", label: "Open in AnyDesk" },
  { kind: "vnc", label: "Open in VNC viewer" },
  { kind: "rdp", label: "Open in RDP client" },
];

export function launchersFor(server: Pick<Server, "protocols">): Launcher[] {
  return LAUNCHERS.filter((l) => server.protocols.includes(l.kind));
}

// What the options form holds; every field starts at the launcher's own default.
export interface LaunchForm {
  fileTransfer: boolean;
  fullscreen: boolean;
  resolution: string; // "" for none
  clipboard: boolean;
  audio: boolean;
  dynamicResolution: boolean;
  multiMonitor: boolean;
}

export function newLaunchForm(): LaunchForm {
  return { fileTransfer: false, fullscreen: false, resolution: "", clipboard: true, audio: true, dynamicResolution: false, multiMonitor: false };
}

export function anydeskOptions(form: LaunchForm): AnyDeskOptionsIn {
  return { file_transfer: form.fileTransfer, fullscreen: form.fullscreen };
}

export function vncOptions(form: LaunchForm): VncOptionsIn {
  return { fullscreen: form.fullscreen };
}

// The window size is only asked of a plain window; a blank one is none.
export function rdpOptions(form: LaunchForm): RdpOptionsIn {
  const plainWindow = !form.fullscreen && !form.dynamicResolution && !form.multiMonitor;
  const resolution = form.resolution.trim();
  return {
    fullscreen: form.fullscreen,
    resolution: plainWindow && resolution !== "" ? resolution : null,
    clipboard: form.clipboard,
    audio: form.audio,
    dynamicResolution: form.dynamicResolution,
    multiMonitor: form.multiMonitor,
  };
}

// Starts the program; the sentence that tells what happened. A refusal is thrown as the
// client's CommandError.
export async function launch(client: Client, kind: LauncherKind, serverId: string, form: LaunchForm): Promise<string> {
  switch (kind) {
    case "anydesk": {
      const outcome = await client.call("anydesk_launch", { serverId, options: anydeskOptions(form) });
      featureUsed("anydesk");
      return outcome.state === "handed_off" ? "AnyDesk took over the connection" : "AnyDesk is running";
    }
    case "vnc":
      await client.call("vnc_launch", { serverId, options: vncOptions(form) });
      featureUsed("vnc");
      return "VNC viewer started";
    case "rdp":
      await client.call("rdp_launch", { serverId, options: rdpOptions(form) });
      featureUsed("rdp");
      return "RDP client started";
  }
}
