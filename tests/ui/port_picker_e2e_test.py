#!/usr/bin/python3
"""The server editor's serial port chooser, end to end.

usage: port_picker_e2e_test.py <kelvantrim> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home), its serial-port list pointed at a fake sysfs tree laid out as the
kernel lays it out (KLV_AUTOMATION_SYSFS_ROOT, honoured under --automation only). The chooser
lists what serial_ports_list answers, a USB product's markup shows as text, an empty and a
failing list say so, and the field stays free to type in. Screenshots are kept in the artefact
folder. Standard library only.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.inventory import Inventory  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402

MARKUP = '<img src=x onerror="window.__klvPwned=1"><b>FT232R</b> & "UART"'
NO_PORTS = "No serial ports found on this computer."
# The fake tree's ports in the list's order: prefix (ASCII lower case), then number.
EXPECTED_NAMES = ["/dev/rfcomm0", "/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS4", "/dev/ttyS10", "/dev/ttyUSB0"]
TYPED = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K7QZ-if00-port0"


class FakeSysfs:
    """class/tty/<name> links into devices/, each tty with a "device" link to its parent device
    and each device with a "subsystem" link, as the kernel lays them out."""

    def __init__(self, root):
        self.root = root

    def device(self, path, subsystem, **attributes):
        at = os.path.join(self.root, "devices", path)
        os.makedirs(at, exist_ok=True)
        target = os.path.join(self.root, subsystem)
        os.makedirs(target, exist_ok=True)
        os.symlink(os.path.relpath(target, at), os.path.join(at, "subsystem"))
        for name, value in attributes.items():
            with open(os.path.join(at, name), "w") as f:
                f.write(value + "\n")
        return at

    def tty(self, name, parent, **attributes):
        at = os.path.join(parent, "tty", name) if parent else os.path.join(self.root, "devices/virtual/tty", name)
        os.makedirs(at)
        if parent:
            os.symlink(os.path.relpath(parent, at), os.path.join(at, "device"))
        for key, value in attributes.items():
            with open(os.path.join(at, key), "w") as f:
                f.write(value + "\n")
        listed = os.path.join(self.root, "class/tty")
        os.makedirs(listed, exist_ok=True)
        os.symlink(os.path.relpath(at, listed), os.path.join(listed, name))

    def build(self):
        self.device("pci0000:00/0000:00:14.0", "bus/pci")
        # An FTDI adapter whose product text carries markup: tty below the usb-serial port, below
        # the interface, below the USB device with the ids and texts.
        self.device("pci0000:00/0000:00:14.0/usb1/1-1", "bus/usb", idVendor="0403", idProduct="6001",
                    manufacturer="FTDI", product=MARKUP, serial="A10K7QZ")
        self.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "bus/usb")
        self.tty("ttyUSB0", self.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "bus/usb-serial"))
        # A CDC ACM board named by its maker only.
        self.device("pci0000:00/0000:00:14.0/usb1/1-2", "bus/usb", idVendor="2341", idProduct="0043",
                    manufacturer="Arduino (www.arduino.cc)")
        self.tty("ttyACM0", self.device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "bus/usb"))
        # A PCI card, the platform's ports (one a placeholder), Bluetooth, a virtual console.
        self.tty("ttyS4", self.device("pci0000:00/0000:00:16.3", "bus/pci"))
        platform = self.device("platform/serial8250", "bus/platform")
        self.tty("ttyS10", platform, type="4")
        self.tty("ttyS2", platform, type="4")
        self.tty("ttyS0", platform, type="0")
        self.tty("rfcomm0", self.device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/bluetooth/hci0", "class/bluetooth"))
        self.tty("tty1", None)


def shown_ports(driver):
    """The chooser's rows as the page shows them; a part it leaves out is None."""
    return driver.run("""
        const part = (row, css) => { const e = row.querySelector(css); return e ? e.textContent : null; };
        return [...document.querySelectorAll('#editor-serial-list .port-choice')].map((row) => ({
          port: row.dataset.port, name: part(row, '.port-name'), description: part(row, '.port-description'),
          ids: part(row, '.port-ids'), serial: part(row, '.port-serial'), current: row.getAttribute('aria-current') }));""")


def expected_rows(ports, current):
    """What each port of serial_ports_list should read as in the chooser."""
    def ids(p):
        return f"{p['vid']:04x}:{p['pid']:04x}" if p["vid"] is not None and p["pid"] is not None else None
    return [{"port": p["name"], "name": p["name"], "description": p["product"] or p["manufacturer"], "ids": ids(p),
             "serial": f"S/N {p['serial_number']}" if p["serial_number"] else None,
             "current": "true" if p["name"] == current else None} for p in ports]


