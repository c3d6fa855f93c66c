// The settings form's text boxes: what they show for the stored settings, and the settings they
// give back (numbers parsed, empty paths as none), with a problem per box that holds no number.
import type { AppSettings, DefaultPorts } from "@klv/commands";
import { FIELDS } from "./settings_fields";
import { optionalText, parseWhole, type SettingKey } from "../../components/forms";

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

// The draft with the typed texts read back; problems by field when a text is no number.
export function readDraft(draft: AppSettings, texts: Texts): { settings: AppSettings; problems: Record<string, string> } {
  const settings = { ...draft, default_ports: { ...draft.default_ports } } as AppSettings;
  const problems: Record<string, string> = {};
  const writable = settings as unknown as Record<string, unknown>;
  for (const key of Object.keys(FIELDS) as SettingKey[]) {
    const info = FIELDS[key];
    const text = texts[key] ?? "";
    if (info.kind === "number") {
      const parsed = parseWhole(text, info.max);
      if ("problem" in parsed) problems[key] = parsed.problem;
      else writable[key] = parsed.value;
    } else if (info.kind === "path") {
      writable[key] = optionalText(text);
    } else if (info.kind === "text") {
      writable[key] = text;
    }
  }
  for (const port of PORT_KEYS) {
    const parsed = parseWhole(texts[`default_ports.${port}`] ?? "", 65535);
    if ("problem" in parsed) problems[`default_ports.${port}`] = parsed.problem;
    else settings.default_ports[port] = parsed.value;
  }
  return { settings, problems };
}

