// The Settings page's "What is sent" against the catalogue the backend checks every event with:
// the same events, the same properties, the same values.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { TELEMETRY_EVENTS } from "../src/features/settings/telemetry_list";
import { BUILT_FEATURES } from "../src/features/settings/settings_fields";

test("the page's list is the backend's catalogue", () => {
  const src = process.env.KLV_UI_SRC;
  assert.ok(src, "KLV_UI_SRC names the page's sources");
  const catalog = JSON.parse(readFileSync(join(src, "..", "..", "src", "telemetry", "catalog.json"), "utf8")) as {
    events: Record<string, Record<string, string[] | string>>;
  };
  assert.deepEqual(TELEMETRY_EVENTS, catalog.events);
  assert.ok(BUILT_FEATURES.has("telemetry"));
});
