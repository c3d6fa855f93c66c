// The Runbooks screen's preview: the variables form read from the preview's spec, the preview
// asked for 300 ms after the last change (a reply older than the newest request is dropped),
// and the texts the screen shows for decisions, missing values and secrets.
import type { RunbookPreview, RunbookSpec } from "@klv/commands";
import { type CommandError, decodeError } from "../../bridge/errors";
import { Notifier } from "../../components/page_model";

export const PREVIEW_DELAY_MS = 300;

export type FieldKind = "text" | "enum" | "boolean" | "host" | "secret";

export interface VariableField {
  name: string;
  kind: FieldKind;
  options: string[];
  default: string;
}

// One field per variable, in name order: text for strings and integers (and untyped values), a
// list for enums, a switch for booleans, the server's host offered for hosts, and for a secret
// the name under which it is kept.
export function variableFields(spec: RunbookSpec): VariableField[] {
  const names = Object.keys(spec.variables).sort();
  return names.map((name) => {
    const typed = spec.variable_types?.[name];
    const kind: FieldKind = typed?.type === "enum" ? "enum" : typed?.type === "boolean" ? "boolean" : typed?.type === "host" ? "host" : typed?.type === "secret" ? "secret" : "text";
    return { name, kind, options: typed?.options ?? [], default: spec.variables[name] ?? "" };
  });
}

// The values sent for a run: what the person typed over the declared defaults; a secret without
// a name typed is named like its variable.
export function runValues(fields: readonly VariableField[], typed: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of fields) {
    const value = typed[f.name] ?? f.default;
    out[f.name] = f.kind === "secret" && value === "" ? f.name : value;
  }
  return out;
}

export function missingText(names: readonly string[]): string | null {
  return names.length ? `Fill in: ${names.join(", ")}` : null;
}

export function decisionText(decision: string | undefined): string | null {
  if (decision === "run") return "runs";
  if (decision === "skip") return "skipped by its condition";
  if (decision === "run_time") return "decided during the run";
  return null;
}

// A step whose shown command holds a runbook secret sends it on standard input to /bin/sh.
export const SECRET_NOTE = "Its secret travels on standard input, so this step runs under /bin/sh rather than the login shell.";
export function carriesSecret(command: string): boolean {
  return command.includes("'<secret:");
}

// Where a refusal belongs on the screen: a variable's field, a step's condition, a rollback or
// the text itself.
export function refusalPlace(error: CommandError | null): string | null {
  if (!error) return null;
  const field = error.context.field ?? "";
  if (field === "variables" || field === "rollback" || field === "content_yaml") return field;
  if (/^steps\[\d+\]/.test(field)) return field;
  return null;
}

// The variable a secret refusal names ("the runbook secret db_pw is not stored ...").
export function secretNamed(error: CommandError | null): string | null {
  if (!error || error.context.field !== "variables") return null;
  const m = /the runbook secret (\S+) /.exec(error.message);
  return m ? m[1]! : null;
}

type Ask = () => Promise<RunbookPreview>;

// Debounced previews: the newest request wins; older replies are dropped.
export class Previewer extends Notifier {
  preview: RunbookPreview | null = null;
  error: CommandError | null = null;
  pending = false;
  private seq = 0;
  private timer: unknown = null;

  constructor(
    private readonly schedule: (fn: () => void, ms: number) => unknown = (fn, ms) => setTimeout(fn, ms),
    private readonly cancel: (t: unknown) => void = (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  ) {
    super();
  }

  // Asks `ask` once the changes have stopped for PREVIEW_DELAY_MS.
  request(ask: Ask): void {
    if (this.timer !== null) this.cancel(this.timer);
    const seq = ++this.seq;
    this.pending = true;
    this.changed();
    this.timer = this.schedule(() => {
      this.timer = null;
      void this.fetch(seq, ask);
    }, PREVIEW_DELAY_MS);
  }

  // At once (a run's "Preview again").
  async now(ask: Ask): Promise<void> {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    await this.fetch(++this.seq, ask);
  }

  private async fetch(seq: number, ask: Ask): Promise<void> {
    try {
      const preview = await ask();
      if (seq !== this.seq) return;
      this.preview = preview;
      this.error = null;
    } catch (e) {
      if (seq !== this.seq) return;
      this.error = decodeError(e);
    }
    this.pending = false;
    this.changed();
  }

  reset(): void {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    this.seq++;
    this.preview = null;
    this.error = null;
    this.pending = false;
    this.changed();
  }
}
