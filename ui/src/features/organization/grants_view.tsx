// Organization › Grants, Members and Requests, for owners and administrators: the grants of an
// organisation with their status, lease and actions, the New grant dialog with the member's key
// state, the members with their keys and removal, and members' requests for access with their
// reasons. Also Request access… on Your access, for every member. Every text from the service or
// a vault is rendered as text.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Client } from "../../bridge/client";
import { decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { useSubscription } from "../../components/subscription";
import { Time } from "../../components/time";
import { request } from "./admin";
import {
  ACCOUNT_MODES,
  CAPABILITIES,
  durationText,
  jitMaxHours,
  memberKeyState,
  requestDurations,
  GRANT_STATUSES,
  GrantsModel,
  MAX_MINUTES,
  MAX_REASON,
  MIN_MINUTES,
  NO_REASON,
  levelsFor,
  reasonCounter,
  removeMemberQuestion,
  requestProblem,
  requestRefusalText,
  requestSentText,
  revokeAllConfirmed,
  withMode,
  type ServiceGrant,
} from "./grants";
import { onTeamSynced, pinState, roleLabel, type AccountPin, type OrgSummary } from "./organization";
import { focusOnOpen } from "../../components/dialog_focus";

let shared: GrantsModel | null = null;

// The palette's New grant… and Revoke all grants…: opened once the Grants tab shows.
let pendingDialog: "new" | "revoke-all" | null = null;
export function requestGrantsDialog(kind: "new" | "revoke-all"): void {
  pendingDialog = kind;
  if (shared?.orgId) openPending(shared);
}
function openPending(model: GrantsModel): void {
  if (pendingDialog === "new") model.openNew();
  else if (pendingDialog === "revoke-all") model.openRevokeAll();
  pendingDialog = null;
}

// The screen's Refresh: the lists of the tabs read again.
export function refreshGrants(): void {
  if (shared?.orgId) shared.reopen();
}
let sharedClient: Client | null = null;
let stopSynced: (() => void) | null = null;
function grantsModel(client: Client): GrantsModel {
  if (!shared || sharedClient !== client) {
    sharedClient = client;
    shared = new GrantsModel(
      (command, args) => client.call(command as "access_work_run", args as { grantId: string | null }),
      (method, path, body) => request(client, method, path, body ?? null),
      (e) => decodeError(e),
    );
    const model = shared;
    stopSynced?.();
    stopSynced = onTeamSynced(() => model.synced());
  }
  return shared;
}

function useGrants(orgs: OrgSummary[]): GrantsModel {
  const shell = useShell();
  const model = useMemo(() => grantsModel(shell.client), [shell.client]);
  useSubscription(model);
  const org = model.org(orgs);
  // Each time a tab opens its lists are read again, and the last tab's answer goes.
  useEffect(() => {
    if (!org) return;
    if (model.orgId !== org.id) model.chooseOrg(org.id);
    else model.reopen();
    if (pendingDialog) openPending(model);
  }, [model, org?.id]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "grants", { configurable: true, get: () => model.snapshot() });
  }, [model]);
  return model;
}

function OrgPicker({ model, orgs }: { model: GrantsModel; orgs: OrgSummary[] }) {
  const org = model.org(orgs);
  return (
    <label class="field">
      <span>Organization</span>
      <select id="org-grants-org" value={org?.id ?? ""} onChange={(e) => model.chooseOrg(e.currentTarget.value)}>
        {orgs.map((o) => (
          <option key={o.id} value={o.id}>
            {o.name}
          </option>
        ))}
      </select>
    </label>
  );
}

// The last action's lines or refusal, and a server_access refusal in the banner above.
function Answers({ model }: { model: GrantsModel }) {
  return (
    <>
      {model.banner && (
        <p class="warning" id="org-grants-banner" role="status">
          {model.banner.message}
        </p>
      )}
      {model.answer && (
        <div id="org-grants-answer" role="status">
          {model.answer.lines.map((l, i) => (
            <p key={i} class="work-line">
              {l}
            </p>
          ))}
          {!model.banner && <ErrorLine error={model.answer.error} />}
        </div>
      )}
      {model.busy && <p class="muted">Working…</p>}
    </>
  );
}

