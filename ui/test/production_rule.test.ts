// The page's production rule against the backend's own table (tests/models/data/), so that a
// badge or a typed-name confirmation never disagrees with the gate behind it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { isProduction, isProductionServer } from "../src/components/server_filter";
import { savedServer } from "./servers_fixture";

test("the page reads production as the backend does, case by case", () => {
  const source = process.env.KLV_UI_SRC;
  assert.ok(source, "KLV_UI_SRC names the page's sources");
  const table = JSON.parse(readFileSync(join(source, "..", "..", "tests", "models", "data", "production_cases.json"), "utf8")) as { environment: string; production: boolean }[];
  assert.ok(table.length >= 10);
  for (const c of table) assert.equal(isProduction(c.environment), c.production, JSON.stringify(c.environment));
  assert.equal(isProduction(null), false);
  assert.equal(isProduction(undefined), false);
  assert.equal(isProductionServer(undefined), false);
  assert.equal(isProductionServer(savedServer({ environment: " Production " })), true);
});
