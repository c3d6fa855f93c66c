// The shapes of the file browser's replies as the panes use them.
import type { LocalEntry, RemoteFile, TransportNote } from "@klv/commands";

// One folder entry of either pane: the local listing adds `hidden`; `link_target_dir` is there only
// for symbolic links (whether the link leads to a folder).
export type FileEntry = RemoteFile & { hidden?: LocalEntry["hidden"] };
export type { LocalListing, PathEntries, TransportNote } from "@klv/commands";
export type TransportKind = NonNullable<TransportNote["transport"]>;
