// One AI action as the page runs it: the request is previewed first, shown whole, and sent only
// as it was shown (the backend refuses a request that changed since; the model then previews
// again and says so). The readers turn the five answers into plain values; every text in them
// came from a model and is shown only as text.
import type { Args } from "../bridge/client";
import { CommandError, decodeError } from "../bridge/errors";

export type AiAction = Args<"ai_action_preview">["action"];
export type AiActionKind = AiAction["kind"];

export interface AiPreview {
  body: unknown;
  headers: Record<string, string>;
  method: string;
  url: string;
  // Set when the request seems to hold a password, a key or a token: it is sent only once the
  // operator confirmed it (the backend refuses it otherwise).
  secretWarning: string | null;
}

export type Risk = "low" | "medium" | "high";

export type AiAnswer =
  | { kind: "explain"; summary: string; privileges: string; model_risk: Risk | null; local_risk: Risk; risk: Risk }
  | { kind: "runbook"; yaml: string }
  | { kind: "incident"; summary: string }
  | { kind: "troubleshoot_plan"; checks: { recipe: string; target: string }[]; refused: string[] }
  | {
      kind: "troubleshoot";
      claims: { text: string; evidence: string[] }[];
      unsupported: number;
      fix: string;
      evidence: { id: string; run_id: string; probe: string }[];
    };

export const CHANGED_MESSAGE = "the request changed since it was shown; review it again before sending";

// What the two calls need of the bridge.
export interface AiCaller {
  call(name: "ai_action_preview", args: { action: AiAction }): Promise<unknown>;
  call(name: "ai_action_run", args: { action: AiAction; shown: unknown; confirmed?: boolean }): Promise<unknown>;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const risk = (v: unknown): Risk | null => (v === "low" || v === "medium" || v === "high" ? v : null);

export function readPreview(raw: unknown): AiPreview | null {
  if (!isRecord(raw)) return null;
  const headers: Record<string, string> = {};
  if (isRecord(raw.headers)) for (const [k, v] of Object.entries(raw.headers)) if (typeof v === "string") headers[k] = v;
  const warning = typeof raw.secret_warning === "string" && raw.secret_warning !== "" ? raw.secret_warning : null;
  return { body: raw.body, headers, method: text(raw.method), url: text(raw.url), secretWarning: warning };
}

export function readAnswer(raw: unknown): AiAnswer | null {
  if (!isRecord(raw)) return null;
  switch (raw.kind) {
    case "explain":
      return {
        kind: "explain",
        summary: text(raw.summary),
        privileges: text(raw.privileges),
        model_risk: risk(raw.model_risk),
        local_risk: risk(raw.local_risk) ?? "high",
        risk: risk(raw.risk) ?? "high",
      };
    case "runbook":
      return { kind: "runbook", yaml: text(raw.yaml) };
    case "incident":
      return { kind: "incident", summary: text(raw.summary) };
    case "troubleshoot_plan":
      return {
        kind: "troubleshoot_plan",
        checks: (Array.isArray(raw.checks) ? raw.checks : []).filter(isRecord).map((c) => ({ recipe: text(c.recipe), target: text(c.target) })),
        refused: texts(raw.refused),
      };
    case "troubleshoot":
      return {
        kind: "troubleshoot",
        claims: (Array.isArray(raw.claims) ? raw.claims : []).filter(isRecord).map((c) => ({ text: text(c.text), evidence: texts(c.evidence) })),
        unsupported: typeof raw.unsupported === "number" && raw.unsupported >= 0 ? raw.unsupported : 0,
        fix: text(raw.fix),
        evidence: (Array.isArray(raw.evidence) ? raw.evidence : [])
          .filter(isRecord)
          .map((e) => ({ id: text(e.id), run_id: text(e.run_id), probe: text(e.probe) })),
      };
    default:
      return null;
  }
}

// The lines of an explain answer's risk: the overall risk, then where it came from.
export function riskLines(answer: Extract<AiAnswer, { kind: "explain" }>): [string, string] {
  const model = answer.model_risk ? `the model said: ${answer.model_risk}` : "the model gave no risk";
  return [`Risk: ${answer.risk}`, `Kelvantrim's own check: ${answer.local_risk} · ${model}`];
}

// The body as indented text, as the consent dialog shows it.
export function bodyText(preview: AiPreview): string {
  return JSON.stringify(preview.body, null, 2);
}

export function unsupportedLine(n: number): string | null {
  if (n <= 0) return null;
  return n === 1 ? "1 claim was left out because it cited no evidence given" : `${n} claims were left out because they cited no evidence given`;
}

export type AiPhase =
  | { step: "previewing" }
  | { step: "preview"; preview: AiPreview; raw: unknown; notice: string | null }
  | { step: "sending"; preview: AiPreview; raw: unknown }
  | { step: "answer"; answer: AiAnswer }
  | { step: "failed"; error: CommandError; preview: AiPreview | null; raw: unknown };

// The refusal of a request before anything could be shown (its text holds a secret, say): the
// operator must change the text, so the screen goes back to it; null in every other step.
export function refusedRequest(phase: AiPhase): CommandError | null {
  return phase.step === "failed" && phase.preview === null ? phase.error : null;
}

// The state of one action's dialog. `onChange` is told of every step.
export class AiActionModel {
  phase: AiPhase = { step: "previewing" };
  private live = true;

  constructor(
    private readonly caller: AiCaller,
    readonly action: AiAction,
    private readonly onChange: (phase: AiPhase) => void,
  ) {}

  private set(phase: AiPhase): void {
    if (!this.live) return;
    this.phase = phase;
    this.onChange(phase);
  }

  async preview(notice: string | null = null): Promise<void> {
    this.set({ step: "previewing" });
    try {
      const raw = await this.caller.call("ai_action_preview", { action: this.action });
      const preview = readPreview(raw);
      if (!preview) throw new CommandError("bridge.failed", "the preview could not be read");
      this.set({ step: "preview", preview, raw, notice });
    } catch (e) {
      this.set({ step: "failed", error: decodeError(e), preview: null, raw: null });
    }
  }

  // Sends the request exactly as it was received for the preview. One the preview warned of goes
  // only with `confirmed` (the operator's tick that it may be sent as it is).
  async send(confirmed = false): Promise<AiAnswer | null> {
    if (this.phase.step !== "preview") return null;
    const { preview, raw } = this.phase;
    if (preview.secretWarning !== null && !confirmed) return null;
    this.set({ step: "sending", preview, raw });
    try {
      const args = preview.secretWarning !== null ? { action: this.action, shown: raw, confirmed: true } : { action: this.action, shown: raw };
      const answer = readAnswer(await this.caller.call("ai_action_run", args));
      if (!answer) throw new CommandError("bridge.failed", "the answer could not be read");
      this.set({ step: "answer", answer });
      return answer;
    } catch (e) {
      const error = decodeError(e);
      if (error.context.field === "shown") {
        await this.preview(CHANGED_MESSAGE);
        return null;
      }
      this.set({ step: "failed", error, preview, raw });
      return null;
    }
  }

  close(): void {
    this.live = false;
  }
}
