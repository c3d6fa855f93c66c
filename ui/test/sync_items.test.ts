// Conflict copies as the screens see them: which names are copies, and which record a copy was
// made beside.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { conflictNote, isConflictCopy, originalName, originalOf } from "../src/components/conflict_copy";

describe("conflict copies", () => {
  test("only a name ending in the suffix, with something before it, is a copy", () => {
    const cases: [string, boolean][] = [
      ["web (conflict copy)", true],
      ["web (conflict copy) (conflict copy)", true],
      [" (conflict copy)", false],
      ["web (Conflict Copy)", false],
      ["web (conflict copy) ", false],
      ["<img src=x onerror=alert(1)> (conflict copy)", true],
    ];
    for (const [name, copy] of cases) assert.equal(isConflictCopy(name), copy, name);
    assert.equal(originalName("web (conflict copy) (conflict copy)"), "web (conflict copy)");
    assert.equal(originalName("web"), null);
  });

  test("the original prefers the same host, port and user, and is never the copy itself", () => {
    type S = { id: string; name: string; host: string };
    const servers: S[] = [
      { id: "1", name: "web", host: "other.example" },
      { id: "2", name: "web", host: "web.example" },
      { id: "3", name: "web (conflict copy)", host: "web.example" },
      { id: "4", name: "db", host: "web.example" },
    ];
    const copy = servers[2]!;
    const near = originalOf(copy, servers, (s) => s.name, (s) => s.host === copy.host);
    assert.equal(near?.id, "2");
    assert.equal(originalOf(copy, servers, (s) => s.name)?.id, "1");
    assert.equal(originalOf(servers[0]!, servers, (s) => s.name), null);
    assert.equal(originalOf(copy, [copy], (s) => s.name), null);
  });

  test("the note names the kind of record", () => {
    assert.match(conflictNote("snippet"), /another device changed the same snippet\. Keep/);
  });
});
