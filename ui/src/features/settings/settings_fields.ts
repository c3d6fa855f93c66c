// Every member of AppSettings, where it is shown and how it is edited. The table is typed by the
// generated record, so a member added to the backend fails the build until it has a place here.
import { ENUM_VALUES, type AppSettings } from "@klv/commands";

export type FieldInfo =
  | { group: GroupId; label: string; kind: "flag"; hint?: string }
  | { group: GroupId; label: string; kind: "number"; max: number; unit?: string }
  | { group: GroupId; label: string; kind: "text" }
  | { group: GroupId; label: string; kind: "path" }
  | { group: GroupId; label: string; kind: "choice"; options: readonly string[] }
  | { group: GroupId; label: string; kind: "ports" }
  | { group: GroupId; label: string; kind: "fixed" };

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
  schema_version: { group: "general", label: "Settings format version", kind: "fixed" },
  start_at_login: { group: "general", label: "Start at login", kind: "flag", hint: "Starts hidden in the tray when you log in." },
  keep_running_in_background: {
    group: "general",
    label: "Keep running in the background",
    kind: "flag",
    hint: "Closing the window hides it to the tray.",
  },
  onboarding_completed: { group: "general", label: "Introduction completed", kind: "flag" },
  app_lock_timeout_minutes: { group: "security", label: "Lock after idle", kind: "number", max: U32, unit: "minutes (0: never)" },
  audit_full_command_text: { group: "security", label: "Record full command text in the audit log", kind: "flag" },
  theme: { group: "appearance", label: "Theme", kind: "choice", options: ENUM_VALUES.Theme },
  ui_font: { group: "appearance", label: "Interface font", kind: "choice", options: ENUM_VALUES.UiFont },
  ui_density: { group: "appearance", label: "Density", kind: "choice", options: ENUM_VALUES.UiDensity },
  terminal_font: { group: "terminal", label: "Font", kind: "choice", options: ENUM_VALUES.TerminalFont },
  terminal_font_size: { group: "terminal", label: "Font size", kind: "number", max: U16, unit: "px" },
  terminal_line_height_percent: { group: "terminal", label: "Line height", kind: "number", max: U16, unit: "%" },
  terminal_cursor_style: { group: "terminal", label: "Cursor", kind: "choice", options: ENUM_VALUES.TerminalCursorStyle },
  terminal_background_opacity_percent: { group: "terminal", label: "Background opacity", kind: "number", max: U16, unit: "%" },
  terminal_suggestions_enabled: { group: "terminal", label: "Command suggestions", kind: "flag" },
  default_ports: { group: "connections", label: "Default ports", kind: "ports" },
  transfer_conflict_policy: {
    group: "connections",
    label: "When a transferred file exists",
    kind: "choice",
    options: ENUM_VALUES.TransferConflictPolicy,
  },
  health_refresh_interval_ms: { group: "monitoring", label: "Health refresh interval", kind: "number", max: Number.MAX_SAFE_INTEGER, unit: "ms" },
  history_retention_days: { group: "monitoring", label: "Keep history for", kind: "number", max: U32, unit: "days" },
  background_health_enabled: { group: "monitoring", label: "Background health checks", kind: "flag" },
  background_health_interval_secs: { group: "monitoring", label: "Background check interval", kind: "number", max: U32, unit: "s" },
  phone_alerts_enabled: { group: "monitoring", label: "Alerts on the phone", kind: "flag" },
  session_recording_enabled: { group: "recording", label: "Record sessions", kind: "flag" },
  session_recording_retention_days: { group: "recording", label: "Keep recordings for", kind: "number", max: U32, unit: "days" },
  session_recording_max_total_mb: { group: "recording", label: "Recordings may use up to", kind: "number", max: U32, unit: "MB" },
  ai_suggestions_enabled: { group: "ai", label: "AI suggestions", kind: "flag" },
  ai_suggestions_provider: { group: "ai", label: "Provider", kind: "choice", options: ENUM_VALUES.AiSuggestionsProvider },
  ai_suggestions_model: { group: "ai", label: "Model", kind: "text" },
  ai_suggestions_endpoint: { group: "ai", label: "Endpoint", kind: "text" },
  ai_suggestions_history: { group: "ai", label: "Commands of history sent", kind: "number", max: 255 },
  desktop_clipboard_enabled: { group: "desktop", label: "Share the clipboard", kind: "flag" },
  desktop_audio_enabled: { group: "desktop", label: "Play remote audio", kind: "flag" },
  desktop_notifications_enabled: { group: "desktop", label: "Desktop notifications", kind: "flag" },
  anydesk_path: { group: "desktop", label: "AnyDesk program", kind: "path" },
  editor_max_file_mib: { group: "editor", label: "Largest file to open", kind: "number", max: U32, unit: "MiB" },
  editor_keep_backup: { group: "editor", label: "Keep a backup when saving", kind: "flag" },
  external_editor_path: { group: "editor", label: "External editor", kind: "path" },
  telemetry_enabled: { group: "privacy", label: "Send usage statistics", kind: "flag" },
  presence_sharing_enabled: { group: "privacy", label: "Show my presence to my team", kind: "flag" },
  automatic_update_checks: { group: "updates", label: "Check for updates", kind: "flag" },
  update_channel: { group: "updates", label: "Channel", kind: "choice", options: ENUM_VALUES.UpdateChannel },
};

// "tokyo_night" -> "tokyo night"
export function choiceLabel(value: string): string {
  return value.replace(/_/g, " ");
}
