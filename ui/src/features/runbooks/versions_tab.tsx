// The Versions tab: every version newest first (number, local time, author, source in words, the
// plan hash's first 12 digits), the chosen version's text and its line diff against the current
// one, and Restore, which saves it as the next version.
import { useEffect, useState } from "preact/hooks";
import type { Runbook, RunbookVersion } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { localTime } from "../../components/dates";
import { ErrorLine } from "../../components/error_line";
import { Question } from "./question";
import { Numbered } from "./run_parts";
import { canRestore, lineDiff, newestFirst, restoreQuestion, shortHash, sourceText } from "./versions";

export function VersionsTab({ runbook, onRestored }: { runbook: Runbook; onRestored: () => void }) {
  const shell = useShell();
  const [versions, setVersions] = useState<RunbookVersion[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [asking, setAsking] = useState(false);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    let live = true;
    shell.client.call("runbook_versions_list", { runbookId: runbook.id }).then(
      (list) => {
        if (!live) return;
        const sorted = newestFirst(list);
        setVersions(sorted);
        if (!sorted.some((v) => v.id === chosen)) setChosen(sorted[0]?.id ?? null);
      },
      (e) => live && setError(decodeError(e)),
    );
    return () => {
      live = false;
    };
  }, [runbook.id, runbook.updated_at, reload]);
  if (!versions) return error ? <ErrorLine error={error} /> : <p class="progress">Reading the versions…</p>;
  const version = versions.find((v) => v.id === chosen) ?? null;
  const current = versions[0] ?? null;
  const restore = async (v: RunbookVersion) => {
    setAsking(false);
    try {
      await shell.client.call("runbook_version_restore", { runbookId: runbook.id, versionId: v.id });
      shell.toast("success", `Version ${v.number} was restored.`);
      setReload((n) => n + 1);
      onRestored();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  return (
    <div class="rb-versions" id="rb-versions">
      {versions.length === 0 && <p class="note">No versions yet.</p>}
      <table class="rb-version-list" id="rb-version-list">
        <thead>
          <tr>
            <th>Version</th>
            <th>Time</th>
            <th>Author</th>
            <th>Source</th>
            <th>Plan hash</th>
          </tr>
        </thead>
        <tbody>
          {versions.map((v) => (
            <tr key={v.id} data-number={v.number} class={v.id === chosen ? "selected" : ""} aria-selected={v.id === chosen} onClick={() => setChosen(v.id)}>
              <td>{v.number}</td>
              <td>{localTime(v.created_at)}</td>
              <td>{v.author || "—"}</td>
              <td class="rb-version-source">{sourceText(v)}</td>
              <td>
                <code class="mono">{shortHash(v.plan_hash)}</code>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {error && <ErrorLine error={error} />}
      {version && current && (
        <div class="rb-version-detail" id="rb-version-detail" data-number={version.number}>
          <div class="actions">
            <strong>Version {version.number}</strong>
            {canRestore(version, versions, runbook.builtin) && (
              <button type="button" id="rb-restore" onClick={() => setAsking(true)}>
                Restore
              </button>
            )}
          </div>
          {version.id === current.id ? (
            <Numbered text={version.content_yaml} id="rb-version-text" />
          ) : (
            <>
              <p class="note">Changes from version {version.number} to the current text (version {current.number}):</p>
              <pre class="mono rb-diff" id="rb-version-diff">
                {lineDiff(version.content_yaml, current.content_yaml).map((l, i) => (
                  <div key={i} class={`diff-${l.kind}`}>
                    {l.kind === "added" ? "+ " : l.kind === "removed" ? "- " : "  "}
                    {l.text}
                  </div>
                ))}
              </pre>
            </>
          )}
        </div>
      )}
      {asking && version && <Question id="rb-restore-question" text={restoreQuestion(version, versions)} yes="Restore" onYes={() => void restore(version)} onNo={() => setAsking(false)} />}
    </div>
  );
}
