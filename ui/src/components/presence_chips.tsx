// Colleagues on a shared server as initials chips: at most three, then "+{n}", each titled with
// the member's e-mail, kind and since when.
import { presenceChips, type PresenceMember } from "./presence";

export function PresenceChips({ members }: { members: PresenceMember[] }) {
  const { chips, more } = presenceChips(members);
  return (
    <span class="presence-chips" data-role="presence">
      {chips.map((c, i) => (
        <span key={i} class="presence-chip" title={c.title}>
          {c.initials}
        </span>
      ))}
      {more && <span class="presence-more">{more}</span>}
    </span>
  );
}
