// The Backup screen's words: the passphrase counted in UTF-8 bytes as the backend counts it,
// the report's counts as lines with what was left alone only when something was, and the name
// suggested for today's file.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { BackupRestoreReport } from "@klv/commands";
import { passphraseBytes, reportLines, suggestedName } from "../src/features/backup/words";

const report = (over: Partial<BackupRestoreReport> = {}): BackupRestoreReport => ({
  servers: 3,
  runbooks: 2,
  snippets: 1,
  jump_hosts: 0,
  identities: 1,
  routes: 1,
  alert_rules: 1,
  tunnels: 2,
  password_reentry_server_ids: [],
  kept_synced: 0,
  skipped_managed: 0,
  warnings: [],
  ...over,
});

describe("backup words", () => {
  test("passphrases are counted in bytes", () => {
    for (const [text, bytes] of [
      ["123456789", 9],
      ["ééééé", 10],
      ["crème brûlée", 15],
    ] as const)
      assert.equal(passphraseBytes(text), bytes, text);
  });

  test("report lines", () => {
    assert.deepEqual(reportLines(report()), [
      "3 servers, 1 identity, 0 jump hosts and 1 bastion route written",
      "2 runbooks and 1 snippet written",
      "1 alert rule and 2 tunnels in the backup",
    ]);
    const lines = reportLines(report({ kept_synced: 1, skipped_managed: 2 }));
    assert.equal(lines[3], "1 record left alone because sync keeps them");
    assert.equal(lines[4], "2 servers left out because your organization manages them");
  });

  test("suggested name", () => {
    assert.equal(suggestedName(new Date(2026, 0, 5)), "kelvantrim-2026-01-05.klvbackup");
  });
});
