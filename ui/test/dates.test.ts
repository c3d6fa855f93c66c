// One date format: the two forms of components/dates.ts, the chart axis and run lists through
// them, and no feature that formats a date or time of day by itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { localTime, shortTime } from "../src/components/dates";
import { timeLabel } from "../src/components/chart_format";
import { clockText } from "../src/features/runbooks/runs";
import { localTime as approvalTime } from "../src/features/runbooks/approvals";

const AT = "2026-12-29T03:04:16Z";

test("the long and the short form, in the desktop's locale", () => {
  const d = new Date(AT);
  assert.equal(localTime(AT), new Intl.DateTimeFormat(undefined, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" }).format(d));
  assert.equal(shortTime(AT), new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(d));
  assert.equal(shortTime(AT, false), new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(d));
  assert.equal(shortTime(d.getTime()), shortTime(AT));
  assert.equal(shortTime("not a time"), "not a time");
  assert.equal(shortTime(null), "—");
});

test("charts, run lists and approvals say times in those forms", () => {
  const secs = Date.parse(AT) / 1000;
  assert.equal(timeLabel(secs, true), shortTime(AT));
  assert.equal(timeLabel(secs, false), shortTime(AT, false));
  assert.equal(clockText(AT), shortTime(AT));
  assert.equal(approvalTime(AT), localTime(AT));
  assert.equal(approvalTime(null), "");
});

// Machine forms are not shown dates: a datetime-local field's value and a proposed file name.
const MACHINE_FORMS = new Set(["features/incidents/incidents.ts", "features/alerts/maintenance.ts", "features/recordings/recordings.ts", "features/backup/words.ts"]);

const SELF_FORMATTING: { what: string; pattern: RegExp }[] = [
  { what: "a toLocale call on a date", pattern: /\.toLocale(Date|Time)String\(|new Date\([^)]*\)\.toLocaleString\(|\b(d|t|date|when|at)\.toLocaleString\(/ },
  { what: "a date formatter of its own", pattern: /Intl\.DateTimeFormat\((?!\)\.resolvedOptions\(\))/ },
  { what: "a time of day put together by hand", pattern: /getHours\(\)|getUTCHours\(\)/ },
];

function sources(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sources(path));
    else if (/\.tsx?$/.test(name)) out.push(path);
  }
  return out;
}

test("no feature formats a date itself", () => {
  const src = process.env.KLV_UI_SRC;
  assert.ok(src, "KLV_UI_SRC names the page's sources");
  const files = sources(join(src, "features"));
  assert.ok(files.length > 50, `only ${files.length} feature files found`);
  const found: string[] = [];
  for (const file of files) {
    const name = relative(src, file).split("\\").join("/");
    if (MACHINE_FORMS.has(name)) continue;
    readFileSync(file, "utf8")
      .split("\n")
      .forEach((line, i) => {
        for (const rule of SELF_FORMATTING) if (rule.pattern.test(line)) found.push(`${name}:${i + 1}: ${rule.what}: ${line.trim()}`);
      });
  }
  assert.deepEqual(found, []);
});

test("the check finds what it looks for", () => {
  const hits = (line: string) => SELF_FORMATTING.filter((r) => r.pattern.test(line)).map((r) => r.what);
  assert.deepEqual(hits("{new Date(a.fired_at).toLocaleString()}"), ["a toLocale call on a date"]);
  assert.deepEqual(hits("x.toLocaleTimeString()"), ["a toLocale call on a date"]);
  assert.deepEqual(hits('new Intl.DateTimeFormat("en", {})'), ["a date formatter of its own"]);
  assert.deepEqual(hits("`${pad(d.getHours())}:${pad(d.getMinutes())}`"), ["a time of day put together by hand"]);
  assert.deepEqual(hits("Intl.DateTimeFormat().resolvedOptions().timeZone"), []);
  assert.deepEqual(hits('bytes.toLocaleString("en")'), []);
  assert.deepEqual(hits("filter.toLocaleLowerCase()"), []);
});
