// The Alert rules screen: the rules, newest saved first, with a switch that turns one on or off,
// and the editor, whose inputs follow the metric's class. A refusal shows beside the field it
// names (the runbook link's beside the runbook choice), one without a field above the form.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import type { AlertRule, Runbook } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { useScreenActions, useShell } from "../../components/context";
import { focusDialog } from "../../components/dialog_focus";
import { ErrorLine } from "../../components/error_line";
import { automaticLine, conditionText, durationText, isLinkRefusal, formFromRule, formToInput, linkChoices, metricClass, METRIC_CHOICES, newRuleForm, sameForm, TLS_DAYS, toggledInput, VALUE_COMPARISONS, type RuleForm } from "./alert_rules";
import type { InventorySource } from "./alerts";
import { ConfirmDelete } from "../../components/confirm_delete";

// What outlives the screen and the lock screen.
const kept: { form: RuleForm | null; original: RuleForm | null; error: CommandError | null; selected: number } = { form: null, original: null, error: null, selected: 0 };

const FIELDS = ["metric", "comparison", "threshold", "consecutive_samples", "cooldown_seconds", "server_id", "runbook"];

function Refusal({ error, field }: { error: CommandError | null; field: string }) {
  if (!error || error.context.field !== field) return null;
  return (
    <span class="field-error" id={`rule-error-${field}`} role="alert">
      {error.message}
    </span>
  );
}

