// The Account screen: signing this computer in to the Kelvantrim account service with a device
// code (the code shown, the sign-in page handed to the desktop's browser, the wait with its time
// left and Cancel), what a signed-in device has (the organisation, the sync line) and signing
// out. Every text from the service is shown as text.
import { useEffect, useState } from "preact/hooks";
import { useShell } from "../../components/context";
import { focusOnOpen } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { useSubscription } from "../../components/subscription";
import {
  clearAccountRequest,
  DEFAULT_DEVICE_NAME,
  DEVICE_NAME_LIMIT,
  EXPIRED_TEXT,
  FOCUS_REFRESH_MS,
  NOT_CONFIGURED_TEXT,
  scalarLength,
  SESSION_ENDED_TEXT,
  SIGN_OUT_QUESTION,
  signInModel,
  syncDetails,
  syncLine,
  takeAccountRequest,
  type SignInModel,
} from "./sign_in";

function timeLeft(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

function SignedOut({ model }: { model: SignInModel }) {
  // The name this device had, or its host name: signing in again never renames it unasked.
  const [name, setName] = useState(model.device?.name ?? "");
  const offered = model.device?.name ?? null;
  useEffect(() => {
    if (offered !== null) setName((typed) => (typed === "" ? offered : typed));
  }, [offered]);
  const busy = model.phase === "starting";
  const unconfigured = model.status?.service_configured === false;
  return (
    <section class="account-signed-out">
      <h2 id="account-heading">Sign in to Kelvantrim</h2>
      {model.sessionEnded && (
        <p class="warning" id="account-session-ended">
          {SESSION_ENDED_TEXT}
        </p>
      )}
      {model.phase === "expired" && (
        <p class="warning" id="account-expired">
          {EXPIRED_TEXT}
        </p>
      )}
      <label for="account-device-name">Device name</label>
      <div class="field-row">
        <input
          id="account-device-name"
          placeholder={offered ?? DEFAULT_DEVICE_NAME}
          value={name}
          onInput={(e) => setName(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && void model.start(name)}
        />
        <span class={`counter${scalarLength(name.trim()) > DEVICE_NAME_LIMIT ? " over" : ""}`} id="account-device-count">
          {scalarLength(name.trim())}/{DEVICE_NAME_LIMIT}
        </span>
      </div>
      {unconfigured && (
        <p class="warning" id="account-not-configured">
          {NOT_CONFIGURED_TEXT}
        </p>
      )}
      <ErrorLine error={model.error} />
      <button type="button" id="account-sign-in" class="primary" disabled={busy || unconfigured} onClick={() => void model.start(name)}>
        {model.phase === "expired" ? "Start again" : "Sign in"}
      </button>
    </section>
  );
}

function Waiting({ model }: { model: SignInModel }) {
  const shell = useShell();
  const challenge = model.challenge!;
  const [, setNow] = useState(0);
  const [opened, setOpened] = useState(true);
  // The time left, once a second.
  useEffect(() => {
    const id = setInterval(() => setNow((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        model.cancel();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model]);
  const copy = async () => {
    try {
      await shell.client.call("clipboard_write_text", { text: challenge.userCode });
      shell.toast("info", "The code was copied.");
    } catch (e) {
      shell.fail(e);
    }
  };
  return (
    <section class="account-waiting">
      <h2 id="account-heading">Sign in to Kelvantrim</h2>
      <p>Enter this code on the sign-in page:</p>
      <p class="account-code mono" id="account-code">
        {challenge.userCode}
      </p>
      <div class="actions">
        <button type="button" id="account-copy" onClick={() => void copy()}>
          Copy code
        </button>
        <button
          type="button"
          id="account-open"
          onClick={() => {
            model.openPage();
            setOpened(true);
          }}
        >
          {opened ? "Open again" : "Open the sign-in page"}
        </button>
      </div>
      <p id="account-manual">
        Or go to <span class="mono" id="account-verification-uri">{challenge.verificationUri}</span> on any device and enter the code
      </p>
      {model.pollError && (
        <p class="error-text" id="account-poll-error" role="alert">
          {model.pollError}
        </p>
      )}
      <p id="account-waiting" aria-live="polite">
        Waiting for approval… {timeLeft(model.secondsLeft())} left
      </p>
      <button type="button" id="account-cancel" onClick={() => model.cancel()}>
        Cancel
      </button>
    </section>
  );
}

function SignOutDialog({ model, close }: { model: SignInModel; close: () => void }) {
  const [busy, setBusy] = useState(false);
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    close();
  };
  const confirm = async () => {
    setBusy(true);
    const done = await model.signOut();
    setBusy(false);
    if (done) close();
  };
  return (
    <div class="dialog-backdrop" id="account-sign-out-dialog" onKeyDown={onKey}>
      <div ref={focusOnOpen} class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="account-sign-out-title" aria-describedby="account-sign-out-text">
        <h3 id="account-sign-out-title">Sign out</h3>
        <p id="account-sign-out-text">{SIGN_OUT_QUESTION}</p>
        <ErrorLine error={model.error} />
        <div class="dialog-actions">
          <button type="button" id="account-sign-out-cancel" data-safe onClick={close}>
            Cancel
          </button>
          <button type="button" id="account-sign-out-confirm" class="danger" disabled={busy} onClick={() => void confirm()}>
            Sign out
          </button>
        </div>
      </div>
    </div>
  );
}

function SignedIn({ model, askSignOut }: { model: SignInModel; askSignOut: () => void }) {
  const shell = useShell();
  const org = model.organization;
  const details = syncDetails(model.status);
  return (
    <section class="account-signed-in">
      <h2 id="account-heading">Signed in on this device</h2>
      {model.device && (
        <dl class="account-org account-who" id="account-who">
          {model.device.email && (
            <>
              <dt>Account</dt>
              <dd id="account-email">{model.device.email}</dd>
            </>
          )}
          <dt>Device name</dt>
          <dd id="account-device">{model.device.name}</dd>
        </dl>
      )}
      {org && (
        <dl class="account-org" id="account-org">
          <dt>Organization</dt>
          <dd id="account-org-name">{org.name}</dd>
          {org.role && (
            <>
              <dt>Role</dt>
              <dd id="account-org-role">{org.role}</dd>
            </>
          )}
          {org.team && (
            <>
              <dt>Team</dt>
              <dd id="account-org-team">{org.team}</dd>
            </>
          )}
        </dl>
      )}
      <p id="account-sync">
        <button type="button" class="link" id="account-sync-open" onClick={() => shell.openScreen("sync")}>
          {syncLine(model.status)}
        </button>
      </p>
      {model.status?.prompt_unlock && (
        <div class="notice" id="account-sync-prompt">
          <span>Unlock encrypted sync on this device</span>{" "}
          <button type="button" id="account-sync-unlock" onClick={() => shell.openScreen("sync")}>
            Open Sync
          </button>
        </div>
      )}
      {details.length > 0 && (
        <ul id="account-sync-details">
          {details.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      <button type="button" id="account-sign-out" onClick={askSignOut}>
        Sign out
      </button>
    </section>
  );
}

export function AccountScreen() {
  const shell = useShell();
  const model = signInModel({ client: shell.client, toast: (text) => shell.toast("info", text) });
  useSubscription(model);
  const [asking, setAsking] = useState(false);
  const locked = shell.lock?.locked === true;

  // On open and after an unlock: the status; polling waits while the workspace is locked.
  useEffect(() => {
    model.setLocked(locked);
    if (!locked) void model.refresh();
  }, [model, locked]);
  // On window focus, 2 s later.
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
  // The palette's "Sign in…" and "Sign out".
  useEffect(
    () =>
      takeAccountRequest((r) => {
        clearAccountRequest();
        if (r === "sign_out" && model.phase === "signed_in") setAsking(true);
        if (r === "sign_in") requestAnimationFrame(() => document.getElementById("account-device-name")?.focus());
      }),
    [model],
  );
  // What a window test reads.
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "account", {
      configurable: true,
      get: () => ({ state: model.phase, code: model.challenge?.userCode ?? null, polls: model.polls }),
    });
  }, [model]);


  return (
    <div class="screen account-screen" id="account-screen" data-phase={model.phase}>
      {model.phase === "loading" && <p class="muted">Reading the account state…</p>}
      {(model.phase === "signed_out" || model.phase === "starting" || model.phase === "expired") && <SignedOut model={model} />}
      {model.phase === "waiting" && model.challenge && <Waiting model={model} />}
      {model.phase === "signed_in" && <SignedIn model={model} askSignOut={() => setAsking(true)} />}
      {asking && <SignOutDialog model={model} close={() => setAsking(false)} />}
    </div>
  );
}
