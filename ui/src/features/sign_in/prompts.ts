// Sign-in prompts of background work (a passphrase, a password, a confirmation), as every window
// shows them: from the pending list at load and after each unlock, and from the backend's events;
// merged by id and shown oldest first. A prompt answered or dismissed anywhere closes everywhere.
import type { Client } from "../../bridge/client";
import { CommandError, decodeError } from "../../bridge/errors";

export type PromptKind = "secret" | "confirm" | "notice";

export interface AuthPrompt {
  id: string;
  serverId: string | null;
  serverName: string | null;
  kind: PromptKind;
  prompt: string;
  createdAt: string;
}

export interface PromptNote {
  id: string;
  text: string;
}

export interface PromptsView {
  prompts: AuthPrompt[];
  notes: PromptNote[];
  // The refusal of the last answer or dismissal, as the backend gave it.
  error: CommandError | null;
  busy: boolean;
}

const KINDS: readonly string[] = ["secret", "confirm", "notice"];

// One prompt record as the backend writes it; null when it is not one.
export function readPrompt(value: unknown): AuthPrompt | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  if (typeof r.id !== "string" || r.id === "" || typeof r.prompt !== "string") return null;
  const kind = typeof r.kind === "string" && KINDS.includes(r.kind) ? (r.kind as PromptKind) : "secret";
  return {
    id: r.id,
    serverId: typeof r.server_id === "string" ? r.server_id : null,
    serverName: typeof r.server_name === "string" && r.server_name !== "" ? r.server_name : null,
    kind,
    prompt: r.prompt,
    createdAt: typeof r.created_at === "string" ? r.created_at : "",
  };
}

// Who asks: the server's name, or the application itself.
export function askerName(prompt: AuthPrompt): string {
  return prompt.serverName ?? "Kelvantrim";
}

const OUTCOME_NOTES: Record<string, string> = {
  expired: "The sign-in prompt expired before it was answered.",
  withdrawn: "The sign-in prompt was withdrawn: the work that asked has ended.",
};

export class PromptCenter {
  private view: PromptsView = { prompts: [], notes: [], error: null, busy: false };
  private readonly listeners = new Set<(view: PromptsView) => void>();
  private readonly resolved = new Set<string>();
  private offs: (() => void)[] = [];

  constructor(private readonly client: Client) {}

  get current(): PromptsView {
    return this.view;
  }

  subscribe(fn: (view: PromptsView) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  start(): void {
    this.offs = [
      this.client.on("ssh-auth://prompt", (payload) => {
        const prompt = readPrompt(payload);
        if (prompt) this.merge([prompt]);
      }),
      this.client.on("ssh-auth://resolved", (payload) => {
        const r = (payload ?? {}) as { id?: unknown; outcome?: unknown };
        if (typeof r.id === "string") this.resolve(r.id, typeof r.outcome === "string" ? r.outcome : "");
      }),
    ];
  }

  stop(): void {
    this.offs.forEach((off) => off());
    this.offs = [];
  }

  // The prompts that wait now; at load and after every unlock (a locked backend refuses).
  async load(): Promise<void> {
    try {
      const list = await this.client.call("ssh_auth_prompts_pending");
      const prompts = (Array.isArray(list) ? list : []).map(readPrompt).filter((p): p is AuthPrompt => p !== null);
      this.merge(prompts);
    } catch (e) {
      if (decodeError(e).code !== "app.locked") this.update({ error: decodeError(e) });
    }
  }

  // Sends the answer; the caller clears its field whatever the outcome. An empty answer allows a
  // confirmation.
  async answer(id: string, answer: string): Promise<void> {
    await this.act(() => this.client.call("ssh_auth_prompt_answer", { id, answer }), id);
  }

  async dismiss(id: string): Promise<void> {
    await this.act(() => this.client.call("ssh_auth_prompt_dismiss", { id }), id);
  }

  // A notice is only shown: OK closes it here.
  acknowledge(id: string): void {
    this.resolved.add(id);
    this.update({ prompts: this.view.prompts.filter((p) => p.id !== id), notes: this.view.notes.filter((n) => n.id !== id) });
  }

  dropNote(id: string): void {
    this.update({ notes: this.view.notes.filter((n) => n.id !== id) });
  }

  private async act(call: () => Promise<unknown>, id: string): Promise<void> {
    this.update({ busy: true, error: null });
    try {
      await call();
      this.resolve(id, "");
      this.update({ busy: false });
    } catch (e) {
      this.update({ busy: false, error: decodeError(e) });
    }
  }

  private merge(list: AuthPrompt[]): void {
    const byId = new Map(this.view.prompts.map((p) => [p.id, p]));
    for (const p of list) if (!this.resolved.has(p.id)) byId.set(p.id, p);
    const prompts = [...byId.values()].sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
    this.update({ prompts });
  }

  private resolve(id: string, outcome: string): void {
    this.resolved.add(id);
    const shown = this.view.prompts.some((p) => p.id === id);
    const prompts = this.view.prompts.filter((p) => p.id !== id);
    const note = OUTCOME_NOTES[outcome];
    const notes = shown && note ? [...this.view.notes, { id, text: note }] : this.view.notes;
    const error = shown && this.view.prompts[0]?.id === id ? null : this.view.error;
    this.update({ prompts, notes, error });
  }

  private update(change: Partial<PromptsView>): void {
    this.view = { ...this.view, ...change };
    for (const fn of this.listeners) fn(this.view);
  }
}
