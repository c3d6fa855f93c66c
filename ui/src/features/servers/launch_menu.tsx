// The Servers detail pane's remote-desktop launchers: one entry per launcher the profile's
// protocols offer, each with its options, the result as a sentence and a refusal as given.
import { focusOnOpen } from "../../components/dialog_focus";
import type { Server } from "@klv/commands";
import { useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { launch, launchersFor, newLaunchForm, type LauncherKind, type LaunchForm } from "./launchers";

type Flag = "fileTransfer" | "fullscreen" | "clipboard" | "audio" | "dynamicResolution" | "multiMonitor";

const OPTIONS: Record<LauncherKind, { flag: Flag; label: string }[]> = {
  anydesk: [
    { flag: "fileTransfer", label: "File transfer" },
    { flag: "fullscreen", label: "Full screen" },
  ],
  vnc: [{ flag: "fullscreen", label: "Full screen" }],
  rdp: [
    { flag: "fullscreen", label: "Full screen" },
    { flag: "clipboard", label: "Share clipboard" },
    { flag: "audio", label: "Play sound here" },
    { flag: "dynamicResolution", label: "Dynamic resolution" },
    { flag: "multiMonitor", label: "All monitors" },
  ],
};

export function LaunchMenu({ server }: { server: Server }) {
  const shell = useShell();
  const launchers = launchersFor(server);
  const [open, setOpen] = useState<LauncherKind | null>(null);
  const [form, setForm] = useState<LaunchForm>(newLaunchForm);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  if (launchers.length === 0) return null;
  const choose = (kind: LauncherKind) => {
    setOpen(open === kind ? null : kind);
    setForm(newLaunchForm());
    setResult(null);
    setError(null);
  };
  const start = async (kind: LauncherKind) => {
    setBusy(true);
    setResult(null);
    setError(null);
    try {
      setResult(await shell.track(launchersFor(server).find((l) => l.kind === kind)?.label ?? kind, launch(shell.client, kind, server.id, form)));
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setBusy(false);
    }
  };
  const chosen = launchers.find((l) => l.kind === open);
  return (
    <section class="detail-section" id="detail-launchers">
      <h4>Remote desktop</h4>
      <div class="detail-actions">
        {launchers.map((l) => (
          <button type="button" key={l.kind} id={`launch-${l.kind}`} aria-expanded={open === l.kind} onClick={() => choose(l.kind)}>
            {l.label}…
          </button>
        ))}
      </div>
      {chosen && (
        <form
          ref={focusOnOpen}
          class="launch-options"
          id={`launch-${chosen.kind}-options`}
          onSubmit={(e) => {
            e.preventDefault();
            void start(chosen.kind);
          }}
        >
          {OPTIONS[chosen.kind].map((o) => (
            <label key={o.flag}>
              <input type="checkbox" name={o.flag} checked={form[o.flag]} onChange={(e) => setForm({ ...form, [o.flag]: e.currentTarget.checked })} /> {o.label}
            </label>
          ))}
          {chosen.kind === "rdp" && (
            <label>
              Resolution{" "}
              <input
                type="text"
                name="resolution"
                placeholder="1280x720"
                value={form.resolution}
                disabled={form.fullscreen || form.dynamicResolution || form.multiMonitor}
                onInput={(e) => setForm({ ...form, resolution: e.currentTarget.value })}
              />
            </label>
          )}
          <button type="submit" class="primary" id="launch-start" disabled={busy}>
            {chosen.label}
          </button>
        </form>
      )}
      {result && (
        <p class="success" id="launch-result" role="status">
          {result}
        </p>
      )}
      <ErrorLine error={error} />
    </section>
  );
}
