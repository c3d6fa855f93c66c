// The snippets organisations share with the user, beside the user's own: label, command, tags,
// organisation and what the user may do, with a copy into the own snippets for those the user
// may use. Every text from the vault is rendered as text.
import { useEffect, useState } from "preact/hooks";
import type { SharedSnippet } from "@klv/commands";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { permissionWords } from "../../components/shared_items";

export function SharedSnippets({ onCopied }: { onCopied: () => void }) {
  const shell = useShell();
  const [list, setList] = useState<SharedSnippet[] | null>(null);
  const [orgs, setOrgs] = useState<Record<string, string>>({});
  const [error, setError] = useState<CommandError | null>(null);
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let live = true;
    shell.client.call("snippets_shared_list").then(
      (l) => live && setList(l),
      () => live && setList([]),
    );
    // The organisations' names, when the service can be asked; their ids otherwise.
    shell.client.call("access_orgs").then(
      (l) => live && setOrgs(Object.fromEntries(l.map((o) => [o.id, o.name]))),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [shell.client, version]);
  useEffect(() => shell.client.on("sync-applied", () => setVersion((n) => n + 1)), [shell.client]);
  const copy = async (s: SharedSnippet) => {
    try {
      await shell.client.call("access_shared_duplicate", { orgId: s.org_id, itemId: s.item_id });
      setError(null);
      shell.toast("info", `${s.label} was copied into your snippets.`);
      onCopied();
    } catch (e) {
      setError(decodeError(e));
    }
  };
  return (
    <section class="shared-snippets" id="snippets-shared">
      <h3>Shared by your organization</h3>
      <ErrorLine error={error} />
      {list !== null && list.length === 0 ? (
        <p class="muted" id="snippets-shared-none">
          Nothing is shared with you.
        </p>
      ) : (
        <table class="entries" id="snippets-shared-list">
          <tbody>
            {(list ?? []).map((s) => (
              <tr key={s.item_id} data-item={s.item_id}>
                <td class="snippet-label">{s.label}</td>
                <td class="snippet-command mono">{s.command}</td>
                <td class="snippet-tags">{s.tags.join(", ")}</td>
                <td class="snippet-org">{orgs[s.org_id] ?? s.org_id}</td>
                <td class="snippet-permissions muted">{permissionWords(s.permissions)}</td>
                <td>
                  {s.permissions.includes("use") && (
                    <button type="button" class="snippet-shared-copy" onClick={() => void copy(s)}>
                      Copy to my snippets
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
