// Organization: the organisations the account belongs to, what this device holds of them (its own
// account-key fingerprint to read out, the team vaults, the grants of the signed account
// document) and the account keys of other people it has pinned, with the comparison of a changed
// key's fingerprint before it is trusted. Every text from the service or another person is
// rendered as text.
import { useEffect, useMemo } from "preact/hooks";
import { ErrorLine } from "../../components/error_line";
import { Time } from "../../components/time";
import { useShell } from "../../components/context";
import { useSubscription } from "../../components/subscription";
import {
  CHANGED_TEXT,
  FOCUS_REFRESH_MS,
  fingerprintGroups,
  keyAlertText,
  organizationModel,
  pinState,
  purposeWords,
  replaceKeyQuestion,
  groupVaultsByOrg,
  isAdmin,
  roleLabel,
  syncSummaryLines,
  WAITING_FOR_VERIFY,
  linkWords,
  type AccountPin,
  type OrganizationModel,
  type Tab,
} from "./organization";
import { AdministrationTab } from "./admin_view";
import { SharedLibraryTab } from "./shared_library_view";
import { GrantsTab, MembersTab, RequestAccess, RequestsTab, refreshGrants } from "./grants_view";
import { needsRequest } from "./grants";
import { InventoryAdd, InventoryAnswer, InventoryRowActions } from "./inventory_view";
import { usePresence } from "../../components/presence_live";
import { SharedServerExtras } from "./shared_server_extras";

const TABS: { id: Tab; title: string }[] = [
  { id: "memberships", title: "Memberships" },
  { id: "device", title: "This device" },
  { id: "access", title: "Your access" },
  { id: "inventory", title: "Inventory" },
  { id: "pins", title: "Key pins" },
  { id: "library", title: "Shared library" },
  { id: "admin", title: "Administration" },
  { id: "grants", title: "Grants" },
  { id: "members", title: "Members" },
  { id: "requests", title: "Requests" },
];
// Shown only for organisations this account owns or administers.
const ADMIN_TABS: readonly Tab[] = ["grants", "members", "requests"];

function Fingerprint({ value, id }: { value: string; id?: string }) {
  return (
    <span class="mono fingerprint" id={id}>
      {fingerprintGroups(value).map((g, i) => (
        <span key={i} class="fingerprint-group">
          {g}{" "}
        </span>
      ))}
    </span>
  );
}

