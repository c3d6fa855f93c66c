import { render } from "preact";
import { browserBridge, Client } from "./bridge/client";
import { App } from "./frame/app";

const raw = browserBridge();
const root = document.getElementById("root")!;
if (!raw) {
  root.textContent = "The backend bridge is missing: this page runs only inside Kelvantrim's window.";
} else {
  render(<App client={new Client(raw)} />, root);
}
