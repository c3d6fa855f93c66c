// The Snippets screen: the user's saved commands with a filter; New (N), Edit (Enter) and Delete
// (the Delete key, asked first); a conflict copy that sync kept is marked and can show the other
// version. Labels, commands and tags are rendered as text.
import { useEffect, useRef, useState } from "preact/hooks";
import type { CommandSnippet } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { CONFLICT_BADGE, conflictNote } from "../../components/conflict_copy";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { ShareItem } from "../../components/share_item";
import { SharedSnippets } from "./shared_snippets";
import {
  changedUnderneath,
  DELETE_QUESTION,
  formOf,
  inputOf,
  isCopy,
  keepSelection,
  newForm,
  otherVersion,
  refusedField,
  visible,
  type SnippetField,
  type SnippetForm,
} from "./snippets";

export function SnippetsScreen() {
  const shell = useShell();
  const [list, setList] = useState<CommandSnippet[]>([]);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [form, setForm] = useState<SnippetForm | null>(null);
  const [base, setBase] = useState<CommandSnippet | null>(null);
  const [refusal, setRefusal] = useState<{ field: SnippetField | null; text: string } | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [stale, setStale] = useState(false);
  const listRef = useRef(list);
  listRef.current = list;
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  const load = async () => {
    try {
      const fresh = await shell.client.call("command_snippets_list", {});
      setSelected(keepSelection(selectedRef.current, listRef.current, fresh));
      setList(fresh);
      setError(null);
      return fresh;
    } catch (e) {
      setError(decodeError(e));
      return null;
    }
  };

  useEffect(() => {
    void load();
    return shell.client.on("sync-applied", () => {
      void load().then((fresh) => {
        if (fresh && form && changedUnderneath(form, base, fresh)) setStale(true);
      });
    });
    // The subscription reads the current editor through the closure of the latest render.
  }, [form, base]);

  const shown = visible(list, filter);
  const current = list.find((s) => s.id === selected) ?? null;

  const edit = (s: CommandSnippet | null) => {
    setForm(s ? formOf(s) : newForm());
    setBase(s);
    setRefusal(null);
    setStale(false);
  };
  const save = async () => {
    if (!form) return;
    try {
      const saved = await shell.client.call("command_snippet_save", { input: inputOf(form) });
      setForm(null);
      setBase(null);
      setRefusal(null);
      setStale(false);
      setSelected(saved.id);
      await load();
    } catch (e) {
      const err = decodeError(e);
      setRefusal({ field: refusedField(err.message), text: err.message });
    }
  };
  const remove = async (id: string) => {
    setAsking(null);
    try {
      await shell.client.call("command_snippet_delete", { id });
      await load();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  const reload = () => {
    const fresh = list.find((s) => s.id === form?.id) ?? null;
    if (fresh) edit(fresh);
    else setStale(false);
  };

  useScreenActions([
    { id: "snippets-new", title: "New snippet", group: "Snippets", run: () => edit(null) },
  ]);

  const onKey = (e: KeyboardEvent) => {
    if (form || asking) return;
    const target = e.target as HTMLElement | null;
    if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA")) return;
    if (e.key === "n" || e.key === "N") {
      e.preventDefault();
      edit(null);
    } else if (e.key === "Enter" && current) {
      e.preventDefault();
      edit(current);
    } else if (e.key === "Delete" && current) {
      e.preventDefault();
      setAsking(current.id);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const at = shown.findIndex((s) => s.id === selected);
      const next = e.key === "ArrowDown" ? Math.min(at + 1, shown.length - 1) : Math.max(at - 1, 0);
      setSelected(shown[next]?.id ?? null);
    }
  };

  const field = (name: SnippetField) =>
    refusal && refusal.field === name ? (
      <span class="problem" id={`snippet-${name}-problem`}>
        {refusal.text}
      </span>
    ) : null;

  return (
    <div class="screen snippets-screen" id="snippets-screen" tabIndex={0} onKeyDown={onKey}>
      <h2>Snippets</h2>
      <div class="toolbar">
        <input
          id="snippets-filter"
          type="search"
          placeholder="Filter"
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
        <button type="button" id="snippets-new" onClick={() => edit(null)}>
          New
        </button>
      </div>
      <ErrorLine error={error} />
      {shown.length === 0 ? (
        <p class="muted" id="snippets-empty">
          {list.length === 0 ? "No snippets yet." : "No snippet matches the filter."}
        </p>
      ) : (
        <table class="entries" id="snippets-list">
          <thead>
            <tr>
              <th>Label</th>
              <th>Command</th>
              <th>Tags</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((s) => (
              <tr
                key={s.id}
                data-snippet={s.id}
                class={s.id === selected ? "selected" : ""}
                aria-selected={s.id === selected}
                onClick={() => setSelected(s.id)}
                onDblClick={() => edit(s)}
              >
                <td class="snippet-label">
                  {s.label}
                  {isCopy(s) && <span class="badge conflict-copy-badge">{CONFLICT_BADGE}</span>}
                </td>
                <td class="snippet-command mono">{s.command}</td>
                <td class="snippet-tags">{s.tags.join(", ")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {current && !form && (
        <section class="details" id="snippet-details">
          {isCopy(current) && (
            <div class="notice conflict-copy-note" id="snippet-conflict-note">
              <p>{conflictNote("snippet", otherVersion(current, list) !== null)}</p>
              {otherVersion(current, list) && (
                <button type="button" id="snippet-show-other" onClick={() => setSelected(otherVersion(current, list)?.id ?? null)}>
                  Show the other version
                </button>
              )}
              <button type="button" id="snippet-delete-copy" onClick={() => setAsking(current.id)}>
                Delete this copy
              </button>
            </div>
          )}
          <ShareItem kind="snippet" localId={current.id} name={current.label} />
          <button type="button" id="snippet-edit" onClick={() => edit(current)}>
            Edit
          </button>
          <button type="button" id="snippet-delete" onClick={() => setAsking(current.id)}>
            Delete
          </button>
        </section>
      )}
      {form && (
        <form
          class="editor"
          id="snippet-editor"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {stale && (
            <p class="warning" id="snippet-stale">
              This snippet changed on another device; Reload or keep editing{" "}
              <button type="button" id="snippet-reload" onClick={reload}>
                Reload
              </button>
            </p>
          )}
          <label>
            Label
            <input id="snippet-label" value={form.label} onInput={(e) => setForm({ ...form, label: (e.target as HTMLInputElement).value })} />
          </label>
          {field("label")}
          <label>
            Command
            <textarea class="mono" id="snippet-command" value={form.command} onInput={(e) => setForm({ ...form, command: (e.target as HTMLTextAreaElement).value })} />
          </label>
          {field("command")}
          <label>
            Tags
            <input id="snippet-tags" value={form.tags} onInput={(e) => setForm({ ...form, tags: (e.target as HTMLInputElement).value })} />
          </label>
          {field("tags")}
          {refusal && refusal.field === null && (
            <p class="problem" id="snippet-problem">
              {refusal.text}
            </p>
          )}
          <button type="submit" id="snippet-save">
            Save
          </button>
          <button type="button" id="snippet-cancel" onClick={() => setForm(null)}>
            Cancel
          </button>
        </form>
      )}
      <SharedSnippets onCopied={() => void load()} />
      {asking && (
        <div class="dialog" role="dialog" id="snippet-delete-dialog">
          <p>{DELETE_QUESTION}</p>
          <button type="button" id="snippet-delete-cancel" autoFocus onClick={() => setAsking(null)}>
            Cancel
          </button>
          <button type="button" id="snippet-delete-confirm" onClick={() => void remove(asking)}>
            Delete
          </button>
        </div>
      )}
    </div>
  );
}