export function AlertRulesScreen({ inventory }: { inventory: InventorySource }) {
  const shell = useShell();
  const [rules, setRules] = useState<AlertRule[]>([]);
  const [runbooks, setRunbooks] = useState<Runbook[]>([]);
  const [listError, setListError] = useState<CommandError | null>(null);
  const [, setTick] = useState(0);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [discarding, setDiscarding] = useState(false);
  const [saving, setSaving] = useState(false);
  const redraw = () => setTick((n) => n + 1);
  useEffect(() => inventory.subscribe(redraw), [inventory]);

  const reload = async () => {
    try {
      const [r, b] = await Promise.all([shell.client.call("alert_rules_list"), shell.client.call("runbooks_list")]);
      setRules(r);
      setRunbooks(b);
      setListError(null);
    } catch (e) {
      setListError(decodeError(e));
    }
  };
  useEffect(() => {
    void inventory.ensureLoaded();
    void reload();
  }, []);

  const servers = inventory.servers();
  const form = kept.form;
  const set = (change: Partial<RuleForm>) => {
    if (!kept.form) return;
    kept.form = { ...kept.form, ...change };
    redraw();
  };
  // An opened form takes the keyboard on its first field.
  const [opened, setOpened] = useState(0);
  useLayoutEffect(() => {
    if (opened > 0) focusDialog(document.getElementById("rule-editor"));
  }, [opened]);
  const open = (f: RuleForm) => {
    kept.form = f;
    kept.original = { ...f };
    kept.error = null;
    redraw();
    setOpened((n) => n + 1);
  };
  const close = () => {
    kept.form = null;
    kept.original = null;
    kept.error = null;
    setDiscarding(false);
    redraw();
  };
  const escape = () => {
    if (kept.form && kept.original && !sameForm(kept.form, kept.original)) setDiscarding(true);
    else close();
  };
  const save = async () => {
    if (!kept.form) return;
    const input = formToInput(kept.form);
    if ("field" in input) {
      kept.error = new CommandError("validation.invalid_value", input.message, null, false, { field: input.field });
      redraw();
      return;
    }
    setSaving(true);
    try {
      await shell.client.call("alert_rule_save", { input });
      close();
    } catch (e) {
      kept.error = decodeError(e);
      redraw();
    } finally {
      setSaving(false);
      await reload();
    }
  };
  const toggle = async (rule: AlertRule) => {
    try {
      await shell.client.call("alert_rule_save", { input: toggledInput(rule, !rule.enabled) });
    } catch (e) {
      shell.fail(e);
    }
    await reload();
  };
  const remove = async (id: string) => {
    setDeleting(null);
    try {
      await shell.client.call("alert_rule_delete", { id });
    } catch (e) {
      shell.fail(e);
    }
    await reload();
  };
  const selected = Math.min(kept.selected, Math.max(rules.length - 1, 0));
  const keys = (e: KeyboardEvent) => {
    const tag = (e.target as HTMLElement).tagName;
    if (form) {
      if (e.key === "Escape") {
        escape();
        e.preventDefault();
      }
      return;
    }
    if (tag === "INPUT" || tag === "SELECT" || deleting) return;
    if (e.key === "n" || e.key === "N") open(newRuleForm());
    else if (e.key === "Enter" && rules[selected]) open(formFromRule(rules[selected]));
    else if (e.key === "Delete" && rules[selected]) setDeleting(rules[selected].id);
    else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      kept.selected = Math.max(0, Math.min(rules.length - 1, selected + (e.key === "ArrowDown" ? 1 : -1)));
      redraw();
    } else return;
    e.preventDefault();
  };
  useScreenActions([{ id: "alert-rule-new", title: "New alert rule", group: "Alert rules", shortcut: "N", run: () => open(newRuleForm()) }]);

  const scope = (r: AlertRule) => (r.server_id === null ? "All servers" : servers.find((s) => s.id === r.server_id)?.name ?? r.server_id);
  const runbookName = (id: string) => runbooks.find((r) => r.id === id)?.name ?? id;
  const cls = form ? metricClass(form.metric) : "value";
  const linkError = isLinkRefusal(kept.error, form?.mode ?? "suggest") ? kept.error : null;
  const topError = kept.error && !linkError && !FIELDS.includes(kept.error.context.field ?? "") ? kept.error : null;

  return (
    <section class="screen alert-rules-screen" id="alert-rules-screen" aria-labelledby="alert-rules-title" tabIndex={0} onKeyDown={keys}>
      <header class="screen-head">
        <h2 id="alert-rules-title">Alert rules</h2>
        <button type="button" id="rule-new" onClick={() => open(newRuleForm())}>
          New
        </button>
      </header>
      <p class="hint" id="rules-when-checked">
        Value and disk forecast rules are checked each time a server's health is recorded (by the background monitor, or Collect now on the Health screen), health check and TLS certificate rules each time their check runs. Alerts go to the channels set on the Alert delivery screen.
      </p>
      {listError && <ErrorLine error={listError} />}
      {!form && (
        <table class="rules entries" id="rules-list">
          <tbody>
            {rules.map((r, i) => (
              <tr key={r.id} data-rule-id={r.id} class={i === selected ? "selected" : ""}>
                <td class="rule-condition">{conditionText(r)}</td>
                <td class="rule-cooldown">cooldown {durationText(r.cooldown_seconds)}</td>
                <td class="rule-scope">{scope(r)}</td>
                <td>
                  <label>
                    <input type="checkbox" class="rule-enabled" checked={r.enabled} onChange={() => void toggle(r)} /> {r.enabled ? "On" : "Off"}
                  </label>
                </td>
                <td class="rule-runbook">{r.runbook ? `${runbookName(r.runbook.runbook_id)} (${r.runbook.mode === "auto" ? "automatic" : "suggested"})` : "—"}</td>
                <td>
                  <button type="button" class="rule-edit" onClick={() => open(formFromRule(r))}>
                    Edit
                  </button>
                  <ConfirmDelete
                    asking={deleting === r.id}
                    question="Delete this rule? Its alerts are deleted with it."
                    classes={{ ask: "rule-delete", cancel: "rule-delete-cancel", confirm: "rule-delete-confirm" }}
                    role="alertdialog"
                    onAsk={() => setDeleting(r.id)}
                    onCancel={() => setDeleting(null)}
                    onConfirm={() => void remove(r.id)}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {!form && rules.length === 0 && <p class="empty">No alert rules.</p>}
      {form && (
        <form
          class="rule-editor"
          noValidate
          id="rule-editor"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {topError && <ErrorLine error={topError} />}
          {discarding && (
            <p class="confirm" role="alertdialog" id="rule-discard">
              Discard changes?{" "}
              <button type="button" id="rule-discard-cancel" autoFocus onClick={() => setDiscarding(false)}>
                Keep editing
              </button>
              <button type="button" id="rule-discard-confirm" onClick={close}>
                Discard
              </button>
            </p>
          )}
          <label>
            Metric{" "}
            <select id="rule-metric" value={form.metric} onChange={(e) => set({ metric: (e.target as HTMLSelectElement).value })}>
              {METRIC_CHOICES.map((m) => (
                <option key={m.metric} value={m.metric}>
                  {m.label}
                </option>
              ))}
            </select>
            <Refusal error={kept.error} field="metric" />
          </label>
          {cls === "value" && (
            <span class="rule-condition-inputs">
              <select id="rule-comparison" value={form.comparison} onChange={(e) => set({ comparison: (e.target as HTMLSelectElement).value })}>
                {VALUE_COMPARISONS.map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
              <Refusal error={kept.error} field="comparison" />
              <input id="rule-threshold" type="number" step="any" value={form.threshold} onInput={(e) => set({ threshold: (e.target as HTMLInputElement).value })} />
              <Refusal error={kept.error} field="threshold" />
              <label>
                over{" "}
                <input id="rule-samples" type="number" min={1} max={20} step={1} value={form.samples} onInput={(e) => set({ samples: (e.target as HTMLInputElement).value })} /> samples
              </label>
              <Refusal error={kept.error} field="consecutive_samples" />
            </span>
          )}
          {cls === "failed_checks" && (
            <label>
              at least <input id="rule-failed-checks" type="number" min={1} max={20} step={1} value={form.failedChecks} onInput={(e) => set({ failedChecks: (e.target as HTMLInputElement).value })} /> failed checks
              <Refusal error={kept.error} field="threshold" />
            </label>
          )}
          {cls === "disk_forecast" && (
            <label>
              full within <input id="rule-days" type="number" min={1} max={365} step={1} value={form.days} onInput={(e) => set({ days: (e.target as HTMLInputElement).value })} /> days
              <Refusal error={kept.error} field="threshold" />
            </label>
          )}
          {cls === "tls_certificate" && (
            <label>
              expires within{" "}
              <select id="rule-tls-days" value={form.tlsDays} onChange={(e) => set({ tlsDays: (e.target as HTMLSelectElement).value })}>
                {TLS_DAYS.map((d) => (
                  <option key={d} value={d}>
                    {d} days
                  </option>
                ))}
              </select>
              <Refusal error={kept.error} field="threshold" />
            </label>
          )}
          <label>
            Cooldown{" "}
            <input id="rule-cooldown" type="number" min={30} max={86400} step={1} value={form.cooldown} onInput={(e) => set({ cooldown: (e.target as HTMLInputElement).value })} /> seconds (30 s to 24 h)
            <Refusal error={kept.error} field="cooldown_seconds" />
          </label>
          <label>
            Servers{" "}
            <select id="rule-server" value={form.serverId} onChange={(e) => set({ serverId: (e.target as HTMLSelectElement).value })}>
              <option value="">All servers</option>
              {servers.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
            <Refusal error={kept.error} field="server_id" />
          </label>
          <label>
            <input id="rule-enabled" type="checkbox" checked={form.enabled} onChange={(e) => set({ enabled: (e.target as HTMLInputElement).checked })} /> Enabled
          </label>
          <fieldset>
            <legend>Runbook</legend>
            <select id="rule-runbook" value={form.runbookId} onChange={(e) => set({ runbookId: (e.target as HTMLSelectElement).value })}>
              <option value="">None</option>
              {linkChoices(runbooks).map((r) => (
                <option key={r.id} value={r.id}>
                  {r.label}
                </option>
              ))}
            </select>
            {form.runbookId !== "" && (
              <>
                <label>
                  <input type="radio" name="rule-mode" id="rule-mode-suggest" checked={form.mode === "suggest"} onChange={() => set({ mode: "suggest" })} /> Suggest
                </label>
                <label>
                  <input type="radio" name="rule-mode" id="rule-mode-auto" checked={form.mode === "auto"} onChange={() => set({ mode: "auto" })} /> Automatic
                </label>
                <label>
                  at most every <input id="rule-interval" type="number" min={5} max={1440} step={1} value={form.interval} onInput={(e) => set({ interval: (e.target as HTMLInputElement).value })} /> minutes
                </label>
                {form.mode === "auto" && (
                  <p class="hint" id="rule-auto-line">
                    {automaticLine(form.interval)}
                  </p>
                )}
              </>
            )}
            {linkError && (
              <span class="field-error" id="rule-error-runbook" role="alert">
                {linkError.message}
              </span>
            )}
          </fieldset>
          <div class="form-actions">
            <button type="submit" id="rule-save" disabled={saving}>
              Save
            </button>
            <button type="button" id="rule-cancel" onClick={escape}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
