"""The Diagnostics screen, and the fake probe files its worlds are made of."""
import json
import os
import shutil

from harness.window import CTRL_DOWN, CTRL_UP, ENTER, free_port, wait_until


def write_fakes(folder, data):
    """The fakes of both servers' PATH, readable by the test accounts; the restart's arguments are
    written where the test reads them."""
    diag = os.path.join(folder, "diag")
    slow = os.path.join(folder, "slow")
    os.makedirs(diag)
    os.makedirs(slow)
    for name in os.listdir(data):
        if os.path.isfile(os.path.join(data, name)):
            shutil.copy(os.path.join(data, name), diag)
    calls = os.path.join(folder, "systemctl-calls")
    open(calls, "w").close()
    os.chmod(calls, 0o666)
    fakes = {
        "docker": f"""case "$1" in
ps) case "$*" in *status=restarting*) echo web;; *-aq*) printf 'c1\\nc2\\n';; *) cat {diag}/docker_ps.txt;; esac;;
inspect) cat {diag}/docker_states.txt;;
logs) cat {diag}/docker_logs.txt;;
system) cat {diag}/docker_system_df.txt;;
esac""",
        "podman": "exit 0",
        "systemctl": f"""case "$1" in
show) cat {diag}/systemctl_show_failed.txt;;
--failed) if [ -e {folder}/no-systemd ]; then echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2; echo "Failed to connect to bus: Host is down" >&2; exit 1; fi; cat {diag}/systemctl_failed.txt;;
*) printf '%s\\n' "$@" >> {calls}; echo "restarted";;
esac""",
        "sudo": '[ "$1" = -n ] && shift; exec "$@"',
    }
    for name, body in fakes.items():
        path = os.path.join(diag, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
    write_diag2(os.path.join(folder, "diag2"))
    du = os.path.join(slow, "du")
    with open(du, "w") as f:
        f.write("#!/bin/sh\nwhile :; do sleep 1; done\n")
    os.chmod(du, 0o755)
    for d in (folder, diag, slow):
        os.chmod(d, 0o755)
    for name in os.listdir(diag):
        os.chmod(os.path.join(diag, name), 0o755)
    return calls, du


# A port nothing listens on: the upstream of diag2's nginx.
CLOSED_PORT = None


def write_diag2(folder):
    """The files bind-mounted in diag2's sessions, readable by its test account."""
    global CLOSED_PORT
    CLOSED_PORT = free_port()
    files = {
        "resolv.conf": "# the test's resolver: nothing listens there\nnameserver 127.0.0.254\n",
        "hosts": "127.0.0.1 localhost\n10.9.8.7 api.klv.test\n",
        "meminfo": "MemTotal:       16384000 kB\nMemFree:          300000 kB\nMemAvailable:     655360 kB\n"
                   "SwapTotal:             0 kB\nSwapFree:              0 kB\n",
        "pressure": "some avg10=0.00 avg60=0.50 avg300=0.00 total=1\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=1\n",
        "nginx/nginx.conf": (f"user nobody nogroup;\nworker_processes 1;\npid {folder}/nginx.pid;\n"
                             f"error_log {folder}/log/nginx/error.log notice;\nevents {{}}\nhttp {{\n  access_log off;\n"
                             + "".join(f"  {t}_temp_path {folder}/tmp;\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
                             + f"  server {{\n    listen 127.0.0.1:{{nginx_port}};\n"
                             f"    location / {{ proxy_pass http://127.0.0.1:{CLOSED_PORT}/; }}\n  }}\n}}\n"),
    }
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
    os.makedirs(os.path.join(folder, "log", "nginx"), exist_ok=True)
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    os.chmod(os.path.join(folder, "tmp"), 0o777)
    for d in (folder, os.path.join(folder, "log"), os.path.join(folder, "log", "nginx"), os.path.join(folder, "nginx")):
        os.chmod(d, 0o755)


class Screen:
    def __init__(self, driver):
        self.d = driver

    def state(self):
        return self.d.run("return window.__klvTest ? window.__klvTest.diagnostics : null;")

    def choose(self, name):
        self.d.type("#diag-server-filter", name)
        self.d.keys(ENTER)
        wait_until(f"the server {name}", lambda: (self.state() or {}).get("serverId") == self.ids[name])

    def recipe(self, recipe_id, target=None):
        self.d.click("#diag-tab-recipes")
        self.d.click(f"input[data-recipe='{recipe_id}']")
        wait_until("the recipe chosen", lambda: self.state()["recipe"]["recipe"] == recipe_id)
        if target:
            self.d.type("#diag-target", target)
        elif target is not None:
            self.d.run("""const e = document.querySelector('#diag-target'); e.value = '';
                          e.dispatchEvent(new Event('input', { bubbles: true })); return true;""")

    def run_recipe(self):
        before = json.dumps(self.state()["recipe"]["result"])
        self.d.keys(CTRL_DOWN, ENTER, CTRL_UP)
        return wait_until("the recipe's reply", lambda: (lambda s: s["recipe"]["running"] is None and (
            json.dumps(s["recipe"]["result"]) != before or s["recipe"]["error"]) and s)(self.state()), timeout=150)
