// Every member of AppSettings, where it is shown and how it is edited. The table is typed by the
// generated record, so a member added to the backend fails the build until it has a place here.
import { ENUM_VALUES, type AppSettings } from "@klv/commands";

// `feature`: what the setting is for. A setting is shown only when this build has its feature;
// the others keep their stored values and come with their feature's screen. "internal" members
// are the settings file's own bookkeeping and never shown.
type Common = { group: GroupId; label: string; feature: Feature };
export type FieldInfo =
  | (Common & { kind: "flag"; hint?: string })
  | (Common & { kind: "number"; min: number; max: number; unit?: string })
  | (Common & { kind: "text" })
  | (Common & { kind: "path" })
  | (Common & { kind: "choice"; options: readonly string[] })
  | (Common & { kind: "ports" })
  | (Common & { kind: "fixed" });

export type Feature =
  | "internal"
  | "window"
  | "app_lock"
  | "terminals"
  | "servers"
  | "history"
  | "recording"
  | "notifications"
  | "remote_commands"
  | "interface_look"
  | "command_suggestions"
  | "transfers"
  | "health"
  | "phone_alerts"
  | "ai"
  | "remote_desktop"
  | "remote_audio"
  | "anydesk"
  | "editor"
  | "telemetry"
  | "team_presence"
  | "updates";

// The features this build has.
export const BUILT_FEATURES: ReadonlySet<Feature> = new Set<Feature>([
  "window",
  "app_lock",
  "terminals",
  "servers",
  "history",
  "recording",
  "notifications",
  "transfers",
  "remote_desktop",
  "anydesk",
  "editor",
  "phone_alerts",
  "health",
  "ai",
  "telemetry",
  "updates",
  "team_presence",
]);

export const PRESENCE_LOCKED = "Your organization does not let you hide your presence.";

// Whether policy_status says the organisation forbids hiding presence ("presence.opt_out" false).
export function presenceLocked(policyStatus: unknown): boolean {
  const policies = (policyStatus as { policies?: unknown } | null)?.policies;
  if (!Array.isArray(policies)) return false;
  return policies.some((p) => typeof p === "object" && p !== null && (p as { key?: unknown }).key === "presence.opt_out" && (p as { value?: unknown }).value === false);
}

export function shownField(info: FieldInfo): boolean {
  return BUILT_FEATURES.has(info.feature);
}

// Whether a shown setting means anything with the others as they stand: the endpoint is that of
// an OpenAI-compatible server; requests to Anthropic always go to its own API.
export function fieldApplies(key: keyof AppSettings, settings: Pick<AppSettings, "ai_suggestions_provider">): boolean {
  if (key === "ai_suggestions_endpoint") return settings.ai_suggestions_provider !== "anthropic";
  return true;
}

export type GroupId =
  | "general"
  | "security"
  | "appearance"
  | "terminal"
  | "ai"
  | "recording"
  | "connections"
  | "monitoring"
  | "desktop"
  | "editor"
  | "privacy"
  | "updates";

export const GROUPS: readonly { id: GroupId; title: string }[] = [
  { id: "general", title: "General" },
  { id: "security", title: "Security" },
  { id: "appearance", title: "Appearance" },
  { id: "terminal", title: "Terminal" },
  { id: "connections", title: "Connections and transfers" },
  { id: "monitoring", title: "Monitoring and history" },
  { id: "recording", title: "Session recording" },
  { id: "ai", title: "AI suggestions" },
  { id: "desktop", title: "Remote desktop" },
  { id: "editor", title: "Editor" },
  { id: "privacy", title: "Privacy and sharing" },
  { id: "updates", title: "Updates" },
];

const U16 = 65535;
const U32 = 4294967295;

