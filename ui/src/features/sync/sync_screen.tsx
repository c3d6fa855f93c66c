// The Sync screen: the state of encrypted sync on this device and everything that changes it:
// set-up with the recovery key shown once and two of its groups typed back, unlock (or declining
// to on this device), sync now, turning sync off here, resetting it for the whole account,
// replacing the recovery key and changing the passphrase. Every text from the service is shown
// as text.
import { useEffect, useState } from "preact/hooks";
import { useShell } from "../../components/context";
import { localTime } from "../../components/dates";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { useSubscription } from "../../components/subscription";
import { verdict } from "./passphrase_strength";
import {
  canContinue,
  repeatProblem,
  COPY_WARNING,
  errorAction,
  FOCUS_REFRESH_MS,
  failureKind,
  KEY_ADVICE,
  NOT_UNLOCKED_TEXT,
  PROMPT_TEXT,
  RESET_QUESTION,
  statusLines,
  syncAppliedSeen,
  syncModel,
  takeSyncRequest,
  throttledText,
  turnOffQuestion,
  UNAVAILABLE_TEXT,
  type SyncModel,
  type UnlockMethod,
} from "./sync";
import { documentProblem } from "../../components/account_document";

// Refusals shown beside the field they concern, the others in the error line.
function Refusal({ model, codes, id }: { model: SyncModel; codes: string[]; id: string }) {
  const e = model.error;
  if (!e || !codes.includes(e.code)) return null;
  return (
    <span class="field-error" id={id} role="alert">
      {e.message}
    </span>
  );
}
function OtherError({ model, except }: { model: SyncModel; except: string[] }) {
  const e = model.error;
  return e && !except.includes(e.code) ? <ErrorLine error={e} /> : null;
}

function RepeatProblem({ pass, repeat, id }: { pass: string; repeat: string; id: string }) {
  const problem = repeatProblem(pass, repeat);
  return problem ? (
    <span class="field-error" id={id} role="alert">
      {problem}
    </span>
  ) : null;
}

const NO_SPELLING = { spellcheck: false, autocomplete: "off", autocorrect: "off", autocapitalize: "off" } as const;

function PassphraseStep({ model }: { model: SyncModel }) {
  const shell = useShell();
  const setup = model.wizard?.kind === "setup";
  const [pass, setPass] = useState("");
  const [repeat, setRepeat] = useState("");
  const ready = setup ? canContinue(pass, repeat) : pass !== "";
  const codes = ["sync.weak_passphrase", "sync.already_set_up", "sync.wrong_secret", "sync.throttled"];
  return (
    <section ref={focusOnOpen} class="sync-step" id="sync-step-1">
      <h3>{setup ? "Choose a sync passphrase" : "Your current sync passphrase"}</h3>
      <label for="sync-pass">{setup ? "Passphrase" : "Current passphrase"}</label>
      <input id="sync-pass" type="password" autocomplete="new-password" value={pass} onInput={(e) => setPass(e.currentTarget.value)} />
      {setup && (
        <p class="muted" id="sync-pass-verdict" aria-live="polite">
          {pass === "" ? "" : verdict(pass)}
        </p>
      )}
      <Refusal model={model} codes={codes} id="sync-pass-error" />
      {model.error?.code === "sync.already_set_up" && (
        <button type="button" class="link" id="sync-unlock-instead" onClick={() => model.open("unlock")}>
          Unlock instead
        </button>
      )}
      {setup && (
        <>
          <label for="sync-pass-repeat">Repeat the passphrase</label>
          <input id="sync-pass-repeat" type="password" autocomplete="new-password" value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
          <RepeatProblem pass={pass} repeat={repeat} id="sync-pass-repeat-problem" />
        </>
      )}
      <OtherError model={model} except={codes} />
      <div class="actions">
        <button type="button" id="sync-wizard-cancel" onClick={() => void model.cancel()}>
          Cancel
        </button>
        <button
          type="button"
          class="primary"
          id="sync-continue"
          disabled={!ready || model.busy}
          onClick={() => {
            void model.begin(pass).then(() => {
              if (model.wizard?.step === 2) {
                setPass("");
                setRepeat("");
              }
            }, shell.fail);
          }}
        >
          {model.busy ? "Preparing…" : "Continue"}
        </button>
      </div>
    </section>
  );
}

