// The recordings shared with the organisation as the Recordings screen's second tab lists them:
// the row's texts, and the recording summary the player is given for one of them.
import type { RecordingSummary, SharedRecording } from "@klv/commands";
import { localTime } from "../../components/dates";
import { isProduction } from "../../components/server_filter";
import { durationText, sizeText } from "./recordings";

export interface SharedRowText {
  title: string;
  kind: string;
  server: string;
  environment: string;
  production: boolean;
  started: string;
  duration: string;
  sharedBy: string;
  sharedAt: string;
  bookmarks: string;
  size: string;
  state: string[];
}

export function sharedRowText(r: SharedRecording): SharedRowText {
  const state: string[] = [];
  if (r.pending) state.push("waiting to upload");
  if (r.mine) state.push("yours");
  return {
    title: r.title,
    kind: r.kind,
    server: r.server_name ?? "",
    environment: r.environment ?? "",
    production: isProduction(r.environment),
    started: localTime(r.started_at),
    duration: durationText(r.duration_secs),
    sharedBy: r.shared_by,
    sharedAt: localTime(r.shared_at),
    bookmarks: r.bookmarks.length === 0 ? "" : r.bookmarks.length === 1 ? "1 bookmark" : `${r.bookmarks.length} bookmarks`,
    size: sizeText(r.size_bytes),
    state,
  };
}

// What the player needs of a shared recording; it is read from the vault copy by item id.
export function playerRow(r: SharedRecording): RecordingSummary {
  return {
    id: r.item_id,
    title: r.title,
    kind: r.kind,
    session_id: null,
    server_id: null,
    server_name: r.server_name,
    environment: r.environment,
    shell: null,
    part: 1,
    started_at: r.started_at,
    duration_secs: r.duration_secs,
    size_bytes: r.size_bytes,
    width: 0,
    height: 0,
    active: false,
    bookmarks: r.bookmarks,
  };
}

export function removeQuestion(r: SharedRecording, org: string): string {
  return `Remove ${r.title} from ${org}? Members can no longer play it; the recording on this computer stays.`;
}