export const FIELDS: { readonly [K in keyof AppSettings]-?: FieldInfo } = {
  schema_version: { group: "general", label: "Settings format version", kind: "fixed", feature: "internal" },
  start_at_login: { group: "general", label: "Start at login", kind: "flag", hint: "Starts hidden in the tray when you log in.", feature: "window" },
  keep_running_in_background: {
    group: "general",
    label: "Keep running in the background",
    kind: "flag",
    hint: "Closing the window hides it to the tray.",
    feature: "window",
  },
  onboarding_completed: { group: "general", label: "Introduction completed", kind: "flag", feature: "internal" },
  app_lock_timeout_minutes: { group: "security", label: "Lock after idle", kind: "number", min: 1, max: 1440, unit: "minutes", feature: "app_lock" },
  audit_full_command_text: { group: "security", label: "Record full command text in the audit log", kind: "flag", feature: "remote_commands" },
  theme: { group: "appearance", label: "Theme", kind: "choice", options: ENUM_VALUES.Theme, feature: "terminals" },
  ui_font: { group: "appearance", label: "Interface font", kind: "choice", options: ENUM_VALUES.UiFont, feature: "interface_look" },
  ui_density: { group: "appearance", label: "Density", kind: "choice", options: ENUM_VALUES.UiDensity, feature: "interface_look" },
  terminal_font: { group: "terminal", label: "Font", kind: "choice", options: ENUM_VALUES.TerminalFont, feature: "terminals" },
  terminal_font_size: { group: "terminal", label: "Font size", kind: "number", min: 10, max: 24, unit: "px", feature: "terminals" },
  terminal_line_height_percent: { group: "terminal", label: "Line height", kind: "number", min: 100, max: 200, unit: "%", feature: "terminals" },
  terminal_cursor_style: { group: "terminal", label: "Cursor", kind: "choice", options: ENUM_VALUES.TerminalCursorStyle, feature: "terminals" },
  terminal_background_opacity_percent: { group: "terminal", label: "Background opacity", kind: "number", min: 55, max: 100, unit: "%", feature: "terminals" },
  terminal_suggestions_enabled: { group: "terminal", label: "Command suggestions", kind: "flag", feature: "command_suggestions" },
  default_ports: { group: "connections", label: "Default ports", kind: "ports", feature: "servers" },
  transfer_conflict_policy: {
    group: "connections",
    label: "When a transferred file exists",
    kind: "choice",
    options: ENUM_VALUES.TransferConflictPolicy,
    feature: "transfers",
  },
  health_refresh_interval_ms: { group: "monitoring", label: "Health refresh interval", kind: "number", min: 1000, max: 60000, unit: "ms", feature: "health" },
  history_retention_days: { group: "monitoring", label: "Keep history for", kind: "number", min: 1, max: 3650, unit: "days", feature: "history" },
  background_health_enabled: { group: "monitoring", label: "Background health checks", kind: "flag", feature: "health" },
  background_health_interval_secs: { group: "monitoring", label: "Background check interval", kind: "number", min: 30, max: 1800, unit: "s", feature: "health" },
  phone_alerts_enabled: { group: "monitoring", label: "Alerts on the phone", kind: "flag", feature: "phone_alerts" },
  session_recording_enabled: { group: "recording", label: "Record sessions", kind: "flag", feature: "recording" },
  session_recording_retention_days: { group: "recording", label: "Keep recordings for", kind: "number", min: 1, max: 3650, unit: "days", feature: "recording" },
  session_recording_max_total_mb: { group: "recording", label: "Recordings may use up to", kind: "number", min: 64, max: 102400, unit: "MB", feature: "recording" },
  ai_suggestions_enabled: { group: "ai", label: "AI suggestions", kind: "flag", feature: "ai" },
  ai_suggestions_provider: { group: "ai", label: "Provider", kind: "choice", options: ENUM_VALUES.AiSuggestionsProvider, feature: "ai" },
  ai_suggestions_model: { group: "ai", label: "Model", kind: "text", feature: "ai" },
  ai_suggestions_endpoint: { group: "ai", label: "Endpoint", kind: "text", feature: "ai" },
  ai_suggestions_history: { group: "ai", label: "Commands of history sent", kind: "number", min: 0, max: 20, feature: "ai" },
  desktop_clipboard_enabled: { group: "desktop", label: "Share the clipboard", kind: "flag", feature: "remote_desktop" },
  desktop_audio_enabled: { group: "desktop", label: "Play remote audio", kind: "flag", feature: "remote_audio" },
  desktop_notifications_enabled: { group: "general", label: "Desktop notifications", kind: "flag", feature: "notifications" },
  anydesk_path: { group: "desktop", label: "AnyDesk program", kind: "path", feature: "anydesk" },
  editor_max_file_mib: { group: "editor", label: "Largest file to open", kind: "number", min: 1, max: 64, unit: "MiB", feature: "editor" },
  editor_keep_backup: { group: "editor", label: "Keep a backup when saving", kind: "flag", feature: "editor" },
  external_editor_path: { group: "editor", label: "External editor", kind: "path", feature: "editor" },
  telemetry_enabled: { group: "privacy", label: "Send usage statistics", kind: "flag", feature: "telemetry" },
  presence_sharing_enabled: { group: "privacy", label: "Show my presence to my team", kind: "flag", feature: "team_presence" },
  automatic_update_checks: { group: "updates", label: "Check for updates", kind: "flag", feature: "updates" },
  update_channel: { group: "updates", label: "Channel", kind: "choice", options: ENUM_VALUES.UpdateChannel, feature: "updates" },
};

// The names the choices go by, where a word or two more than the value is needed.
const CHOICE_LABELS: Record<string, string> = {
  jetbrains_mono: "JetBrains Mono",
  fira_code: "Fira Code",
  cascadia_code: "Cascadia Code",
  ibm_plex_mono: "IBM Plex Mono",
  source_code_pro: "Source Code Pro",
  dejavu_sans_mono: "DejaVu Sans Mono",
  system_mono: "System monospace",
  ibm_plex_sans: "IBM Plex Sans",
  noto_sans: "Noto Sans",
  tokyo_night: "Tokyo Night",
  github_dark: "GitHub Dark",
  github_light: "GitHub Light",
  one_dark: "One Dark",
  rose_pine: "Rosé Pine",
  high_contrast: "High contrast",
  openai_compatible: "OpenAI-compatible",
};

// "jetbrains_mono" -> "JetBrains Mono"; otherwise each word capitalised: "solarized_dark" ->
// "Solarized Dark".
export function choiceLabel(value: string): string {
  return CHOICE_LABELS[value] ?? value.split("_").map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(" ");
}
