// The server pane's context menu beyond its own operations: the file opened in the editor (as
// Enter and F4 open it), the two ways to open it outside, and the search of the shown folder.
import type { Client } from "../../bridge/client";
import { requestEdit } from "../../components/editor_hub";
import { addExternalEditItems, targetFile } from "./external/external_edits_panel";
import { watchStore } from "./external/watches";
import { addRemoteMenuItem } from "./ops/ops";
import { searchModel } from "./search/search";

export function addFileMenuItems(client: Client): void {
  addRemoteMenuItem(
    {
      id: "edit",
      label: "Edit",
      shortcut: "F4",
      enabled: (c) => c.server !== null && targetFile(c.pane) !== null,
      run: (c) => {
        const row = targetFile(c.pane);
        if (c.server && row) requestEdit({ serverId: c.server.id, serverName: c.server.name, path: c.pane.pathOf(row.name) });
      },
    },
    "download-to",
  );
  addExternalEditItems(watchStore(client));
  addRemoteMenuItem(
    { id: "search", label: "Search this folder…", shortcut: "Ctrl+F", enabled: (c) => c.server !== null && c.pane.location !== null, run: () => searchModel(client).openBar() },
    "permissions",
  );
}
