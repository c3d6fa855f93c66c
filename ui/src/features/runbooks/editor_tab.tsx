// The Edit tab: the runbook's YAML in CodeMirror with line numbers, each validation issue marked
// on its line and listed (a click reveals the line), the preview of the steps beside it, Save
// (Ctrl+S) with its question when the runbook changed since it was opened, Duplicate for a
// built-in runbook, Export… and "Set secret…" for the secrets the text declares. Unsaved text is
// kept per runbook in sessionStorage, written once typing pauses and at once when the editor
// closes or the page goes away.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Runbook, RunbookPreview, RunbookValidation } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { loadCodeMirror, type EditorHandle } from "../../components/codemirror/codemirror_loader";
import { useShell } from "../../components/context";
import { AiDraftButton } from "../../components/ai_draft";
import { ErrorLine } from "../../components/error_line";
import { changedElsewhere, changedElsewhereText } from "../../components/conflict_copy";
import { FieldError } from "../../components/field_error";
import { BUILTIN_REFUSAL, CHANGED_QUESTION, changedSinceOpened, Debounced, type Draft, DRAFT_PAUSE_MS, DraftStore, draftOf, duplicateOf, issueMarks, issuePathWords, issueWords, savedAs, unsaved, withDescription, withName, withText } from "./editor";
import { Question } from "./question";
import { PreviewSteps, SecretDialog, useRerender } from "./run_parts";

export const drafts = new DraftStore(undefined, DRAFT_PAUSE_MS);
// A reload (or a closed window) keeps what was typed in the pause before it.
if (typeof window !== "undefined") window.addEventListener("pagehide", () => drafts.flush());

// What the page's tests read of the open editor (automation only).
export const editorProbe: { marks: { line: number; message: string }[]; draft: Draft | null; readOnly: boolean; setText: (text: string) => boolean } = { marks: [], draft: null, readOnly: false, setText: () => false };

export interface EditTabProps {
  // The runbook to edit, or null for a new one whose first text is `initial`.
  runbook: Runbook | null;
  initial?: Draft | null;
  onSaved(id: string): void;
  onDuplicate(draft: Draft): void;
  onDirty(dirty: boolean): void;
}

