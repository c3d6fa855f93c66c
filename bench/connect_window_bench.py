#!/usr/bin/python3
"""A Connect session between two windows beside x11vnc with TigerVNC's viewer, glass to glass.

usage: connect_window_bench.py <kelvantrim> <klv_connect_peer> <klv_bench_connect_probe>
                               [--rounds N] [--seconds S] [--soak S] [--h264 yes|no]

Runs in a network namespace of its own (it starts itself again through
tests/support/netns_run.sh; needs root), where lo gets a private address so that the two windows
meet directly. Two applications, A (the host) and B (the viewer), each with its own 1920x1080
Xvfb, bus, Secret Service and home (the harness of tests/ui/e2e_test.py), sign in to one
klv_connect_peer. The peer is what an operator would otherwise use: x11vnc on A's X server
(-localhost -nopw -forever -shared) and vncviewer full screen on a third 1920x1080 Xvfb, both
with their defaults. klv_bench_connect_probe (bench/connect_probe.cpp) draws the same scene on A's
screen for both (a 64x64 block whose colour encodes a counter changed every 16.7 ms, a panel
moving 8 pixels a frame, a text scrolling up) and, on the same clock, reads the block on the
viewer's screen every millisecond and moves the viewer's pointer over the picture.

Rounds of S seconds (20 by default, after 2 s of warm-up), interleaved: Kelvantrim at speed, at
balanced, then the peer; each Kelvantrim round is a new call with JPEG tiles (B's WebCodecs is
hidden before the call) over the direct path; with --h264 yes (the default) each round also
times H.264 calls at speed and balanced, decoded by the window's WebCodecs. Then rounds through
the relay (the private address removed). Printed, the medians over the rounds:
- round_trip_ms (median and p95 of all the frame round trips of a round), for each;
- shown_fps: distinct counters seen on the viewer per second;
- input_ms: motion injected on the viewer's screen until A's scene window receives it;
- kbit_s: bytes per second received on the viewer's TCP connection (ss -tin);
- host_cpu_ms_per_frame: the host process's CPU time (A's application or x11vnc, /proc) per
  frame shown on the viewer;
and the ratios to the peer: round trip at speed (target at most 1.0x), shown fps at speed (at
least 1.0x), input latency (at most 1.0x), bandwidth at balanced (at most 1.5x).
With --soak S (600 by default, 0 leaves it out), one call at balanced shows the scene for S
seconds: the growth of B's application and of its web process (resident memory from the first
minute to the end; targets 16 and 64 MiB).

Measured on the benchmark build (a 15-core machine shared with other builds, load 5-8; 5 rounds
of 20 s, JPEG tiles, direct path; medians):
- frame round trip: speed 24.2 ms (p95 29.5), balanced 20.5 ms (p95 34.6), x11vnc 30.9 ms
  (p95 41.6): 0.78x at speed (target 1.0x), 0.66x at balanced; through the relay 22.0 ms;
- frames shown: speed 56.9/s, balanced 29.9/s (paced at 30), x11vnc 44.1/s: 1.29x at speed;
- input latency: 11.3 ms at speed, 13.4 ms at balanced, x11vnc 29.2 ms: 0.39x;
- bandwidth: balanced 16.1 Mbit/s, speed 25.8 Mbit/s, x11vnc 0.24 Mbit/s: 69x at balanced,
  far over the 1.5x target. The scene's scrolling text changes a 900x360 area every frame,
  which JPEG tiles sent again whole as photographs, while x11vnc's Tight encoding sends the same
  two-colour text losslessly in a few hundred bytes a frame;
- host CPU per shown frame: 6.5 ms against x11vnc's 2.8 ms (2.3x): the whole-frame copy and
  compare, then JPEG, at 57 frames a second;
- since a delta sends the scrolled rows as a copy of the viewer's own picture, one colour as
  fills and images only of what is left (2 rounds of 10 s, same machine, the old and the new
  build in turn): balanced 14,970 then 204 kbit/s against x11vnc's 207 and 213 (72.3x, then
  0.96x), speed 19,020 then 344 kbit/s (91.8x, then 1.62x); host CPU per shown frame 6.3 then
  3.2 ms against x11vnc's 3.5 and 3.9 (0.81x); round trip at speed 79.8 then 26.0 ms (0.82x);
- H.264 (a second run of 3 rounds; its JPEG and peer figures agreed with the above within a few
  per cent): round trip 44.4 ms at speed (p95 45.6; 1.46x the peer's 30.4) and 38.0 ms at
  balanced, the window's decoder adding some 15-20 ms to JPEG's; 57.4 frames/s at speed; input
  14.8 ms; 459 kbit/s at balanced, 1.98x x11vnc's 231 (target 1.5x), 520 at speed; host CPU
  14.0 ms per shown frame. The relay at speed, JPEG, in that run: 36.6 ms (p95 70.5);
- once in eleven peer rounds vncviewer did not connect within 30 s (the run stopped there; the
  logs of both VNC programs are now in the failure);
- memory over 600 s at balanced: B's application -0.8 MiB (target 16), its web process
  +40.1 MiB (target 64; 421 MiB in all), 29.9 frames/s shown in the first minute and the last.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "ui"))
from e2e_test import Failure, Peers, free_port, start_app, start_webdriver, wait_until  # noqa: E402
from connect_online_e2e_test import ConnectPeer, look_up, own_namespace, sent_by, sign_in  # noqa: E402

SCREEN = "1920x1080x24"
PRIVATE_ADDRESS = "10.213.0.1/32"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=30)


def pgroup(leader):
    """The processes of the process group `leader` leads, as (pid, comm)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == leader:
            out.append((int(name), comm))
    return out


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def received(pid):
    """bytes_received of each established TCP socket of `pid`, by its addresses."""
    r = subprocess.run(["ss", "-tinpH", "state", "established"], capture_output=True, text=True, timeout=30)
    out = {}
    lines = r.stdout.splitlines()
    for i, line in enumerate(lines):
        if f"pid={pid}," not in line:
            continue
        parts = line.split()
        key = (parts[2], parts[3])
        info = lines[i + 1] if i + 1 < len(lines) else ""
        m = re.search(r"bytes_received:(\d+)", info)
        out[key] = int(m.group(1)) if m else 0
    return out


