// Updates: the running version, the channel, how this copy was installed, Check now with what the
// update site announces (version, date and notes as plain text), then Install with its progress,
// Cancel, and Restart now once the new build is in place.
import type { UpdateStatus } from "@klv/commands";
import { useEffect, useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";

const MODES: Record<string, string> = {
  appimage: "AppImage (this copy can update itself)",
  package_manager: "a system package (updated by your package manager)",
  unpackaged: "a copy run from its own folder (neither an AppImage nor a system package)",
};

// One progress frame of an install, as the backend sends it.
export type InstallPhase =
  | { phase: "downloading"; downloaded: number; total: number | null }
  | { phase: "verifying" }
  | { phase: "installing" };

export function readPhase(value: unknown): InstallPhase | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (v.phase === "verifying" || v.phase === "installing") return { phase: v.phase };
  if (v.phase === "downloading" && typeof v.downloaded === "number")
    return { phase: "downloading", downloaded: v.downloaded, total: typeof v.total === "number" ? v.total : null };
  return null;
}

const STATUS_WORDS: Record<string, string> = {
  up_to_date: "Already up to date",
  no_build_for_platform: "No build for this platform",
  available_via_package_manager: "Update through your package manager",
  available_for_download: "Download the new version from the Kelvantrim website",
  signature_invalid: "The signature cannot be verified",
  cancelled: "Download cancelled",
  prerelease_on_stable: "Not a stable version",
  offer_changed: "The offer changed: check again",
};

// What the screen says of a failed check or install: the words of its code, and the backend's
// message under them unless the words already say all of it (a cancel is one message).
export function refusalLines(error: CommandError | null, cancelling: boolean): { words: string | null; detail: CommandError | null } {
  if (cancelling) return { words: STATUS_WORDS.cancelled ?? null, detail: null };
  const code = error?.context?.statusCode;
  const words = code ? (STATUS_WORDS[code] ?? null) : null;
  return { words, detail: code === "cancelled" ? null : error };
}

// Opens the application store for a copy installed from one; this platform never reports such a
// copy, so the backend refuses and the refusal is shown.
export async function openStore(client: { call(name: "app_update_open_store", args: Record<string, never>): Promise<unknown> }): Promise<CommandError | null> {
  try {
    await client.call("app_update_open_store", {});
    return null;
  } catch (e) {
    return decodeError(e);
  }
}

function mebibytes(n: number): string {
  return `${(n / 1048576).toFixed(1)} MiB`;
}

function PhaseLine({ phase }: { phase: InstallPhase }) {
  if (phase.phase === "verifying") return <p id="updates-phase">Verifying the signature…</p>;
  if (phase.phase === "installing") return <p id="updates-phase">Installing…</p>;
  return (
    <div id="updates-phase">
      {phase.total !== null ? (
        <>
          <progress id="updates-progress" max={phase.total} value={phase.downloaded} />
          <span> {mebibytes(phase.downloaded)} of {mebibytes(phase.total)}</span>
        </>
      ) : (
        <span>Downloaded {mebibytes(phase.downloaded)}</span>
      )}
    </div>
  );
}

export function UpdatesScreen() {
  const shell = useShell();
  const [mode, setMode] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [installing, setInstalling] = useState(false);
  const [phase, setPhase] = useState<InstallPhase | null>(null);
  const [installed, setInstalled] = useState<string | null>(null);
  // Set by Cancel: the screen says so at once, whatever the download still takes to stop.
  const [cancelling, setCancelling] = useState(false);
  useEffect(() => {
    shell.client.call("app_update_install_mode", {}).then(setMode, (e: unknown) => setError(decodeError(e)));
  }, [shell.client]);
  const check = async () => {
    setBusy(true);
    setCancelling(false);
    setError(null);
    try {
      setStatus(await shell.client.call("app_update_check", {}));
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  const install = async () => {
    setInstalling(true);
    setCancelling(false);
    setError(null);
    setPhase(null);
    try {
      const { reply } = await shell.client.stream(
        "app_update_install",
        "progress",
        // The version the screen shows: an offer that changed since is refused, not installed.
        status?.version ? { version: status.version } : {},
        {
          onFrame: (frame) => {
            if (frame.kind !== "json") return;
            const p = readPhase(frame.value);
            if (p) setPhase(p);
          },
        },
      );
      setInstalled(reply.statusMessage);
      setCancelling(false);
    } catch (e) {
      const failed = decodeError(e);
      setError(failed);
      if (failed.context?.statusCode !== "cancelled") setCancelling(false);
    } finally {
      setInstalling(false);
      setPhase(null);
    }
  };
  const cancel = () => {
    setCancelling(true);
    shell.client.call("app_update_cancel", {}).catch((e: unknown) => {
      setCancelling(false);
      setError(decodeError(e));
    });
  };
  const restart = () => {
    shell.client.call("app_update_restart", {}).catch((e: unknown) => setError(decodeError(e)));
  };
  const refusal = refusalLines(error, cancelling);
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
      {refusal.words && <p id="updates-refusal">{refusal.words}</p>}
      <ErrorLine error={refusal.detail} />
      {status && (
        <div id="updates-status" role="status">
          <p id="updates-message">{status.statusMessage}</p>
          {status.version && <p id="updates-offered">Version {status.version}{status.publishedAt ? `, published ${status.publishedAt}` : ""}</p>}
          {status.notes && <pre id="updates-notes">{status.notes}</pre>}
          {status.statusCode === "available" && !installed && (
            <button type="button" class="primary" id="updates-install" disabled={installing} onClick={() => void install()}>
              Install
            </button>
          )}
        </div>
      )}
      {installing && !cancelling && (
        <div id="updates-installing">
          {phase && <PhaseLine phase={phase} />}
          <button type="button" id="updates-cancel" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      {installed && (
        <div id="updates-installed" role="status">
          <p>{installed}</p>
          <button type="button" class="primary" id="updates-restart" onClick={restart}>
            Restart now
          </button>
        </div>
      )}
    </div>
  );
}
