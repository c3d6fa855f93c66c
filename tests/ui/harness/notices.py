"""A desktop notification server on the private bus (`NotificationPeer`) and the notices setting."""
import json
import os
import subprocess
import threading

from harness.window import Failure, wait_until


class NotificationPeer:
    """klv_notification_peer on the private bus; `notices` holds what it printed, in order."""
    def __init__(self, exe, env, artefacts):
        self.proc = subprocess.Popen([exe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=open(os.path.join(artefacts, "notification-peer.log"), "w"),
                                     start_new_session=True)
        self.notices = []
        self.lock = threading.Lock()
        first = json.loads(self.proc.stdout.readline() or '{"error": "no answer"}')
        if not first.get("ready"):
            self.stop()
            raise Failure(f"the notification peer did not start: {first}")
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.notices.append(json.loads(line))

    def seen(self):
        with self.lock:
            return list(self.notices)

    def wait_count(self, n, what):
        return wait_until(what, lambda: len(self.seen()) >= n and self.seen(), timeout=60)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def set_notifications(driver, on):
    """Switches desktop notifications in the Settings screen and saves."""
    driver.click("#rail-settings")
    box = "#setting-desktop_notifications_enabled"
    wait_until("the notifications setting", lambda: driver.run("return !!document.querySelector(arguments[0]);", box))
    if driver.run("return document.querySelector(arguments[0]).checked;", box) != on:
        driver.click(box)
        driver.click("#settings-save")
        driver.wait_toast("Settings saved.")
    driver.click("#rail-terminals")
