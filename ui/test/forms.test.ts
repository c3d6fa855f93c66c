import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { decodeError } from "../src/bridge/errors";
import {
  auditQuery,
  changedSettings,
  EMPTY_FILTER,
  errorField,
  exportFileName,
  pageInfo,
  parseWhole,
  passphraseProblem,
  resetConfirmed,
  retryAfterSecs,
} from "../src/components/forms";
import { readChainReport, readAuditPage, readExportResult, ReplyShapeError } from "../src/features/audit/replies";
import { FIELDS, GROUPS } from "../src/features/settings/settings_fields";
import { domainError } from "./fake_bridge";

describe("passphrase forms", () => {
  const cases: { name: string; draft: { current: string; next: string; confirm: string }; current: boolean; problem: string | null }[] = [
    { name: "a first passphrase", draft: { current: "", next: "s3cret pass", confirm: "s3cret pass" }, current: false, problem: null },
    { name: "a change", draft: { current: "old", next: "new one", confirm: "new one" }, current: true, problem: null },
    { name: "a change without the current one", draft: { current: "", next: "n", confirm: "n" }, current: true, problem: "Enter the current passphrase." },
    { name: "nothing typed", draft: { current: "", next: "", confirm: "" }, current: false, problem: "Enter the new passphrase." },
    { name: "a mistyped confirmation", draft: { current: "", next: "abc", confirm: "abd" }, current: false, problem: "The two new passphrases differ." },
    // Spaces count: the passphrase is sent as typed.
    { name: "a confirmation that differs in a trailing space", draft: { current: "", next: "abc ", confirm: "abc" }, current: false, problem: "The two new passphrases differ." },
  ];
  for (const c of cases) test(c.name, () => assert.equal(passphraseProblem(c.draft, c.current), c.problem));

  test("the reset needs exactly RESET", () => {
    assert.equal(resetConfirmed("RESET"), true);
    for (const typed of ["reset", "RESET ", " RESET", "", "RESE"]) assert.equal(resetConfirmed(typed), false, typed);
  });

  test("the throttle's wait comes from a throttled refusal only", () => {
    assert.equal(retryAfterSecs(decodeError(domainError("app_lock.throttled", "wait", { retry_secs: "8" }))), 8);
    assert.equal(retryAfterSecs(decodeError(domainError("app_lock.throttled", "wait", {}))), null);
    assert.equal(retryAfterSecs(decodeError(domainError("app_lock.incorrect", "no", { retry_secs: "8" }))), null);
    assert.equal(retryAfterSecs(null), null);
  });
});

describe("settings form", () => {
  test("every field has a group that is shown", () => {
    const groups = new Set(GROUPS.map((g) => g.id));
    for (const [key, info] of Object.entries(FIELDS)) assert.ok(groups.has(info.group), key);
    for (const g of groups) assert.ok(Object.values(FIELDS).some((f) => f.group === g), `group ${g} is empty`);
  });

  test("changed members are found, nested ones included", () => {
    const saved = { theme: "dark", default_ports: { ssh: 22, ftp: 21, rdp: 3389, vnc: 5900 }, anydesk_path: null } as never;
    const draft = { theme: "dark", default_ports: { ssh: 2222, ftp: 21, rdp: 3389, vnc: 5900 }, anydesk_path: "/opt/anydesk" } as never;
    assert.deepEqual(changedSettings(saved, draft), ["default_ports", "anydesk_path"]);
    assert.deepEqual(changedSettings(saved, saved), []);
  });

  const numbers: [string, number, { value: number } | { problem: string }][] = [
    ["15", 4294967295, { value: 15 }],
    [" 0 ", 4294967295, { value: 0 }],
    ["65535", 65535, { value: 65535 }],
    ["65536", 65535, { problem: "Enter a number up to 65535." }],
    ["-1", 65535, { problem: "Enter a whole number." }],
    ["1.5", 65535, { problem: "Enter a whole number." }],
    ["1e3", 65535, { problem: "Enter a whole number." }],
    ["", 65535, { problem: "Enter a whole number." }],
    ["99999999999999999999", Number.MAX_SAFE_INTEGER, { problem: `Enter a number up to ${Number.MAX_SAFE_INTEGER}.` }],
  ];
  for (const [text, max, want] of numbers) test(`number field "${text}"`, () => assert.deepEqual(parseWhole(text, max), want));

  test("a refusal naming a field is shown at that field", () => {
    assert.equal(errorField(decodeError(domainError("validation.invalid_value", "too small", { field: "terminal_font_size" }))), "terminal_font_size");
    assert.equal(errorField(decodeError(domainError("internal.unexpected", "An unexpected internal error occurred."))), null);
  });
});

