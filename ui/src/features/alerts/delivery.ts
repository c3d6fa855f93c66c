// The Alert delivery screen's data apart from its views: the channel cards from the status reply,
// the e-mail form as the `EmailSettings` the backend reads (the port follows the security choice
// while it is untouched), a refusal's problems one per line, the Alerts screen's one line, and an
// opened phone notice as text. The forms outlive the screen and the lock screen.
import type { AlertChannel, AlertDelivery, AlertDeliveryStatus, EmailSettings, EmailSettingsIn, OpenedNotice, SmtpSecurity } from "@klv/commands";
import { localTime } from "../../components/dates";

export const CHANNELS: readonly AlertChannel[] = ["desktop", "webhook", "slack", "teams", "discord", "email", "phone"];

export const CHANNEL_TITLES: Record<AlertChannel, string> = {
  desktop: "Desktop",
  webhook: "Webhook",
  slack: "Slack",
  teams: "Teams",
  discord: "Discord",
  email: "Email",
  phone: "Phone",
};

export type CardState = "On" | "Off" | "Configured" | "Not set up";

export interface Card {
  channel: AlertChannel;
  title: string;
  state: CardState;
}

export function channelState(status: AlertDeliveryStatus, channel: AlertChannel): CardState {
  switch (channel) {
    case "desktop":
      return status.desktopNotificationsEnabled ? "On" : "Off";
    case "phone":
      return status.phoneAlertsEnabled ? "On" : "Off";
    case "webhook":
      return status.webhookConfigured ? "Configured" : "Not set up";
    case "slack":
      return status.slackConfigured ? "Configured" : "Not set up";
    case "teams":
      return status.teamsConfigured ? "Configured" : "Not set up";
    case "discord":
      return status.discordConfigured ? "Configured" : "Not set up";
    case "email":
      return status.email ? "Configured" : "Not set up";
  }
}

// The cards in channel order; without a status (it could not be read) every card still shows, so
// that Clear stays within reach.
export function cards(status: AlertDeliveryStatus | null): Card[] {
  return CHANNELS.map((channel) => ({ channel, title: CHANNEL_TITLES[channel], state: status ? channelState(status, channel) : "Not set up" }));
}

function titleOf(channel: string): string {
  return (CHANNEL_TITLES as Record<string, string>)[channel] ?? channel;
}

// Where one alert went: "Delivered to Desktop, Discord" and, per failed channel, "Slack failed:
// Slack webhook delivery returned HTTP 500"; nothing when no delivery of it is known.
export function alertDeliveryLines(alertId: string, deliveries: readonly AlertDelivery[]): { took: string | null; failed: string[] } {
  const mine = deliveries.filter((d) => d.alertId === alertId);
  const order = (d: AlertDelivery) => CHANNELS.indexOf(d.channel as AlertChannel);
  mine.sort((a, b) => order(a) - order(b));
  const took = mine.filter((d) => d.ok).map((d) => titleOf(d.channel));
  return {
    took: took.length ? `Delivered to ${took.join(", ")}` : null,
    failed: mine.filter((d) => !d.ok).map((d) => `${titleOf(d.channel)} failed: ${d.detail ?? "no reason given"}`),
  };
}

// A channel's latest failure with an alert, for its card: "Last failure 12/29/2026, 03:04:16: …".
export function lastFailureText(status: AlertDeliveryStatus | null, channel: AlertChannel): string | null {
  const f = status?.lastFailures.find((d) => d.channel === channel);
  return f ? `Last failure ${localTime(f.at)}: ${f.detail ?? "no reason given"}` : null;
}

// One line per problem of a failed delivery.
export function problems(message: string): string[] {
  return message.split("; ").filter((p) => p !== "");
}

// "Alerts go to: Desktop, Slack, Email" (what is set up; each alert says what took it), or none
// when nothing would take an alert.
export function deliveredTo(status: AlertDeliveryStatus): string | null {
  const on = CHANNELS.filter((c) => {
    const s = channelState(status, c);
    return s === "On" || s === "Configured";
  }).map((c) => CHANNEL_TITLES[c]);
  return on.length ? `Alerts go to: ${on.join(", ")}` : null;
}

export const NOT_DELIVERED = "Alerts are not delivered anywhere";

export interface EmailForm {
  host: string;
  port: string;
  portTouched: boolean;
  security: SmtpSecurity;
  username: string;
  password: string;
  from: string;
  recipients: string; // one per line
}

export const DEFAULT_PORTS: Record<SmtpSecurity, number> = { starttls: 587, tls: 465 };

export function newEmailForm(stored: EmailSettings | null = null): EmailForm {
  if (!stored) return { host: "", port: "587", portTouched: false, security: "starttls", username: "", password: "", from: "", recipients: "" };
  return {
    host: stored.host,
    port: String(stored.port),
    portTouched: stored.port !== DEFAULT_PORTS[stored.security],
    security: stored.security,
    username: stored.username,
    password: "",
    from: stored.from,
    recipients: stored.to.join("\n"),
  };
}

export function withSecurity(form: EmailForm, security: SmtpSecurity): EmailForm {
  return { ...form, security, port: form.portTouched ? form.port : String(DEFAULT_PORTS[security]) };
}

export function withPort(form: EmailForm, port: string): EmailForm {
  return { ...form, port, portTouched: true };
}

// The settings and the password as alert_email_save takes them; a port that is no whole number
// from 0 to 65535 is refused here beside the port field (0 is the backend's to refuse).
export function formToSettings(form: EmailForm): { settings: EmailSettingsIn; password: string } | { field: "port"; error: string } {
  const text = form.port.trim();
  const port = /^\d{1,5}$/.test(text) ? Number(text) : NaN;
  if (!Number.isInteger(port) || port > 65535) return { field: "port", error: "enter a port from 1 to 65535" };
  return {
    settings: {
      host: form.host,
      port,
      security: form.security,
      username: form.username,
      from: form.from,
      to: form.recipients.split("\n"),
    },
    password: form.password,
  };
}

export interface NoticeView {
  heading: string;
  count: string | null;
  lines: string[];
}

function numberText(n: number | null): string {
  return n === null ? "—" : String(n);
}

export function noticeView(notice: OpenedNotice): NoticeView {
  if (notice.kind === "runbook_approval")
    return { heading: `Runbook approval ${notice.approval_id} of organization ${notice.org_id}`, count: null, lines: [] };
  const a = notice.alerts;
  const lines = a.alerts.map((l) => {
    const fired = localTime(l.fired_at);
    return `${l.metric}: ${numberText(l.value)} (threshold ${numberText(l.threshold)}) · ${l.message} · ${fired}`;
  });
  return { heading: a.server_name, count: `${a.alerts.length} of ${a.total} alerts`, lines };
}
