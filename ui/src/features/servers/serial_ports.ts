// The serial ports of this computer as the server editor offers them: how each one reads in the
// chooser, and the listing behind it, where only the answer to the latest request is shown.
import type { SerialPortSummary } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { decodeError, type CommandError } from "../../bridge/errors";

export type { SerialPortSummary };

export const NO_PORTS = "No serial ports found on this computer.";

// One port as the chooser shows it. The texts come from the device (a USB adapter names itself),
// so they are only ever shown as text.
export interface PortLine {
  name: string;
  // The product, else the manufacturer.
  description: string | null;
  // "0403:6001", as lsusb shows the ids.
  ids: string | null;
  serial: string | null;
}

function shown(text: string | null | undefined): string | null {
  return typeof text === "string" && text.trim() !== "" ? text : null;
}

function hex4(id: number | null | undefined): string | null {
  return typeof id === "number" && Number.isInteger(id) && id >= 0 && id <= 0xffff ? id.toString(16).padStart(4, "0") : null;
}

// The vendor and product ids as four lower-case hex digits each, or null unless both are known.
export function usbIds(port: Pick<SerialPortSummary, "vid" | "pid">): string | null {
  const vid = hex4(port.vid);
  const pid = hex4(port.pid);
  return vid !== null && pid !== null ? `${vid}:${pid}` : null;
}

export function portLine(port: SerialPortSummary): PortLine {
  return {
    name: port.name,
    description: shown(port.product) ?? shown(port.manufacturer),
    ids: usbIds(port),
    serial: shown(port.serial_number),
  };
}

export type PortListing = { state: "loading" } | { state: "listed"; ports: PortLine[] } | { state: "failed"; error: CommandError };

// Lists the ports on request (the chooser opening, Refresh). A slow answer that a newer request
// overtook, or one that comes after `close`, is dropped: the chooser shows what was asked last.
export class PortLister {
  private generation = 0;
  private current: PortListing = { state: "loading" };

  constructor(
    private readonly client: Client,
    private readonly changed: (listing: PortListing) => void,
  ) {}

  get listing(): PortListing {
    return this.current;
  }

  async refresh(): Promise<void> {
    const mine = ++this.generation;
    this.set({ state: "loading" });
    let next: PortListing;
    try {
      const ports = await this.client.call("serial_ports_list");
      next = { state: "listed", ports: ports.map(portLine) };
    } catch (e) {
      next = { state: "failed", error: decodeError(e) };
    }
    if (mine === this.generation) this.set(next);
  }

  close(): void {
    this.generation++;
  }

  private set(listing: PortListing): void {
    this.current = listing;
    this.changed(listing);
  }
}
