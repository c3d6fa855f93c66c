// While this computer's screen is shared: a line in the frame's status bar naming the viewer,
// the code and the path, with a popover to switch control and the clipboard or stop sharing.
import { useEffect, useState } from "preact/hooks";
import type { Client } from "../../bridge/client";
import type { ToastKind } from "../../components/context";
import { hookParts } from "./calls";
import { bannerText, endText, readHostShare, sharingText, type HostShare } from "./session";

const bannerHooks: { shares: HostShare[]; text: string | null } = { shares: [], text: null };
hookParts.banner = () => ({ shares: bannerHooks.shares, text: bannerHooks.text });

export function HostBanner({ client, toast }: { client: Client; toast: (kind: ToastKind, text: string) => void }) {
  const [shares, setShares] = useState<HostShare[]>([]);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(
    () =>
      client.on("connect://host-session", (p) => {
        const share = readHostShare(p);
        if (!share) return;
        if (share.state === "ended") {
          setShares((list) => list.filter((s) => s.sessionId !== share.sessionId));
          toast("info", `Screen sharing ended: ${endText(share.reason ?? "failed")}`);
          return;
        }
        setShares((list) => [...list.filter((s) => s.sessionId !== share.sessionId), share]);
      }),
    [client, toast],
  );
  bannerHooks.shares = shares;
  const share = shares[shares.length - 1];
  bannerHooks.text = share ? bannerText(share.peer, share.sas, share.path) : null;
  if (!share) return null;
  const run = (p: Promise<unknown>) => {
    setError(null);
    p.catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  };
  const permissions = (control: boolean, clipboard: boolean) =>
    run(client.call("connect_host_permissions", { sessionId: share.sessionId, permissions: { control, clipboard } }));
  const stop = () => run(client.call("connect_end", { sessionId: share.sessionId }));
  return (
    <span class="connect-banner" id="connect-banner">
      {share && (
        <>
          <span class="connect-sharing-frame" aria-hidden="true" />
          <span class="connect-sharing" id="connect-sharing" role="status">
            <span id="connect-sharing-text">{sharingText(share)}</span>
            <span>{share.sas}</span>
            <button type="button" id="connect-sharing-stop" onClick={stop}>
              Stop sharing
            </button>
          </span>
        </>
      )}
      <button type="button" class="link" id="connect-banner-line" aria-expanded={open} onClick={() => setOpen(!open)}>
        {bannerText(share.peer, share.sas, share.path)}
      </button>
      {open && (
        <div class="popover" id="connect-banner-popover" role="dialog">
          <label>
            <input type="checkbox" id="connect-banner-control" disabled={share.viewOnly} checked={share.control} onChange={(e) => permissions((e.target as HTMLInputElement).checked, share.clipboard)} />{" "}
            Allow control
          </label>
          <label>
            <input type="checkbox" id="connect-banner-clipboard" checked={share.clipboard} onChange={(e) => permissions(share.control, (e.target as HTMLInputElement).checked)} /> Share
            the clipboard
          </label>
          <button type="button" id="connect-banner-stop" onClick={stop}>
            Stop sharing
          </button>
          {error && (
            <span class="field-error" role="alert">
              {error}
            </span>
          )}
        </div>
      )}
    </span>
  );
}
