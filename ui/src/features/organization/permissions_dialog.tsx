// The Permissions… dialog of the shared library: the levels an organisation gives on its shared
// library or on one shared runbook, by default and per team and member, read and saved through
// the organisation API proxy. Names and e-mails from the service are rendered as text.
import { useEffect, useState } from "preact/hooks";
import { decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { LEVELS, paths, permissionsBody, readMembers, readPermissions, readTeams, request, type Member, type Permissions, type Team } from "./admin";
import type { OrgSummary } from "./organization";
import { focusOnOpen } from "../../components/dialog_focus";

const message = (e: unknown): string => (e instanceof Error && !("code" in e) ? e.message : decodeError(e).message);

export const REFRESH_NOTE = "Members see the change after their account document is refreshed.";

function Levels({ row, levels, onChange }: { row: string; levels: string[]; onChange: (next: string[]) => void }) {
  return (
    <span class="permission-levels" data-row={row}>
      {LEVELS.map((l) => (
        <label key={l} class="check">
          <input
            type="checkbox"
            class={`permission-level permission-${l}`}
            checked={levels.includes(l)}
            onChange={(e) => onChange(e.currentTarget.checked ? LEVELS.filter((x) => x === l || levels.includes(x)) : levels.filter((x) => x !== l))}
          />
          {l}
        </label>
      ))}
    </span>
  );
}

// `onSaved`: after a save, when this device's own levels may have changed with it.
export function PermissionsDialog({
  org,
  rtype,
  resource,
  title,
  onClose,
  onSaved,
}: {
  org: OrgSummary;
  rtype: "vault" | "runbook";
  resource: string;
  title: string;
  onClose: () => void;
  onSaved: () => void;
}) {
  const shell = useShell();
  const [perms, setPerms] = useState<Permissions | null>(null);
  const [members, setMembers] = useState<Member[]>([]);
  const [teams, setTeams] = useState<Team[]>([]);
  const [answer, setAnswer] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    const c = shell.client;
    void request(c, "GET", paths.permissions(org.id, rtype, resource)).then(
      (b) => live && setPerms(readPermissions(b)),
      (e) => {
        if (!live) return;
        setPerms(readPermissions({}));
        setAnswer({ ok: false, text: message(e) });
      },
    );
    void request(c, "GET", paths.members(org.id)).then((b) => live && setMembers(readMembers(b)), () => undefined);
    void request(c, "GET", paths.teams(org.id)).then((b) => live && setTeams(readTeams(b)), () => undefined);
    return () => {
      live = false;
    };
  }, [shell.client, org.id, rtype, resource]);
  const save = async () => {
    if (!perms) return;
    setBusy(true);
    try {
      await request(shell.client, "PUT", paths.permissions(org.id, rtype, resource), permissionsBody(perms));
      setAnswer({ ok: true, text: `Saved. ${REFRESH_NOTE}` });
      onSaved();
    } catch (e) {
      setAnswer({ ok: false, text: message(e) });
    }
    setBusy(false);
  };
  return (
    <div ref={focusOnOpen} class="dialog shared-permissions" role="dialog" aria-label={`Permissions of ${title}`} data-rtype={rtype} data-resource={resource}>
      <h4>Permissions of {title}</h4>
      <p class="muted">{REFRESH_NOTE}</p>
      {answer && (
        <p class={`${answer.ok ? "note" : "error"} shared-permissions-answer`} role="status">
          {answer.text}
        </p>
      )}
      {!perms ? (
        <p class="muted">Loading…</p>
      ) : (
        <table class="entries">
          <tbody>
            <tr class="permission-row" data-kind="default">
              <th>Everybody</th>
              <td>
                <Levels row="default" levels={perms.default} onChange={(l) => setPerms({ ...perms, default: l })} />
              </td>
            </tr>
            {teams.map((t) => (
              <tr key={t.id} class="permission-row" data-kind="team" data-id={t.id}>
                <th>{t.name}</th>
                <td>
                  <Levels row={t.id} levels={perms.teams[t.id] ?? []} onChange={(l) => setPerms({ ...perms, teams: { ...perms.teams, [t.id]: l } })} />
                </td>
              </tr>
            ))}
            {members.map((m) => (
              <tr key={m.user_id} class="permission-row" data-kind="user" data-id={m.user_id}>
                <th>{m.email || m.user_id}</th>
                <td>
                  <Levels row={m.user_id} levels={perms.users[m.user_id] ?? []} onChange={(l) => setPerms({ ...perms, users: { ...perms.users, [m.user_id]: l } })} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="actions">
        <button type="button" class="shared-permissions-save" disabled={busy || !perms} onClick={() => void save()}>
          Save
        </button>
        <button type="button" class="shared-permissions-close" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
