// The one file that names the file browser's commands, with their argument and reply shapes as
// the backend writes them. Calls go through the client, so refusals arrive as CommandError.
import type { Client } from "../../bridge/client";

// One folder entry, as both panes' listings give it: the local pane adds `hidden`; `link_target_dir`
// is there only for symbolic links (whether the link leads to a folder).
export interface FileEntry {
  name: string;
  is_dir: boolean;
  size: number;
  permissions: string;
  modified: number | null;
  link_target_dir?: boolean;
  hidden?: boolean;
}

export interface LocalListing {
  path: string;
  // Root first, down to `path` itself.
  ancestors: string[];
  entries: FileEntry[];
}

export interface TransportNote {
  transport: "sftp" | "shell" | null;
  reason: string | null;
}

export interface PathEntries {
  names: string[];
  truncated: boolean;
}

interface FileCommands {
  local_list: { args: { path?: string }; result: LocalListing };
  local_create_folder: { args: { path: string }; result: null };
  local_delete: { args: { paths: string[] }; result: null };
  sftp_list: { args: { serverId: string; path: string }; result: FileEntry[] };
  sftp_home: { args: { serverId: string }; result: string };
  sftp_transport: { args: { serverId: string }; result: TransportNote };
  terminal_path_entries: { args: { serverId: string; path: string; includeHidden: boolean }; result: PathEntries };
}

export type FileCommand = keyof FileCommands;

export function callFiles<K extends FileCommand>(client: Client, name: K, args: FileCommands[K]["args"]): Promise<FileCommands[K]["result"]> {
  // The typed client knows only the commands of this build's table; these are named here.
  const call = client.call as unknown as (name: string, args: unknown) => Promise<FileCommands[K]["result"]>;
  return call.call(client, name, args);
}
