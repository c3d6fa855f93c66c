// Organization › Administration: the organisation's name, using it on this device and leaving
// it; for owners and administrators its invitations, teams and audit trail; for everybody the
// acceptance of an invitation. Every text from the service is rendered as text.
import { useEffect, useState } from "preact/hooks";
import { decodeError } from "../../bridge/errors";
import { actionWords } from "./action_words";
import { useShell } from "../../components/context";
import { Time } from "../../components/time";
import { isAdmin, roleLabel, type AccountPin, type OrgSummary } from "./organization";
import { AccountKeysSection, PoliciesSection, TeamMembers, VaultsSection } from "./admin_sections";
import { AUDIT_PAGE, inviteProblem, paths, readAudit, readInvitations, readMembers, readOrgName, readTeams, request, type AuditEvent, type Invitation, type Member, type Team } from "./admin";

const message = (e: unknown): string => (e instanceof Error && !("code" in e) ? e.message : decodeError(e).message);

export function AdministrationTab({ orgs, onChanged, pins = [], onVerify }: { orgs: OrgSummary[] | null; onChanged: () => void; pins?: AccountPin[]; onVerify?: (userId: string) => void }) {
  const shell = useShell();
  const [orgId, setOrgId] = useState<string | null>(null);
  const [name, setName] = useState<string | null>(null);
  const [rename, setRename] = useState("");
  const [invitations, setInvitations] = useState<Invitation[]>([]);
  const [teams, setTeams] = useState<Team[]>([]);
  const [members, setMembers] = useState<Member[]>([]);
  const [events, setEvents] = useState<AuditEvent[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [actor, setActor] = useState("");
  const [email, setEmail] = useState("");
  const [role, setRole] = useState("member");
  const [teamName, setTeamName] = useState("");
  const [acceptId, setAcceptId] = useState("");
  const [leaving, setLeaving] = useState(false);
  const [teamOpen, setTeamOpen] = useState<string | null>(null);
  const [answer, setAnswer] = useState<{ ok: boolean; text: string } | null>(null);
  const [version, setVersion] = useState(0);
  const org = (orgs ?? []).find((o) => o.id === orgId) ?? (orgs ?? [])[0] ?? null;
  const admin = org ? isAdmin(org) : false;

  useEffect(() => {
    if (!org) return;
    let live = true;
    const c = shell.client;
    void request(c, "GET", paths.org(org.id)).then((b) => live && setName(readOrgName(b)), () => live && setName(org.name));
    if (admin) {
      void request(c, "GET", paths.invitations(org.id)).then((b) => live && setInvitations(readInvitations(b)), () => undefined);
      void request(c, "GET", paths.audit(org.id, { actor })).then(
        (b) => {
          if (!live) return;
          const page = readAudit(b);
          setEvents(page.events);
          setNext(page.next);
        },
        () => undefined,
      );
    }
    void request(c, "GET", paths.members(org.id)).then((b) => live && setMembers(readMembers(b)), () => live && setMembers([]));
    void request(c, "GET", paths.teams(org.id)).then((b) => live && setTeams(readTeams(b)), () => live && setTeams([]));
    return () => {
      live = false;
    };
  }, [shell.client, org?.id, admin, version]);

  const act = async (what: string, run: () => Promise<unknown>) => {
    try {
      await run();
      setAnswer({ ok: true, text: what });
    } catch (e) {
      setAnswer({ ok: false, text: message(e) });
    }
    setVersion((n) => n + 1);
  };
  const older = async () => {
    if (!org || !next) return;
    try {
      const page = readAudit(await request(shell.client, "GET", paths.audit(org.id, { actor, before: next })));
      setEvents([...events, ...page.events]);
      setNext(page.next);
    } catch (e) {
      setAnswer({ ok: false, text: message(e) });
    }
  };
  if (!orgs) return <p class="muted">Loading…</p>;
  return (
    <div id="org-admin">
      {answer && (
        <p class={answer.ok ? "note" : "error"} id="org-admin-answer" role="status">
          {answer.text}
        </p>
      )}
      <section id="org-admin-accept">
        <h3>Accept an invitation…</h3>
        <input id="org-admin-accept-id" placeholder="Invitation id" value={acceptId} onInput={(e) => setAcceptId(e.currentTarget.value)} />
        <button type="button" id="org-admin-accept-yes" onClick={() => void act("Invitation accepted.", () => request(shell.client, "POST", paths.accept(acceptId.trim()), {})).then(onChanged)}>
          Accept
        </button>
        <button type="button" id="org-admin-decline" onClick={() => void act("Invitation declined.", () => request(shell.client, "POST", paths.decline(acceptId.trim()), {}))}>
          Decline
        </button>
      </section>
      {org && (
        <>
          <label class="field">
            <span>Organization</span>
            <select id="org-admin-org" value={org.id} onChange={(e) => setOrgId(e.currentTarget.value)}>
              {orgs.map((o) => (
                <option key={o.id} value={o.id}>
                  {o.name}
                </option>
              ))}
            </select>
          </label>
          <section id="org-admin-organization">
            <h3>Organization</h3>
            <p>
              <span id="org-admin-name">{name ?? org.name}</span>
            </p>
            {org.role === "owner" && (
              <p>
                <input id="org-admin-rename" value={rename} placeholder="New name" onInput={(e) => setRename(e.currentTarget.value)} />
                <button type="button" id="org-admin-rename-save" onClick={() => void act("Renamed.", () => request(shell.client, "PATCH", paths.org(org.id), { name: rename })).then(onChanged)}>
                  Rename
                </button>
              </p>
            )}
            <button type="button" id="org-admin-context" onClick={() => void act(`${org.name} is used on this device.`, () => request(shell.client, "PUT", paths.context(), { org_id: org.id }))}>
              Use {org.name} on this device
            </button>{" "}
            <button type="button" id="org-admin-leave" class="danger" onClick={() => setLeaving(true)}>
              Leave…
            </button>
            {leaving && (
              <span class="confirm" role="alertdialog" id="org-admin-leave-confirm">
                Leave {org.name}? You lose its shared items and servers.{" "}
                <button
                  type="button"
                  id="org-admin-leave-yes"
                  class="danger"
                  onClick={() => {
                    setLeaving(false);
                    void act(`You left ${org.name}.`, () => request(shell.client, "POST", paths.leave(org.id), {})).then(() => {
                      setOrgId(null);
                      onChanged();
                    });
                  }}
                >
                  Leave
                </button>
                <button type="button" onClick={() => setLeaving(false)}>
                  Cancel
                </button>
              </span>
            )}
          </section>
          {admin && (
            <section id="org-admin-members">
              <h3>Members</h3>
              <ul>
                {members.map((m) => (
                  <li key={m.user_id} class="org-member" data-user={m.user_id}>
                    <span class="email">{m.email}</span>{" "}
                    {m.role === "owner" ? (
                      <span class="role">{roleLabel("owner")}</span>
                    ) : (
                      <select
                        class="org-member-role"
                        value={m.role}
                        onChange={(e) => {
                          const next = e.currentTarget.value;
                          void act(`${m.email} is now ${next}.`, () => request(shell.client, "PATCH", paths.member(org.id, m.user_id), { role: next }));
                        }}
                      >
                        <option value="admin">{roleLabel("admin")}</option>
                        <option value="member">{roleLabel("member")}</option>
                      </select>
                    )}
                  </li>
                ))}
              </ul>
            </section>
          )}
          {admin && (
            <section id="org-admin-invitations">
              <h3>Invitations</h3>
              <ul>
                {invitations.map((i) => (
                  <li key={i.id} class="org-invitation" data-id={i.id}>
                    <span class="email">{i.email}</span> · {roleLabel(i.role)}{" "}
                    <button type="button" class="org-invitation-revoke" onClick={() => void act("Invitation revoked.", () => request(shell.client, "DELETE", paths.invitation(org.id, i.id)))}>
                      Revoke
                    </button>
                  </li>
                ))}
              </ul>
              <input id="org-admin-invite-email" type="email" placeholder="E-mail" value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
              <select id="org-admin-invite-role" value={role} onChange={(e) => setRole(e.currentTarget.value)}>
                <option value="member">{roleLabel("member")}</option>
                <option value="admin">{roleLabel("admin")}</option>
              </select>
              <button
                type="button"
                id="org-admin-invite"
                onClick={() => {
                  const problem = inviteProblem(email);
                  if (problem) setAnswer({ ok: false, text: problem });
                  else void act(`${email.trim()} is invited.`, () => request(shell.client, "POST", paths.invitations(org.id), { email: email.trim(), role }));
                }}
              >
                Invite…
              </button>
            </section>
          )}
          <section id="org-admin-teams">
            <h3>Teams</h3>
            <ul>
              {teams.map((t) => (
                <li key={t.id} class="org-team" data-id={t.id}>
                  <span class="name">{t.name}</span>
                  {admin && (
                    <>
                      {" "}
                      <button type="button" class="org-team-members-open" onClick={() => setTeamOpen(teamOpen === t.id ? null : t.id)}>
                        Members
                      </button>
                    </>
                  )}
                  {admin && (
                    <>
                      {" "}
                      <button type="button" class="org-team-rename" onClick={() => void act("Team renamed.", () => request(shell.client, "PATCH", paths.team(org.id, t.id), { name: teamName }))}>
                        Rename
                      </button>
                      <button type="button" class="org-team-delete danger" onClick={() => void act("Team deleted.", () => request(shell.client, "DELETE", paths.team(org.id, t.id)))}>
                        Delete…
                      </button>
                    </>
                  )}
                  {admin && teamOpen === t.id && <TeamMembers org={org} team={t} members={members} onAnswer={(ok, text) => setAnswer({ ok, text })} />}
                </li>
              ))}
            </ul>
            {admin && (
              <>
                <input id="org-admin-team-name" placeholder="Team name" value={teamName} onInput={(e) => setTeamName(e.currentTarget.value)} />
                <button type="button" id="org-admin-team-new" onClick={() => void act("Team created.", () => request(shell.client, "POST", paths.teams(org.id), { name: teamName }))}>
                  New
                </button>
              </>
            )}
          </section>
          <PoliciesSection key={`policies-${org.id}`} org={org} admin={admin} teams={teams} onAnswer={(ok, text) => setAnswer({ ok, text })} />
          {admin && <VaultsSection key={`vaults-${org.id}`} org={org} members={members} pins={pins} onVerify={onVerify} onAnswer={(ok, text) => setAnswer({ ok, text })} />}
          {admin && <AccountKeysSection key={`keys-${org.id}`} org={org} />}
          {admin && (
            <section id="org-admin-audit">
              <h3>Audit trail</h3>
              <input id="org-admin-audit-actor" placeholder="Actor" value={actor} onInput={(e) => setActor(e.currentTarget.value)} />
              <button type="button" id="org-admin-audit-filter" onClick={() => setVersion((n) => n + 1)}>
                Filter
              </button>
              <table class="entries" id="org-admin-audit-list">
                <tbody>
                  {events.map((e, i) => (
                    <tr key={i} class="org-audit-event">
                      <td>
                        <Time value={e.at} />
                      </td>
                      <td title={e.action}>{actionWords(e.action)}</td>
                      <td class="actor">{e.actor}</td>
                      <td>{e.target}</td>
                      <td>{e.detail}</td>
                      <td>{e.outcome}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {next && (
                <button type="button" id="org-admin-audit-older" onClick={() => void older()}>
                  Older
                </button>
              )}
              <p class="muted">{AUDIT_PAGE} per page</p>
            </section>
          )}
        </>
      )}
    </div>
  );
}