class Device:
    def __init__(self, name, root, exe, automation, logs):
        self.name = name
        os.makedirs(logs, exist_ok=True)
        self.peers = Peers(os.path.join(root, name), SCREEN)
        self.d = start_webdriver(self.peers, {"KLV_AUTOMATION_ACCOUNT_SERVICE": automation}, logs)
        start_app(self.d, exe, self.peers.home)
        driver = next(p for p in self.peers.procs if p.args[0] == "WebKitWebDriver")
        self.app = next(pid for pid, comm in pgroup(driver.pid) if comm == "kelvantrim")
        self.web = lambda: next((pid for pid, comm in pgroup(driver.pid) if comm.startswith("WebKitWebProc")), None)

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.connect ? window.__klvTest.connect : null;")

    def session(self):
        sessions = (self.state() or {}).get("sessions") or []
        return sessions[-1] if sessions else {}

    def stop(self):
        try:
            self.d.end()
        finally:
            self.peers.stop()


def call(a, b, quality, codec="jpeg"):
    """B calls A, A accepts with control; B's view shows the picture in `codec` at `quality`.
    Where the host's screen appears on B's X screen, in B's pixels."""
    # JPEG is offered alone while the window's WebCodecs is hidden; H.264 once it is back.
    b.d.run("""if (window.VideoDecoder) window.__klvDecoder = window.VideoDecoder;
        if (arguments[0] === 'jpeg') delete window.VideoDecoder; else window.VideoDecoder = window.__klvDecoder;
        return true;""", codec)
    b.d.click("#rail-connect")
    look_up(b, "ops.anna")
    wait_until("A's device to call", lambda: len((b.state() or {}).get("rows") or []) == 1)
    b.d.click(".connect-call-control")
    wait_until("the call on A", lambda: a.d.run("return !!document.querySelector('#connect-incoming');"), timeout=30)
    a.d.click("#connect-incoming-control")
    a.d.click("#connect-incoming-accept")
    wait_until("B connected", lambda: b.session().get("state") == "connected", timeout=60)
    wait_until("the picture", lambda: (b.session().get("last_seq") or 0) > 0 and b.session().get("codec") == codec, timeout=60)
    b.d.run("""const q = document.querySelector('#remote-quality');
        q.value = arguments[0]; q.dispatchEvent(new Event('change', { bubbles: true })); return true;""", quality)
    rect = b.d.run("""const c = document.querySelector('.remote-canvas'); const r = c.getBoundingClientRect();
        return [window.screenX + r.left, window.screenY + r.top, r.width, r.height];""")
    return [round(v) for v in rect]


def end_call(a, b):
    b.d.click("#remote-end")
    wait_until("B's view ended", lambda: b.session().get("state") == "ended", timeout=30)
    wait_until("A's banner gone", lambda: not (((a.state() or {}).get("banner") or {}).get("shares")), timeout=30)


