// Back up the whole workspace into one passphrase-encrypted file, and restore such a file here:
// what was written, what was left alone, which passwords to type again, and the warnings.
import type { BackupRestoreReport, Server } from "@klv/commands";
import { useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { useShell } from "../../components/context";
import { request } from "../../components/inventory_hub";
import { MIN_PASSPHRASE_BYTES, passphraseBytes, reportLines, suggestedName } from "./words";

const FILTERS = [{ name: "Kelvantrim backups", patterns: ["*.klvbackup"] }];
const SHORT = `The passphrase must be at least ${MIN_PASSPHRASE_BYTES} characters long.`;

// An error that names neither field goes to the form's box; one on `path` or `backup` beside it.
function boxError(error: CommandError | null): CommandError | null {
  const field = error?.context.field;
  return field === "path" || field === "backup" ? null : error;
}

function Passphrase({ id, label, value, shown, onInput }: { id: string; label: string; value: string; shown: boolean; onInput: (v: string) => void }) {
  return (
    <label>
      {label}
      <input id={id} type={shown ? "text" : "password"} autocomplete="off" spellcheck={false} value={value} onInput={(e) => onInput((e.target as HTMLInputElement).value)} />
    </label>
  );
}

function ExportForm() {
  const shell = useShell();
  const [path, setPath] = useState("");
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [written, setWritten] = useState<string | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [local, setLocal] = useState<string | null>(null);
  const choose = async () => {
    const picked = await shell.client.saveFile({ title: "Back up the workspace", suggestedName: suggestedName(new Date()), filters: FILTERS });
    if (typeof picked === "string") setPath(picked);
  };
  const run = async () => {
    setError(null);
    setWritten(null);
    if (passphraseBytes(first) < MIN_PASSPHRASE_BYTES) return setLocal(SHORT);
    if (first !== second) return setLocal("The two passphrases differ.");
    setLocal(null);
    setBusy(true);
    const target = path;
    try {
      await shell.client.call("workspace_backup_export", { path: target, passphrase: first });
      setWritten(`Backup written to ${target}`);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setFirst("");
      setSecond("");
      setBusy(false);
    }
  };
  return (
    <section class="backup-export" id="backup-export">
      <h3>Back up</h3>
      <label>
        File
        <input id="backup-export-path" value={path} spellcheck={false} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        <button type="button" id="backup-export-choose" onClick={() => void choose()}>
          Choose…
        </button>
      </label>
      <FieldError error={error} field="path" prefix="backup-export-error-" />
      <Passphrase id="backup-export-pass" label="Passphrase" value={first} shown={shown} onInput={setFirst} />
      <Passphrase id="backup-export-pass2" label="Passphrase again" value={second} shown={shown} onInput={setSecond} />
      <label class="inline">
        <input type="checkbox" id="backup-export-show" checked={shown} onChange={(e) => setShown((e.target as HTMLInputElement).checked)} />
        Show the passphrase
      </label>
      {local && (
        <p class="field-error" id="backup-export-local" role="alert">
          {local}
        </p>
      )}
      <FieldError error={error} field="backup" prefix="backup-export-error-" />
      <ErrorLine error={boxError(error)} />
      <button type="button" class="primary" id="backup-export-run" disabled={busy || path.trim() === ""} onClick={() => void run()}>
        Back up
      </button>
      {busy && (
        <p class="muted" id="backup-export-busy" role="status">
          Deriving the key and writing…
        </p>
      )}
      {written && (
        <p class="ok" id="backup-export-done" role="status">
          {written}
        </p>
      )}
    </section>
  );
}

function Report({ report, names }: { report: BackupRestoreReport; names: Map<string, string> }) {
  return (
    <div id="backup-report" role="status">
      <ul id="backup-report-counts">
        {reportLines(report).map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      {report.password_reentry_server_ids.length > 0 && (
        <>
          <p>Type the password again for these servers:</p>
          <ul id="backup-report-reentry">
            {report.password_reentry_server_ids.map((id) => (
              <li key={id} data-server={id}>
                {names.get(id) ?? id}{" "}
                <button type="button" class="backup-set-password" onClick={() => request("editServer", { serverId: id })}>
                  Set password
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {report.warnings.length > 0 && (
        <>
          <p>Check these before you connect:</p>
          <ul id="backup-report-warnings">
            {report.warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function ImportForm() {
  const shell = useShell();
  const [path, setPath] = useState("");
  const [pass, setPass] = useState("");
  const [shown, setShown] = useState(false);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [report, setReport] = useState<BackupRestoreReport | null>(null);
  const [names, setNames] = useState<Map<string, string>>(new Map());
  const choose = async () => {
    const picked = await shell.client.openFile({ title: "Restore the workspace from a backup", filters: FILTERS });
    if (typeof picked === "string") setPath(picked);
  };
  // The file is opened with the passphrase first: a wrong passphrase or a damaged file is said
  // before the operator is asked to confirm a restore that could not happen.
  const ask = async () => {
    setError(null);
    setReport(null);
    setChecking(true);
    try {
      await shell.client.call("workspace_backup_check", { path, passphrase: pass });
      setAsking(true);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setChecking(false);
    }
  };
  const run = async () => {
    setAsking(false);
    setError(null);
    setReport(null);
    setBusy(true);
    try {
      const reply = await shell.client.call("workspace_backup_import", { path, passphrase: pass });
      request("inventoryChanged", { reason: "workspace restored" });
      const servers: Server[] = await shell.client.call("servers_list", {}).catch(() => []);
      setNames(new Map(servers.map((s) => [s.id, s.name])));
      setReport(reply);
    } catch (e) {
      setError(decodeError(e));
    } finally {
      setPass("");
      setBusy(false);
    }
  };
  return (
    <section class="backup-import" id="backup-import">
      <h3>Restore</h3>
      <label>
        File
        <input id="backup-import-path" value={path} spellcheck={false} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        <button type="button" id="backup-import-choose" onClick={() => void choose()}>
          Choose…
        </button>
      </label>
      <FieldError error={error} field="path" prefix="backup-import-error-" />
      <Passphrase
        id="backup-import-pass"
        label="Passphrase"
        value={pass}
        shown={shown}
        onInput={(v) => {
          setPass(v);
          // The passphrase checked is the one to restore with: a changed one is checked again.
          setAsking(false);
        }}
      />
      <label class="inline">
        <input type="checkbox" id="backup-import-show" checked={shown} onChange={(e) => setShown((e.target as HTMLInputElement).checked)} />
        Show the passphrase
      </label>
      <FieldError error={error} field="backup" prefix="backup-import-error-" />
      <ErrorLine error={boxError(error)} />
      {asking ? (
        <div class="confirm" id="backup-import-confirm" role="alertdialog">
          <p>Restore into this workspace? Records with the same id are replaced; nothing else is deleted.</p>
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
          <button type="button" class="primary" id="backup-import-confirm-run" onClick={() => void run()}>
            Restore
          </button>
        </div>
      ) : (
        <button type="button" class="primary" id="backup-import-run" disabled={busy || checking || path.trim() === ""} onClick={() => void ask()}>
          Restore…
        </button>
      )}
      {checking && (
        <p class="muted" id="backup-import-checking" role="status">
          Checking the passphrase…
        </p>
      )}
      {busy && (
        <p class="muted" id="backup-import-busy" role="status">
          Deriving the key and restoring…
        </p>
      )}
      {report && <Report report={report} names={names} />}
    </section>
  );
}

export function BackupScreen() {
  return (
    <div class="screen backup-screen" id="backup-screen">
      <h2>Backup</h2>
      <p class="muted">One file holds servers, folders, identities, routes, runbooks, snippets, alert rules, tunnels, TLS checks and settings, without any password or key.</p>
      <ExportForm />
      <ImportForm />
    </div>
  );
}
