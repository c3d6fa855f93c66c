// Texts from outside (servers, files, logs, the audit log) must reach the page as text: a page
// that could be made to run a script could call any command. No source may use an HTML sink.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

const SINKS = [/dangerouslySetInnerHTML/, /\.innerHTML\s*=/, /\.outerHTML\s*=/, /insertAdjacentHTML/, /document\.write/, /\beval\s*\(/, /new\s+Function\s*\(/];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? sources(full) : /\.(ts|tsx)$/.test(name) ? [full] : [];
  });
}

test("no page source writes HTML from text", () => {
  const root = process.env.KLV_UI_SRC;
  assert.ok(root, "KLV_UI_SRC names the page's source folder");
  const files = sources(root);
  assert.ok(files.length > 5);
  const found = files.flatMap((file) =>
    readFileSync(file, "utf8")
      .split("\n")
      .flatMap((line, i) => (SINKS.some((s) => s.test(line)) ? [`${path.relative(root, file)}:${i + 1}: ${line.trim()}`] : [])),
  );
  assert.deepEqual(found, []);
});
