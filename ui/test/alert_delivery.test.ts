// The Alert delivery screen's logic: the e-mail form as EmailSettings with the port following the
// security choice until it is touched, the status as cards and the Alerts screen's line, a
// refusal split into its problems, and both kinds of opened phone notice.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { AlertDeliveryStatus } from "@klv/commands";
import { alertDeliveryLines, cards, deliveredTo, formToSettings, lastFailureText, newEmailForm, noticeView, problems, withPort, withSecurity } from "../src/features/alerts/delivery";

process.env.TZ = "UTC";

const off: AlertDeliveryStatus = {
  desktopNotificationsEnabled: false,
  webhookConfigured: false,
  phoneAlertsEnabled: false,
  slackConfigured: false,
  teamsConfigured: false,
  discordConfigured: false,
  email: null,
  lastFailures: [],
};

describe("the e-mail form", () => {
  test("the port follows the security choice until it is typed", () => {
    let f = newEmailForm();
    assert.equal(f.port, "587");
    f = withSecurity(f, "tls");
    assert.equal(f.port, "465");
    f = withPort(f, "2525");
    f = withSecurity(f, "starttls");
    assert.equal(f.port, "2525");
    // A stored record on a port of its own keeps it.
    const stored = newEmailForm({ host: "h", port: 2465, security: "tls", username: "", from: "a@b.c", to: ["x@y.z"] });
    assert.equal(withSecurity(stored, "starttls").port, "2465");
    assert.equal(withSecurity(newEmailForm({ host: "h", port: 465, security: "tls", username: "", from: "a@b.c", to: [] }), "starttls").port, "587");
  });

  test("becomes the settings and the password as saved", () => {
    const f = { ...newEmailForm(), host: " smtp.example.com ", username: "ops", password: " pw ", from: "Ops <o@example.com>", recipients: "a@example.com\n\nb@example.com" };
    assert.deepEqual(formToSettings(f), {
      settings: { host: " smtp.example.com ", port: 587, security: "starttls", username: "ops", from: "Ops <o@example.com>", to: ["a@example.com", "", "b@example.com"] },
      password: " pw ",
    });
    for (const port of ["", "x", "70000", "1.5", "-1"]) assert.deepEqual(formToSettings({ ...f, port }), { field: "port", error: "enter a port from 1 to 65535" }, port);
  });
});

describe("the status", () => {
  test("as cards in channel order", () => {
    assert.deepEqual(
      cards({ ...off, desktopNotificationsEnabled: true, slackConfigured: true }).map((c) => `${c.title}: ${c.state}`),
      ["Desktop: On", "Webhook: Not set up", "Slack: Configured", "Teams: Not set up", "Discord: Not set up", "Email: Not set up", "Phone: Off"],
    );
    assert.equal(cards(null).length, 7);
  });

  test("as the Alerts screen's line", () => {
    assert.equal(deliveredTo(off), null);
    const email = { host: "h", port: 587, security: "starttls" as const, username: "", from: "a@b.c", to: ["x@y.z"] };
    assert.equal(deliveredTo({ ...off, desktopNotificationsEnabled: true, slackConfigured: true, email }), "Alerts go to: Desktop, Slack, Email");
  });

  test("a refusal is one line per problem", () => {
    assert.deepEqual(problems("reading the email settings failed: the SMTP password is missing from the keyring; the email is not set up"), [
      "reading the email settings failed: the SMTP password is missing from the keyring",
      "the email is not set up",
    ]);
    assert.deepEqual(problems("phone alerts are off"), ["phone alerts are off"]);
  });
});

describe("opened notices", () => {
  test("an alert notice lists its lines", () => {
    const v = noticeView({
      kind: "alert",
      alerts: {
        server_name: "db <1>",
        alerts: [{ metric: "disk_percent", value: 97, threshold: 90.5, message: "disk <b>full</b>", fired_at: "2026-12-28T09:00:00+00:00" }],
        total: 25,
      },
      created_at: "2026-12-28T09:00:01Z",
    });
    assert.equal(v.heading, "db <1>");
    assert.equal(v.count, "1 of 25 alerts");
    assert.equal(v.lines.length, 1);
    assert.match(v.lines[0]!, /^disk_percent: 97 \(threshold 90\.5\) · disk <b>full<\/b> · /);
  });

  test("an approval notice names the approval", () => {
    assert.deepEqual(noticeView({ kind: "runbook_approval", org_id: "o-1", approval_id: "a-2", created_at: "" }), {
      heading: "Runbook approval a-2 of organization o-1",
      count: null,
      lines: [],
    });
  });
});

describe("where each alert went", () => {
  const d = (alertId: string, channel: string, ok: boolean, detail: string | null = null) => ({ alertId, channel, ok, detail, at: "2026-12-29T03:04:16+00:00" });
  const deliveries = [d("a", "slack", false, "Slack webhook delivery returned HTTP 500"), d("a", "email", true), d("a", "desktop", true), d("a", "discord", false, "<b>refused</b>"), d("b", "desktop", true)];

  test("an alert says which channels took it and which failed, with the reason, as text", () => {
    assert.deepEqual(alertDeliveryLines("a", deliveries), {
      took: "Delivered to Desktop, Email",
      failed: ["Slack failed: Slack webhook delivery returned HTTP 500", "Discord failed: <b>refused</b>"],
    });
    assert.deepEqual(alertDeliveryLines("b", deliveries), { took: "Delivered to Desktop", failed: [] });
    assert.deepEqual(alertDeliveryLines("none", deliveries), { took: null, failed: [] });
  });

  test("a channel's card names its last failure", () => {
    const status = { desktopNotificationsEnabled: true, webhookConfigured: false, phoneAlertsEnabled: false, slackConfigured: true, teamsConfigured: false, discordConfigured: false, email: null, lastFailures: [d("a", "slack", false, "Slack webhook delivery returned HTTP 500")] } as AlertDeliveryStatus;
    assert.match(lastFailureText(status, "slack") ?? "", /^Last failure .+: Slack webhook delivery returned HTTP 500$/);
    assert.equal(lastFailureText(status, "email"), null);
    assert.equal(lastFailureText(null, "slack"), null);
  });
});
