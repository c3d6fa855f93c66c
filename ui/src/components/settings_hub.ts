// How a screen sends the operator to one setting: it names the setting, the frame opens Settings,
// and the Settings screen brings that field into view with the keyboard on it. A request made
// before Settings is on screen waits for it.
import type { AppSettings } from "@klv/commands";

export type SettingName = keyof AppSettings | `default_ports.${"ssh" | "ftp" | "rdp" | "vnc"}`;

let handler: ((name: SettingName) => void) | null = null;
let waiting: SettingName | null = null;

export function requestSetting(name: SettingName): void {
  if (handler) handler(name);
  else waiting = name;
}

// Returns the function that stops handling.
export function handleSettingRequests(fn: (name: SettingName) => void): () => void {
  handler = fn;
  if (waiting !== null) {
    const name = waiting;
    waiting = null;
    fn(name);
  }
  return () => {
    if (handler === fn) handler = null;
  };
}