def probe(exe, host, viewer, mapping, seconds):
    r = subprocess.run([exe, "--host", host.display, "--viewer", viewer.display, "--seconds", str(seconds),
                        "--warmup", "2", "--map", *map(str, mapping)],
                       env={**os.environ, "DISPLAY": host.display}, capture_output=True, text=True, timeout=seconds + 60)
    if r.returncode != 0:
        raise Failure(f"the probe failed: {r.stderr}")
    return json.loads(r.stdout)


def measure(probe_exe, host_peers, viewer_peers, mapping, seconds, host_pid, viewer_pid):
    cpu0 = cpu_s(host_pid)
    rx0 = received(viewer_pid)
    start = time.monotonic()
    out = probe(probe_exe, host_peers, viewer_peers, mapping, seconds)
    elapsed = time.monotonic() - start
    cpu = cpu_s(host_pid) - cpu0
    rx1 = received(viewer_pid)
    rx = max((rx1[k] - rx0.get(k, 0) for k in rx1), default=0)
    trips = sorted(out["round_trips_ms"])
    frames = out["distinct_per_s"] * out["seconds"]
    return {
        "round_trip_ms": statistics.median(trips) if trips else None,
        "round_trip_p95_ms": trips[int(len(trips) * 0.95)] if trips else None,
        "shown_fps": out["distinct_per_s"],
        "input_ms": statistics.median(out["input_ms"]) if out["input_ms"] else None,
        "inputs": f"{len(out['input_ms'])}/{out['injected']}",
        "kbit_s": rx * 8 / 1000 / elapsed,
        "host_cpu_ms_per_frame": cpu * 1000 / frames if frames else None,
    }


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:  # x11vnc may linger over its clean-up
        proc.kill()
        proc.wait(30)


def tail(path):
    with open(path, errors="replace") as f:
        return f.read()[-600:]


def vnc_round(probe_exe, a, viewer_peers, seconds):
    port = free_port()
    server_log = os.path.join(viewer_peers.root, f"x11vnc-{port}.log")
    viewer_log = os.path.join(viewer_peers.root, f"vncviewer-{port}.log")
    x11vnc = a.peers.spawn(["x11vnc", "-display", a.peers.display, "-localhost", "-rfbport", str(port), "-nopw",
                            "-forever", "-shared", "-quiet"], stdout=open(server_log, "w"), stderr=subprocess.STDOUT)
    try:
        wait_until("x11vnc", lambda: f":{port} " in subprocess.run(["ss", "-tlnH"], capture_output=True, text=True).stdout,
                   timeout=30)
        viewer = viewer_peers.spawn(["vncviewer", "-FullScreen", f"127.0.0.1::{port}"],
                                    stdout=open(viewer_log, "w"), stderr=subprocess.STDOUT)
        try:
            try:
                wait_until("vncviewer's connection", lambda: any(received(viewer.pid)), timeout=30)
            except Failure as e:
                raise Failure(f"{e}; x11vnc: {tail(server_log)!r}; vncviewer: {tail(viewer_log)!r}") from None
            return measure(probe_exe, a.peers, viewer_peers, (0, 0, 1920, 1080), seconds, x11vnc.pid, viewer.pid)
        finally:
            stop(viewer)
    finally:
        stop(x11vnc)


def klv_round(probe_exe, a, b, quality, seconds, codec="jpeg"):
    mapping = call(a, b, quality, codec)
    try:
        return measure(probe_exe, a.peers, b.peers, mapping, seconds, a.app, b.app)
    finally:
        end_call(a, b)


def median_of(rounds, key):
    values = [r[key] for r in rounds if r[key] is not None]
    return round(statistics.median(values), 2) if values else None


