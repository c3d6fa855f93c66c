// The Alert delivery screen: one card per channel in delivery order with its state and a Test,
// the desktop and phone switches, the four webhook addresses (write-only: the status never holds
// one), the e-mail settings (the password write-only), and the phone's registration and opening a
// notice by id. The status is read on open, after every save, clear and test, and on focus once
// two seconds have passed. Every stored or received text is rendered as text.
import { useEffect, useState } from "preact/hooks";
import type { AlertChannel, AlertDeliveryStatus, OpenedNotice } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { openApproval } from "../../components/approvals_hub";
import { useScreenActions, useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { FieldError } from "../../components/field_error";
import { localTime } from "../../components/dates";
import { cards, CHANNEL_TITLES, formToSettings, lastFailureText, newEmailForm, noticeView, problems, withPort, withSecurity, type EmailForm } from "./delivery";

const FOCUS_READ_AFTER_MS = 2000;
const HOOKS: readonly AlertChannel[] = ["webhook", "slack", "teams", "discord"];

interface CardResult {
  ok: boolean;
  lines: string[];
}

// What outlives the screen and the lock screen.
const kept: {
  hooks: Partial<Record<AlertChannel, string>>;
  hookErrors: Partial<Record<AlertChannel, CommandError | null>>;
  email: EmailForm | null;
  emailError: CommandError | null;
  results: Partial<Record<AlertChannel, CardResult>>;
  token: string;
  tokenError: CommandError | null;
  noticeId: string;
  notice: OpenedNotice | null;
  noticeError: CommandError | null;
} = { hooks: {}, hookErrors: {}, email: null, emailError: null, results: {}, token: "", tokenError: null, noticeId: "", notice: null, noticeError: null };

let lastStatus: AlertDeliveryStatus | null = null;

export function DeliveryScreen() {
  const shell = useShell();
  const [status, setStatus] = useState<AlertDeliveryStatus | null>(lastStatus);
  const [statusError, setStatusError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState<Partial<Record<AlertChannel, boolean>>>({});
  const [, setTick] = useState(0);
  const redraw = () => setTick((n) => n + 1);

  const read = async () => {
    try {
      const s = await shell.client.call("alert_delivery_status");
      lastStatus = s;
      setStatus(s);
      setStatusError(null);
      if (!kept.email) kept.email = newEmailForm(s.email);
    } catch (e) {
      setStatusError(decodeError(e));
    }
  };
  useEffect(() => {
    void read();
    let readAt = Date.now();
    const onFocus = () => {
      if (Date.now() - readAt < FOCUS_READ_AFTER_MS) return;
      readAt = Date.now();
      void read();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);

  const during = async (channel: AlertChannel, work: () => Promise<void>) => {
    setBusy((b) => ({ ...b, [channel]: true }));
    try {
      await work();
    } finally {
      setBusy((b) => ({ ...b, [channel]: false }));
      await read();
    }
  };
  const test = (channel: AlertChannel) =>
    during(channel, async () => {
      try {
        await shell.client.call("alert_delivery_test", { channel });
        kept.results[channel] = { ok: true, lines: [`Sent at ${localTime(new Date())}`] };
      } catch (e) {
        kept.results[channel] = { ok: false, lines: problems(decodeError(e).message) };
      }
      redraw();
    });
  const toggle = async (field: "desktop_notifications_enabled" | "phone_alerts_enabled", on: boolean) => {
    if (!shell.settings) return;
    try {
      const stored = await shell.client.call("settings_save", { settings: { ...shell.settings, [field]: on } });
      shell.settingsSaved(stored);
    } catch (e) {
      shell.toast("error", decodeError(e).message);
    }
    await read();
  };
  const saveHook = (channel: AlertChannel) =>
    during(channel, async () => {
      try {
        await shell.client.call("alert_webhook_save", { channel, webhookUrl: kept.hooks[channel] ?? "" });
        kept.hooks[channel] = "";
        kept.hookErrors[channel] = null;
      } catch (e) {
        kept.hookErrors[channel] = decodeError(e);
      }
      redraw();
    });
  const clearHook = (channel: AlertChannel) => {
    if (!window.confirm(`Forget the ${CHANNEL_TITLES[channel]} address?`)) return;
    void during(channel, async () => {
      try {
        await shell.client.call("alert_webhook_clear", { channel });
        kept.hookErrors[channel] = null;
      } catch (e) {
        kept.hookErrors[channel] = decodeError(e);
      }
      redraw();
    });
  };
  const email = kept.email ?? (kept.email = newEmailForm(status?.email ?? null));
  const setEmail = (f: EmailForm) => {
    kept.email = f;
    redraw();
  };
  const saveEmail = () =>
    during("email", async () => {
      const read = formToSettings(email);
      if ("error" in read) {
        kept.emailError = new CommandError("validation.invalid_value", read.error, null, false, { field: read.field });
        redraw();
        return;
      }
      try {
        await shell.client.call("alert_email_save", read);
        kept.emailError = null;
        const s = await shell.client.call("alert_delivery_status");
        kept.email = newEmailForm(s.email);
      } catch (e) {
        kept.emailError = decodeError(e);
      }
      redraw();
    });
  const clearEmail = () => {
    if (!window.confirm("Forget the e-mail settings and the stored password?")) return;
    void during("email", async () => {
      try {
        await shell.client.call("alert_email_clear");
        kept.email = newEmailForm(null);
        kept.emailError = null;
      } catch (e) {
        kept.emailError = decodeError(e);
      }
      redraw();
    });
  };
  const register = () =>
    during("phone", async () => {
      try {
        await shell.client.call("push_device_register", { token: kept.token });
        kept.token = "";
        kept.tokenError = null;
        shell.toast("success", "The phone is registered.");
      } catch (e) {
        kept.tokenError = decodeError(e);
      }
      redraw();
    });
  const openNotice = () =>
    during("phone", async () => {
      try {
        kept.notice = await shell.client.call("push_notice_open", { noticeId: kept.noticeId });
        kept.noticeError = null;
        // An approval notice is read where approvals are decided.
        if (kept.notice.kind === "runbook_approval") {
          openApproval(kept.notice.org_id, kept.notice.approval_id);
          shell.openScreen("approvals");
        }
      } catch (e) {
        kept.notice = null;
        kept.noticeError = decodeError(e);
      }
      redraw();
    });

  useScreenActions(cards(status).map((card) => ({ id: `alert-delivery-test-${card.channel}`, title: `Test ${card.title} delivery`, group: "Alert delivery", run: () => void test(card.channel) })));

  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "alertDelivery", {
      configurable: true,
      enumerable: true,
      get: () => ({ status: lastStatus, forms: { hooks: kept.hooks, email: kept.email, token: kept.token, noticeId: kept.noticeId }, results: kept.results }),
    });
  }, []);

  const view = kept.notice ? noticeView(kept.notice) : null;
  return (
    <section class="screen delivery-screen" id="alert-delivery-screen" aria-labelledby="ad-title">
      <header class="screen-head">
        <h2 id="ad-title">Alert delivery</h2>
      </header>
      <ErrorLine error={statusError} />
      <div class="delivery-cards">
        {cards(status).map((card) => {
          const result = kept.results[card.channel];
          const hook = HOOKS.includes(card.channel);
          return (
            <article class="card delivery-card" id={`ad-card-${card.channel}`} key={card.channel} aria-busy={busy[card.channel] ? "true" : "false"}>
              <header>
                <h3>{card.title}</h3>
                <span class="state" id={`ad-state-${card.channel}`}>
                  {statusError ? "" : card.state}
                </span>
              </header>
              {lastFailureText(status, card.channel) && (
                <p class="delivery-last-failure error" id={`ad-failure-${card.channel}`}>
                  {lastFailureText(status, card.channel)}
                </p>
              )}
              {card.channel === "desktop" && status && (
                <label>
                  <input type="checkbox" id="ad-desktop-on" checked={status.desktopNotificationsEnabled} onChange={(e) => void toggle("desktop_notifications_enabled", e.currentTarget.checked)} />
                  Show desktop notifications for alerts
                </label>
              )}
              {card.channel === "phone" && status && (
                <label>
                  <input type="checkbox" id="ad-phone-on" checked={status.phoneAlertsEnabled} onChange={(e) => void toggle("phone_alerts_enabled", e.currentTarget.checked)} />
                  Send alerts to the signed-in phone
                </label>
              )}
              {hook && (
                <div class="hook-form">
                  <label>
                    Address
                    <input
                      type="password"
                      id={`ad-hook-${card.channel}`}
                      autocomplete="off"
                      value={kept.hooks[card.channel] ?? ""}
                      onInput={(e) => {
                        kept.hooks[card.channel] = e.currentTarget.value;
                        redraw();
                      }}
                    />
                  </label>
                  <FieldError error={kept.hookErrors[card.channel]} field="webhook_url" prefix={`ad-${card.channel}-err-`} />
                  <FieldError error={kept.hookErrors[card.channel]} field="channel" prefix={`ad-${card.channel}-err-`} />
                  <button type="button" id={`ad-save-${card.channel}`} disabled={busy[card.channel]} onClick={() => void saveHook(card.channel)}>
                    Save
                  </button>
                  <button type="button" class="danger" id={`ad-clear-${card.channel}`} disabled={busy[card.channel]} onClick={() => clearHook(card.channel)}>
                    Clear
                  </button>
                </div>
              )}
              {card.channel === "email" && (
                <div class="email-form">
                  <label>
                    SMTP server
                    <input id="ad-email-host" value={email.host} onInput={(e) => setEmail({ ...email, host: e.currentTarget.value })} />
                  </label>
                  <FieldError error={kept.emailError} field="host" prefix="ad-email-err-" />
                  <label>
                    Security
                    <select id="ad-email-security" value={email.security} onChange={(e) => setEmail(withSecurity(email, e.currentTarget.value as "starttls" | "tls"))}>
                      <option value="starttls">STARTTLS</option>
                      <option value="tls">TLS</option>
                    </select>
                  </label>
                  <label>
                    Port
                    <input id="ad-email-port" inputMode="numeric" value={email.port} onInput={(e) => setEmail(withPort(email, e.currentTarget.value))} />
                  </label>
                  <FieldError error={kept.emailError} field="port" prefix="ad-email-err-" />
                  <label>
                    User name
                    <input id="ad-email-username" autocomplete="off" value={email.username} onInput={(e) => setEmail({ ...email, username: e.currentTarget.value })} />
                  </label>
                  <FieldError error={kept.emailError} field="username" prefix="ad-email-err-" />
                  <label>
                    Password
                    <input type="password" id="ad-email-password" autocomplete="new-password" value={email.password} onInput={(e) => setEmail({ ...email, password: e.currentTarget.value })} />
                  </label>
                  <p class="hint">Saving replaces the stored password; type it again to keep it</p>
                  <FieldError error={kept.emailError} field="password" prefix="ad-email-err-" />
                  <label>
                    Sender
                    <input id="ad-email-from" value={email.from} onInput={(e) => setEmail({ ...email, from: e.currentTarget.value })} />
                  </label>
                  <FieldError error={kept.emailError} field="from" prefix="ad-email-err-" />
                  <label>
                    Recipients, one per line
                    <textarea id="ad-email-to" rows={3} value={email.recipients} onInput={(e) => setEmail({ ...email, recipients: e.currentTarget.value })} />
                  </label>
                  <FieldError error={kept.emailError} field="to" prefix="ad-email-err-" />
                  <button type="button" id="ad-save-email" disabled={busy.email} onClick={() => void saveEmail()}>
                    Save
                  </button>
                  <button type="button" class="danger" id="ad-clear-email" disabled={busy.email} onClick={clearEmail}>
                    Clear
                  </button>
                </div>
              )}
              {card.channel === "phone" && (
                <div class="phone-form">
                  <label>
                    Register a phone
                    <input id="ad-phone-token" value={kept.token} onInput={(e) => ((kept.token = e.currentTarget.value), redraw())} />
                  </label>
                  <FieldError error={kept.tokenError} field="token" prefix="ad-phone-err-" />
                  <button type="button" id="ad-phone-register" disabled={busy.phone} onClick={() => void register()}>
                    Register
                  </button>
                  <label>
                    Open a notice
                    <input id="ad-notice-id" value={kept.noticeId} onInput={(e) => ((kept.noticeId = e.currentTarget.value), redraw())} />
                  </label>
                  <FieldError error={kept.noticeError} field="notice_id" prefix="ad-phone-err-" />
                  {kept.noticeError && kept.noticeError.context.field !== "notice_id" && <p class="error" id="ad-notice-error">{kept.noticeError.message}</p>}
                  <button type="button" id="ad-notice-open" disabled={busy.phone} onClick={() => void openNotice()}>
                    Open
                  </button>
                  {view && (
                    <div class="notice" id="ad-notice">
                      <strong>{view.heading}</strong>
                      {view.count && <p>{view.count}</p>}
                      {kept.notice?.kind === "runbook_approval" && (
                        <button type="button" class="link" id="ad-notice-approval" onClick={() => kept.notice?.kind === "runbook_approval" && (openApproval(kept.notice.org_id, kept.notice.approval_id), shell.openScreen("approvals"))}>
                          Open in Approvals
                        </button>
                      )}
                      <ul>
                        {view.lines.map((line, i) => (
                          <li key={i}>{line}</li>
                        ))}
                      </ul>
                    </div>
                  )}
                </div>
              )}
              <button type="button" id={`ad-test-${card.channel}`} disabled={busy[card.channel]} onClick={() => void test(card.channel)}>
                Test
              </button>
              {result && (
                <ul class={result.ok ? "result ok" : "result error"} id={`ad-result-${card.channel}`}>
                  {result.lines.map((line, i) => (
                    <li key={i}>{line}</li>
                  ))}
                </ul>
              )}
            </article>
          );
        })}
      </div>
    </section>
  );
}
