// The host aliases of the user's OpenSSH config: each pattern once, a filter, what `ssh -G`
// resolves an alias to, and "Add as server", which fills the server editor as an import would.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { ServerInput } from "@klv/commands";
import type { CommandError } from "../../bridge/errors";
import { decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useScreenActions, useShell } from "../../components/context";
import { candidateInput, DEFAULT_OPTIONS } from "./plan";
import { candidatesFromResolved, homeOf, listedPatterns, readSshConfigOutput, usableAlias, type SshConfigOutput } from "./ssh_config";
import { request } from "../../components/inventory_hub";

export function SshConfigScreen() {
  const shell = useShell();
  const [patterns, setPatterns] = useState<string[] | null>(null);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<CommandError | null>(null);
  const [alias, setAlias] = useState<string | null>(null);
  const [output, setOutput] = useState<SshConfigOutput | null>(null);
  const [resolveError, setResolveError] = useState<CommandError | null>(null);
  const [home, setHome] = useState<string | null>(null);
  const [keyPaths, setKeyPaths] = useState<string[]>([]);

  const load = async () => {
    try {
      const [listed, sources, keys] = await Promise.all([
        shell.client.call("ssh_config_list"),
        shell.client.call("inventory_import_sources"),
        shell.client.call("ssh_keys_list").catch(() => []),
      ]);
      setPatterns(listedPatterns(readSshConfigOutput(listed)));
      const config = sources.find((s) => s.kind === "ssh_config");
      setHome(config ? homeOf(config.path) : null);
      setKeyPaths(Array.isArray(keys) ? keys.flatMap((k) => (typeof (k as { path?: unknown })?.path === "string" ? [(k as { path: string }).path] : [])) : []);
      setError(null);
    } catch (e) {
      setError(decodeError(e));
    }
  };
  useEffect(() => void load(), []);
  useScreenActions([{ id: "ssh-config-reload", title: "Reload SSH config aliases", group: "SSH config", run: load }]);

  const resolve = async (name: string) => {
    setAlias(name);
    setOutput(null);
    setResolveError(null);
    try {
      setOutput(readSshConfigOutput(await shell.client.call("ssh_config_resolve", { alias: name })));
    } catch (e) {
      setResolveError(decodeError(e));
    }
  };

  const addAsServer = () => {
    if (!alias || !output) return;
    const preview = candidatesFromResolved([{ alias, output }], home ?? "", keyPaths);
    const candidate = preview.candidates[0]!;
    const { input, links } = candidateInput(candidate, DEFAULT_OPTIONS);
    request("openEditor", {
      input: input as Partial<ServerInput>,
      links: { identity_id: links.identity_id ?? null, overrides: links.overrides ?? [] },
      origin: `From OpenSSH config alias ${alias}`,
    });
    if (candidate.problem) shell.toast("info", `${alias}: ${candidate.problem}`);
  };

  const shown = useMemo(() => {
    const words = filter.toLowerCase().split(/\s+/).filter((w) => w !== "");
    return (patterns ?? []).filter((p) => words.every((w) => p.toLowerCase().includes(w)));
  }, [patterns, filter]);

  return (
    <section class="screen ssh-config" aria-labelledby="ssh-config-title">
      <header class="screen-head">
        <h2 id="ssh-config-title">SSH config aliases</h2>
        <div class="actions">
          <button type="button" onClick={load}>
            Reload
          </button>
        </div>
      </header>
      <ErrorLine error={error} />
      <div class="split">
        <div class="split-list">
          <input id="ssh-config-filter" placeholder="Filter aliases" value={filter} spellcheck={false} onInput={(e) => setFilter(e.currentTarget.value)} />
          {patterns === null ? (
            <p class="muted">Loading…</p>
          ) : patterns.length === 0 ? (
            <p class="muted">Your OpenSSH config names no hosts.</p>
          ) : (
            <ul class="server-list" id="ssh-config-aliases">
              {shown.map((p) => {
                const usable = usableAlias(p);
                return (
                  <li key={p} class={p === alias ? "selected" : ""} data-alias={p}>
                    <button type="button" class="alias" disabled={!usable} title={usable ? "Show what ssh -G resolves" : "A pattern names no single host"} onClick={() => void resolve(p)}>
                      {p}
                    </button>
                    {!usable && <span class="hint">pattern</span>}
                  </li>
                );
              })}
            </ul>
          )}
        </div>
        <div class="split-detail">
          {alias && (
            <div class="card wide" id="ssh-config-resolved">
              <h3>{alias}</h3>
              <ErrorLine error={resolveError} />
              {output && (
                <>
                  <p id="ssh-config-exit">Exit code: {output.code === null ? "none (ended by a signal)" : output.code}</p>
                  <pre class="paste-text" id="ssh-config-output">
                    {output.stdout}
                  </pre>
                  {output.stderr && <pre class="paste-text problem">{output.stderr}</pre>}
                  <button type="button" class="primary" id="ssh-config-add" onClick={addAsServer}>
                    Add as server
                  </button>
                </>
              )}
            </div>
          )}
        </div>
      </div>
    </section>
  );
}