def main():
    exe, artefacts, suppressions = sys.argv[1:4]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-ports-e2e-")
    peers = None
    shot = None
    driver = None
    ok = False
    try:
        sysfs = os.path.join(root, "sys")
        FakeSysfs(sysfs).build()
        listed = os.path.join(sysfs, "class/tty")
        peers = Peers(os.path.join(root, "peers"))
        driver = start_webdriver(peers, {"KLV_AUTOMATION_SYSFS_ROOT": sysfs, **sanitizer_env(suppressions)}, artefacts)

        def shot(name):
            driver.run("const e = document.querySelector('#editor-serial-ports') || document.querySelector('#editor-serial-port');"
                       "if (e) e.scrollIntoView({ block: 'center' }); return true;")
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = Inventory(driver)
        app.click("#servers-empty-new")
        wait_until("the editor", lambda: app.exists("#server-editor"))
        for field, value in {"name": "console-box", "host": "192.0.2.7", "username": "admin", "environment": "lab"}.items():
            app.type(f"#editor-{field}", value)
        app.click("#protocol-serial")
        wait_until("the serial port field", lambda: app.exists("#editor-serial-port"))
        if app.exists("#editor-serial-ports"):
            raise Failure("the port list is open before it was asked for")

        # ---- The list is serial_ports_list, each port's texts as text ----
        app.click("#editor-serial-choose")
        wait_until("the port list", lambda: app.exists("#editor-serial-list"))
        ports = app.ok("serial_ports_list")
        if [p["name"] for p in ports] != EXPECTED_NAMES:
            raise Failure(f"serial_ports_list gives {[p['name'] for p in ports]}, not the fake tree's {EXPECTED_NAMES}")
        field = driver.run("return document.querySelector('#editor-serial-port').value;")
        rows = shown_ports(driver)
        if rows != expected_rows(ports, field):
            raise Failure(f"the chooser shows {rows}\nfor {ports}")
        usb = next(r for r in rows if r["port"] == "/dev/ttyUSB0")
        if usb["description"] != MARKUP or usb["ids"] != "0403:6001" or usb["serial"] != "S/N A10K7QZ":
            raise Failure(f"the FTDI adapter reads {usb}")
        made = driver.run("return [document.querySelectorAll('#editor-serial-ports img, #editor-serial-ports b').length, window.__klvPwned === undefined];")
        if made != [0, True]:
            raise Failure(f"the product's markup made elements or ran: {made}")
        expanded = driver.run("return document.querySelector('#editor-serial-choose').getAttribute('aria-expanded');")
        if expanded != "true":
            raise Failure(f"the open chooser's button says aria-expanded={expanded}")
        shot("01-port-picker")

        # Choosing a port fills the field and closes the list.
        app.click('#editor-serial-list .port-choice[data-port="/dev/ttyACM0"]')
        wait_until("the chosen port in the field", lambda: driver.run(
            "return document.querySelector('#editor-serial-port').value === '/dev/ttyACM0' && !document.querySelector('#editor-serial-ports')"
            " && document.activeElement && document.activeElement.id === 'editor-serial-port';"))

        # ---- Typing stays possible, with the list open ----
        app.click("#editor-serial-choose")
        wait_until("the port list again", lambda: app.exists("#editor-serial-list"))
        marked = driver.run("return [...document.querySelectorAll('#editor-serial-list [aria-current=true]')].map((e) => e.dataset.port);")
        if marked != ["/dev/ttyACM0"]:
            raise Failure(f"the port in the field is not the one marked: {marked}")
        app.type("#editor-serial-port", TYPED)
        if not app.exists("#editor-serial-list"):
            raise Failure("typing in the field closed the port list")

        # ---- An empty list and a failing one, each after Refresh ----
        os.rename(listed, listed + ".away")
        app.click("#editor-serial-refresh")
        none = driver.wait_text("#editor-serial-none", NO_PORTS)
        if none != NO_PORTS or app.exists("#editor-serial-list"):
            raise Failure(f"with no ports the chooser shows {none!r}")
        shot("02-no-ports")
        with open(listed, "w") as f:
            f.write("not a folder\n")
        failing = app.invoke("serial_ports_list")
        if "error" not in failing:
            raise Failure(f"serial_ports_list over a broken tree answered {failing}")
        given = failing["error"]["message"]
        app.click("#editor-serial-refresh")
        shown = driver.wait_text("#editor-serial-ports .error-text", given)
        if shown != given or given != "An unexpected internal error occurred.":
            raise Failure(f"the failure shows {shown!r}; the backend gave {given!r}")
        shot("03-list-failed")
        os.remove(listed)
        os.rename(listed + ".away", listed)
        app.click("#editor-serial-refresh")
        wait_until("the ports after the tree came back", lambda: [r["port"] for r in shown_ports(driver)] == EXPECTED_NAMES)

        # Escape closes the list and gives the keys back to its button.
        app.click("#editor-serial-refresh")
        driver.keys("\ue00c")
        wait_until("the list closed by Escape", lambda: driver.run(
            "return !document.querySelector('#editor-serial-ports') && document.activeElement.id === 'editor-serial-choose';"))

        # ---- What was typed is what is saved ----
        app.save("console-box")
        saved = next(s for s in app.ok("servers_list") if s["name"] == "console-box")
        port = (saved.get("console_options") or {}).get("serial") or {}
        if port.get("port") != TYPED:
            raise Failure(f"the saved profile's serial settings are {port}")
        ok = True
    except Exception as e:
        report_failure("port picker end to end", e, peers,
                       lambda: x_screenshot(driver, peers.display, os.path.join(artefacts, "failure.png"), settle=False))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    print("port picker end to end: " + ("ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