export function EditTab({ runbook, initial, onSaved, onDuplicate, onDirty }: EditTabProps) {
  const shell = useShell();
  const key = runbook?.id ?? null;
  const readOnly = runbook?.builtin === true;
  const [draft, setDraftState] = useState<Draft | null>(() => (runbook ? null : (drafts.get(null) ?? initial ?? null)));
  const [saveError, setSaveError] = useState<CommandError | null>(null);
  const [asking, setAsking] = useState(false);
  const [secretFor, setSecretFor] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [stale, setStale] = useState(false);
  const handle = useRef<EditorHandle | null>(null);
  const host = useRef<HTMLDivElement>(null);
  const latest = useRef<Draft | null>(draft);
  const validator = useMemo(() => new Debounced<RunbookValidation>(), []);
  const previewer = useMemo(() => new Debounced<RunbookPreview>(), []);
  useRerender(validator.subscribe.bind(validator));
  useRerender(previewer.subscribe.bind(previewer));
  // Another runbook, another screen or the lock screen: the text typed last is kept first.
  useEffect(() => () => drafts.flush(), []);

  const setDraft = (d: Draft) => {
    latest.current = d;
    setDraftState(d);
    if (!readOnly) drafts.put(d.id ?? key, d);
    onDirty(!readOnly && unsaved(d));
  };

  // Opens the runbook: its row read again (its updated_at is what a save compares), or the
  // unsaved text kept for it.
  useEffect(() => {
    if (!runbook) {
      const d = drafts.get(null) ?? initial ?? null;
      if (d) setDraft(d);
      return;
    }
    let live = true;
    shell.client.call("runbook_get", { id: runbook.id }).then(
      (row) => {
        if (!live) return;
        const kept = readOnly ? null : drafts.get(row.id);
        setDraft(kept ?? draftOf(row));
      },
      (e) => live && setLoadError(decodeError(e).message),
    );
    return () => {
      live = false;
    };
  }, [runbook?.id, initial]);

  // The library read again (after a pass) lists this runbook with another `updated_at` than the
  // one the editor opened: the text stays as it is until the person reloads it.
  useEffect(() => {
    const d = latest.current;
    if (runbook && d && d.id === runbook.id && changedElsewhere(d.id, d.openedAt, [runbook])) setStale(true);
  }, [runbook?.updated_at]);
  const reload = async () => {
    if (!runbook) return;
    try {
      const row = await shell.client.call("runbook_get", { id: runbook.id });
      drafts.drop(row.id);
      setDraft(draftOf(row));
      handle.current?.setText(row.content_yaml);
      setStale(false);
    } catch (e) {
      setSaveError(decodeError(e));
    }
  };

  const check = (text: string) => {
    if (text.trim() === "") {
      validator.reset();
      previewer.reset();
      return;
    }
    validator.request(() => shell.client.call("runbook_validate_yaml", { contentYaml: text }));
    previewer.request(() => shell.client.call("runbook_preview_yaml", { contentYaml: text }));
  };

  // The editor, made once the draft is there.
  const opened = draft !== null;
  useEffect(() => {
    if (!opened || !host.current) return;
    let gone = false;
    const place = host.current;
    void loadCodeMirror().then(
      (library) => {
        if (gone) return;
        handle.current?.destroy();
        const start = latest.current!;
        handle.current = library.createEditor(place, {
          text: start.text,
          separator: "\n",
          mode: "yaml",
          readOnly,
          onChange: () => {
            const text = handle.current!.text();
            setDraft(withText(latest.current!, text));
            check(text);
          },
          onCursor: () => undefined,
          onSave: () => void save(false),
        });
        check(start.text);
      },
      (e: Error) => !gone && setLoadError(e.message),
    );
    return () => {
      gone = true;
      handle.current?.destroy();
      handle.current = null;
    };
  }, [opened, key, draft?.id ?? null]);

  // The marks follow each validation reply.
  const issues = validator.value?.issues ?? [];
  useEffect(() => {
    const h = handle.current;
    const marks = h ? issueMarks(issues, (p) => h.lineOfPath(p)) : [];
    editorProbe.marks = marks;
    h?.setMarks(marks);
  }, [validator.value, handle.current]);
  editorProbe.draft = draft;
  editorProbe.readOnly = readOnly;
  // Replaces the text as typing would (the window tests' way in).
  editorProbe.setText = (text: string) => {
    if (!handle.current || readOnly) return false;
    handle.current.setText(text);
    return true;
  };

  const [saving, setSaving] = useState(false);
  const busy = useRef(false);
  const save = async (force: boolean) => {
    const d = latest.current;
    // One save at a time: a second one would compare against the first one's row.
    if (!d || readOnly || busy.current) return;
    busy.current = true;
    setSaving(true);
    setSaveError(null);
    try {
      if (d.id !== null && !force) {
        const current = await shell.client.call("runbook_get", { id: d.id }).catch(() => null);
        if (changedSinceOpened(d, current)) {
          setAsking(true);
          return;
        }
      }
      const id = await shell.client.call("runbook_save", { id: d.id, name: d.name, description: d.description, contentYaml: d.text });
      const row = await shell.client.call("runbook_get", { id });
      const next = savedAs(latest.current!, id, row.updated_at, d);
      drafts.drop(d.id);
      drafts.drop(id);
      setDraft(next);
      setStale(false);
      shell.toast("success", `${next.name} was saved.`);
      onSaved(id);
    } catch (e) {
      setSaveError(decodeError(e));
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const exportFile = async () => {
    const d = latest.current;
    if (!d) return;
    try {
      const path = await shell.client.saveFile({ title: "Export runbook", suggestedName: `${(d.name || "runbook").replace(/[^\w.-]+/g, "-")}.yaml`, filters: [{ name: "YAML", patterns: ["*.yaml", "*.yml"] }] });
      if (!path) return;
      await shell.client.call("runbook_export_yaml", { path, contentYaml: d.text });
      shell.toast("success", `The runbook was exported to ${path}.`);
    } catch (e) {
      setSaveError(decodeError(e));
    }
  };

  // The preview and the issue list change with the checker's replies, not with each key: the same
  // elements are handed back between replies, so a key does not walk a preview of hundreds of steps.
  const previewView = useMemo(
    () => (
      <>
        {previewer.error && <ErrorLine error={previewer.error} />}
        {previewer.value && !previewer.error && <PreviewSteps preview={previewer.value} error={null} />}
      </>
    ),
    [previewer.value, previewer.error],
  );
  const issueList = useMemo(
    () => (
      issues.length > 0 && (
        <ul class="rb-issues" id="rb-issues">
          {issues.map((issue, i) => {
            const line = issue.line ?? handle.current?.lineOfPath(issue.path) ?? 1;
            return (
              <li key={i} data-line={line}>
                <button type="button" class="link rb-issue-line" onClick={() => handle.current?.revealLine(line)}>
                  line {line}
                </button>
                {issue.path !== "" && (
                  <span class="rb-issue-path" title={issue.path}>
                    {" "}
                    {issuePathWords(issue.path)}
                  </span>
                )}
                : <span title={issue.message}>{issueWords(issue.message)}</span>
              </li>
            );
          })}
        </ul>
      )
    ),
    [validator.value, handle.current],
  );

  if (loadError) return <p class="problem" id="rb-edit-error">{loadError}</p>;
  if (!draft) return <p class="progress">Opening the runbook…</p>;
  const secrets = Object.entries(previewer.value?.spec.variable_types ?? {})
    .filter(([, t]) => t.type === "secret")
    .map(([name]) => name);
  const destructive = (validator.value?.steps ?? []).flatMap((s, i) => (s.destructive || s.rollback_destructive ? [i + 1] : []));
  const builtinRefused = saveError?.context.field === "runbook" && saveError.message === BUILTIN_REFUSAL;
  const otherError = saveError && !["name", "description", "content_yaml"].includes(saveError.context.field ?? "") ? saveError : null;
  return (
    <div class="rb-edit" id="rb-edit" data-readonly={readOnly}>
      {readOnly && (
        <p class="note" id="rb-readonly">
          Built-in runbooks are read-only.{" "}
          <button type="button" id="rb-duplicate" onClick={() => runbook && onDuplicate(duplicateOf(runbook, draft.text))}>
            Duplicate
          </button>
        </p>
      )}
      {stale && (
        <p class="warning" id="rb-stale">
          {changedElsewhereText("runbook")}{" "}
          <button type="button" id="rb-reload" onClick={() => void reload()}>
            Reload
          </button>
        </p>
      )}
      <div class="rb-edit-fields">
        <label class="field" for="rb-edit-name">
          <span>Name</span>
          <input id="rb-edit-name" value={draft.name} readOnly={readOnly} spellcheck={false} onInput={(e) => setDraft(withName(draft, (e.target as HTMLInputElement).value))} />
          <FieldError error={saveError} field="name" prefix="rb-edit-error-" />
        </label>
        <label class="field" for="rb-edit-description">
          <span>Description</span>
          <input id="rb-edit-description" value={draft.description} readOnly={readOnly} onInput={(e) => setDraft(withDescription(draft, (e.target as HTMLInputElement).value))} />
          <FieldError error={saveError} field="description" prefix="rb-edit-error-" />
        </label>
      </div>
      <div class="rb-edit-body">
        <div class="rb-edit-text">
          <div class="rb-codemirror" id="rb-editor" ref={host} />
          <FieldError error={saveError} field="content_yaml" prefix="rb-edit-error-" />
          {issueList}
          {destructive.length > 0 && (
            <p class="warning" id="rb-destructive">
              Destructive steps: {destructive.join(", ")}
            </p>
          )}
          <div class="actions">
            {!readOnly && (
              <button type="button" class="primary" id="rb-save" disabled={saving || (!unsaved(draft) && draft.id !== null)} onClick={() => void save(false)}>
                Save
              </button>
            )}
            <button type="button" id="rb-export" onClick={() => void exportFile()}>
              Export…
            </button>
            {!readOnly && (
              <AiDraftButton
                current={() => handle.current?.text() ?? draft.text}
                onDraft={(yaml) => {
                  handle.current?.setText(yaml);
                  setDraft(withText(latest.current!, yaml));
                  check(yaml);
                }}
              />
            )}
            {secrets.map((name) => (
              <button type="button" key={name} class="rb-set-secret" id={`rb-edit-secret-${name}`} onClick={() => setSecretFor(name)}>
                Set secret {name}…
              </button>
            ))}
            {!readOnly && unsaved(draft) && <span class="note" id="rb-unsaved">Unsaved changes</span>}
          </div>
          {builtinRefused && runbook && (
            <p class="problem" id="rb-builtin-refusal">
              {saveError.message}{" "}
              <button type="button" onClick={() => onDuplicate(duplicateOf(runbook, draft.text))}>
                Duplicate
              </button>
            </p>
          )}
          {otherError && !builtinRefused && <ErrorLine error={otherError} />}
        </div>
        <div class="rb-edit-preview" id="rb-edit-preview">
          {previewView}
        </div>
      </div>
      {asking && (
        <Question
          id="rb-changed"
          text={CHANGED_QUESTION}
          yes="Save over it"
          onYes={() => {
            setAsking(false);
            void save(true);
          }}
          onNo={() => setAsking(false)}
        />
      )}
      {secretFor && <SecretDialog name={secretFor} close={() => setSecretFor(null)} />}
    </div>
  );
}
