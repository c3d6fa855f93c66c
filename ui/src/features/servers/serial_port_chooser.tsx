// The server editor's list of this computer's serial ports, opened from the serial port field:
// choosing one puts its path into the field, which stays free to type any other path in. Every
// text of a port comes from its device and is shown as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { ErrorLine } from "../../components/error_line";
import { useShell } from "../../components/context";
import { NO_PORTS, PortLister, type PortListing } from "./serial_ports";

export function SerialPortChooser({ current, onChoose, onClose }: { current: string; onChoose: (name: string) => void; onClose: () => void }) {
  const shell = useShell();
  const [listing, setListing] = useState<PortListing>({ state: "loading" });
  const lister = useRef<PortLister | null>(null);
  useEffect(() => {
    const made = new PortLister(shell.client, setListing);
    lister.current = made;
    void made.refresh();
    return () => made.close();
  }, []);
  return (
    <div
      class="port-chooser"
      id="editor-serial-ports"
      role="group"
      aria-labelledby="editor-serial-ports-title"
      aria-busy={listing.state === "loading"}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onClose();
        }
      }}
    >
      <div class="port-chooser-head">
        <span id="editor-serial-ports-title">Serial ports on this computer</span>
        <button type="button" id="editor-serial-refresh" onClick={() => void lister.current?.refresh()}>
          Refresh
        </button>
        <button type="button" class="link" id="editor-serial-close" onClick={onClose}>
          Close
        </button>
      </div>
      {listing.state === "loading" && <p class="muted">Looking for serial ports…</p>}
      {listing.state === "failed" && <ErrorLine error={listing.error} />}
      {listing.state === "listed" && listing.ports.length === 0 && (
        <p class="muted" id="editor-serial-none">
          {NO_PORTS}
        </p>
      )}
      {listing.state === "listed" && listing.ports.length > 0 && (
        <ul class="port-list" id="editor-serial-list">
          {listing.ports.map((p) => (
            <li key={p.name}>
              <button
                type="button"
                class={`port-choice${p.name === current ? " chosen" : ""}`}
                data-port={p.name}
                aria-current={p.name === current ? "true" : undefined}
                onClick={() => onChoose(p.name)}
              >
                <span class="port-name mono">{p.name}</span>
                {p.description !== null && <span class="port-description">{p.description}</span>}
                {p.ids !== null && <span class="port-ids mono">{p.ids}</span>}
                {p.serial !== null && <span class="port-serial">S/N {p.serial}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