def main():
    args = sys.argv[1:]
    exe, peer_exe, probe_exe = args[:3]
    opts = dict(zip(args[3::2], args[4::2]))
    rounds = int(opts.get("--rounds", 5))
    seconds = float(opts.get("--seconds", 20))
    soak = float(opts.get("--soak", 600))
    if not own_namespace():
        os.execv(os.path.join(ROOT, "tests", "support", "netns_run.sh"),
                 [os.path.join(ROOT, "tests", "support", "netns_run.sh"), sys.executable, *sys.argv])
    ip("addr", "add", PRIVATE_ADDRESS, "dev", "lo")
    root = tempfile.mkdtemp(prefix="klv-connect-window-bench-")
    logs = os.path.join(root, "logs")
    automation = os.path.join(root, "account-service.json")
    os.makedirs(logs)
    peer = a = b = viewer = None
    h264 = opts.get("--h264", "yes") == "yes"
    results = {"speed": [], "balanced": [], "vnc": [], "relay_speed": [], "h264_speed": [], "h264_balanced": []}
    try:
        peer = ConnectPeer(peer_exe, logs, automation)
        a = Device("a", root, exe, automation, os.path.join(logs, "a"))
        b = Device("b", root, exe, automation, os.path.join(logs, "b"))
        viewer = Peers(os.path.join(root, "vnc"), SCREEN)
        sign_in(a, peer, peer.info["anna"])
        sign_in(b, peer, peer.info["bo"])
        peer.say("learn")  # the Connect service learns the signed-in devices' tokens
        for dev in (a, b):
            dev.d.click("#rail-connect")
            wait_until(f"{dev.name} online", lambda: ((dev.state() or {}).get("status") or {}).get("marks", {}).get("online") is True,
                       timeout=30)
        a.d.type("#connect-handle", "ops.anna")
        a.d.click("#connect-save-profile")
        wait_until("A's username", lambda: a.d.run("return document.querySelector('#connect-profile-saved')?.textContent;") == "Saved as @ops.anna")
        a.d.click("#connect-accept-incoming")
        wait_until("A's presence", lambda: {"type": "presence", "accept_incoming": True} in sent_by(peer))

        for n in range(rounds):
            results["speed"].append(klv_round(probe_exe, a, b, "speed", seconds))
            results["balanced"].append(klv_round(probe_exe, a, b, "balanced", seconds))
            results["vnc"].append(vnc_round(probe_exe, a, viewer, seconds))
            if h264:
                results["h264_speed"].append(klv_round(probe_exe, a, b, "speed", seconds, "h264"))
                results["h264_balanced"].append(klv_round(probe_exe, a, b, "balanced", seconds, "h264"))
            print(f"round {n + 1}: " + json.dumps({k: v[-1] for k, v in results.items() if v}), flush=True)
        ip("addr", "del", PRIVATE_ADDRESS, "dev", "lo")
        for n in range(max(1, rounds // 2)):
            results["relay_speed"].append(klv_round(probe_exe, a, b, "speed", seconds))
            if b.session().get("path") != "relay":
                raise Failure(f"the relay round went {b.session().get('path')!r}")
        summary = {k: {m: median_of(v, m) for m in v[0] if m != "inputs"} for k, v in results.items() if v}
        vnc = summary["vnc"]

        def ratio(kind, m):
            if kind not in summary:
                return None
            x, y = summary[kind][m], vnc[m]
            return round(x / y, 2) if x is not None and y else None
        summary["ratios"] = {
            "round_trip_speed_x": ratio("speed", "round_trip_ms"),
            "round_trip_balanced_x": ratio("balanced", "round_trip_ms"),
            "shown_fps_speed_x": ratio("speed", "shown_fps"),
            "shown_fps_balanced_x": ratio("balanced", "shown_fps"),
            "input_speed_x": ratio("speed", "input_ms"),
            "kbit_s_balanced_x": ratio("balanced", "kbit_s"),
            "kbit_s_speed_x": ratio("speed", "kbit_s"),
            "host_cpu_per_frame_speed_x": ratio("speed", "host_cpu_ms_per_frame"),
            "h264_round_trip_speed_x": ratio("h264_speed", "round_trip_ms"),
            "h264_shown_fps_speed_x": ratio("h264_speed", "shown_fps"),
            "h264_kbit_s_balanced_x": ratio("h264_balanced", "kbit_s"),
        }
        print(json.dumps(summary, indent=1), flush=True)
        if soak > 0:
            mapping = call(a, b, "balanced")
            first = probe(probe_exe, a.peers, b.peers, mapping, 60)
            app0, web0 = rss_mib(b.app), rss_mib(b.web())
            last = probe(probe_exe, a.peers, b.peers, mapping, soak - 60)
            summary["soak"] = {"seconds": soak, "viewer_app_growth_MiB": round(rss_mib(b.app) - app0, 1),
                               "viewer_web_growth_MiB": round(rss_mib(b.web()) - web0, 1),
                               "viewer_app_MiB": round(rss_mib(b.app), 1), "viewer_web_MiB": round(rss_mib(b.web()), 1),
                               "shown_fps_first_minute": first["distinct_per_s"], "shown_fps_last": last["distinct_per_s"]}
            end_call(a, b)
            print(json.dumps({"soak": summary["soak"]}, indent=1))
        return 0
    except Failure as e:
        print(f"connect window bench: {e}")
        return 1
    finally:
        for dev in (a, b):
            if dev:
                try:
                    dev.stop()
                except Exception as e:  # noqa: BLE001 - the others still stop
                    print(f"stopping {dev.name}: {e}")
        if viewer:
            viewer.stop()
        if peer:
            peer.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
