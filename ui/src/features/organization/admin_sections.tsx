// The Administration tab's policy, vault, account key and team membership sections. Each action
// goes through the organisation API proxy and shows the service's answer or refusal; every text
// from the service is rendered as text.
import { useEffect, useState } from "preact/hooks";
import { decodeError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { POLICY_LABELS, SOURCE_LABELS, valueText } from "../../components/policy_labels";
import {
  keyFingerprint,
  keyState,
  parsePolicyValue,
  paths,
  policyInput,
  readAccountKeys,
  readMembers,
  readPolicies,
  readVaults,
  request,
  shownValue,
  type AccountKey,
  type Member,
  type PolicyValue,
  type Team,
  type VaultRow,
} from "./admin";
import { readPins, WAITING_FOR_VERIFY, type AccountPin, type OrgSummary } from "./organization";

const message = (e: unknown): string => (e instanceof Error && !("code" in e) ? e.message : decodeError(e).message);

type Answer = (ok: boolean, text: string) => void;

interface CatalogEntry {
  key: string;
  type: string;
  // A boolean that protects (On/Off) rather than allows (Allowed/Not allowed).
  restrictive: boolean;
}

// The catalogue's keys and value kinds, as the Policy screen reads them.
function useCatalog(): CatalogEntry[] {
  const shell = useShell();
  const [entries, setEntries] = useState<CatalogEntry[]>([]);
  useEffect(() => {
    let live = true;
    void shell.client.call("policy_status").then(
      (r) => {
        const policies = (r as unknown as { policies?: unknown }).policies;
        const list = Array.isArray(policies) ? (policies as Record<string, unknown>[]) : [];
        if (live)
          setEntries(
            list.flatMap((e) => (typeof e.key === "string" && typeof e.type === "string" ? [{ key: e.key, type: e.type, restrictive: typeof e.protected === "boolean" }] : [])),
          );
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [shell.client]);
  return entries;
}

function PolicyRows({ id, values, catalog, onRemove }: { id: string; values: PolicyValue[]; catalog: CatalogEntry[]; onRemove?: (key: string) => void }) {
  const entryOf = (key: string) => catalog.find((c) => c.key === key) ?? null;
  if (values.length === 0) return <p class="muted" id={`${id}-none`}>Nothing set.</p>;
  return (
    <table class="entries" id={id}>
      <tbody>
        {values.map((p) => (
          <tr key={p.key} class="org-policy" data-key={p.key}>
            <td>{POLICY_LABELS[p.key] ?? p.key}</td>
            <td class="value">{shownValue(entryOf(p.key), p)}</td>
            {p.source && <td class="source">{SOURCE_LABELS[p.source] ?? (p.source === "team" ? "Team" : p.source)}</td>}
            {onRemove && (
              <td>
                <button type="button" class="org-policy-remove" onClick={() => onRemove(p.key)}>
                  Remove
                </button>
              </td>
            )}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// Policies: the organisation's values and a chosen team's, Set… for administrators (Remove for a
// team's), and the effective policy of a team for everybody.
export function PoliciesSection({ org, admin, teams, onAnswer }: { org: OrgSummary; admin: boolean; teams: Team[]; onAnswer: Answer }) {
  const shell = useShell();
  const catalog = useCatalog();
  const [team, setTeam] = useState("");
  const [orgValues, setOrgValues] = useState<PolicyValue[]>([]);
  const [teamValues, setTeamValues] = useState<PolicyValue[]>([]);
  const [effective, setEffective] = useState<PolicyValue[] | null>(null);
  const [key, setKey] = useState("");
  const [text, setText] = useState("");
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let live = true;
    const c = shell.client;
    if (admin) void request(c, "GET", paths.policies(org.id)).then((b) => live && setOrgValues(readPolicies(b)), () => live && setOrgValues([]));
    if (admin && team) void request(c, "GET", paths.teamPolicies(org.id, team)).then((b) => live && setTeamValues(readPolicies(b)), () => live && setTeamValues([]));
    else setTeamValues([]);
    return () => {
      live = false;
    };
  }, [shell.client, org.id, admin, team, version]);
  const entry = catalog.find((c) => c.key === key) ?? null;
  const input = entry ? policyInput(entry.key, entry.type) : null;
  const set = async () => {
    if (!entry || !input) return;
    const parsed = parsePolicyValue(input, text);
    if ("error" in parsed) return onAnswer(false, parsed.error);
    try {
      await request(shell.client, "PUT", team ? paths.teamPolicy(org.id, team, entry.key) : paths.policy(org.id, entry.key), { value: parsed.value });
      onAnswer(true, `${POLICY_LABELS[entry.key] ?? entry.key} is set.`);
    } catch (e) {
      onAnswer(false, message(e));
    }
    setVersion((n) => n + 1);
  };
  const remove = async (k: string) => {
    try {
      await request(shell.client, "DELETE", paths.teamPolicy(org.id, team, k));
      onAnswer(true, `${POLICY_LABELS[k] ?? k} is removed from the team.`);
    } catch (e) {
      onAnswer(false, message(e));
    }
    setVersion((n) => n + 1);
  };
  const readEffective = async () => {
    try {
      setEffective(readPolicies(await request(shell.client, "GET", paths.effective(org.id, team || null))));
    } catch (e) {
      onAnswer(false, message(e));
    }
  };
  return (
    <section id="org-admin-policies">
      <h3>Policies</h3>
      <label class="field">
        <span>Team</span>
        <select id="org-admin-policy-team" value={team} onChange={(e) => setTeam(e.currentTarget.value)}>
          <option value="">The whole organization</option>
          {teams.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
      </label>
      {admin && (
        <>
          <h4>{org.name}</h4>
          <PolicyRows id="org-admin-policies-org" values={orgValues} catalog={catalog} />
          {team && (
            <>
              <h4>{teams.find((t) => t.id === team)?.name ?? team}</h4>
              <PolicyRows id="org-admin-policies-team" values={teamValues} catalog={catalog} onRemove={(k) => void remove(k)} />
            </>
          )}
          <p>
            <select id="org-admin-policy-key" value={key} onChange={(e) => setKey(e.currentTarget.value)}>
              <option value="">Choose a policy…</option>
              {catalog.map((c) => (
                <option key={c.key} value={c.key}>
                  {POLICY_LABELS[c.key] ?? c.key}
                </option>
              ))}
            </select>{" "}
            {input?.kind === "boolean" && (
              <select id="org-admin-policy-value" value={text} onChange={(e) => setText(e.currentTarget.value)}>
                <option value="">Choose…</option>
                <option value="true">On</option>
                <option value="false">Off</option>
              </select>
            )}
            {input?.kind === "choice" && (
              <select id="org-admin-policy-value" value={text} onChange={(e) => setText(e.currentTarget.value)}>
                <option value="">Choose…</option>
                {input.options.map((o) => (
                  <option key={o} value={o}>
                    {valueText({ key: entry!.key, type: "choice", value: o })}
                  </option>
                ))}
              </select>
            )}
            {(input?.kind === "days" || input?.kind === "list") && (
              <input
                id="org-admin-policy-value"
                value={text}
                placeholder={input.kind === "days" ? "Days (empty: no limit)" : "Environments, separated by commas"}
                onInput={(e) => setText(e.currentTarget.value)}
              />
            )}{" "}
            <button type="button" id="org-admin-policy-set" disabled={!entry} onClick={() => void set()}>
              Set…
            </button>
          </p>
        </>
      )}
      <button type="button" id="org-admin-effective" onClick={() => void readEffective()}>
        Effective policy{team ? " of the team" : ""}
      </button>
      {effective && <PolicyRows id="org-admin-effective-list" values={effective} catalog={catalog} />}
    </section>
  );
}

export const RESET_WORD = "RESET";
export const RESET_TEXT = "Every item in this vault is deleted for everybody and a new key is made.";

// Vaults: purpose, subject, key epoch, who holds the key and who waits for it; Reset… once
// "RESET" is typed.
export function VaultsSection({ org, members, onAnswer, pins = [], onVerify }: { org: OrgSummary; members: Member[]; onAnswer: Answer; pins?: AccountPin[]; onVerify?: (userId: string) => void }) {
  const shell = useShell();
  const [vaults, setVaults] = useState<VaultRow[]>([]);
  const [resetting, setResetting] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let live = true;
    void request(shell.client, "GET", paths.vaults(org.id)).then((b) => live && setVaults(readVaults(b)), () => live && setVaults([]));
    return () => {
      live = false;
    };
  }, [shell.client, org.id, version]);
  const who = (id: string) => members.find((m) => m.user_id === id)?.email || id;
  const reset = async (vault: string) => {
    try {
      await request(shell.client, "POST", paths.vaultReset(org.id, vault), {});
      onAnswer(true, "The vault is reset.");
    } catch (e) {
      onAnswer(false, message(e));
    }
    setResetting(null);
    setTyped("");
    setVersion((n) => n + 1);
  };
  return (
    <section id="org-admin-vaults">
      <h3>Vaults</h3>
      <table class="entries">
        <tbody>
          {vaults.map((v) => (
            <tr key={v.id} class="org-vault" data-id={v.id} data-purpose={v.purpose}>
              <td class="purpose">{v.purpose}</td>
              <td class="subject">{v.subject ? who(v.subject) : ""}</td>
              <td class="epoch">{v.key_epoch === null ? "" : `key ${v.key_epoch}`}</td>
              <td class="members">{v.members.map(who).join(", ")}</td>
              <td class="pending">
                {v.pending.length > 0 ? `waiting: ${v.pending.map(who).join(", ")}` : ""}
                {/* This device seals a key only to someone it verified: the others wait for Verify. */}
                {v.pending
                  .filter((id) => !pins.some((p) => p.user_id === id && p.verified_at !== null && p.changed_public_key === null))
                  .map((id) => (
                    <div key={id} class="org-vault-unverified" data-user={id}>
                      {who(id)}: {WAITING_FOR_VERIFY}{" "}
                      {onVerify && (
                        <button type="button" class="org-vault-verify" disabled={!pins.some((p) => p.user_id === id)} onClick={() => onVerify(id)}>
                          Verify…
                        </button>
                      )}
                    </div>
                  ))}
              </td>
              <td>
                <button type="button" class="org-vault-reset danger" onClick={() => setResetting(v.id)}>
                  Reset…
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {resetting && (
        <p class="confirm org-vault-confirm" role="alertdialog" data-id={resetting}>
          {RESET_TEXT} Type {RESET_WORD} to go on.{" "}
          <input class="org-vault-reset-word" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />{" "}
          <button type="button" class="org-vault-reset-yes danger" disabled={typed !== RESET_WORD} onClick={() => void reset(resetting)}>
            Reset
          </button>
          <button type="button" onClick={() => setResetting(null)}>
            Cancel
          </button>
        </p>
      )}
    </section>
  );
}

// Account keys: each member's fingerprint, computed here as the Key pins tab shows them, and
// the state of this device's pin.
export function AccountKeysSection({ org }: { org: OrgSummary }) {
  const shell = useShell();
  const [keys, setKeys] = useState<(AccountKey & { fingerprint: string | null })[]>([]);
  const [pins, setPins] = useState<AccountPin[]>([]);
  useEffect(() => {
    let live = true;
    void request(shell.client, "GET", paths.accountKeys(org.id)).then(
      async (b) => {
        const listed = readAccountKeys(b);
        const withPrints = await Promise.all(listed.map(async (k) => ({ ...k, fingerprint: k.public_key ? await keyFingerprint(k.public_key) : null })));
        if (live) setKeys(withPrints);
      },
      () => live && setKeys([]),
    );
    void shell.client.call("access_pins_list").then((p) => live && setPins(readPins(p)), () => undefined);
    return () => {
      live = false;
    };
  }, [shell.client, org.id]);
  return (
    <section id="org-admin-keys">
      <h3>Account keys</h3>
      <table class="entries">
        <tbody>
          {keys.map((k) => (
            <tr key={k.user_id} class="org-key" data-user={k.user_id}>
              <td class="email">{k.email}</td>
              <td class="fingerprint mono">{k.fingerprint ?? ""}</td>
              <td class="state">{keyState(k, pins.find((p) => p.user_id === k.user_id) ?? null)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

// A team's members: add one of the organisation's members, remove one.
export function TeamMembers({ org, team, members, onAnswer }: { org: OrgSummary; team: Team; members: Member[]; onAnswer: Answer }) {
  const shell = useShell();
  const [inTeam, setInTeam] = useState<Member[]>([]);
  const [adding, setAdding] = useState("");
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let live = true;
    void request(shell.client, "GET", paths.teamMembers(org.id, team.id)).then((b) => live && setInTeam(readMembers(b)), () => live && setInTeam([]));
    return () => {
      live = false;
    };
  }, [shell.client, org.id, team.id, version]);
  const change = async (method: "PUT" | "DELETE", user: string, done: string) => {
    try {
      await request(shell.client, method, paths.teamMember(org.id, team.id, user), method === "PUT" ? {} : null);
      onAnswer(true, done);
    } catch (e) {
      onAnswer(false, message(e));
    }
    setAdding("");
    setVersion((n) => n + 1);
  };
  const others = members.filter((m) => !inTeam.some((t) => t.user_id === m.user_id));
  return (
    <div class="org-team-members" data-team={team.id}>
      <ul>
        {inTeam.map((m) => (
          <li key={m.user_id} class="org-team-member" data-user={m.user_id}>
            <span class="email">{m.email}</span>{" "}
            <button type="button" class="org-team-member-remove" onClick={() => void change("DELETE", m.user_id, `${m.email} left ${team.name}.`)}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      <select class="org-team-member-choice" value={adding} onChange={(e) => setAdding(e.currentTarget.value)}>
        <option value="">Add a member…</option>
        {others.map((m) => (
          <option key={m.user_id} value={m.user_id}>
            {m.email}
          </option>
        ))}
      </select>{" "}
      <button
        type="button"
        class="org-team-member-add"
        disabled={!adding}
        onClick={() => void change("PUT", adding, `${members.find((m) => m.user_id === adding)?.email ?? adding} joined ${team.name}.`)}
      >
        Add
      </button>
    </div>
  );
}
