// What the screens that run something on chosen servers share (Diagnostics, Network tools, Compare
// hosts): the saved servers, read each time the screen is shown (so again after an unlock, which
// shows it anew), and a render every quarter second while a run lasts, so its elapsed time moves on.
import { useEffect, useState } from "preact/hooks";
import type { Server } from "@klv/commands";
import { useShell } from "./context";

export function useSavedServers(): readonly Server[] {
  const shell = useShell();
  const [servers, setServers] = useState<readonly Server[]>([]);
  useEffect(() => {
    let live = true;
    shell.client.call("servers_list").then(
      (list) => live && setServers(list),
      (e) => live && shell.fail(e),
    );
    return () => {
      live = false;
    };
  }, [shell.client]);
  return servers;
}

export function useElapsedTicks(running: boolean): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setTick((n) => n + 1), 250);
    return () => clearInterval(t);
  }, [running]);
}
