// Organization › Shared library: what an organisation shares, with what the user may do with
// each item. Every text from the vault or another member is rendered as text.
import { useEffect, useMemo, useState } from "preact/hooks";
import { ErrorLine } from "../../components/error_line";
import { Time } from "../../components/time";
import { useShell } from "../../components/context";
import { useSubscription } from "../../components/subscription";
import { isAdmin, type OrgSummary } from "./organization";
import { PermissionsDialog } from "./permissions_dialog";
import {
  SharedLibraryModel,
  emptyLibraryLines,
  itemActions,
  permissionWords,
  publishChoices,
  removeQuestion,
  restoreQuestion,
  versionFacts,
  type SharedItem,
} from "./shared_library";

let model: SharedLibraryModel | null = null;

interface Local {
  id: string;
  name: string;
}

// Publishing a local runbook or snippet: a new item, or a new version of a shared one.
function PublishForm({ lib, org, kind, target, onDone }: { lib: SharedLibraryModel; org: OrgSummary; kind: SharedItem["kind"]; target: SharedItem | null; onDone: () => void }) {
  const shell = useShell();
  const [locals, setLocals] = useState<Local[] | null>(null);
  const [localId, setLocalId] = useState("");
  useEffect(() => {
    let live = true;
    const load = kind === "runbook"
      ? shell.client.call("runbooks_list").then((l) => l.filter((r) => !r.builtin).map((r) => ({ id: r.id, name: r.name })))
      : shell.client.call("command_snippets_list").then((l) => l.map((s) => ({ id: s.id, name: s.label })));
    load.then(
      (l) => live && setLocals(l),
      () => live && setLocals([]),
    );
    return () => {
      live = false;
    };
  }, [shell.client, kind]);
  const local = (locals ?? []).find((l) => l.id === localId) ?? null;
  const choices = target ? [{ label: `Update ${target.name}`, itemId: target.item_id }] : local ? publishChoices(kind, local.name, org.name, lib.items ?? []) : [];
  return (
    <div class="shared-publish" id="shared-publish">
      <label class="field">
        <span>{kind === "runbook" ? "Local runbook" : "Local snippet"}</span>
        <select id="shared-publish-local" value={localId} onChange={(e) => setLocalId((e.target as HTMLSelectElement).value)}>
          <option value="">Choose…</option>
          {(locals ?? []).map((l) => (
            <option key={l.id} value={l.id}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      {local &&
        choices.map((c) => (
          <button
            key={c.itemId ?? "new"}
            type="button"
            class="shared-publish-go"
            data-item={c.itemId ?? ""}
            disabled={lib.busy}
            onClick={() => void lib.publish(kind, local.id, c.itemId).then((ok) => ok && onDone())}
          >
            {c.label}
          </button>
        ))}
      <button type="button" id="shared-publish-cancel" onClick={onDone}>
        Cancel
      </button>
    </div>
  );
}

function Versions({ lib, item }: { lib: SharedLibraryModel; item: SharedItem }) {
  const [shown, setShown] = useState<number | null>(null);
  const [asking, setAsking] = useState<number | null>(null);
  const restore = itemActions(item, false).restore;
  return (
    <ul class="shared-versions" data-item={item.item_id}>
      {item.versions.map((v, i) => (
        <li key={v.number} class="shared-version" data-number={v.number}>
          {versionFacts(v).map((f, j) => (
            <span key={j} class={`fact fact-${j}`}>
              {f}
              {" · "}
            </span>
          ))}
          {v.created_at && <Time value={v.created_at} />}{" "}
          {v.content_yaml !== null && (
            <button type="button" class="shared-version-show" onClick={() => setShown(shown === v.number ? null : v.number)}>
              {shown === v.number ? "Hide YAML" : "Show YAML"}
            </button>
          )}{" "}
          {restore && i > 0 && v.content_yaml !== null && (
            <button type="button" class="shared-version-restore" onClick={() => setAsking(v.number)}>
              Restore…
            </button>
          )}
          {asking === v.number && (
            <span class="confirm" role="alert">
              {restoreQuestion(item, v.number)}{" "}
              <button type="button" class="shared-version-restore-yes" disabled={lib.busy} onClick={() => void lib.restore(item, v.number).then(() => setAsking(null))}>
                Restore
              </button>
              <button type="button" onClick={() => setAsking(null)}>
                Cancel
              </button>
            </span>
          )}
          {shown === v.number && <pre class="mono shared-version-yaml">{v.content_yaml}</pre>}
        </li>
      ))}
    </ul>
  );
}

function Item({ lib, org, item }: { lib: SharedLibraryModel; org: OrgSummary; item: SharedItem }) {
  const shell = useShell();
  const actions = itemActions(item, isAdmin(org));
  const [versions, setVersions] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [permissions, setPermissions] = useState(false);
  return (
    <li class="shared-item" data-item={item.item_id} data-kind={item.kind}>
      <div class="shared-item-head">
        <strong class="shared-item-name">{item.name}</strong> <span class="badge">{item.kind}</span>{" "}
        <span class="shared-item-permissions muted">{permissionWords(item.permissions)}</span>
      </div>
      {item.description && <p class="shared-item-description">{item.description}</p>}
      {item.tags.length > 0 && <p class="shared-item-tags">{item.tags.join(", ")}</p>}
      <pre class="mono shared-item-content">{item.content}</pre>
      <div class="actions">
        {actions.copy && (
          <button
            type="button"
            class="shared-item-copy"
            disabled={lib.busy}
            onClick={() => void lib.copy(item).then((ok) => ok && shell.openScreen(item.kind === "runbook" ? "runbooks" : "snippets"))}
          >
            Copy to my library
          </button>
        )}
        {actions.publish && (
          <button type="button" class="shared-item-publish" onClick={() => setPublishing(true)}>
            Publish a new version from…
          </button>
        )}
        {actions.versions && (
          <button type="button" class="shared-item-versions" aria-expanded={versions} onClick={() => setVersions(!versions)}>
            Versions
          </button>
        )}
        {actions.remove && (
          <button type="button" class="shared-item-remove danger" onClick={() => setRemoving(true)}>
            Remove…
          </button>
        )}
        {actions.permissions && (
          <button type="button" class="shared-item-permissions-open" onClick={() => setPermissions(!permissions)}>
            Permissions…
          </button>
        )}
      </div>
      {permissions && <PermissionsDialog org={org} rtype="runbook" resource={item.item_id} title={item.name} onClose={() => setPermissions(false)} onSaved={() => void lib.load()} />}
      {removing && (
        <p class="confirm" role="alert">
          {removeQuestion(item.name, org.name)}{" "}
          <button type="button" class="shared-item-remove-yes danger" disabled={lib.busy} onClick={() => void lib.remove(item).then(() => setRemoving(false))}>
            Remove
          </button>
          <button type="button" onClick={() => setRemoving(false)}>
            Cancel
          </button>
        </p>
      )}
      {publishing && <PublishForm lib={lib} org={org} kind={item.kind} target={item} onDone={() => setPublishing(false)} />}
      {versions && <Versions lib={lib} item={item} />}
    </li>
  );
}

export function SharedLibraryTab({ orgs }: { orgs: OrgSummary[] | null }) {
  const shell = useShell();
  const lib = useMemo(() => (model ??= new SharedLibraryModel(shell.client)), [shell.client]);
  useSubscription(lib);
  const [publishing, setPublishing] = useState<SharedItem["kind"] | null>(null);
  const [permissions, setPermissions] = useState(false);
  useEffect(() => {
    if (!lib.org && orgs && orgs[0]) void lib.choose(orgs[0].id);
    else if (lib.org) void lib.load();
  }, [lib, orgs]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "sharedLibrary", { configurable: true, get: () => lib.snapshot() });
  }, [lib]);
  if (!orgs) return <p class="muted">Loading…</p>;
  if (orgs.length === 0) return <p class="muted">You are not a member of an organization.</p>;
  const org = orgs.find((o) => o.id === lib.org) ?? orgs[0]!;
  const items = lib.items ?? [];
  const runbooks = items.filter((i) => i.kind === "runbook");
  const snippets = items.filter((i) => i.kind === "snippet");
  return (
    <div id="shared-library">
      <div class="actions">
        <label class="field">
          <span>Organization</span>
          <select id="shared-org" value={org.id} onChange={(e) => void lib.choose((e.target as HTMLSelectElement).value)}>
            {orgs.map((o) => (
              <option key={o.id} value={o.id}>
                {o.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" id="shared-publish-runbook" onClick={() => setPublishing("runbook")}>
          Share a runbook…
        </button>
        <button type="button" id="shared-publish-snippet" onClick={() => setPublishing("snippet")}>
          Share a snippet…
        </button>
        {isAdmin(org) && lib.library?.vault_id && (
          <button type="button" id="shared-permissions" onClick={() => setPermissions(!permissions)}>
            Permissions…
          </button>
        )}
      </div>
      {permissions && lib.library?.vault_id && (
        <PermissionsDialog org={org} rtype="vault" resource={lib.library.vault_id} title="the shared library" onClose={() => setPermissions(false)} onSaved={() => void lib.load()} />
      )}
      {publishing && <PublishForm lib={lib} org={org} kind={publishing} target={null} onDone={() => setPublishing(null)} />}
      {lib.error && (
        <div id="shared-error">
          <ErrorLine error={lib.error} />
        </div>
      )}
      {lib.notice && (
        <p class="note" id="shared-notice" role="status">
          {lib.notice}
        </p>
      )}
      {lib.library && lib.library.vault_id === null && (
        <div id="shared-empty">
          {emptyLibraryLines(org.name, isAdmin(org)).map((l, i) => (
            <p key={i} class="muted">
              {l}
            </p>
          ))}
        </div>
      )}
      {lib.library && lib.library.vault_id !== null && items.length === 0 && (
        <p class="muted" id="shared-none">
          Nothing is shared in {org.name} yet.
        </p>
      )}
      {runbooks.length > 0 && (
        <>
          <h3>Runbooks</h3>
          <ul class="shared-items" id="shared-runbooks">
            {runbooks.map((i) => (
              <Item key={i.item_id} lib={lib} org={org} item={i} />
            ))}
          </ul>
        </>
      )}
      {snippets.length > 0 && (
        <>
          <h3>Snippets</h3>
          <ul class="shared-items" id="shared-snippets">
            {snippets.map((i) => (
              <Item key={i.item_id} lib={lib} org={org} item={i} />
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
