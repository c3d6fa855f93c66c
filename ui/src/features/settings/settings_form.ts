// The settings form's text boxes: what they show for the stored settings, and the settings they
// give back (numbers parsed, empty paths as none), with a problem per box that holds no number.
import type { AppSettings, DefaultPorts } from "@klv/commands";
import { FIELDS } from "./settings_fields";
import { changedSettings, optionalText, type SettingKey } from "../../components/forms";

export type Texts = Partial<Record<string, string>>;
export const PORT_KEYS: readonly (keyof DefaultPorts)[] = ["ssh", "ftp", "rdp", "vnc"];

// The text shown in a number or path box for a stored value.
export function initialTexts(settings: AppSettings): Texts {
  const texts: Texts = {};
  for (const key of Object.keys(FIELDS) as SettingKey[]) {
    const info = FIELDS[key];
    if (info.kind === "number" || info.kind === "path" || info.kind === "text") texts[key] = String(settings[key] ?? "");
  }
  for (const port of PORT_KEYS) texts[`default_ports.${port}`] = String(settings.default_ports[port]);
  return texts;
}

const PORT_LABELS: Record<keyof DefaultPorts, string> = { ssh: "SSH port", ftp: "FTP port", rdp: "RDP port", vnc: "VNC port" };
export function portLabel(port: keyof DefaultPorts): string {
  return PORT_LABELS[port];
}

// A whole number from `min` to `max`, or the sentence that says so.
function inRange(text: string, label: string, min: number, max: number, unit?: string): { value: number } | { problem: string } {
  const trimmed = text.trim();
  const value = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
  if (Number.isSafeInteger(value) && value >= min && value <= max) return { value };
  return { problem: `${label} must be a number from ${min} to ${max}${unit ? ` ${unit}` : ""}` };
}

// The draft with the typed texts read back, and every problem at once by field (a port by
// "default_ports.<port>"): the ranges are those the backend holds the settings to.
export function readDraft(draft: AppSettings, texts: Texts): { settings: AppSettings; problems: Record<string, string> } {
  const settings = { ...draft, default_ports: { ...draft.default_ports } } as AppSettings;
  const problems: Record<string, string> = {};
  const writable = settings as unknown as Record<string, unknown>;
  for (const key of Object.keys(FIELDS) as SettingKey[]) {
    const info = FIELDS[key];
    const text = texts[key] ?? "";
    if (info.kind === "number") {
      const parsed = inRange(text, info.label, info.min, info.max, info.unit);
      if ("problem" in parsed) problems[key] = parsed.problem;
      else writable[key] = parsed.value;
    } else if (info.kind === "path") {
      writable[key] = optionalText(text);
    } else if (info.kind === "text") {
      writable[key] = text;
    }
  }
  for (const port of PORT_KEYS) {
    const parsed = inRange(texts[`default_ports.${port}`] ?? "", PORT_LABELS[port], 1, 65535);
    if ("problem" in parsed) problems[`default_ports.${port}`] = parsed.problem;
    else settings.default_ports[port] = parsed.value;
  }
  return { settings, problems };
}


// How many fields differ: each default port counts as one.
export function changeCount(saved: AppSettings, settings: AppSettings): number {
  let count = 0;
  for (const key of changedSettings(saved, settings)) {
    if (key === "default_ports") count += PORT_KEYS.filter((p) => saved.default_ports[p] !== settings.default_ports[p]).length;
    else count += 1;
  }
  return count;
}
