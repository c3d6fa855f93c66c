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
  // the backend's answer is on its way while the page renders; public/first_call.js asked for it
  // before this script was parsed.
  const early = (window as unknown as { __klvFirstLock?: Promise<unknown> }).__klvFirstLock;
  const firstLock = early ? client.adopt("app_lock_state", early) : client.call("app_lock_state");
  render(<App client={client} firstLock={firstLock} />, root);
}
