import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { backgroundTeamError } from "../src/features/organization/organization";

describe("background team access line", () => {
  test("only a non-empty text from the sync status is shown", () => {
    const cases: [unknown, string | null][] = [
      [{ team_error: "The sync service is unavailable (HTTP 500)." }, "The sync service is unavailable (HTTP 500)."],
      [{ team_error: "<b>not markup</b>" }, "<b>not markup</b>"],
      [{ team_error: "" }, null],
      [{ team_error: null }, null],
      [{ team_error: 7 }, null],
      [{}, null],
      [null, null],
      ["team_error", null],
    ];
    for (const [status, expected] of cases) assert.equal(backgroundTeamError(status), expected, JSON.stringify(status));
  });
});
