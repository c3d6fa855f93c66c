"""An MCP agent on the AI Control socket (`Agent`) and the text of its tool results."""
import json
import queue
import subprocess
import threading

from harness.window import Failure


class Agent:
    """The SDK client as a child: one JSON step in, one JSON line out (tagged steps run alongside)."""
    def __init__(self, node, script, modules, url, token, env):
        self.p = subprocess.Popen([node, script, url, token], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env={**env, "KLV_SDK_MODULES": modules})
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next()
        if first.get("event") != "connected":
            raise Failure(f"the agent did not connect: {first} {self.p.stderr.read() if self.p.poll() is not None else ''}")

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(json.loads(line))
        self.lines.put({"event": "ended"})

    def next(self, timeout=120):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure("the agent answered nothing")

    def send(self, step):
        self.p.stdin.write(json.dumps(step) + "\n")
        self.p.stdin.flush()

    def step(self, step):
        self.send(step)
        return self.next()

    def call(self, name, arguments=None):
        line = self.step({"op": "call", "name": name, "arguments": arguments or {}})
        if line.get("event") != "call":
            raise Failure(f"{name}: {line}")
        return line["result"]

    def start(self, tag, name, arguments=None):
        self.send({"op": "call", "name": name, "arguments": arguments or {}, "tag": tag})

    def close(self):
        if self.p.poll() is None:
            try:
                self.step({"op": "close"})
            except (Failure, BrokenPipeError, OSError):
                pass
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def text(result):
    return result["content"][0]["text"]
