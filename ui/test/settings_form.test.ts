import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { AppSettings } from "@klv/commands";
import { changedSettings } from "../src/components/forms";
import { initialTexts, readDraft } from "../src/features/settings/settings_form";

// The defaults as the backend writes them (typed by the generated record, so a member added
// there must be added here).
const DEFAULTS: AppSettings = {
  schema_version: 1,
  theme: "system",
  ui_font: "system",
  ui_density: "comfortable",
  terminal_font: "jetbrains_mono",
  terminal_font_size: 13,
  terminal_line_height_percent: 100,
  terminal_cursor_style: "block",
  terminal_background_opacity_percent: 100,
  terminal_suggestions_enabled: true,
  ai_suggestions_enabled: false,
  ai_suggestions_provider: "anthropic",
  ai_suggestions_model: "model-a",
  ai_suggestions_endpoint: "http://127.0.0.1:11434/v1",
  ai_suggestions_history: 5,
  session_recording_enabled: false,
  session_recording_retention_days: 30,
  session_recording_max_total_mb: 2048,
  default_ports: { ssh: 22, ftp: 21, rdp: 3389, vnc: 5900 },
  health_refresh_interval_ms: 3000,
  history_retention_days: 90,
  app_lock_timeout_minutes: 15,
  transfer_conflict_policy: "ask",
  desktop_clipboard_enabled: true,
  desktop_audio_enabled: true,
  desktop_notifications_enabled: true,
  phone_alerts_enabled: false,
  keep_running_in_background: false,
  start_at_login: false,
  onboarding_completed: false,
  telemetry_enabled: false,
  audit_full_command_text: false,
  automatic_update_checks: true,
  update_channel: "stable",
  anydesk_path: null,
  background_health_enabled: false,
  background_health_interval_secs: 60,
  editor_max_file_mib: 5,
  editor_keep_backup: false,
  external_editor_path: "/usr/bin/vim",
  presence_sharing_enabled: true,
};

describe("settings form", () => {
  test("the stored settings come back unchanged through the boxes", () => {
    const texts = initialTexts(DEFAULTS);
    assert.equal(texts["terminal_font_size"], "13");
    assert.equal(texts["anydesk_path"], "");
    assert.equal(texts["default_ports.rdp"], "3389");
    const { settings, problems } = readDraft(DEFAULTS, texts);
    assert.deepEqual(problems, {});
    assert.deepEqual(settings, DEFAULTS);
    assert.deepEqual(changedSettings(DEFAULTS, settings), []);
  });

  test("typed values are read back with their types; an emptied path is no path", () => {
    const texts = {
      ...initialTexts(DEFAULTS),
      terminal_font_size: " 17 ",
      "default_ports.ssh": "2222",
      anydesk_path: "  /opt/anydesk/anydesk ",
      external_editor_path: "   ",
      ai_suggestions_model: " spaced model ",
    };
    const { settings, problems } = readDraft(DEFAULTS, texts);
    assert.deepEqual(problems, {});
    assert.equal(settings.terminal_font_size, 17);
    assert.equal(settings.default_ports.ssh, 2222);
    assert.equal(settings.anydesk_path, "/opt/anydesk/anydesk");
    assert.equal(settings.external_editor_path, null);
    // Free text goes as typed; the backend judges it.
    assert.equal(settings.ai_suggestions_model, " spaced model ");
    assert.deepEqual(changedSettings(DEFAULTS, settings).sort(), ["ai_suggestions_model", "anydesk_path", "default_ports", "external_editor_path", "terminal_font_size"]);
    // The draft itself is left as it was.
    assert.equal(DEFAULTS.default_ports.ssh, 22);
  });

  test("boxes that hold no number are named, and their values kept", () => {
    const texts = { ...initialTexts(DEFAULTS), ai_suggestions_history: "256", "default_ports.vnc": "59o0", history_retention_days: "" };
    const { settings, problems } = readDraft(DEFAULTS, texts);
    assert.deepEqual(problems, {
      ai_suggestions_history: "Enter a number up to 255.",
      history_retention_days: "Enter a whole number.",
      "default_ports.vnc": "Enter a whole number.",
    });
    assert.equal(settings.ai_suggestions_history, 5);
    assert.equal(settings.default_ports.vnc, 5900);
  });
});
