// Opens a recording for playback. Until the player exists this only says so.
import type { RecordingSummary } from "@klv/commands";
import type { Shell } from "../../../components/context";

// `rows` is the whole list, so that the player can offer a recording's next part.
export function openPlayer(shell: Shell, row: RecordingSummary, rows: readonly RecordingSummary[]): void {
  shell.toast("info", "Playback is not available yet");
}
