// The servers file the desktop hands over (a double-click on a .klvservers file): heard from
// the page's start, without the import wizard, which loads only when a file or a menu asks for it.
import type { Client } from "../../bridge/client";
import { decodeError } from "../../bridge/errors";
import { request } from "../../components/inventory_hub";

// Takes a servers file waiting in the backend, if any, and opens the wizard on it. Called when
// the page loads, after an unlock and on each "servers-file://opened"; a locked workspace
// refuses, and the path waits for the take after the unlock.
export async function takeServersFile(client: Client): Promise<void> {
  try {
    const path = await client.call("servers_file_take");
    if (path) request("openImport", { path });
  } catch (e) {
    if (decodeError(e).code !== "app.locked") throw e;
  }
}

// Takes the waiting file now and on each "servers-file://opened". Returns the function that stops.
export function watchServersFile(client: Client, fail: (e: unknown) => void): () => void {
  const take = () => void takeServersFile(client).catch(fail);
  const unlisten = client.on("servers-file://opened", take);
  take();
  return unlisten;
}