export function GrantsTab({
  orgs,
  pins,
  onVerify,
  onTrust,
  onPins,
  selfId,
}: {
  orgs: OrgSummary[];
  pins: AccountPin[];
  onVerify: (userId: string) => void;
  onTrust: (userId: string) => void;
  onPins: () => void;
  selfId: string | null;
}) {
  const model = useGrants(orgs);
  const org = model.org(orgs);
  if (!org) return <p class="muted">You administer no organization</p>;
  const rows = model.rows();
  return (
    <div id="org-grants-tab">
      <OrgPicker model={model} orgs={orgs} />
      <div class="actions">
        <button type="button" id="org-grants-new" onClick={() => model.openNew()}>
          New grant…
        </button>
        <button type="button" id="org-grants-run" disabled={model.busy} onClick={() => void model.runWork(model.selected)}>
          {model.selected ? "Run pending work for this grant" : "Run pending work"}
        </button>
        <button type="button" id="org-grants-revoke-all" class="danger" onClick={() => model.openRevokeAll()}>
          Revoke all…
        </button>
      </div>
      <div class="filters">
        <label>
          Member{" "}
          <select id="org-grants-filter-user" value={model.filterUser} onChange={(e) => model.setFilter(e.currentTarget.value, model.filterStatus)}>
            <option value="">Everyone</option>
            {model.members.map((m) => (
              <option key={m.user_id} value={m.user_id}>
                {m.email || m.user_id}
              </option>
            ))}
          </select>
        </label>{" "}
        <label>
          Status{" "}
          <select id="org-grants-filter-status" value={model.filterStatus} onChange={(e) => model.setFilter(model.filterUser, e.currentTarget.value)}>
            <option value="">Any</option>
            {GRANT_STATUSES.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
      </div>
      <Answers model={model} />
      {model.loadError && (
        <p class="error" id="org-grants-error" role="alert">
          {model.loadError}
        </p>
      )}
      {!model.grants ? (
        <p class="muted">Loading…</p>
      ) : rows.length === 0 ? (
        <p class="muted" id="org-grants-none">
          No grants
        </p>
      ) : (
        <table class="entries" id="org-grants-list">
          <thead>
            <tr>
              <th>Member</th>
              <th>Server</th>
              <th>Linux account</th>
              <th>Level</th>
              <th>Mode</th>
              <th>Capabilities</th>
              <th>Status</th>
              <th>Lease</th>
              <th>Expires</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr
                key={r.grant.id}
                data-grant={r.grant.id}
                class={model.selected === r.grant.id ? "selected" : ""}
                onClick={() => model.select(model.selected === r.grant.id ? null : r.grant.id)}
              >
                <td data-role="member">{r.member}</td>
                <td data-role="server">{r.server}</td>
                <td class="mono" data-role="account">
                  {r.account}
                </td>
                <td>{r.grant.linux_level}</td>
                <td>{r.grant.account_mode}</td>
                <td>{r.grant.capabilities.join(", ")}</td>
                <td data-role="status">{r.status}</td>
                <td data-role="lease">{r.lease}</td>
                <td>
                  {r.grant.jit && <span data-role="jit">just in time </span>}
                  {r.grant.expires_at ? <Time value={r.grant.expires_at} /> : ""}
                </td>
                <td class="row-actions" onClick={(e) => e.stopPropagation()}>
                  {r.grant.status !== "revoked" && r.grant.status !== "revoking" && (
                    <button type="button" class="small" data-action="revoke" onClick={() => model.openRevoke(r.grant)}>
                      Revoke…
                    </button>
                  )}
                  <button type="button" class="small" data-action="caps" onClick={() => model.openCaps(r.grant)}>
                    Edit capabilities…
                  </button>
                  {r.failed && (
                    <button type="button" class="small" data-action="retry" onClick={() => void model.retry(r.grant)}>
                      Retry
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <GrantDialogs model={model} org={org} pins={pins} onVerify={onVerify} onTrust={onTrust} onPins={onPins} selfId={selfId} />
    </div>
  );
}

function Dialog({ id, title, model, children }: { id: string; title: string; model: GrantsModel; children: preact.ComponentChildren }) {
  return (
    <div class="dialog-backdrop">
      <div
        ref={focusOnOpen}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        id={id}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            model.closeDialog();
          }
        }}
      >
        <h3 id={`${id}-title`}>{title}</h3>
        {children}
      </div>
    </div>
  );
}

function Buttons({ model, id, label, danger, disabled, org }: { model: GrantsModel; id: string; label: string; danger?: boolean; disabled?: boolean; org: OrgSummary }) {
  const busy = model.dialog?.busy === true;
  return (
    <div class="actions">
      <button type="button" id={`${id}-cancel`} disabled={busy} onClick={() => model.closeDialog()}>
        Cancel
      </button>
      <button type="button" id={`${id}-confirm`} class={danger ? "danger" : "primary"} disabled={busy || disabled} onClick={() => void model.confirm([org])}>
        {busy ? "Working…" : label}
      </button>
    </div>
  );
}

function GrantDialogs({
  model,
  org,
  pins,
  onVerify,
  onTrust = () => undefined,
  onPins,
  selfId = null,
}: {
  model: GrantsModel;
  org: OrgSummary;
  pins: AccountPin[];
  onVerify: (userId: string) => void;
  onTrust?: (userId: string) => void;
  onPins: () => void;
  selfId?: string | null;
}) {
  const d = model.dialog;
  if (!d) return null;
  switch (d.kind) {
    case "new":
      return <NewGrantDialog model={model} pins={pins} onVerify={onVerify} onTrust={onTrust} onPins={onPins} selfId={selfId} />;
    case "revoke":
      return (
        <>
          <Dialog id="org-revoke-dialog" title={`Revoke ${model.memberName(d.grant.user_id)}'s access to ${model.serverName(d.grant.server_ref)}`} model={model}>
            <fieldset>
              <label>
                <input type="radio" name="org-revoke-mode" id="org-revoke-lock" checked={d.form.mode === "lock"} onChange={() => model.setRevoke({ ...d.form, mode: "lock" })} /> Lock the account
              </label>
              <label>
                <input type="radio" name="org-revoke-mode" id="org-revoke-delete" checked={d.form.mode === "delete"} onChange={() => model.setRevoke({ ...d.form, mode: "delete" })} /> Delete the account
              </label>
              {d.form.mode === "delete" && (
                <label>
                  <input type="checkbox" id="org-revoke-archive" checked={d.form.archive_home} onChange={(e) => model.setRevoke({ ...d.form, archive_home: e.currentTarget.checked })} /> Archive the home folder first
                </label>
              )}
            </fieldset>
            <Buttons model={model} id="org-revoke" label="Revoke" org={org} danger />
          </Dialog>
        </>
      );
    case "caps":
      return (
        <>
          <Dialog id="org-caps-dialog" title="Edit capabilities" model={model}>
            <fieldset>
              {CAPABILITIES.map((c) => (
                <label key={c}>
                  <input type="checkbox" data-cap={c} checked={d.capabilities.includes(c)} onChange={() => model.toggleCap(c)} /> {c}
                </label>
              ))}
            </fieldset>
            <Buttons model={model} id="org-caps" label="Save" org={org} />
          </Dialog>
        </>
      );
    case "revoke-all":
      return (
        <>
          <Dialog id="org-revoke-all-dialog" title="Revoke all grants" model={model}>
            <p>Every grant of {org.name} is revoked and the accounts made for them are locked. Type the organization's name to go on.</p>
            <input
              id="org-revoke-all-name"
              autocomplete="off"
              value={d.typed}
              onInput={(e) => model.typeRevokeAll(e.currentTarget.value)}
              onChange={(e) => model.typeRevokeAll(e.currentTarget.value)}
            />
            <Buttons model={model} id="org-revoke-all" label="Revoke all" org={org} danger disabled={!revokeAllConfirmed(d.typed, org)} />
          </Dialog>
        </>
      );
    case "remove":
      return (
        <>
          <Dialog id="org-remove-dialog" title="Remove member" model={model}>
            <p id="org-remove-text">{removeMemberQuestion(d.member.email || d.member.user_id, org.name)}</p>
            <fieldset>
              <label>
                <input type="radio" name="org-remove-mode" id="org-remove-lock" checked={d.mode === "lock"} onChange={() => model.setRemoveMode("lock")} /> Lock
              </label>
              <label>
                <input type="radio" name="org-remove-mode" id="org-remove-delete" checked={d.mode === "delete"} onChange={() => model.setRemoveMode("delete")} /> Delete
              </label>
            </fieldset>
            <Buttons model={model} id="org-remove" label="Remove" org={org} danger />
          </Dialog>
        </>
      );
  }
}

function NewGrantDialog({ model, pins, onVerify, onTrust, onPins, selfId }: { model: GrantsModel; pins: AccountPin[]; onVerify: (userId: string) => void; onTrust: (userId: string) => void; onPins: () => void; selfId: string | null }) {
  const d = model.dialog;
  const member = d?.kind === "new" ? d.form.user_id : "";
  // A member's account key is pinned when their access vault is made: the pins are read again
  // for each member chosen, so that the key's state is current.
  useEffect(() => {
    if (member) onPins();
  }, [member]);
  if (d?.kind !== "new") return null;
  const f = d.form;
  const key = f.user_id ? model.keyOf(f.user_id) : null;
  const pin = pins.find((p) => p.user_id === f.user_id) ?? null;
  const keyState = memberKeyState(pin, selfId !== null && f.user_id === selfId);
  const verified = pin !== null && pinState(pin).kind === "verified";
  return (
    <Dialog id="org-grant-dialog" title="New grant" model={model}>
      <label class="field">
        <span>Member</span>
        <select id="org-grant-member" value={f.user_id} onChange={(e) => model.editForm((x) => ({ ...x, user_id: e.currentTarget.value }))}>
          <option value="">Choose…</option>
          {model.members.map((m) => (
            <option key={m.user_id} value={m.user_id}>
              {m.email || m.user_id}
            </option>
          ))}
        </select>
      </label>
      {f.user_id && (
        <p id="org-grant-key" data-state={verified ? "verified" : "unverified"}>
          {key ? (
            <>
              Member key <span class="mono">{key.fingerprint}</span>
            </>
          ) : (
            <span class="muted">This member's device has not announced a key yet</span>
          )}{" "}
          · Account key <span data-role="pin-state">{keyState.words}</span>
          {keyState.action === "verify" && (
            <>
              {" "}
              —{" "}
              <button type="button" class="link" id="org-grant-verify" onClick={() => onVerify(f.user_id)}>
                Verify…
              </button>
            </>
          )}
          {keyState.action === "trust" && (
            <>
              {" "}
              —{" "}
              <button type="button" class="link" id="org-grant-trust" onClick={() => onTrust(f.user_id)}>
                Trust their new key…
              </button>
            </>
          )}
        </p>
      )}
      <label class="field">
        <span>Server</span>
        <select id="org-grant-server" value={f.server_ref} onChange={(e) => model.editForm((x) => ({ ...x, server_ref: e.currentTarget.value }))}>
          <option value="">Choose…</option>
          {model.inventory.map((s) => (
            <option key={s.server_ref} value={s.server_ref}>
              {s.name} ({s.host}:{s.port})
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>Account</span>
        <select id="org-grant-mode" value={f.account_mode} onChange={(e) => model.editForm((x) => withMode(x, e.currentTarget.value as typeof f.account_mode))}>
          {ACCOUNT_MODES.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>Level</span>
        <select id="org-grant-level" value={f.linux_level} disabled={f.account_mode === "root"} onChange={(e) => model.editForm((x) => ({ ...x, linux_level: e.currentTarget.value as typeof f.linux_level }))}>
          {levelsFor(f.account_mode).map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>Linux user name</span>
        <input
          id="org-grant-username"
          class="mono"
          autocomplete="off"
          spellcheck={false}
          value={f.linux_username}
          disabled={f.account_mode === "root"}
          onInput={(e) => model.editForm((x) => ({ ...x, linux_username: e.currentTarget.value }))}
          onChange={(e) => model.editForm((x) => ({ ...x, linux_username: e.currentTarget.value }))}
        />
      </label>
      {f.account_mode === "existing" && (
        <div id="org-grant-picker">
          <button
            type="button"
            class="small"
            id="org-grant-choose"
            disabled={!model.linkedServer(f.server_ref) || d.picker?.busy === true}
            title={f.server_ref && !model.linkedServer(f.server_ref) ? "Link this entry to one of your servers first" : undefined}
            onClick={() => void model.chooseFromServer()}
          >
            {d.picker?.busy ? "Listing…" : "Choose from the server…"}
          </button>
          {d.picker?.error && (
            <p class="error-text" id="org-grant-picker-error">
              {d.picker.error}
            </p>
          )}
          {d.picker && !d.picker.busy && !d.picker.error && (
            <table class="entries" id="org-grant-accounts">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>uid</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {d.picker.accounts.map((a) => (
                  <tr key={a.name} data-account={a.name}>
                    <td class="mono">{a.name}</td>
                    <td>{a.uid}</td>
                    <td>
                      <button type="button" class="small" data-action="pick" disabled={a.name === "root"} onClick={() => model.pickAccount(a.name)}>
                        Use
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
      <fieldset id="org-grant-caps">
        <legend>Capabilities</legend>
        {CAPABILITIES.map((c) => (
          <label key={c}>
            <input
              type="checkbox"
              data-cap={c}
              checked={f.capabilities.includes(c)}
              onChange={(e) => {
                const on = e.currentTarget.checked;
                model.editForm((x) => ({ ...x, capabilities: CAPABILITIES.filter((k) => (k === c ? on : x.capabilities.includes(k))) }));
              }}
            />{" "}
            {c}
          </label>
        ))}
      </fieldset>
      {f.account_mode !== "created" && (
        <label>
          <input type="checkbox" id="org-grant-jit" checked={f.jit} onChange={(e) => model.editForm((x) => ({ ...x, jit: e.currentTarget.checked }))} /> Just in time: the member asks for access each time
        </label>
      )}
      <label>
        <input type="checkbox" id="org-grant-compared" checked={f.key_verified} onChange={(e) => model.editForm((x) => ({ ...x, key_verified: e.currentTarget.checked }))} /> I compared this member's key fingerprint with them
      </label>
      {d.error && (
        <p class="error-text" id="org-grant-error" role="alert">
          {d.error}
        </p>
      )}
      <div class="actions">
        <button type="button" id="org-grant-cancel" disabled={d.busy} onClick={() => model.closeDialog()}>
          Cancel
        </button>
        <button type="button" id="org-grant-save" class="primary" disabled={d.busy} onClick={() => void model.save(verified)}>
          {d.busy ? "Saving…" : "Save"}
        </button>
      </div>
    </Dialog>
  );
}

export function MembersTab({ orgs }: { orgs: OrgSummary[] }) {
  const model = useGrants(orgs);
  const org = model.org(orgs);
  if (!org) return <p class="muted">You administer no organization</p>;
  return (
    <div id="org-members-tab">
      <OrgPicker model={model} orgs={orgs} />
      <Answers model={model} />
      {model.loadError && (
        <p class="error" id="org-members-error" role="alert">
          {model.loadError}
        </p>
      )}
      <table class="entries" id="org-members-list">
        <thead>
          <tr>
            <th>Member</th>
            <th>Role</th>
            <th>Active</th>
            <th>Member key</th>
            <th>Announced</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {model.members.map((m) => {
            const key = model.keyOf(m.user_id);
            return (
              <tr key={m.user_id} data-member={m.user_id}>
                <td data-role="email">{m.email || m.user_id}</td>
                <td data-role="role">{roleLabel(m.role)}</td>
                <td>{m.active ? "active" : "inactive"}</td>
                <td class="mono" data-role="fingerprint">
                  {key?.fingerprint ?? ""}
                </td>
                <td>{key?.published_at ? <Time value={key.published_at} /> : ""}</td>
                <td>
                  {m.role !== "owner" && (
                    <button type="button" class="small danger" data-action="remove" onClick={() => model.openRemove(m)}>
                      Remove…
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {model.dialog?.kind === "remove" && <GrantDialogs model={model} org={org} pins={[]} onVerify={() => undefined} onPins={() => undefined} />}
    </div>
  );
}

export function RequestsTab({ orgs }: { orgs: OrgSummary[] }) {
  const model = useGrants(orgs);
  const org = model.org(orgs);
  if (!org) return <p class="muted">You administer no organization</p>;
  const grantOf = (id: string): ServiceGrant | null => (model.grants ?? []).find((g) => g.id === id) ?? null;
  return (
    <div id="org-requests-tab">
      <OrgPicker model={model} orgs={orgs} />
      <Answers model={model} />
      <ErrorLine error={model.requestsError} />
      {!model.requests ? (
        <p class="muted">Loading…</p>
      ) : model.requests.length === 0 ? (
        <p class="muted" id="org-requests-none">
          No requests
        </p>
      ) : (
        <table class="entries" id="org-requests-list">
          <thead>
            <tr>
              <th>Requester</th>
              <th>Server</th>
              <th>Linux account</th>
              <th>Duration</th>
              <th>Reason</th>
              <th>Requested</th>
              <th>Status</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {model.requests.map((q) => {
              const g = grantOf(q.grant_id);
              return (
                <tr key={q.id} data-request={q.id}>
                  <td>{model.memberName(q.user_id)}</td>
                  <td>{g ? model.serverName(g.server_ref) : ""}</td>
                  <td class="mono">{model.accounts[q.grant_id] ?? ""}</td>
                  <td>{durationText(q.duration_minutes)}</td>
                  <td data-role="reason" class={q.reason === null ? "muted" : ""}>
                    {q.reason ?? NO_REASON}
                  </td>
                  <td>{q.requested_at ? <Time value={q.requested_at} /> : ""}</td>
                  <td data-role="status">{q.status}</td>
                  <td>
                    {q.status === "pending" && (
                      <>
                        <button type="button" class="small" data-action="approve" disabled={model.busy} onClick={() => model.openApprove(q)}>
                          Approve
                        </button>{" "}
                        <button type="button" class="small" data-action="deny" disabled={model.busy} onClick={() => void model.decide(q, false)}>
                          Deny
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {model.dialog?.kind === "approve" && (
        <Dialog id="org-approve-dialog" title="Approve the request" model={model}>
          <p id="org-approve-text">{model.approveText(model.dialog.request)}</p>
          <Buttons model={model} id="org-approve" label="Approve" org={org} />
        </Dialog>
      )}
    </div>
  );
}

// Request access… beside a granted server whose grant waits, ran out or is gone.
export function RequestAccess({ orgId, orgName, grantId, serverName }: { orgId: string; orgName: string; grantId: string; serverName: string }) {
  const shell = useShell();
  const [open, setOpen] = useState(false);
  const [maxHours, setMaxHours] = useState<number | null>(null);
  const durations = requestDurations(maxHours);
  const [preset, setPreset] = useState<number | "custom">(60);
  const [custom, setCustom] = useState("60");
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const minutes = preset === "custom" ? Number(custom) : preset;
  const problem = requestProblem(minutes, reason, maxHours === null ? MAX_MINUTES : maxHours * 60);
  // The organisation's window decides what is offered, and is preselected.
  const openDialog = () => {
    setOpen(true);
    shell.client.call("policy_status").then(
      (raw) => {
        const hours = jitMaxHours(raw);
        setMaxHours(hours);
        setPreset(requestDurations(hours).preset);
      },
      () => setMaxHours(null),
    );
  };
  const send = async () => {
    if (problem || busy) return;
    setBusy(true);
    try {
      await shell.client.call("access_request_create", { orgId, grantId, durationMinutes: minutes, reason: reason.trim() });
      setNote({ ok: true, text: requestSentText(orgName) });
      setOpen(false);
      setReason("");
    } catch (e) {
      setNote({ ok: false, text: requestRefusalText(decodeError(e)) });
    }
    setBusy(false);
  };
  return (
    <span class="request-access">
      <button type="button" class="small" data-action="request-access" onClick={openDialog}>
        Request access…
      </button>
      {note && (
        <span class={note.ok ? "muted" : "error-text"} data-role="request-note">
          {" "}
          {note.text}
        </span>
      )}
      {open && (
        <div class="dialog-backdrop">
          <div ref={focusOnOpen} class="dialog" role="dialog" aria-modal="true" aria-labelledby="org-request-title" id="org-request-dialog">
            <h3 id="org-request-title">Request access to {serverName}</h3>
            <p class="muted" id="org-request-org">
              {orgName} decides{maxHours !== null ? `; it grants at most ${durationText(maxHours * 60)} at a time` : ""}.
            </p>
            <fieldset>
              <legend>For</legend>
              {durations.choices.map((d) => (
                <label key={d.minutes}>
                  <input type="radio" name="org-request-duration" data-minutes={d.minutes} checked={preset === d.minutes} onChange={() => setPreset(d.minutes)} /> {d.label}
                </label>
              ))}
              <label>
                <input type="radio" name="org-request-duration" id="org-request-custom-choice" checked={preset === "custom"} onChange={() => setPreset("custom")} />{" "}
                <input
                  type="number"
                  id="org-request-minutes"
                  min={MIN_MINUTES}
                  max={maxHours === null ? MAX_MINUTES : Math.min(MAX_MINUTES, maxHours * 60)}
                  value={custom}
                  onFocus={() => setPreset("custom")}
                  onInput={(e) => setCustom(e.currentTarget.value)}
                  // A field cleared without typing (an automation clear, an autofill) tells only
                  // change: the next render must not bring the old number back.
                  onChange={(e) => setCustom(e.currentTarget.value)}
                />{" "}
                minutes
              </label>
            </fieldset>
            <label class="field">
              <span>Reason</span>
              <textarea
                id="org-request-reason"
                rows={3}
                maxLength={MAX_REASON * 2}
                value={reason}
                onInput={(e) => setReason(e.currentTarget.value)}
                onChange={(e) => setReason(e.currentTarget.value)}
              />
            </label>
            <p class="hint" id="org-request-counter">
              {reasonCounter(reason)}
            </p>
            {reason.trim() !== "" && problem && (
              <p class="error-text" id="org-request-problem">
                {problem}
              </p>
            )}
            <div class="actions">
              <button type="button" id="org-request-cancel" disabled={busy} onClick={() => setOpen(false)}>
                Cancel
              </button>
              <button type="button" id="org-request-send" class="primary" disabled={busy || problem !== null} onClick={() => void send()}>
                {busy ? "Sending…" : "Send"}
              </button>
            </div>
          </div>
        </div>
      )}
    </span>
  );
}
