// The Diagnostics screen's Ask AI tab: a question about the chosen server; "Plan checks" lets the
// model pick read-only recipes of the catalogue (each run here as the Recipes tab runs it, the
// refused proposals shown as text); "Answer from these runs" sends the evidence of the ticked
// runs and shows each claim with chips of the evidence it cites. Everything the model wrote is
// text.
import { useState } from "preact/hooks";
import { AiActionDialog } from "../../components/ai_action_dialog";
import { unsupportedLine, type AiAction, type AiCaller } from "../../components/ai_action";
import { useShell } from "../../components/context";
import { QUESTION_LIMIT, type DiagnosticsModel } from "./diagnostics";

export function AskAiTab({ model }: { model: DiagnosticsModel }) {
  const shell = useShell();
  const ask = model.ask;
  const [action, setAction] = useState<{ action: AiAction; title: string } | null>(null);
  const length = [...ask.question].length;
  const questionOk = ask.question.trim() !== "" && length <= QUESTION_LIMIT;
  const runs = ask.runsOn(model.serverId);
  const ticked = runs.filter((r) => ask.ticked.has(r.runId));
  const scrollTo = (id: string) => {
    const at = ask.cited(id);
    if (!at) return;
    const row = document.querySelector(`#ask-runs [data-run="${CSS.escape(at.run_id)}"] [data-probe="${CSS.escape(at.probe)}"]`);
    row?.scrollIntoView({ block: "center" });
    row?.classList.add("sought");
  };
  return (
    <div class="ask-ai" id="ask-ai">
      <label>
        Question about this server
        <textarea id="ask-question" rows={3} value={ask.question} onInput={(e) => ask.setQuestion(e.currentTarget.value)} />
      </label>
      <p class={length > QUESTION_LIMIT ? "problem" : "hint"}>
        {length} of {QUESTION_LIMIT} characters
      </p>
      <button type="button" id="ask-plan" disabled={!questionOk || !model.serverId} onClick={() => setAction({ action: ask.planAction(), title: "Plan checks with AI" })}>
        Plan checks
      </button>
      {ask.plan && (
        <div id="ask-checks">
          <ul>
            {ask.plan.checks.map((c) => (
              <li key={`${c.recipe}:${c.target}`} data-recipe={c.recipe}>
                <span class="mono">
                  {c.recipe}
                  {c.target !== "" ? ` ${c.target}` : ""}
                </span>{" "}
                <button
                  type="button"
                  class="ask-run"
                  disabled={model.recipeRunning !== null}
                  onClick={() => {
                    if (c.target !== "") model.setTarget(c.recipe, c.target);
                    model.setTab("recipes");
                    void model.runRecipe(c.recipe);
                  }}
                >
                  Run
                </button>
              </li>
            ))}
          </ul>
          {ask.plan.checks.length === 0 && <p class="muted">The model proposed no check of the catalogue.</p>}
          {ask.plan.refused.map((text, i) => (
            <p key={i} class="muted ask-refused">
              Not run: {text}
            </p>
          ))}
        </div>
      )}
      <fieldset class="ask-runs" id="ask-runs">
        <legend>Finished runs on this server</legend>
        {runs.length === 0 && <p class="muted">Run a recipe on this server first.</p>}
        {runs.map((r) => (
          <div key={r.runId} data-run={r.runId}>
            <label class="flag">
              <input type="checkbox" class="ask-tick" checked={ask.ticked.has(r.runId)} onChange={() => ask.toggle(r.runId)} />
              {r.run.recipe}
              {r.run.target !== "" ? ` ${r.run.target}` : ""} · {r.run.evidence.length} probes
            </label>
            <ul class="ask-evidence">
              {r.run.evidence.map((e) => (
                <li key={e.probe} data-probe={e.probe}>
                  <span class="mono">{e.probe}</span> {e.verdict}: {e.detail}
                </li>
              ))}
            </ul>
          </div>
        ))}
      </fieldset>
      <button
        type="button"
        id="ask-answer"
        disabled={!questionOk || !model.serverId || ticked.length === 0}
        onClick={() => model.serverId && setAction({ action: ask.answerAction(model.serverId), title: "Answer from these runs with AI" })}
      >
        Answer from these runs
      </button>
      {ask.answer && (
        <div id="ask-claims">
          <ul>
            {ask.answer.claims.map((c, i) => (
              <li key={i} class="ask-claim">
                <span>{c.text}</span>{" "}
                {c.evidence.map((id) => (
                  <button type="button" key={id} class="chip ask-chip" data-evidence={id} onClick={() => scrollTo(id)}>
                    {id}
                  </button>
                ))}
              </li>
            ))}
          </ul>
          {unsupportedLine(ask.answer.unsupported) && (
            <p class="muted" id="ask-unsupported">
              {unsupportedLine(ask.answer.unsupported)}
            </p>
          )}
          {ask.answer.fix !== "" && (
            <p id="ask-fix">
              <strong>Suggested fix (a description, not a command):</strong> {ask.answer.fix}
            </p>
          )}
        </div>
      )}
      {action && (
        <AiActionDialog
          caller={shell.client as unknown as AiCaller}
          action={action.action}
          title={action.title}
          onAnswer={(answer) => {
            ask.took(answer);
            setAction(null);
          }}
          onClose={() => setAction(null)}
        />
      )}
    </div>
  );
}
