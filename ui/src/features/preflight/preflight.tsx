// The programs Kelvantrim runs beside itself, and whether each was found.
import { useEffect, useState } from "preact/hooks";
import type { RuntimePreflightReport } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";

export function PreflightScreen() {
  const shell = useShell();
  const [report, setReport] = useState<RuntimePreflightReport | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const load = () => {
    shell.client.call("runtime_preflight").then(
      (r) => {
        setReport(r);
        setError(null);
      },
      (e) => setError(decodeError(e)),
    );
  };
  useEffect(load, []);
  return (
    <section class="screen preflight" aria-labelledby="preflight-title">
      <header class="screen-head">
        <h2 id="preflight-title">Runtime check</h2>
        <div class="actions">
          <button type="button" onClick={load}>
            Check again
          </button>
        </div>
      </header>
      <ErrorLine error={error} />
      {report && <PreflightTable report={report} />}
    </section>
  );
}

export function PreflightTable({ report }: { report: RuntimePreflightReport }) {
  return (
    <>
      <p class={report.ready ? "ok" : "warning"} id="preflight-summary">
        {report.ready ? "Everything Kelvantrim needs was found." : "Some programs Kelvantrim needs are missing."}
      </p>
      <table class="entries">
        <thead>
          <tr>
            <th>Program</th>
            <th>Needed</th>
            <th>Found</th>
            <th>Detail</th>
          </tr>
        </thead>
        <tbody>
          {report.dependencies.map((dep) => (
            <tr key={dep.id} class={dep.available ? "" : dep.required ? "missing" : "optional-missing"}>
              <td>{dep.label}</td>
              <td>{dep.required ? "required" : "optional"}</td>
              <td>{dep.available ? "yes" : "no"}</td>
              <td class="detail">{dep.detail}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}
