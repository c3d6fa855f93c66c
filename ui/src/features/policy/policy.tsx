// What the organisation and the machine impose: the effective policy and the managed preset.
import { useEffect, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { JsonView } from "../../components/json_view";
import { useShell } from "../../components/context";

function Panel({ title, id, value, error }: { title: string; id: string; value: unknown; error: CommandError | null }) {
  return (
    <section class="card" aria-labelledby={id}>
      <h3 id={id}>{title}</h3>
      <ErrorLine error={error} />
      {value === undefined ? !error && <p class="muted">Loading…</p> : <JsonView value={value} />}
    </section>
  );
}

export function PolicyScreen() {
  const shell = useShell();
  const [policy, setPolicy] = useState<unknown>(undefined);
  const [preset, setPreset] = useState<unknown>(undefined);
  const [errors, setErrors] = useState<{ policy: CommandError | null; preset: CommandError | null }>({ policy: null, preset: null });

  const load = () => {
    shell.client.call("policy_status").then(setPolicy, (e) => setErrors((s) => ({ ...s, policy: decodeError(e) })));
    shell.client.call("managed_preset_status").then(setPreset, (e) => setErrors((s) => ({ ...s, preset: decodeError(e) })));
  };
  useEffect(load, []);

  return (
    <section class="screen policy" aria-labelledby="policy-title">
      <header class="screen-head">
        <h2 id="policy-title">Policy</h2>
        <div class="actions">
          <button type="button" onClick={load}>
            Refresh
          </button>
        </div>
      </header>
      <div class="columns">
        <Panel title="Effective policy" id="policy-effective" value={policy} error={errors.policy} />
        <Panel title="Managed preset (this machine)" id="policy-preset" value={preset} error={errors.preset} />
      </div>
    </section>
  );
}
