// The page's production rule against the backend's own table (tests/models/data/), so that a
// badge or a typed-name confirmation never disagrees with the gate behind it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import type { SharedRecording } from "@klv/commands";
import { isProduction, isProductionServer } from "../src/components/server_filter";
import { sharedRowText } from "../src/features/recordings/shared_recordings";
import { readReview } from "../src/features/runbooks/approvals";
import { savedServer } from "./servers_fixture";

function cases(): { environment: string; production: boolean }[] {
  const source = process.env.KLV_UI_SRC;
  assert.ok(source, "KLV_UI_SRC names the page's sources");
  return JSON.parse(readFileSync(join(source, "..", "..", "tests", "models", "data", "production_cases.json"), "utf8")) as { environment: string; production: boolean }[];
}

test("the page reads production as the backend does, case by case", () => {
  const table = cases();
  assert.ok(table.length >= 10);
  for (const c of table) assert.equal(isProduction(c.environment), c.production, JSON.stringify(c.environment));
  assert.equal(isProduction(null), false);
  assert.equal(isProduction(undefined), false);
  assert.equal(isProductionServer(undefined), false);
  assert.equal(isProductionServer(savedServer({ environment: " Production " })), true);
});

test("the readers that mark a row production use the one rule", () => {
  const recording = (environment: string): SharedRecording =>
    ({ item_id: "i", org_id: "o", mine: false, removable: false, pending: false, title: "t", kind: "ssh", server_name: "s", environment, started_at: "2026-12-28T10:00:00Z", duration_secs: 1, shared_by: "u", shared_at: "2026-12-28T10:00:00Z", bookmarks: [], size_bytes: 1 }) as SharedRecording;
  for (const c of cases()) {
    assert.equal(sharedRowText(recording(c.environment)).production, c.production, `shared recording ${JSON.stringify(c.environment)}`);
    const review = readReview({ plan: { targets: [{ name: "h", environment: c.environment }] }, approval: {} });
    assert.equal(review.targets[0]?.production, c.production, `runbook approval target ${JSON.stringify(c.environment)}`);
  }
});