function KeyStep({ model }: { model: SyncModel }) {
  const shell = useShell();
  const groups = (model.wizard?.recoveryKey ?? "").split("-");
  const copy = async () => {
    try {
      await shell.client.call("clipboard_write_text", { text: model.wizard?.recoveryKey ?? "" });
      shell.toast("info", "The recovery key was copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  return (
    <section class="sync-step" id="sync-step-2">
      <h3>Your recovery key</h3>
      <div class="sync-key mono" id="sync-key">
        {[0, 7].map((start) => (
          <div class="sync-key-row" key={start}>
            {groups.slice(start, start + 7).map((g, i) => (
              <span class="sync-group" key={start + i}>
                <span class="sync-group-text">{g}</span>
                <span class="sync-group-number">{start + i + 1}</span>
              </span>
            ))}
          </div>
        ))}
      </div>
      <p id="sync-key-advice">{KEY_ADVICE}</p>
      <div class="actions">
        <button type="button" id="sync-key-copy" onClick={() => void copy()}>
          Copy
        </button>
      </div>
      <p class="muted" id="sync-copy-warning">
        {COPY_WARNING}
      </p>
      <div class="actions">
        <button type="button" id="sync-wizard-cancel" onClick={() => void model.cancel()}>
          Cancel
        </button>
        <button type="button" class="primary" id="sync-written" onClick={() => model.written()}>
          I have written it down
        </button>
      </div>
    </section>
  );
}

function CheckStep({ model }: { model: SyncModel }) {
  const [a, b] = model.wizard?.groups ?? [0, 1];
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const expired = model.error?.code === "sync.expired";
  return (
    <section ref={focusOnOpen} class="sync-step" id="sync-step-3">
      <h3>Type two groups of the key</h3>
      <label for="sync-answer-0">Group {a + 1}</label>
      <input id="sync-answer-0" class="mono" {...NO_SPELLING} value={first} onInput={(e) => setFirst(e.currentTarget.value)} />
      <label for="sync-answer-1">Group {b + 1}</label>
      <input id="sync-answer-1" class="mono" {...NO_SPELLING} value={second} onInput={(e) => setSecond(e.currentTarget.value)} />
      <Refusal model={model} codes={["sync.confirmation", "sync.expired", "validation.invalid_value"]} id="sync-confirm-error" />
      {model.error?.code === "sync.confirmation" && (
        <button type="button" class="link" id="sync-show-key" onClick={() => model.showKeyAgain()}>
          Show the key again
        </button>
      )}
      {expired && (
        <button type="button" class="link" id="sync-start-again" onClick={() => model.startAgain()}>
          Start again
        </button>
      )}
      <OtherError model={model} except={["sync.confirmation", "sync.expired", "validation.invalid_value"]} />
      <div class="actions">
        <button type="button" id="sync-wizard-cancel" onClick={() => void model.cancel()}>
          Cancel
        </button>
        <button type="button" class="primary" id="sync-confirm" disabled={model.busy || expired || first.trim() === "" || second.trim() === ""} onClick={() => void model.confirm([first, second])}>
          Confirm
        </button>
      </div>
    </section>
  );
}

function WizardView({ model }: { model: SyncModel }) {
  const w = model.wizard!;
  return (
    <div class="sync-wizard" id="sync-wizard" data-step={w.step} data-kind={w.kind}>
      <h2 id="sync-heading">{w.kind === "setup" ? "Set up encrypted sync" : "Replace the recovery key"}</h2>
      <p class="muted">Step {w.step} of 3</p>
      {w.step === 1 && <PassphraseStep model={model} />}
      {w.step === 2 && w.recoveryKey && <KeyStep model={model} />}
      {w.step === 3 && <CheckStep model={model} />}
    </div>
  );
}

function UnlockView({ model }: { model: SyncModel }) {
  const [method, setMethod] = useState<UnlockMethod>("passphrase");
  const [secret, setSecret] = useState("");
  const [, tick] = useState(0);
  const left = model.throttleLeft();
  useEffect(() => {
    if (left <= 0) return;
    const id = setInterval(() => tick((n) => n + 1), 250);
    return () => clearInterval(id);
  }, [left > 0]);
  const throttled = left > 0;
  return (
    <section class="sync-unlock" id="sync-unlock-view">
      <h2 id="sync-heading">Unlock encrypted sync</h2>
      <p id="sync-prompt">{model.status?.prompt_unlock ? PROMPT_TEXT : NOT_UNLOCKED_TEXT}</p>
      <fieldset class="radio-row">
        <label>
          <input type="radio" id="sync-method-passphrase" name="sync-method" checked={method === "passphrase"} onChange={() => setMethod("passphrase")} /> Passphrase
        </label>
        <label>
          <input type="radio" id="sync-method-recovery" name="sync-method" checked={method === "recovery_key"} onChange={() => setMethod("recovery_key")} /> Recovery key
        </label>
      </fieldset>
      {method === "passphrase" ? (
        <input id="sync-secret" type="password" aria-label="Passphrase" value={secret} onInput={(e) => setSecret(e.currentTarget.value)} />
      ) : (
        <input id="sync-secret" class="mono" aria-label="Recovery key" {...NO_SPELLING} value={secret} onInput={(e) => setSecret(e.currentTarget.value)} />
      )}
      {throttled ? (
        <span class="field-error" id="sync-unlock-error" role="alert">
          {throttledText(left)}
        </span>
      ) : (
        <Refusal model={model} codes={["sync.wrong_secret"]} id="sync-unlock-error" />
      )}
      <OtherError model={model} except={["sync.wrong_secret", "sync.throttled"]} />
      <div class="actions">
        <button type="button" id="sync-unlock-cancel" onClick={() => model.close()}>
          Cancel
        </button>
        {model.status?.prompt_unlock && (
          <button type="button" id="sync-skip" disabled={model.busy} onClick={() => void model.skipUnlock().then(() => model.close())}>
            Not on this device
          </button>
        )}
        <button type="button" class="primary" id="sync-unlock" disabled={model.busy || throttled || secret === ""} onClick={() => void model.unlock(method, secret)}>
          {model.busy ? "Unlocking…" : "Unlock"}
        </button>
      </div>
    </section>
  );
}

function PassphraseView({ model }: { model: SyncModel }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [repair, setRepair] = useState(false);
  const ready = canContinue(next, repeat) && (repair || current !== "");
  return (
    <section class="sync-passphrase" id="sync-passphrase-view">
      <h2 id="sync-heading">Change the sync passphrase</h2>
      <label for="sync-current">Current passphrase</label>
      <input id="sync-current" type="password" value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
      <Refusal model={model} codes={["sync.wrong_secret", "sync.throttled"]} id="sync-current-error" />
      <label class="check">
        <input type="checkbox" id="sync-repair" checked={repair} onChange={(e) => setRepair(e.currentTarget.checked)} /> I forgot the current passphrase; this device still holds the key
      </label>
      <label for="sync-next">New passphrase</label>
      <input id="sync-next" type="password" autocomplete="new-password" value={next} onInput={(e) => setNext(e.currentTarget.value)} />
      <p class="muted" id="sync-next-verdict" aria-live="polite">
        {next === "" ? "" : verdict(next)}
      </p>
      <Refusal model={model} codes={["sync.weak_passphrase"]} id="sync-next-error" />
      <label for="sync-next-repeat">Repeat the new passphrase</label>
      <input id="sync-next-repeat" type="password" autocomplete="new-password" value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
      <RepeatProblem pass={next} repeat={repeat} id="sync-next-repeat-problem" />
      <OtherError model={model} except={["sync.wrong_secret", "sync.throttled", "sync.weak_passphrase"]} />
      <div class="actions">
        <button type="button" id="sync-change-cancel" onClick={() => model.close()}>
          Cancel
        </button>
        <button type="button" class="primary" id="sync-change" disabled={!ready || model.busy} onClick={() => void model.changePassphrase(current, next, repair)}>
          {model.busy ? "Changing…" : "Change passphrase"}
        </button>
      </div>
    </section>
  );
}

function TurnOffDialog({ model }: { model: SyncModel }) {
  return (
    <div class="dialog-backdrop" id="sync-turn-off-dialog" onKeyDown={(e) => e.key === "Escape" && model.close()}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="sync-turn-off-title" aria-describedby="sync-turn-off-text">
        <h3 id="sync-turn-off-title">Turn sync off on this device</h3>
        <p id="sync-turn-off-text">{turnOffQuestion(model.status?.synced_key_users ?? 0)}</p>
        <ErrorLine error={model.error} />
        <div class="dialog-actions">
          <button type="button" id="sync-turn-off-cancel" data-safe onClick={() => model.close()}>
            Cancel
          </button>
          <button type="button" id="sync-turn-off-confirm" class="danger" disabled={model.busy} onClick={() => void model.turnOff()}>
            Turn off
          </button>
        </div>
      </div>
    </div>
  );
}

function ResetDialog({ model }: { model: SyncModel }) {
  const [typed, setTyped] = useState("");
  return (
    <div class="dialog-backdrop" id="sync-reset-dialog" onKeyDown={(e) => e.key === "Escape" && model.close()}>
      <div ref={focusOnOpen} class="dialog danger-dialog" role="alertdialog" aria-modal="true" aria-labelledby="sync-reset-title" aria-describedby="sync-reset-text">
        <h3 id="sync-reset-title">Reset encrypted sync</h3>
        <p id="sync-reset-text">{RESET_QUESTION}</p>
        <label for="sync-reset-input">Type RESET to confirm</label>
        <input id="sync-reset-input" {...NO_SPELLING} value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        {model.error && (
          <span class="field-error" id="sync-reset-error" role="alert">
            {model.error.message}
          </span>
        )}
        <div class="dialog-actions">
          <button type="button" id="sync-reset-cancel" data-safe onClick={() => model.close()}>
            Cancel
          </button>
          <button type="button" id="sync-reset-confirm" class="danger" disabled={model.busy} onClick={() => void model.reset(typed)}>
            Reset
          </button>
        </div>
      </div>
    </div>
  );
}

function StatusView({ model }: { model: SyncModel }) {
  const shell = useShell();
  const s = model.status;
  if (!s) return <p class="muted">Reading the sync state…</p>;
  if (s.phase === "unavailable")
    return (
      <section id="sync-unavailable-view">
        <p id="sync-unavailable">{UNAVAILABLE_TEXT}</p>
        <button type="button" id="sync-go-account" onClick={() => shell.openScreen("account")}>
          Open Account
        </button>
      </section>
    );
  if (s.phase === "off")
    return (
      <section id="sync-off-view">
        <p id="sync-off">Encrypted sync is off on this device.</p>
        <div class="actions">
          <button type="button" class="primary" id="sync-setup-start" onClick={() => model.open("wizard", "setup")}>
            Set up encrypted sync…
          </button>
          <button type="button" id="sync-check-again" onClick={() => void model.refresh(true)}>
            Check again
          </button>
        </div>
      </section>
    );
  if (s.phase === "needs_unlock")
    return (
      <section id="sync-needs-unlock-view">
        <p id="sync-needs-unlock">{s.prompt_unlock ? PROMPT_TEXT : NOT_UNLOCKED_TEXT}</p>
        <div class="actions">
          <button type="button" class="primary" id="sync-unlock-open" onClick={() => model.open("unlock")}>
            Unlock…
          </button>
          <button type="button" id="sync-check-again" onClick={() => void model.refresh(true)}>
            Check again
          </button>
          <button type="button" class="danger" id="sync-reset-open" onClick={() => model.open("reset")}>
            Reset encrypted sync…
          </button>
        </div>
      </section>
    );
  const lines = statusLines(s);
  return (
    <section id="sync-on-view">
      <ul class="sync-status-lines" id="sync-status-lines">
        {lines.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      {s.last_error && (
        <div class="warning" id="sync-last-error" role="alert">
          <span>{s.last_error}</span>
          {errorAction(s) === "turn_off" && (
            <button type="button" id="sync-last-error-turn-off" onClick={() => model.open("turn_off")}>
              Turn sync off on this device
            </button>
          )}
        </div>
      )}
      {s.team_error && (
        <div class="warning" id="sync-team-error" role="alert">
          <span>Team access: {s.team_error}</span>
        </div>
      )}
      {documentProblem(s) && (
        <div class="warning" id="sync-document-error" role="alert">
          <span>{documentProblem(s)}</span>
        </div>
      )}
      {s.failures.length > 0 && (
        <table class="sync-failures" id="sync-failures">
          <thead>
            <tr>
              <th>Kind</th>
              <th>Name</th>
              <th>Reason</th>
              <th>Seen</th>
            </tr>
          </thead>
          <tbody>
            {[...s.failures]
              .sort((a, b) => (a.seen_at < b.seen_at ? 1 : a.seen_at > b.seen_at ? -1 : 0))
              .map((f) => (
                <tr key={f.item_id}>
                  <td>{failureKind(f.kind)}</td>
                  <td>{f.name ?? f.item_id}</td>
                  <td>{f.reason}</td>
                  <td>{localTime(f.seen_at)}</td>
                </tr>
              ))}
          </tbody>
        </table>
      )}
      <div class="actions">
        <button type="button" class="primary" id="sync-now" disabled={model.busy} onClick={() => void model.syncNow()}>
          Sync now
        </button>
        <button type="button" id="sync-recovery-open" onClick={() => model.open("wizard", "recovery")}>
          Replace recovery key…
        </button>
        <button type="button" id="sync-passphrase-open" onClick={() => model.open("passphrase")}>
          Change passphrase…
        </button>
        <button type="button" id="sync-turn-off-open" onClick={() => model.open("turn_off")}>
          Turn sync off on this device…
        </button>
        <button type="button" class="danger" id="sync-reset-open" onClick={() => model.open("reset")}>
          Reset encrypted sync…
        </button>
      </div>
    </section>
  );
}

export function SyncScreen() {
  const shell = useShell();
  const model = syncModel({ client: shell.client, toast: (text) => shell.toast("info", text) });
  useSubscription(model);
  const locked = shell.lock?.locked === true;

  useEffect(() => {
    model.setShown(true);
    return () => model.setShown(false);
  }, [model]);
  useEffect(() => model.setLocked(locked), [model, locked]);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onFocus = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void model.refresh(), FOCUS_REFRESH_MS);
    };
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      if (timer) clearTimeout(timer);
    };
  }, [model]);
  // The palette's sync entries.
  useEffect(() => takeSyncRequest((r) => model.request(r)), [model]);
  // A pass that applied something from another device: the status and failures read again.
  useEffect(() => shell.client.on("sync-applied", () => void model.refresh()), [model, shell.client]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "sync", {
      configurable: true,
      get: () => ({
        phase: model.status?.phase ?? null,
        prompt: model.status?.prompt_unlock ?? null,
        view: model.view,
        step: model.wizard?.step ?? null,
        kind: model.wizard?.kind ?? null,
        groups: model.wizard?.groups ?? null,
        error: model.error ? { code: model.error.code, message: model.error.message } : null,
        busy: model.busy,
        applied: syncAppliedSeen(),
      }),
    });
  }, [model]);

  const s = model.status;
  return (
    <div class="screen sync-screen" id="sync-screen" data-phase={s?.phase ?? "loading"} data-view={model.view}>
      <h2 id="sync-title">Encrypted sync</h2>
      {model.notice && (
        <p class="warning" id="sync-notice" role="status">
          {model.notice}
        </p>
      )}
      {model.view === "wizard" && model.wizard ? (
        <WizardView model={model} />
      ) : model.view === "unlock" ? (
        <UnlockView model={model} />
      ) : model.view === "passphrase" ? (
        <PassphraseView model={model} />
      ) : (
        <>
          <StatusView model={model} />
          {model.view === "status" && <OtherError model={model} except={[]} />}
        </>
      )}
      {model.view === "turn_off" && <TurnOffDialog model={model} />}
      {model.view === "reset" && <ResetDialog model={model} />}
    </div>
  );
}