function YourAccess({ model }: { model: OrganizationModel }) {
  const shell = useShell();
  const present = usePresence(shell.client);
  if (model.overviewError) return <ErrorLine error={model.overviewError} />;
  if (!model.overview) return <p class="muted">Loading…</p>;
  const access = model.access;
  if (access.length === 0)
    return (
      <p class="muted" id="org-access-empty">
        No servers are granted to you here
      </p>
    );
  return (
    <div id="org-access">
      {access.map((org) => {
        const key = model.memberKey(org);
        return (
        <section key={org.org_id} class="org-access" data-org={org.org_id}>
          <h3>{org.name}</h3>
          <p class="member-key" data-role="member-key">
            {key ? (
              <>
                Member key <Fingerprint value={key.fingerprint} /> ·{" "}
                <span data-role="announced">{key.published ? "announced" : "not announced yet"}</span>
              </>
            ) : (
              <span class="muted">This device has no member key here yet</span>
            )}{" "}
            <button type="button" class="small" data-action="replace-key" onClick={() => model.askReplaceKey(org.org_id, org.name)}>
              Replace this device's key…
            </button>
          </p>
          {org.rows.length === 0 ? (
            <p class="muted" data-role="no-grants">
              No servers are granted to you here
            </p>
          ) : (
            <table class="entries" data-role="granted">
              <thead>
                <tr>
                  <th>Server</th>
                  <th>Host</th>
                  <th>Linux account</th>
                  <th>Level</th>
                  <th>Capabilities</th>
                  <th>Status</th>
                  <th>Expires</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {org.rows.map((r) => (
                  <tr key={r.server_id} data-server={r.server_id} data-grant={r.grant_id}>
                    <td>{r.name}</td>
                    <td class="mono">{r.host}</td>
                    <td class="mono">{r.account}</td>
                    <td>{r.level}</td>
                    <td>{r.capabilities.join(", ")}</td>
                    <td data-role="status">{r.status}</td>
                    <td>{r.expires_at ? <Time value={r.expires_at} /> : ""}</td>
                    <td>
                      <SharedServerExtras serverId={r.server ? r.server_id : null} members={present.get(r.server_id)} name={r.name} />
                      <button
                        type="button"
                        class="small"
                        data-action="open-terminal"
                        disabled={!r.server || r.ended}
                        onClick={() => {
                          model.noteOpen(r, org.name);
                          // The connection gate refuses a grant not set up yet: say so here.
                          if (r.server && r.ready) {
                            shell.terminals.open(r.server);
                            shell.openScreen("terminals");
                          }
                        }}
                      >
                        Open terminal
                      </button>
                      {needsRequest(model.claimOf(r.grant_id)) && <RequestAccess orgId={org.org_id} orgName={org.name} grantId={r.grant_id} serverName={r.name} />}
                      {model.openNotes[r.server_id] && (
                        <span class="muted" data-role="open-note">
                          {" "}
                          {model.openNotes[r.server_id]}
                        </span>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
        );
      })}
      <ReplaceKeyDialog model={model} />
    </div>
  );
}

function ReplaceKeyDialog({ model }: { model: OrganizationModel }) {
  const r = model.keyReplace;
  if (!r) return null;
  return (
    <div class="dialog-backdrop">
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="org-replace-key-title"
        aria-describedby="org-replace-key-text"
        id="org-replace-key-dialog"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            model.cancelReplaceKey();
          }
        }}
      >
        <h3 id="org-replace-key-title">Replace this device's key</h3>
        <p id="org-replace-key-text">{replaceKeyQuestion(r.name)}</p>
        <ErrorLine error={r.error} />
        <div class="actions">
          <button type="button" id="org-replace-key-cancel" autoFocus disabled={r.busy} onClick={() => model.cancelReplaceKey()}>
            Cancel
          </button>
          <button type="button" id="org-replace-key-confirm" class="danger" disabled={r.busy} onClick={() => void model.replaceKey()}>
            {r.busy ? "Making a new key…" : "Replace key"}
          </button>
        </div>
      </div>
    </div>
  );
}

function Inventory({ model }: { model: OrganizationModel }) {
  const shell = useShell();
  const present = usePresence(shell.client);
  const orgs = model.orgs ?? [];
  if (orgs.length === 0)
    return (
      <p class="muted" id="org-inventory-empty">
        No organizations
      </p>
    );
  const org = orgs.find((o) => o.id === model.inventoryOrg) ?? orgs[0];
  if (!org) return null;
  return (
    <div id="org-inventory">
      <label>
        Organization{" "}
        <select id="org-inventory-org" value={org.id} onChange={(e) => model.chooseInventoryOrg((e.target as HTMLSelectElement).value)}>
          {orgs.map((o) => (
            <option key={o.id} value={o.id}>
              {o.name}
            </option>
          ))}
        </select>
      </label>
      {isAdmin(org) && (
        <InventoryAdd orgId={org.id} orgName={org.name} servers={model.servers} managed={model.managedIds} onChanged={() => void model.loadInventory()} />
      )}
      <InventoryAnswer />
      {model.inventoryError ? (
        <ErrorLine error={model.inventoryError} />
      ) : !model.holdsInventory(org.id) ? (
        <p class="muted" id="org-inventory-missing">
          This device does not hold {org.name}'s inventory
        </p>
      ) : !model.inventory ? (
        <p class="muted">Loading…</p>
      ) : (
        <table class="entries" id="org-inventory-list">
          <thead>
            <tr>
              <th>Name</th>
              <th>Address</th>
              <th>Environment</th>
              <th>Tags</th>
              <th>On this computer</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {model.inventory.map((e) => (
              <tr key={e.server_ref} data-ref={e.server_ref}>
                <td>{e.name}</td>
                <td class="mono">
                  {e.host}:{e.port}
                </td>
                <td>{e.environment}</td>
                <td>{e.tags.join(", ")}</td>
                <td>
                  <span data-role="link">{linkWords(e, model.servers)}</span>
                  <SharedServerExtras serverId={e.linked_server_id} members={e.linked_server_id ? present.get(e.linked_server_id) : undefined} name={e.name} />
                </td>
                <td>
                  <InventoryRowActions orgId={org.id} orgName={org.name} entry={e} admin={isAdmin(org)} servers={model.servers} managed={model.managedIds} onChanged={() => void model.loadInventory()} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function Memberships({ model }: { model: OrganizationModel }) {
  const error = model.orgsError;
  if (error && !model.banner)
    return (
      <div id="org-memberships-error">
        <ErrorLine error={error} />
        <button type="button" id="org-memberships-retry" onClick={() => void model.loadOrgs()}>
          Try again
        </button>
      </div>
    );
  if (model.banner) return null;
  if (!model.orgs) return <p class="muted">Loading…</p>;
  if (model.orgs.length === 0)
    return (
      <p class="muted" id="org-memberships-empty">
        No organizations
      </p>
    );
  return (
    <table class="entries" id="org-memberships">
      <thead>
        <tr>
          <th>Organization</th>
          <th>Role</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {model.orgs.map((o) => (
          <tr key={o.id} data-org={o.id}>
            <td class="org-name">{o.name}</td>
            <td class="org-role">{roleLabel(o.role)}</td>
            <td class="org-inactive">{o.active ? "" : "inactive"}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function ThisDevice({ model }: { model: OrganizationModel }) {
  const shell = useShell();
  const o = model.overview;
  if (model.overviewError) return <ErrorLine error={model.overviewError} />;
  if (!o) return <p class="muted">Loading…</p>;
  const orgName = (id: string) => model.orgs?.find((x) => x.id === id)?.name ?? id;
  return (
    <>
      {o.key_alerts.length > 0 && (
        <p class="warning" id="org-key-alert" role="status">
          {keyAlertText(o.key_alerts.length)}{" "}
          <button type="button" class="link" onClick={() => model.setTab("pins")}>
            Key pins
          </button>
        </p>
      )}
      <section class="card" aria-labelledby="org-my-key">
        <h3 id="org-my-key">Your account key fingerprint</h3>
        {o.my_fingerprint ? (
          <p>
            <Fingerprint value={o.my_fingerprint} id="org-my-fingerprint" />
            <button
              type="button"
              id="org-my-fingerprint-copy"
              onClick={() => void shell.client.call("clipboard_write_text", { text: o.my_fingerprint ?? "" }).then(() => shell.toast("info", "Copied"), (e) => shell.fail(e))}
            >
              Copy
            </button>
          </p>
        ) : (
          <p class="muted" id="org-my-fingerprint-none">
            Encrypted sync is not set up on this device
          </p>
        )}
      </section>
      <section class="card" aria-labelledby="org-vaults-title">
        <h3 id="org-vaults-title">Team vaults</h3>
        {o.vaults.length === 0 ? (
          <p class="muted" id="org-vaults-empty">
            No team vaults on this device yet
          </p>
        ) : (
          <table class="entries" id="org-vaults">
            <thead>
              <tr>
                <th>Purpose</th>
                <th>Role</th>
                <th>Key epoch</th>
                <th>Last synced</th>
                <th>Last error</th>
              </tr>
            </thead>
            {groupVaultsByOrg(o.vaults, model.orgs).map((g) => (
              <tbody key={g.org_id} data-org={g.org_id}>
                <tr class="vault-org">
                  <th colSpan={5} scope="rowgroup">
                    {g.name}
                  </th>
                </tr>
                {g.vaults.map((v) => (
                  <tr key={v.vault_id} data-vault={v.vault_id} data-purpose={v.purpose}>
                    <td class="vault-purpose">{purposeWords(v.purpose, v.subject_user_id, o.user_id, null)}</td>
                    <td>{v.role}</td>
                    <td class="vault-epoch">key {v.key_epoch}</td>
                    <td class="vault-synced">{v.last_sync_at ? <Time value={v.last_sync_at} /> : "never"}</td>
                    <td class="vault-error error">{v.last_error ?? ""}</td>
                  </tr>
                ))}
              </tbody>
            ))}
          </table>
        )}
      </section>
      <section class="card" aria-labelledby="org-grants-title">
        <h3 id="org-grants-title">Server access grants</h3>
        {o.claim_grants.length === 0 ? (
          <p class="muted" id="org-grants-empty">
            No server access grants
          </p>
        ) : (
          <table class="entries" id="org-grants">
            <thead>
              <tr>
                <th>Organization</th>
                <th>Server</th>
                <th>Linux level</th>
                <th>Capabilities</th>
                <th>Status</th>
                <th>Expires</th>
              </tr>
            </thead>
            <tbody>
              {o.claim_grants.map((g) => (
                <tr key={g.id}>
                  <td>{orgName(g.org_id)}</td>
                  <td>{g.server_ref}</td>
                  <td>{g.linux_level}</td>
                  <td>{g.capabilities.join(", ")}</td>
                  <td>{g.status}</td>
                  <td>{g.expires_at ? <Time value={g.expires_at} /> : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}

function PinRow({ model, pin }: { model: OrganizationModel; pin: AccountPin }) {
  const state = pinState(pin);
  const admin = model.administered.length > 0;
  const blocked = model.verifyBlocked(pin);
  return (
    <tr
      data-pin={pin.user_id}
      data-state={state.kind}
      class={model.selected === pin.user_id ? "selected" : ""}
      tabIndex={0}
      onClick={() => model.select(pin.user_id)}
      onFocus={() => model.select(pin.user_id)}
    >
      <td class={model.personName(pin.user_id) === pin.user_id ? "pin-user mono" : "pin-user"} title={pin.user_id}>
        {model.personName(pin.user_id)}
      </td>
      <td class="pin-fingerprint">
        <Fingerprint value={pin.fingerprint} />
      </td>
      <td class="pin-first-seen">
        <Time value={pin.first_seen_at} />
      </td>
      <td class="pin-state">
        {state.kind === "changed" ? (
          <>
            <strong>{CHANGED_TEXT}</strong>
            <div>
              New key: <Fingerprint value={state.fingerprint} />
            </div>
            <div class="muted">
              Offered <Time value={state.seenAt} />
            </div>
          </>
        ) : state.kind === "verified" ? (
          <>
            Verified <Time value={state.at} />
          </>
        ) : (
          state.text
        )}
      </td>
      <td class="pin-actions">
        {state.kind === "changed" && (
          <button type="button" class="pin-trust" onClick={() => model.open("trust", pin.user_id)}>
            Trust new key…
          </button>
        )}
        <button type="button" class="pin-verify" disabled={blocked !== null} title={blocked ?? undefined} onClick={() => model.open("verify", pin.user_id)}>
          Verify…
        </button>
        {blocked && <span class="hint pin-verify-reason">{blocked}</span>}
        {!admin && state.kind === "unverified" && <span class="hint">Verified on this device only</span>}
      </td>
    </tr>
  );
}

function Pins({ model }: { model: OrganizationModel }) {
  if (model.pinsError) return <ErrorLine error={model.pinsError} />;
  if (!model.pins) return <p class="muted">Loading…</p>;
  if (model.pins.length === 0)
    return (
      <p class="muted" id="org-pins-empty">
        No account keys are pinned on this device yet
      </p>
    );
  return (
    <table
      class="entries"
      id="org-pins"
      onKeyDown={(e) => {
        if (e.key === "Enter" && !model.dialog) {
          e.preventDefault();
          model.openSelected();
        }
      }}
    >
      <thead>
        <tr>
          <th>Person</th>
          <th>Fingerprint</th>
          <th>First seen</th>
          <th>State</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {model.pins.map((p) => (
          <PinRow key={p.user_id} model={model} pin={p} />
        ))}
      </tbody>
    </table>
  );
}

function KeyDialog({ model }: { model: OrganizationModel }) {
  const d = model.dialog;
  if (!d) return null;
  const pin = model.pin(d.userId);
  const trust = d.kind === "trust";
  return (
    <div class="dialog-backdrop">
      <div
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="org-key-dialog-title"
        id="org-key-dialog"
        data-kind={d.kind}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            model.escape();
          }
        }}
      >
        <h3 id="org-key-dialog-title">{trust ? `Trust the new key of ${model.personName(d.userId)}` : `Verify the key of ${model.personName(d.userId)}`}</h3>
        {pin && trust && (
          <dl>
            <dt>Pinned key</dt>
            <dd>
              <Fingerprint value={pin.fingerprint} id="org-dialog-old" />
            </dd>
            <dt>Offered key</dt>
            <dd>
              <Fingerprint value={pin.changed_fingerprint ?? ""} id="org-dialog-new" />
            </dd>
          </dl>
        )}
        <p>
          {trust
            ? "Ask them to read out their new fingerprint over another channel and type it here"
            : "Ask the member to read out the fingerprint on their own This device tab and type it here"}
        </p>
        <input
          id="org-dialog-fingerprint"
          class="mono"
          size={44}
          autocomplete="off"
          spellcheck={false}
          autoFocus
          value={d.typed}
          onInput={(e) => model.type(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void model.submit();
            }
          }}
        />
        {d.error && (
          <p class="error-text" id="org-dialog-error" role="alert">
            {d.error}
          </p>
        )}
        {model.administered.length > 0 && (
          <fieldset id="org-dialog-orgs">
            <legend>{trust ? "Also confirm it to" : "Organization"}</legend>
            {model.administered.map((o) => (
              <label key={o.id} class="org-dialog-org">
                <input type={trust ? "checkbox" : "radio"} name="org-dialog-org" value={o.id} checked={d.orgs.includes(o.id)} onChange={() => model.toggleOrg(o.id)} />
                {o.name}
              </label>
            ))}
          </fieldset>
        )}
        {d.discarding ? (
          <div class="actions" id="org-dialog-discard">
            <span>Discard what you typed?</span>
            <button type="button" id="org-dialog-discard-yes" onClick={() => model.close()}>
              Discard
            </button>
            <button type="button" onClick={() => model.keepTyping()}>
              Keep typing
            </button>
          </div>
        ) : (
          <div class="actions">
            <button type="button" id="org-dialog-submit" class="primary" disabled={d.busy} onClick={() => void model.submit()}>
              {trust ? "Trust" : "Verify"}
            </button>
            <button type="button" id="org-dialog-cancel" onClick={() => model.escape()}>
              Cancel
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

export function OrganizationScreen() {
  const shell = useShell();
  const model = useMemo(() => organizationModel(shell.client, (text) => shell.toast("info", text)), [shell.client]);
  useSubscription(model);
  const locked = shell.lock?.locked === true;

  useEffect(() => {
    if (!locked) void model.refresh();
  }, [model, locked]);
  // The background pass changed granted access: read it again.
  useEffect(() => shell.client.on("team-access-changed", () => void model.refresh()), [model, shell.client]);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onFocus = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void model.loadOrgs(), FOCUS_REFRESH_MS);
    };
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      if (timer) clearTimeout(timer);
    };
  }, [model]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "organization", { configurable: true, get: () => model.snapshot() });
  }, [model]);

  const banner = model.banner;
  return (
    <section class="screen organization" id="organization-screen" aria-labelledby="organization-title" data-tab={model.tab}>
      <header class="screen-head">
        <h2 id="organization-title">Organization</h2>
        <div class="actions">
          <button type="button" id="organization-sync-now" disabled={model.syncing} onClick={() => void model.syncNow()}>
            {model.syncing ? "Syncing…" : "Sync now"}
          </button>
          <button type="button" id="organization-refresh" onClick={() => void model.refresh().then(refreshGrants)}>
            Refresh
          </button>
        </div>
      </header>
      {model.teamError && (
        <div class="warning" id="organization-team-error" role="alert">
          <span>Background team access: {model.teamError}</span>{" "}
          <button type="button" id="organization-open-sync" onClick={() => shell.openScreen("sync")}>
            Open Sync
          </button>
        </div>
      )}
      {model.documentError && (
        <div class="warning" id="organization-document-error" role="alert">
          <span>{model.documentError}</span>
        </div>
      )}
      {model.syncSummary && (
        <div id="organization-sync-summary" role="status">
          {syncSummaryLines(model.syncSummary).map((line, i) => (
            <p key={i} class={i === 0 ? "sync-summary" : "sync-detail"}>
              {line}
              {line.endsWith("account keys changed") && (
                <>
                  {" "}
                  <button type="button" id="organization-sync-pins" onClick={() => model.setTab("pins")}>
                    Key pins
                  </button>
                </>
              )}
            </p>
          ))}
          {model.syncSummary.key_alerts.map((id) => (
            <p key={`changed-${id}`} class="sync-detail sync-key-changed" data-user={id}>
              The account key of {model.personName(id)} changed: compare the new fingerprint with them before you trust it.{" "}
              <button type="button" class="organization-sync-trust" disabled={model.pin(id) === null} onClick={() => model.open("trust", id)}>
                Trust their new key…
              </button>
            </p>
          ))}
          {model.syncSummary.unverified.map((id) => (
            <p key={id} class="sync-detail sync-unverified" data-user={id}>
              {model.personName(id)}: {WAITING_FOR_VERIFY}{" "}
              <button type="button" class="organization-sync-verify" disabled={model.pin(id) === null} onClick={() => model.open("verify", id)}>
                Verify…
              </button>
            </p>
          ))}
        </div>
      )}
      {model.syncError && !model.banner && (
        <p class="error" id="organization-sync-error" role="alert">
          {model.syncError.message}
        </p>
      )}
      {banner && (
        <p class="warning" id="organization-banner" role="status">
          <span id="organization-banner-text">{banner.text}</span>{" "}
          <button type="button" id="organization-open-account" onClick={() => shell.openScreen("account")}>
            Open Account
          </button>
        </p>
      )}
      <div class="tabs" role="tablist" id="organization-tabs">
        {TABS.filter((t) => !ADMIN_TABS.includes(t.id) || model.administered.length > 0).map((t) => (
          <button key={t.id} type="button" role="tab" id={`organization-tab-${t.id}`} aria-selected={model.tab === t.id} onClick={() => model.setTab(t.id)}>
            {t.title}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        {model.tab === "memberships" && <Memberships model={model} />}
        {model.tab === "device" && <ThisDevice model={model} />}
        {model.tab === "access" && <YourAccess model={model} />}
        {model.tab === "inventory" && <Inventory model={model} />}
        {model.tab === "pins" && <Pins model={model} />}
        {model.tab === "library" && <SharedLibraryTab orgs={model.orgs} />}
        {model.tab === "admin" && <AdministrationTab orgs={model.orgs} onChanged={() => void model.loadOrgs()} pins={model.pins ?? []} onVerify={(user) => model.open("verify", user)} />}
        {model.tab === "grants" && <GrantsTab
            orgs={model.administered}
            pins={model.pins ?? []}
            onVerify={(user) => model.open("verify", user)}
            onTrust={(user) => model.open("trust", user)}
            onPins={() => void model.loadPins()}
            selfId={model.overview?.user_id ?? null}
          />}
        {model.tab === "members" && <MembersTab orgs={model.administered} />}
        {model.tab === "requests" && <RequestsTab orgs={model.administered} />}
      </div>
      <KeyDialog model={model} />
    </section>
  );
}

export { requestTab } from "./organization";
export { requestGrantsDialog } from "./grants_view";
