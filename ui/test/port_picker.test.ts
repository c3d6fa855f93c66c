import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { NO_PORTS, PortLister, portLine, type PortListing, type SerialPortSummary } from "../src/features/servers/serial_ports";
import { domainError, FakeBridge } from "./fake_bridge";

function port(name: string, more: Partial<SerialPortSummary> = {}): SerialPortSummary {
  return { name, kind: "unknown", product: null, manufacturer: null, serial_number: null, vid: null, pid: null, ...more };
}

describe("a serial port's line in the chooser", () => {
  const cases: { name: string; port: SerialPortSummary; want: ReturnType<typeof portLine> }[] = [
    {
      name: "a USB adapter shows its product, ids and serial number",
      port: port("/dev/ttyUSB0", { kind: "usb", product: "FT232R USB UART", manufacturer: "FTDI", serial_number: "A10K7QZ", vid: 0x0403, pid: 0x6001 }),
      want: { name: "/dev/ttyUSB0", description: "FT232R USB UART", ids: "0403:6001", serial: "A10K7QZ" },
    },
    {
      name: "without a product the manufacturer names it",
      port: port("/dev/ttyACM0", { kind: "usb", manufacturer: "Arduino (www.arduino.cc)", vid: 0x2341, pid: 0x43 }),
      want: { name: "/dev/ttyACM0", description: "Arduino (www.arduino.cc)", ids: "2341:0043", serial: null },
    },
    {
      name: "a blank product is no product",
      port: port("/dev/ttyUSB1", { kind: "usb", product: "  ", manufacturer: "Prolific", vid: 0x067b, pid: 0x2303 }),
      want: { name: "/dev/ttyUSB1", description: "Prolific", ids: "067b:2303", serial: null },
    },
    {
      name: "ids are four lower-case hex digits each, padded",
      port: port("/dev/ttyUSB2", { kind: "usb", vid: 1, pid: 0xabcd }),
      want: { name: "/dev/ttyUSB2", description: null, ids: "0001:abcd", serial: null },
    },
    {
      name: "the highest ids",
      port: port("/dev/ttyUSB3", { kind: "usb", vid: 0xffff, pid: 0 }),
      want: { name: "/dev/ttyUSB3", description: null, ids: "ffff:0000", serial: null },
    },
    {
      name: "one id alone shows none",
      port: port("/dev/ttyUSB4", { kind: "usb", vid: 0x0403 }),
      want: { name: "/dev/ttyUSB4", description: null, ids: null, serial: null },
    },
    {
      name: "an id out of range shows none",
      port: port("/dev/ttyUSB5", { kind: "usb", vid: 0x10000, pid: 1 }),
      want: { name: "/dev/ttyUSB5", description: null, ids: null, serial: null },
    },
    {
      name: "a PCI port has only its name",
      port: port("/dev/ttyS4", { kind: "pci" }),
      want: { name: "/dev/ttyS4", description: null, ids: null, serial: null },
    },
    {
      // The device's texts reach the page unchanged, to be shown as text.
      name: "markup in a product stays as it is",
      port: port("/dev/ttyUSB6", { kind: "usb", product: "<img src=x onerror=alert(1)>", serial_number: "<b>1</b>", vid: 0x1a86, pid: 0x7523 }),
      want: { name: "/dev/ttyUSB6", description: "<img src=x onerror=alert(1)>", ids: "1a86:7523", serial: "<b>1</b>" },
    },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(portLine(c.port), c.want));
});

// A reply the test releases when it wants.
function held<T>() {
  let release!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (release = resolve));
  return { promise, release };
}

async function settled(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
}

describe("the port listing", () => {
  const lister = (bridge: FakeBridge) => {
    const seen: PortListing[] = [];
    return { lister: new PortLister(new Client(bridge), (l) => seen.push(l)), seen };
  };

  test("the ports come in the backend's order, loading first", async () => {
    const ports = [port("/dev/ttyACM0", { kind: "usb", vid: 0x2341, pid: 0x43 }), port("/dev/ttyS2"), port("/dev/ttyS10")];
    const bridge = new FakeBridge().handle("serial_ports_list", () => ports);
    const { lister: l, seen } = lister(bridge);
    await l.refresh();
    assert.deepEqual(
      seen.map((s) => s.state),
      ["loading", "listed"],
    );
    assert.deepEqual(l.listing.state === "listed" && l.listing.ports.map((p) => p.name), ["/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS10"]);
    assert.deepEqual(bridge.calls, [{ name: "serial_ports_list", args: {} }]);
  });

  test("no ports is an empty listing, which the chooser words as such", async () => {
    const { lister: l } = lister(new FakeBridge().handle("serial_ports_list", () => []));
    await l.refresh();
    assert.deepEqual(l.listing, { state: "listed", ports: [] });
    assert.equal(NO_PORTS, "No serial ports found on this computer.");
  });

  test("a failing list keeps the backend's error as given", async () => {
    const bridge = new FakeBridge().handle("serial_ports_list", () => {
      throw domainError("internal.unexpected", "An unexpected internal error occurred.");
    });
    const { lister: l } = lister(bridge);
    await l.refresh();
    assert.equal(l.listing.state, "failed");
    if (l.listing.state !== "failed") return;
    assert.equal(l.listing.error.message, "An unexpected internal error occurred.");
    assert.equal(l.listing.error.code, "internal.unexpected");
    assert.equal(l.listing.error.correlationId, "6f1c2a7e-0000-4000-8000-000000000001");
    // A later Refresh that works replaces the error.
    bridge.handle("serial_ports_list", () => [port("/dev/ttyS0")]);
    await l.refresh();
    assert.deepEqual(l.listing, { state: "listed", ports: [{ name: "/dev/ttyS0", description: null, ids: null, serial: null }] });
  });

  test("a slow answer overtaken by a Refresh is dropped", async () => {
    const slow = held<SerialPortSummary[]>();
    const replies = [slow.promise, Promise.resolve([port("/dev/ttyUSB0")])];
    const { lister: l, seen } = lister(new FakeBridge().handle("serial_ports_list", () => replies.shift()));
    const first = l.refresh();
    const second = l.refresh();
    await second;
    slow.release([port("/dev/ttyS9")]);
    await first;
    assert.deepEqual(l.listing.state === "listed" && l.listing.ports.map((p) => p.name), ["/dev/ttyUSB0"]);
    assert.deepEqual(
      seen.map((s) => s.state),
      ["loading", "loading", "listed"],
    );
  });

  test("an answer after the chooser closed changes nothing", async () => {
    const slow = held<SerialPortSummary[]>();
    const { lister: l, seen } = lister(new FakeBridge().handle("serial_ports_list", () => slow.promise));
    const pending = l.refresh();
    l.close();
    slow.release([port("/dev/ttyS0")]);
    await pending;
    await settled();
    assert.deepEqual(seen, [{ state: "loading" }]);
  });
});
