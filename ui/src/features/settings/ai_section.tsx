// The settings' AI part beside the provider fields: the Anthropic API key in the system keyring
// (the page never receives a stored key), where requests go, and a preview of exactly what a
// suggestion request would send with the form's unsaved provider, model, endpoint and history.
import { useEffect, useState } from "preact/hooks";
import type { AppSettings } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { bodyText, readPreview, type AiPreview } from "../../components/ai_action";
import { useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { NOTHING_SENT, recentLines, whereRequestsGo } from "./ai_texts";

function KeyField() {
  const shell = useShell();
  const [stored, setStored] = useState<boolean | null>(null);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  useEffect(() => {
    shell.client.call("ai_suggest_key_status").then(setStored, (e) => setError(decodeError(e)));
    // A key typed but not saved does not outlive the lock.
    return shell.client.on("app-lock-engaged", () => setTyped(""));
  }, []);
  const save = async (key: string) => {
    setBusy(true);
    setError(null);
    try {
      setStored(await shell.client.call("ai_suggest_key_save", { key }));
      setTyped("");
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class={`field${error ? " invalid" : ""}`} data-field="ai_suggestions_key">
      <label for="setting-ai-key">Anthropic API key</label>
      <span class="hint" id="ai-key-status">
        {stored === null ? "" : stored ? "A key is stored" : "No key stored"}
      </span>
      <input
        id="setting-ai-key"
        type="password"
        autocomplete="off"
        spellcheck={false}
        value={typed}
        onInput={(e) => setTyped(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          if (typed.trim() !== "") void save(typed);
        }}
      />
      <button type="button" id="ai-key-save" disabled={busy || typed.trim() === ""} onClick={() => void save(typed)}>
        Save key
      </button>
      <button type="button" id="ai-key-remove" disabled={busy || stored !== true} onClick={() => void save("")}>
        Remove key
      </button>
      {error && <span class="problem">{error.message}</span>}
    </div>
  );
}

function RequestPreview({ settings }: { settings: AppSettings }) {
  const shell = useShell();
  const [open, setOpen] = useState(false);
  const [line, setLine] = useState("git st");
  const [recent, setRecent] = useState("");
  const [shown, setShown] = useState<AiPreview | "nothing" | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const preview = async () => {
    setError(null);
    setShown(null);
    try {
      const reply = await shell.client.call("ai_suggest_preview", {
        provider: settings.ai_suggestions_provider,
        model: settings.ai_suggestions_model,
        endpoint: settings.ai_suggestions_endpoint,
        history: settings.ai_suggestions_history,
        context: { line, recent: recentLines(recent) },
      });
      setShown(reply === null ? "nothing" : readPreview(reply));
    } catch (e) {
      setError(decodeError(e));
    }
  };
  if (!open)
    return (
      <button type="button" id="ai-preview-open" onClick={() => setOpen(true)}>
        Preview a request…
      </button>
    );
  return (
    <div class="ai-preview" id="ai-preview">
      <label>
        Example line
        <input id="ai-preview-line" value={line} spellcheck={false} onInput={(e) => setLine(e.currentTarget.value)} onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), void preview())} />
      </label>
      <label>
        Recent commands (optional, one a line)
        <textarea id="ai-preview-recent" rows={3} value={recent} spellcheck={false} onInput={(e) => setRecent(e.currentTarget.value)} />
      </label>
      <button type="button" id="ai-preview-run" onClick={() => void preview()}>
        Preview
      </button>
      <ErrorLine error={error} />
      {shown === "nothing" && (
        <p class="muted" id="ai-preview-nothing">
          {NOTHING_SENT}
        </p>
      )}
      {shown && shown !== "nothing" && (
        <div class="ai-request" id="ai-preview-request">
          <p class="mono">
            {shown.method} {shown.url}
          </p>
          <table class="ai-request-headers">
            <tbody>
              {Object.entries(shown.headers).map(([name, value]) => (
                <tr key={name}>
                  <td class="mono">{name}</td>
                  <td class="mono">{value}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <pre class="ai-request-body" id="ai-preview-body">
            {bodyText(shown)}
          </pre>
        </div>
      )}
    </div>
  );
}

export function AiSettingsSection({ settings }: { settings: AppSettings }) {
  return (
    <div class="ai-settings">
      <p class="hint" id="ai-where">
        {whereRequestsGo(settings.ai_suggestions_provider)}
      </p>
      <KeyField />
      <RequestPreview settings={settings} />
    </div>
  );
}
