// Presence as the open screens use it: the members on shared servers, read while a view is open
// (at once, on "team-presence-changed" and every 30 s), and this window's one reporter of its
// open tabs.
import { useEffect, useState } from "preact/hooks";
import type { Client } from "../bridge/client";
import { PRESENCE_REFRESH_MS, PresenceReporter, readPresence, type PresenceMember } from "./presence";

export function usePresence(client: Client): Map<string, PresenceMember[]> {
  const [present, setPresent] = useState<Map<string, PresenceMember[]>>(new Map());
  useEffect(() => {
    const read = () =>
      void client.call("team_presence_list").then(
        (r) => setPresent(readPresence(r)),
        () => setPresent(new Map()),
      );
    read();
    const every = setInterval(read, PRESENCE_REFRESH_MS);
    const off = client.on("team-presence-changed", read);
    return () => {
      clearInterval(every);
      off();
    };
  }, [client]);
  return present;
}

let reporter: PresenceReporter | null = null;

// Without a window label the backend files the tabs under the calling window.
export function presenceReporter(client: Client): PresenceReporter {
  if (!reporter)
    reporter = new PresenceReporter(async (sessions) => {
      await client.call("team_presence_report", { sessions });
      // For the window tests: what the backend holds for this window now.
      if (typeof navigator !== "undefined" && navigator.webdriver) {
        const w = window as unknown as { __klvTest?: Record<string, unknown> };
        (w.__klvTest ??= {}).presenceReported = sessions;
      }
    });
  return reporter;
}
