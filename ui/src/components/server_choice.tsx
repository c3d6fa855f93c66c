// A chooser of one saved server: a filter over the list the caller gives, the arrows to move
// through the matches and Enter to take one. Each row shows the name, user@host:port and the
// production badge.
import { useState } from "preact/hooks";
import type { Server } from "@klv/commands";
import { plural } from "./plural";
import { serverAddress } from "./server_address";

// The matches put in the list at first, and again each time it is scrolled to its end or its
// last row is clicked. The list shows a few rows at a time: drawing all 500 servers of a large
// inventory made each key of the filter wait for hundreds of rows nobody could see.
const ROWS_AT_A_TIME = 40;

export interface ServerChoiceProps {
  id: string;
  servers: readonly Server[];
  chosen: string | null;
  onChoose(id: string): void;
  // The servers that match a filter, in the order shown.
  match(servers: readonly Server[], filter: string): Server[];
  production(server: Server): boolean;
  label?: string;
}

export function ServerChoice({ id, servers, chosen, onChoose, match, production, label = "Server" }: ServerChoiceProps) {
  const [filter, setFilter] = useState("");
  const [cursor, setCursor] = useState(0);
  const [shown, setShown] = useState(ROWS_AT_A_TIME);
  const rows = match(servers, filter);
  const at = Math.min(cursor, Math.max(0, rows.length - 1));
  // The arrows may walk past the rows drawn: the cursor's row is always among them.
  const drawn = Math.min(rows.length, Math.max(shown, at + 1));
  const more = () => setShown(drawn + ROWS_AT_A_TIME);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      setCursor(Math.min(at + 1, rows.length - 1));
      e.preventDefault();
    } else if (e.key === "ArrowUp") {
      setCursor(Math.max(at - 1, 0));
      e.preventDefault();
    } else if (e.key === "Enter" && !e.ctrlKey && rows[at]) {
      onChoose(rows[at]!.id);
      e.preventDefault();
      e.stopPropagation();
    }
  };
  return (
    <div class="server-choice" id={id}>
      <label>
        {label}{" "}
        <input
          type="search"
          id={`${id}-filter`}
          placeholder="Filter servers"
          value={filter}
          onInput={(e) => {
            setFilter(e.currentTarget.value);
            setCursor(0);
            setShown(ROWS_AT_A_TIME);
          }}
          onKeyDown={onKey}
          aria-controls={`${id}-list`}
        />
      </label>
      <ul
        class="server-choice-list"
        id={`${id}-list`}
        role="listbox"
        aria-label={label}
        onScroll={(e) => {
          const list = e.currentTarget;
          if (drawn < rows.length && list.scrollTop + list.clientHeight >= list.scrollHeight - list.clientHeight) more();
        }}
      >
        {rows.slice(0, drawn).map((s, i) => (
          <li
            key={s.id}
            role="option"
            data-server={s.id}
            aria-selected={s.id === chosen}
            class={`${s.id === chosen ? "chosen" : ""}${i === at ? " cursor" : ""}`}
            onClick={() => onChoose(s.id)}
          >
            <span class="name">{s.name}</span> <span class="mono muted">{serverAddress(s)}</span>
            {production(s) && <span class="badge production">production</span>}
          </li>
        ))}
        {drawn < rows.length && (
          <li class="muted server-choice-more" onClick={more}>
            {plural(rows.length - drawn, "more server")}: scroll, or type to narrow them
          </li>
        )}
        {rows.length === 0 && <li class="muted">No SSH server matches.</li>}
      </ul>
    </div>
  );
}
