import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import type { AppSettings } from "@klv/commands";
import { changedSettings } from "../src/components/forms";
import { changeCount, initialTexts, readDraft } from "../src/features/settings/settings_form";
import { choiceLabel, fieldApplies, FIELDS, shownField } from "../src/features/settings/settings_fields";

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

  // Every box outside its range is named at once, in a sentence with the range the backend
  // holds it to, and the stored value is kept.
  test("boxes outside their ranges are named together, and their values kept", () => {
    const texts = {
      ...initialTexts(DEFAULTS),
      ai_suggestions_history: "21",
      "default_ports.vnc": "59o0",
      "default_ports.ssh": "0",
      history_retention_days: "",
      terminal_font_size: "9",
      app_lock_timeout_minutes: "1441",
    };
    const { settings, problems } = readDraft(DEFAULTS, texts);
    assert.deepEqual(problems, {
      ai_suggestions_history: "Commands of history sent must be a number from 0 to 20",
      history_retention_days: "Keep history for must be a number from 1 to 3650 days",
      terminal_font_size: "Font size must be a number from 10 to 24 px",
      app_lock_timeout_minutes: "Lock after idle must be a number from 1 to 1440 minutes",
      "default_ports.vnc": "VNC port must be a number from 1 to 65535",
      "default_ports.ssh": "SSH port must be a number from 1 to 65535",
    });
    assert.equal(settings.ai_suggestions_history, 5);
    assert.equal(settings.default_ports.vnc, 5900);
    assert.equal(settings.default_ports.ssh, 22);
  });

  test("the changes are counted by field, each default port as one", () => {
    const texts = { ...initialTexts(DEFAULTS), "default_ports.ssh": "2222", "default_ports.ftp": "2121", terminal_font_size: "14" };
    assert.equal(changeCount(DEFAULTS, readDraft(DEFAULTS, texts).settings), 3);
    assert.equal(changeCount(DEFAULTS, DEFAULTS), 0);
  });

  test("only settings of features this build has are shown, and no internal member", () => {
    const shown = (Object.keys(FIELDS) as (keyof AppSettings)[]).filter((key) => shownField(FIELDS[key]));
    for (const key of ["schema_version", "onboarding_completed", "ui_density"] as const) assert.ok(!shown.includes(key), key);
    for (const key of ["terminal_font", "default_ports", "session_recording_enabled", "app_lock_timeout_minutes", "keep_running_in_background", "anydesk_path", "ai_suggestions_enabled", "telemetry_enabled", "update_channel"] as const) assert.ok(shown.includes(key), key);
  });

  test("the endpoint is asked for only where requests go to it", () => {
    const cases: [AppSettings["ai_suggestions_provider"], boolean][] = [["anthropic", false], ["openai_compatible", true]];
    for (const [provider, asked] of cases) {
      assert.equal(fieldApplies("ai_suggestions_endpoint", { ai_suggestions_provider: provider }), asked, provider);
      assert.equal(fieldApplies("ai_suggestions_model", { ai_suggestions_provider: provider }), true, provider);
    }
  });

  // The backend's table of the settings record (tests/store/settings/data): what a feature of this
  // build reads is on the screen, the rest is not, and every box holds to the backend's bounds.
  const table = JSON.parse(
    readFileSync(path.join(process.env.KLV_UI_SRC ?? "ui/src", "..", "..", "tests", "store", "settings", "data", "settings_on_screen.json"), "utf8"),
  ) as { on_screen: string[]; off_screen: string[]; bounds: Record<string, [number, number]> };
  test("every setting a built feature reads is on the screen, and no other", () => {
    const fields = FIELDS as Record<string, (typeof FIELDS)[keyof AppSettings]>;
    assert.deepEqual(Object.keys(FIELDS).sort(), [...table.on_screen, ...table.off_screen].sort());
    for (const key of table.on_screen) assert.ok(shownField(fields[key]!), `${key} is not on the Settings screen`);
    for (const key of table.off_screen) assert.ok(!shownField(fields[key]!), `${key} is on the Settings screen`);
  });
  for (const [key, [min, max]] of Object.entries(table.bounds))
    test(`the box of ${key} holds to the backend's ${min} to ${max}`, () => {
      const problem = (value: number) => readDraft(DEFAULTS, { ...initialTexts(DEFAULTS), [key]: String(value) }).problems[key];
      assert.equal(problem(min), undefined);
      assert.equal(problem(max), undefined);
      assert.ok(problem(max + 1), `${max + 1} is taken`);
      if (min > 0) assert.ok(problem(min - 1), `${min - 1} is taken`);
    });

  const labels: [string, string][] = [
    ["jetbrains_mono", "JetBrains Mono"],
    ["ibm_plex_mono", "IBM Plex Mono"],
    ["tokyo_night", "Tokyo Night"],
    ["solarized_dark", "Solarized Dark"],
    ["github_light", "GitHub Light"],
    ["underline", "Underline"],
  ];
  for (const [value, label] of labels) test(`the choice ${value} reads “${label}”`, () => assert.equal(choiceLabel(value), label));
});
