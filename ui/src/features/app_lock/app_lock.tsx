// The app lock's own screen: set, change or remove the passphrase, lock now, the idle timeout,
// and the reset that forgets the passphrase together with the secrets it guards.
import { useEffect, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { parseWhole, passphraseProblem, RESET_WORD, resetConfirmed, type PassphraseDraft } from "../../components/forms";

const EMPTY: PassphraseDraft = { current: "", next: "", confirm: "" };

function Password(props: { id: string; label: string; value: string; onInput: (v: string) => void; autoFocus?: boolean }) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <input
        id={props.id}
        type="password"
        autoComplete="off"
        value={props.value}
        autoFocus={props.autoFocus}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
    </div>
  );
}

export function AppLockScreen() {
  const shell = useShell();
  const lock = shell.lock;
  const configured = lock?.configured === true;
  const [draft, setDraft] = useState<PassphraseDraft>(EMPTY);
  const [removal, setRemoval] = useState("");
  const [resetText, setResetText] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [timeout, setTimeoutText] = useState(String(shell.settings?.app_lock_timeout_minutes ?? ""));
  // The stored timeout, once the settings arrive or when another window saved them.
  const stored = shell.settings?.app_lock_timeout_minutes;
  useEffect(() => {
    if (stored !== undefined) setTimeoutText(String(stored));
  }, [stored]);

  const run = async (label: string, work: () => Promise<unknown>, done: string) => {
    setError(null);
    try {
      await shell.track(label, work());
      shell.toast("success", done);
      await shell.refreshLock();
      return true;
    } catch (e) {
      const refused = decodeError(e);
      setError(refused);
      shell.toast("error", refused.message, refused);
      return false;
    }
  };

  const setPassphrase = async (event: Event) => {
    event.preventDefault();
    const found = passphraseProblem(draft, configured);
    setProblem(found);
    if (found) return;
    const args = configured ? { current: draft.current, next: draft.next } : { next: draft.next };
    if (await run("Setting the passphrase", () => shell.client.call("app_lock_set_passphrase", args), configured ? "Passphrase changed." : "Passphrase set.")) {
      setDraft(EMPTY);
    }
  };

  const remove = async (event: Event) => {
    event.preventDefault();
    if (removal === "") {
      setProblem("Enter the current passphrase to remove it.");
      return;
    }
    setProblem(null);
    if (await run("Removing the passphrase", () => shell.client.call("app_lock_disable", { passphrase: removal }), "The app lock is off.")) setRemoval("");
  };

  const saveTimeout = async (event: Event) => {
    event.preventDefault();
    const parsed = parseWhole(timeout, 4294967295);
    if ("problem" in parsed) {
      setProblem(parsed.problem);
      return;
    }
    setProblem(null);
    const current = shell.settings ?? (await shell.client.call("settings_get"));
    await run(
      "Saving the idle timeout",
      async () => shell.settingsSaved(await shell.client.call("settings_save", { settings: { ...current, app_lock_timeout_minutes: parsed.value } })),
      "Idle timeout saved.",
    );
  };

  const reset = async (event: Event) => {
    event.preventDefault();
    if (!resetConfirmed(resetText)) {
      setProblem(`Type ${RESET_WORD} to confirm the reset.`);
      return;
    }
    setProblem(null);
    if (await run("Resetting the app lock", () => shell.client.call("app_lock_reset", { confirmation: resetText }), "The app lock was reset.")) setResetText("");
  };

  return (
    <section class="screen lock-settings" aria-labelledby="lock-title">
      <header class="screen-head">
        <h2 id="lock-title">App lock</h2>
        <div class="actions">
          <button type="button" id="lock-now" disabled={!configured} onClick={() => run("Locking", () => shell.client.call("app_lock_engage"), "Locked.")}>
            Lock now
          </button>
        </div>
      </header>
      <p class="lead" id="lock-summary">
        {lock === null ? "Asking for the lock state…" : configured ? "A passphrase protects this workspace." : "No passphrase is set: anyone at this desktop can use the workspace."}
      </p>
      {lock?.recovery && <p class="warning">{lock.recovery.message}</p>}
      {problem && (
        <p class="problem" role="alert">
          {problem}
        </p>
      )}
      <ErrorLine error={error} />

      <form class="card" onSubmit={setPassphrase} aria-labelledby="passphrase-title">
        <h3 id="passphrase-title">{configured ? "Change the passphrase" : "Set a passphrase"}</h3>
        {configured && <Password id="lock-current" label="Current passphrase" value={draft.current} onInput={(v) => setDraft({ ...draft, current: v })} />}
        <Password id="lock-next" label="New passphrase" value={draft.next} onInput={(v) => setDraft({ ...draft, next: v })} />
        <Password id="lock-confirm" label="New passphrase again" value={draft.confirm} onInput={(v) => setDraft({ ...draft, confirm: v })} />
        <button type="submit" class="primary" id="lock-set">
          {configured ? "Change passphrase" : "Set passphrase"}
        </button>
      </form>

      <form class="card" onSubmit={saveTimeout} aria-labelledby="timeout-title">
        <h3 id="timeout-title">Lock when idle</h3>
        <div class="field">
          <label for="lock-timeout">Minutes without activity (0: never)</label>
          <input id="lock-timeout" inputMode="numeric" value={timeout} onInput={(e) => setTimeoutText(e.currentTarget.value)} />
        </div>
        <button type="submit">Save timeout</button>
      </form>

      {configured && (
        <form class="card" onSubmit={remove} aria-labelledby="remove-title">
          <h3 id="remove-title">Remove the passphrase</h3>
          <Password id="lock-remove" label="Current passphrase" value={removal} onInput={setRemoval} />
          <button type="submit">Remove passphrase</button>
        </form>
      )}

      <form class="card danger" onSubmit={reset} aria-labelledby="reset-title">
        <h3 id="reset-title">Reset the app lock</h3>
        <p>For a forgotten passphrase: the passphrase and the saved secrets it protects are deleted. Type {RESET_WORD} to confirm.</p>
        <div class="field">
          <label for="lock-reset">Confirmation</label>
          <input id="lock-reset" autoComplete="off" value={resetText} onInput={(e) => setResetText(e.currentTarget.value)} />
        </div>
        <button type="submit" class="danger" disabled={!resetConfirmed(resetText)}>
          Reset
        </button>
      </form>
    </section>
  );
}
