// A pane's record toggle: the recording state of its session under the organisation's policy.
import { CommandError, decodeError } from "../../bridge/errors";
import type { SessionRecordingState, TerminalBackend } from "./terminal_backend";
import { Notifier } from "../../components/page_model";

export const FORBIDDEN_TEXT = "Your organization's policy does not allow recording terminal sessions.";
export const REQUIRED_TEXT = "Your organization's policy requires terminal sessions to be recorded.";

export interface ToggleView {
  recording: boolean;
  disabled: boolean;
  // The explanation shown beside or over the toggle.
  title: string;
}

export function toggleView(state: SessionRecordingState | null, busy: boolean): ToggleView {
  if (!state) return { recording: false, disabled: true, title: "Recording state not known yet" };
  if (state.policy === "forbidden") return { recording: false, disabled: true, title: FORBIDDEN_TEXT };
  if (state.policy === "required")
    return state.recording
      ? { recording: true, disabled: true, title: REQUIRED_TEXT }
      : { recording: false, disabled: busy, title: `${REQUIRED_TEXT} Start recording.` };
  return state.recording
    ? { recording: true, disabled: busy, title: "Recording: stop" }
    : { recording: false, disabled: busy, title: "Not recording: start" };
}

export class RecordingControl extends Notifier {
  state: SessionRecordingState | null = null;
  busy = false;
  error: CommandError | null = null;
  // The toggle stopped a recording of this session, and none has started since: the pane offers
  // to show it in the Recordings screen.
  stopped = false;

  constructor(
    private readonly backend: TerminalBackend,
    readonly sessionId: string,
  ) {
    super();
  }

  get view(): ToggleView {
    return toggleView(this.state, this.busy);
  }

  // After each open and attach, and when the policy was applied to this session.
  async refresh(): Promise<void> {
    try {
      this.state = await this.backend.recordingState(this.sessionId);
      this.error = null;
    } catch (e) {
      this.error = decodeError(e);
    }
    this.changed();
  }

  async toggle(): Promise<void> {
    const view = this.view;
    if (view.disabled || this.busy) return;
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      this.state = view.recording ? await this.backend.recordingStop(this.sessionId) : await this.backend.recordingStart(this.sessionId);
      this.stopped = view.recording && !this.state.recording;
    } catch (e) {
      this.error = decodeError(e);
      // The refusal may come from a policy that changed meanwhile: show what holds now.
      await this.backend
        .recordingState(this.sessionId)
        .then((s) => (this.state = s))
        .catch(() => undefined);
    }
    this.busy = false;
    this.changed();
  }

}
