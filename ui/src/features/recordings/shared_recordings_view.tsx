// Recordings › Shared with my organization: what members shared, to play, and to remove where
// this device may. Every text from a recording or a member is shown as text.
import type { OrgSummary, SharedRecording } from "@klv/commands";
import { useEffect, useRef, useState } from "preact/hooks";
import { CommandError, decodeError } from "../../bridge/errors";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { openPlayer } from "./player/open";
import { playerRow, removeQuestion, sharedRowText } from "./shared_recordings";

export function SharedRecordings() {
  const shell = useShell();
  const now = useRef(shell);
  now.current = shell;
  const [list, setList] = useState<SharedRecording[] | null>(null);
  const [orgs, setOrgs] = useState<OrgSummary[]>([]);
  const [error, setError] = useState<CommandError | null>(null);
  const [asking, setAsking] = useState<SharedRecording | null>(null);
  const [refused, setRefused] = useState<Record<string, string>>({});
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let live = true;
    shell.client.call("session_recordings_shared").then(
      (l) => {
        if (!live) return;
        setList(l);
        setError(null);
      },
      (e) => live && setError(decodeError(e)),
    );
    shell.client.call("access_orgs").then(
      (l) => live && setOrgs(l),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [shell.client, version]);
  useEffect(() => shell.client.on("sync-applied", () => setVersion((n) => n + 1)), [shell.client]);
  useEffect(() => {
    if (typeof navigator === "undefined" || !navigator.webdriver) return;
    const w = window as unknown as { __klvTest?: Record<string, unknown> };
    const hooks = (w.__klvTest ??= {});
    Object.defineProperty(hooks, "sharedRecordings", { configurable: true, get: () => list });
  }, [list]);
  const orgName = (id: string) => orgs.find((o) => o.id === id)?.name ?? id;
  const remove = async (r: SharedRecording) => {
    try {
      await shell.client.call("session_recording_unshare", { itemId: r.item_id });
      setAsking(null);
      setVersion((n) => n + 1);
    } catch (e) {
      setAsking(null);
      setRefused({ ...refused, [r.item_id]: decodeError(e).message });
    }
  };
  return (
    <div id="recordings-shared">
      <ErrorLine error={error} />
      {list !== null && list.length === 0 && (
        <p class="muted" id="recordings-shared-none">
          Nothing is shared with your organization yet.
        </p>
      )}
      {list !== null && list.length > 0 && (
        <table class="entries recordings-table" id="recordings-shared-list">
          <thead>
            <tr>
              <th>Title</th>
              <th>Kind</th>
              <th>Server</th>
              <th>Started</th>
              <th>Duration</th>
              <th>Shared by</th>
              <th>Shared at</th>
              <th>Bookmarks</th>
              <th>Size</th>
              <th></th>
            </tr>
          </thead>
          <tbody>
            {list.map((r) => {
              const t = sharedRowText(r);
              return (
                <tr key={r.item_id} class="shared-recording-row" data-item={r.item_id}>
                  <td class="recording-title">
                    {t.title} {t.state.map((s) => (
                      <span key={s} class="badge">
                        {s}
                      </span>
                    ))}
                  </td>
                  <td>{t.kind}</td>
                  <td>
                    {t.server} {t.environment && <span class={t.production ? "badge production" : "badge"}>{t.environment}</span>}
                  </td>
                  <td>{t.started}</td>
                  <td>{t.duration}</td>
                  <td class="shared-by">{t.sharedBy}</td>
                  <td>{t.sharedAt}</td>
                  <td>{t.bookmarks}</td>
                  <td>{t.size}</td>
                  <td>
                    <button type="button" class="shared-recording-play" onClick={() => openPlayer(now.current, playerRow(r), [], r.item_id)}>
                      Play
                    </button>
                    {r.removable && (
                      <button type="button" class="shared-recording-remove danger" onClick={() => setAsking(r)}>
                        Remove from {orgName(r.org_id)}…
                      </button>
                    )}
                    {asking?.item_id === r.item_id && (
                      <span class="confirm" role="alert">
                        {removeQuestion(r, orgName(r.org_id))}{" "}
                        <button type="button" class="shared-recording-remove-yes danger" onClick={() => void remove(r)}>
                          Remove
                        </button>
                        <button type="button" onClick={() => setAsking(null)}>
                          Cancel
                        </button>
                      </span>
                    )}
                    {refused[r.item_id] && (
                      <p class="error shared-recording-refused" role="alert">
                        {refused[r.item_id]}
                      </p>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
