"""Tunnels from the page, and a loopback echo listener to carry through them."""
import socket
import threading

from harness.window import wait_until


class EchoListener:
    """A loopback listener that sends back what each connection sends."""
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                conn.sendall(data)


def echoes(port, text=b"klv-echo"):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(text)
            got = b""
            while len(got) < len(text):
                part = c.recv(4096)
                if not part:
                    break
                got += part
            return got == text
    except OSError:
        return False


def set_field(driver, css, value):
    driver.run("""const e = document.querySelector(arguments[0]);
        if (e.tagName === 'SELECT') { e.value = arguments[1]; e.dispatchEvent(new Event('change', { bubbles: true })); }
        else { e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true })); }""", css, value)


def tunnel_rows(driver):
    return driver.run("""return [...document.querySelectorAll('#tunnels-table tbody tr[data-tunnel]')].map((r) => ({
        id: r.dataset.tunnel, forward: r.querySelector('.tunnel-forward').textContent,
        status: r.querySelector('.tunnel-status').textContent, policy: r.querySelector('.tunnel-policy').textContent }));""") or []


def wait_status(driver, tunnel_id, status):
    wait_until(f"tunnel {tunnel_id} {status}", lambda: any(r["id"] == tunnel_id and r["status"] == status for r in tunnel_rows(driver)), timeout=60)


def new_tunnel(driver, server_id, kind, listen, target_port=None):
    driver.click("#tunnels-new")
    wait_until("the new-tunnel form", lambda: driver.run("return !!document.querySelector('#tunnel-form');"))
    # The keyboard goes into the new form.
    wait_until("the keyboard in the new-tunnel form", lambda: driver.run("return !!document.activeElement && !!document.activeElement.closest('#tunnel-form');"))
    set_field(driver, "#tunnel-form select[name=serverId]", server_id)
    set_field(driver, "#tunnel-form select[name=kind]", kind)
    set_field(driver, "#tunnel-form input[name=listenPort]", str(listen))
    if target_port is not None:
        set_field(driver, "#tunnel-form input[name=targetHost]", "127.0.0.1")
        set_field(driver, "#tunnel-form input[name=targetPort]", str(target_port))
    before = {r["id"] for r in tunnel_rows(driver)}
    driver.click("#tunnel-form-start")
    return before
