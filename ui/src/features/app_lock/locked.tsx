// The locked workspace: nothing but the passphrase prompt until it is unlocked.
import { useEffect, useRef, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { RESET_WORD, resetConfirmed, retryAfterSecs } from "../../components/forms";

export function LockedScreen() {
  const shell = useShell();
  const [passphrase, setPassphrase] = useState("");
  const [error, setError] = useState<CommandError | null>(null);
  const [wait, setWait] = useState(0);
  const [busy, setBusy] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [resetText, setResetText] = useState("");
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => input.current?.focus(), []);
  // The throttle's wait, counted down once a second.
  useEffect(() => {
    if (wait <= 0) return;
    const timer = setTimeout(() => setWait(wait - 1), 1000);
    return () => clearTimeout(timer);
  }, [wait]);

  const unlock = async (event: Event) => {
    event.preventDefault();
    if (passphrase === "" || busy) return;
    setBusy(true);
    setError(null);
    try {
      await shell.client.call("app_lock_unlock", { passphrase });
      setPassphrase("");
      await shell.refreshLock();
    } catch (e) {
      const refused = decodeError(e);
      setError(refused);
      setWait(retryAfterSecs(refused) ?? 0);
      setPassphrase("");
      input.current?.focus();
    } finally {
      setBusy(false);
    }
  };

  const reset = async (event: Event) => {
    event.preventDefault();
    if (!resetConfirmed(resetText)) return;
    try {
      await shell.client.call("app_lock_reset", { confirmation: resetText });
      shell.toast("success", "The app lock was reset.");
      await shell.refreshLock();
    } catch (e) {
      setError(decodeError(e));
    }
  };

  const recovery = shell.lock?.recovery ?? null;
  return (
    <div class="locked" role="dialog" aria-modal="true" aria-labelledby="locked-title">
      <form class="locked-card" onSubmit={unlock}>
        <h1 id="locked-title">Kelvantrim is locked</h1>
        {recovery && <p class="warning">{recovery.message}</p>}
        <label for="unlock-passphrase">Passphrase</label>
        <input
          id="unlock-passphrase"
          ref={input}
          type="password"
          autoComplete="off"
          value={passphrase}
          disabled={wait > 0}
          onInput={(e) => setPassphrase(e.currentTarget.value)}
        />
        <button type="submit" class="primary" id="unlock" disabled={busy || wait > 0 || passphrase === ""}>
          {busy ? "Checking…" : "Unlock"}
        </button>
        {wait > 0 && (
          <p class="wait" id="unlock-wait">
            Try again in {wait} s.
          </p>
        )}
        <ErrorLine error={error} />
        <button type="button" class="link" onClick={() => setResetting(!resetting)} aria-expanded={resetting}>
          Forgot the passphrase?
        </button>
      </form>
      {resetting && (
        <form class="locked-card danger" onSubmit={reset}>
          <p>Resetting deletes the passphrase and the saved secrets it protects. Type {RESET_WORD} to confirm.</p>
          <input aria-label="Confirmation" value={resetText} onInput={(e) => setResetText(e.currentTarget.value)} />
          <button type="submit" class="danger" disabled={!resetConfirmed(resetText)}>
            Reset the app lock
          </button>
        </form>
      )}
    </div>
  );
}
