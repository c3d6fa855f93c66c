// Updates: the running version, the channel, how this copy was installed, and Check now with what
// the update site announces (version, date and notes as plain text).
import type { UpdateStatus } from "@klv/commands";
import { useEffect, useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";

const MODES: Record<string, string> = {
  appimage: "AppImage (this copy can update itself)",
  package_manager: "a system package (updated by your package manager)",
};

export function UpdatesScreen() {
  const shell = useShell();
  const [mode, setMode] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  useEffect(() => {
    shell.client.call("app_update_install_mode", {}).then(setMode, (e: unknown) => setError(decodeError(e)));
  }, [shell.client]);
  const check = async () => {
    setBusy(true);
    setError(null);
    try {
      setStatus(await shell.client.call("app_update_check", {}));
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="screen updates-screen" id="updates-screen">
      <h2>Updates</h2>
      <p id="updates-version">Running version: {status?.currentVersion ?? "0.8.0"}</p>
      {mode && <p id="updates-mode">Installed as {MODES[mode] ?? mode}</p>}
      {status && (
        <p id="updates-channel">
          Channel: {status.channel}
          {status.channelFallback ? " (Beta is not offered by this build; using stable)" : ""}
        </p>
      )}
      <button type="button" class="primary" id="updates-check" disabled={busy} onClick={() => void check()}>
        Check now
      </button>
      <ErrorLine error={error} />
      {status && (
        <div id="updates-status" role="status">
          <p id="updates-message">{status.statusMessage}</p>
          {status.version && <p id="updates-offered">Version {status.version}{status.publishedAt ? `, published ${status.publishedAt}` : ""}</p>}
          {status.notes && <pre id="updates-notes">{status.notes}</pre>}
        </div>
      )}
    </div>
  );
}
