import { render } from "preact";
import { browserBridge, Client } from "./bridge/client";
import { App } from "./frame/app";
import { installTooltips } from "./components/tooltips";

const raw = browserBridge();
const root = document.getElementById("root")!;
if (!raw) {
  root.textContent = "The backend bridge is missing: this page runs only inside Kelvantrim's window.";
} else {
  const client = new Client(raw);
  installTooltips();
  // The lock state decides what the frame shows first: asked before the frame is built, so that
  // the backend's answer is on its way while the page renders.
  render(<App client={client} firstLock={client.call("app_lock_state")} />, root);
}