describe("audit log filters and pages", () => {
  test("empty filters are left out and dates become whole UTC days", () => {
    assert.deepEqual(auditQuery(EMPTY_FILTER, 0), { offset: 0, limit: 50 });
    assert.deepEqual(auditQuery({ ...EMPTY_FILTER, from: "2026-12-01", to: " 2026-12-02 ", action: " app_lock.unlock ", serverId: "srv-1", text: "  " }, 100, 25), {
      offset: 100,
      limit: 25,
      from: "2026-12-01T00:00:00.000Z",
      to: "2026-12-02T23:59:59.999Z",
      action: "app_lock.unlock",
      server_id: "srv-1",
    });
    // A full time is passed on for the backend to judge.
    assert.equal(auditQuery({ ...EMPTY_FILTER, from: "2026-12-01T10:00:00+01:00" }, 0).from, "2026-12-01T10:00:00+01:00");
  });

  const pages: [number, number, number, number, ReturnType<typeof pageInfo>][] = [
    [0, 0, 0, 50, { first: 0, last: 0, total: 0, previous: null, next: null }],
    [0, 50, 120, 50, { first: 1, last: 50, total: 120, previous: null, next: 50 }],
    [50, 50, 120, 50, { first: 51, last: 100, total: 120, previous: 0, next: 100 }],
    [100, 20, 120, 50, { first: 101, last: 120, total: 120, previous: 50, next: null }],
    [30, 50, 200, 50, { first: 31, last: 80, total: 200, previous: 0, next: 80 }],
  ];
  for (const [offset, shown, total, limit, want] of pages)
    test(`page at ${offset} showing ${shown} of ${total}`, () => assert.deepEqual(pageInfo(offset, shown, total, limit), want));

  test("the export's proposed name carries the day and format", () => {
    assert.equal(exportFileName("csv", new Date("2026-12-19T23:30:00Z")), "kelvantrim-audit-2026-12-19.csv");
    assert.equal(exportFileName("json", new Date("2026-01-02T00:00:00Z")), "kelvantrim-audit-2026-01-02.json");
  });
});

describe("audit replies", () => {
  const entry = { id: "e1", occurred_at: "2026-12-19T10:00:00.000Z", action: "settings.save", outcome: "success", count: 1, server_id: null, target: "<img src=x onerror=alert(1)>", detail: null, seq: 7, hash: "ab" };

  test("a page is read with its entries", () => {
    const page = readAuditPage({ entries: [entry], total: 1, offset: 0, limit: 50 });
    assert.equal(page.entries[0]!.target, "<img src=x onerror=alert(1)>");
    assert.equal(page.entries[0]!.occurredAt, "2026-12-19T10:00:00.000Z");
    assert.equal(page.entries[0]!.seq, 7);
  });

  test("a chain report with and without a broken row", () => {
    const base = { intact: true, checked: 3, removed: 0, scrubbed: 0, before_checkpoint: 0, head: { seq: 3, hash: "h3" }, checkpoint: { seq: 0, hash: "" }, first_broken: null };
    assert.equal(readChainReport(base).firstBroken, null);
    const broken = readChainReport({ ...base, intact: false, first_broken: { seq: 2, id: "e2", occurred_at: null, action: "x", reason: "hash mismatch" } });
    assert.deepEqual(broken.firstBroken, { seq: 2, id: "e2", occurredAt: null, action: "x", reason: "hash mismatch" });
  });

  const wrong: [string, () => unknown, RegExp][] = [
    ["a page without entries", () => readAuditPage({ total: 0, offset: 0, limit: 50 }), /`entries` is not a list/],
    ["an entry with a numeric id", () => readAuditPage({ entries: [{ ...entry, id: 5 }], total: 1, offset: 0, limit: 50 }), /`id` is not a text/],
    ["a report without its head", () => readChainReport({ intact: true, checked: 0, removed: 0, scrubbed: 0, before_checkpoint: 0, checkpoint: { seq: 0, hash: "" } }), /chain head: expected an object/],
    ["an export result with a text count", () => readExportResult({ written: "3", total: 3, truncated: false }), /`written` is not a number/],
    ["a list instead of an object", () => readExportResult([]), /expected an object/],
  ];
  for (const [name, read, message] of wrong)
    test(`${name} is refused`, () => assert.throws(read, (e: unknown) => e instanceof ReplyShapeError && message.test(e.message)));
});
