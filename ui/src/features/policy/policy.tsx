// What the organisation and the machine impose: the effective policy as labelled rules, and the
// machine's managed preset.
import { useEffect, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { readPolicyStatus, readPreset, type PolicyView, type PresetView } from "./replies";

function Rules({ view }: { view: PolicyView }) {
  return (
    <>
      {view.organization ? (
        <p id="policy-organization">
          Rules of <strong>{view.organization.name}</strong>
          {view.organization.team ? `, team ${view.organization.team}` : ""}
          {view.organization.role ? ` (your role: ${view.organization.role})` : ""}
          {view.organization.version ? ` · policy version ${view.organization.version}` : ""}
        </p>
      ) : (
        <p class="muted" id="policy-organization">
          No organization applies its rules here: these are the defaults, with what this machine sets.
        </p>
      )}
      {view.groups.map((group) => (
        <table class="entries policy-rules" key={group.id} data-group={group.id}>
          <caption>{group.title}</caption>
          <thead>
            <tr>
              <th>Rule</th>
              <th>Value</th>
              <th>Set by</th>
            </tr>
          </thead>
          <tbody>
            {group.rows.map((row) => (
              <tr key={row.key} data-policy={row.key} class={row.changed ? "changed" : ""}>
                <td title={row.key}>{row.label}</td>
                <td>{row.value}</td>
                <td>{row.source}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ))}
      {view.protection && <p class="hint">Screen capture protection: {view.protection}</p>}
    </>
  );
}

function Preset({ view }: { view: PresetView }) {
  return (
    <>
      {view.file ? (
        <p>
          Read from <span class="mono">{view.file}</span>
        </p>
      ) : (
        <p class="muted">This machine has no managed preset.</p>
      )}
      {view.rows.length > 0 && (
        <dl class="json-object" id="policy-preset-rows">
          {view.rows.map((row) => [<dt key={`${row.label}-t`}>{row.label}</dt>, <dd key={`${row.label}-d`}>{row.value}</dd>])}
        </dl>
      )}
      {view.problems.length > 0 && (
        <ul class="problem">
          {view.problems.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      )}
    </>
  );
}

export function PolicyScreen() {
  const shell = useShell();
  const [policy, setPolicy] = useState<PolicyView | null>(null);
  const [preset, setPreset] = useState<PresetView | null>(null);
  const [errors, setErrors] = useState<{ policy: CommandError | null; preset: CommandError | null }>({ policy: null, preset: null });

  const load = () => {
    shell.client.call("policy_status").then(
      (raw) => {
        setPolicy(readPolicyStatus(raw));
        setErrors((s) => ({ ...s, policy: null }));
      },
      (e) => setErrors((s) => ({ ...s, policy: decodeError(e) })),
    );
    shell.client.call("managed_preset_status").then(
      (raw) => {
        setPreset(readPreset(raw));
        setErrors((s) => ({ ...s, preset: null }));
      },
      (e) => setErrors((s) => ({ ...s, preset: decodeError(e) })),
    );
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
        <section class="card" aria-labelledby="policy-effective">
          <h3 id="policy-effective">Effective policy</h3>
          <ErrorLine error={errors.policy} />
          {policy ? <Rules view={policy} /> : !errors.policy && <p class="muted">Loading…</p>}
        </section>
        <section class="card" aria-labelledby="policy-preset">
          <h3 id="policy-preset">Managed preset (this machine)</h3>
          <ErrorLine error={errors.preset} />
          {preset ? <Preset view={preset} /> : !errors.preset && <p class="muted">Loading…</p>}
        </section>
      </div>
    </section>
  );
}
