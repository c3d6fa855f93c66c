#!/usr/bin/python3
"""The Containers screen, end to end.

usage: containers_e2e_test.py <kelvantrim> <klv_sshd_peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) and the loopback sshd of
klv_sshd_peer, whose sessions get a PATH of only the fake container engine of
tests/operations/containers/engine (copied into the test's folder, with a container whose image and
compose project are markup) and links to the tools its scripts use: no real engine answers. Two
servers are saved on it, one of them "production". From the Servers screen's detail pane: the
containers grouped by project, a stop on the production server after the typed name, live logs
and their Stop, inspect with the masked password, the arrows, Enter and "l" on the list, the
stats table, the dangling removal with its "skipped" line, a compose "up", the update insights
cached on the second look, and a shell in a container. A second copy of the fake, named podman,
follows it on the PATH: with docker's daemon down the other server's tab shows podman's list, says
why and stops a container through podman; with both answering the operator switches engines, and a shell from Podman's list opens
Podman's container. Markup from the server shows as text and makes no element;
a name holding ESC and BEL shows escaped with its actions disabled and the reason, and a row that does not read is
counted. Screenshots are kept in the
artefact folder. Standard library only.
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.inventory import Inventory  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
HOSTILE = "evil\x1b[31m\x07bell"
HOSTILE_IN_JSON = "evil\\u001b[31m\\u0007bell"
HOSTILE_SHOWN = "evil\\x1b[31m\\x07bell"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "operations", "containers", "engine")
TOOLS = ["sh", "bash", "cat", "cut", "grep", "sed", "tr", "sort", "head", "tail", "mkdir", "mv", "sleep", "rm", "kill", "ps", "setsid", "pgrep"]
MASK = "\u2022" * 6
ARROW_UP, ARROW_DOWN, ENTER = "\ue013", "\ue015", "\ue007"


def engine_folder(root):
    """The fake engine's folder (its answers and state) and the session PATH."""
    engine = os.path.join(root, "engine")
    shutil.copytree(FIXTURES, engine)
    with open(os.path.join(engine, "containers"), "a") as f:
        f.write("f" * 64 + "|markup|" + MARKUP + "|" + "1" * 64 + "|com.docker.compose.project=" + MARKUP + "|\n")
        # A name with ESC, a colour sequence and BEL (the fake prints it inside JSON, which
        # decodes the escapes), and a row whose label breaks its JSON, which the list drops.
        f.write("9" * 64 + "|" + HOSTILE_IN_JSON + "|nginx:1.25|" + "1" * 64 + "||\n")
        f.write("8" * 64 + "|broken|nginx:1.25|" + "1" * 64 + '|x="y|\n')
    tools = os.path.join(root, "tools")
    os.makedirs(tools)
    for tool in TOOLS:
        for base in ("/usr/bin", "/bin"):
            if os.path.exists(os.path.join(base, tool)):
                os.symlink(os.path.join(base, tool), os.path.join(tools, tool))
                break
    # A second copy of the fake named podman, after docker on the PATH, with its own answers.
    podman = os.path.join(root, "podman")
    shutil.copytree(FIXTURES, podman)
    os.rename(os.path.join(podman, "docker"), os.path.join(podman, "podman"))
    return engine, engine + ":" + podman + ":" + tools


class Screen:
    def __init__(self, driver, app):
        self.d = driver
        self.app = app

    def row_state(self, name):
        return self.d.run("const r = document.querySelector(`.ct-row[data-name=\"${arguments[0]}\"] .ct-state`);"
                          "return r ? r.textContent : null;", name)

    def act(self, name, action):
        self.d.click(f'.ct-row[data-name="{name}"] [data-action="{action}"]')

    def confirm_typed(self, server_name):
        wait_until("the confirmation", lambda: self.app.exists("#ct-confirm"))
        if self.d.run("return document.querySelector('#ct-confirm-run').disabled;") is not True:
            raise Failure("the confirmation runs before the server's name is typed")
        self.d.type("#ct-type-name", server_name)
        self.d.click("#ct-confirm-run")
        self.app.wait_gone("#ct-confirm", "the confirmation to close")

    def section(self, name):
        self.d.click(f"#ct-section-{name}")

    def choose(self, css, value):
        # The screen lists the servers after it shows: a value set before its option exists
        # reads back as "" and chooses nothing.
        wait_until(f"the choice {value} in {css}", lambda: self.d.run(
            "const e = document.querySelector(arguments[0]);"
            "return !!e && [...e.options].some((o) => o.value === arguments[1]);", css, value))
        self.d.run("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('change', { bubbles: true })); return true;", css, value)


def containers_grouped(w):
    groups = wait_until("the containers grouped by project", lambda: (lambda g: len(g) >= 3 and g)(
        w.d.run("return [...document.querySelectorAll('.ct-group')].map((e) => e.textContent);")))
    if groups != [MARKUP + " (1)", "shop (2)", "No compose project (2)"]:
        raise Failure(f"the groups shown: {groups}")
    names = w.d.run("return [...document.querySelectorAll('.ct-row')].map((e) => e.dataset.name);")
    if names != ["markup", "web", "db", "cache", HOSTILE]:
        raise Failure(f"the rows shown: {names}")
    if w.d.text("#ct-engine-name") != "docker" or "collected" not in w.d.text("#ct-collected"):
        raise Failure(f"the engine header: {w.d.text('#ct-engine')!r}")
    # Markup from the server is text.
    if w.d.run("return document.querySelectorAll('.containers-screen img').length;") != 0:
        raise Failure("the markup in an image name made an element")
    if MARKUP not in w.d.text('.ct-row[data-name="markup"] .ct-image'):
        raise Failure("the image name with markup is not shown as text")
    w.shot("01-containers")


def hostile_names(w):
    """A name with control characters shows escaped, its actions held back with the reason; the
    row that did not read is counted."""
    row = w.d.run("return [...document.querySelectorAll('.ct-row')].findIndex((e) => e.dataset.name === arguments[0]);", HOSTILE)
    if row < 0:
        raise Failure("the row of the hostile name is missing")
    seen = w.d.run("const r = document.querySelectorAll('.ct-row')[arguments[0]];"
                   "return {name: r.querySelector('span.mono').textContent,"
                   " disabled: [...r.querySelectorAll('[data-action]')].map((b) => b.disabled),"
                   " reason: (r.querySelector('.ct-refusal') || {}).textContent};", row)
    if seen["name"] != HOSTILE_SHOWN:
        raise Failure(f"the hostile name shows as {seen['name']!r}")
    if seen["disabled"] != [True] * 6:
        raise Failure(f"the hostile name's actions: {seen['disabled']}")
    if seen["reason"] != "Its name holds control characters, which the container actions do not accept.":
        raise Failure(f"the reason shown: {seen['reason']!r}")
    enabled = w.d.run("return [...document.querySelectorAll('.ct-row[data-name=\"web\"] [data-action]')].map((b) => b.disabled);")
    if enabled != [False] * 6:
        raise Failure(f"a plain name's actions: {enabled}")
    w.d.wait_text("#ct-dropped-rows", "1 row of the engine's container list could not be read and is not shown.")
    # The row has its reason as the title of its actions; the drawer shows it in words.
    title = w.d.run("return document.querySelectorAll('.ct-row')[arguments[0]].querySelector('.ct-actions').title;", row)
    if title != seen["reason"]:
        raise Failure(f"the row's actions carry the title {title!r}")
    w.d.run("document.querySelectorAll('.ct-row')[arguments[0]].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));", row)
    w.d.wait_text("#ct-drawer h3", HOSTILE_SHOWN)
    shown = w.d.run("const r = document.querySelector('#ct-drawer .ct-refusal');"
                    "return r && r.offsetHeight > 0 ? r.textContent : null;")
    if shown != seen["reason"]:
        raise Failure(f"the drawer's reason: {shown!r}")
    if w.d.run("return [...document.querySelectorAll('#ct-drawer [data-action]')].every((b) => b.disabled);") is not True:
        raise Failure("the drawer offers the hostile name's actions")
    w.shot("01b-hostile-names")
    w.d.click("#ct-drawer-close") if w.app.exists("#ct-drawer-close") else w.d.run(
        "[...document.querySelectorAll('#ct-drawer button')].find((b) => b.textContent === 'Close').click();")
    w.app.wait_gone("#ct-drawer", "the drawer to close")


def production_stop(w):
    w.screen.act("web", "stop")
    wait_until("the question", lambda: w.d.text("#ct-question") == "Stop web on ct-prod?")
    w.shot("02-production-confirmation")
    w.screen.confirm_typed("ct-prod")
    wait_until("web to show exited", lambda: w.screen.row_state("web") == "exited")
    w.d.wait_text("#ct-output-status", "0")


def logs(w):
    w.screen.act("db", "logs")
    wait_until("live log lines", lambda: "tick 3" in (w.d.text("#ct-log-lines") or ""), timeout=60)
    if w.d.run("return document.querySelectorAll('#ct-log-lines .ct-log-line.stderr').length;") < 1:
        raise Failure("the standard error line is not marked")
    w.shot("03-logs")
    w.d.click("#ct-log-stop")
    w.d.wait_text("#ct-log-summary", "stopped")
    w.d.click("#ct-log-close")


def inspect(w):
    w.screen.act("db", "inspect")
    w.d.wait_text("#ct-inspect-text", f'"DB_PASSWORD={MASK}"')
    if "s3cr3t" in w.d.text("#ct-inspect-text"):
        raise Failure("the password reached the page")
    w.shot("04-inspect")


def keyboard(w):
    w.d.run("document.querySelector('#ct-rows').focus();")
    w.d.keys(*([ARROW_UP] * 4), ARROW_DOWN, ENTER)
    w.d.wait_text("#ct-drawer h3", "web")
    w.d.keys("l")
    w.d.wait_text("#ct-logs h3", "Logs of web")
    w.d.click("#ct-log-close")
    w.app.wait_gone("#ct-logs", "the logs to close")


def stats(w):
    w.screen.section("stats")
    rows = wait_until("the stats table", lambda: (lambda r: len(r) >= 3 and r)(
        w.d.run("return [...document.querySelectorAll('#ct-stats-table tbody tr')].map((e) => e.dataset.name);")))
    if "db" not in rows:
        raise Failure(f"the stats rows: {rows}")
    w.d.wait_text('#ct-stats-table tr[data-name="db"]', "100.0 MiB of 1.0 GiB")
    w.shot("05-stats")


def images(w):
    w.screen.section("images")
    wait_until("the images", lambda: w.d.run("return document.querySelectorAll('#ct-images-table tbody tr').length;") == 5)
    w.d.click("#ct-dangling-only")
    w.d.click("#ct-select-dangling")
    w.d.wait_text("#ct-chosen", "2: dddddddddddd eeeeeeeeeeee")
    w.d.click("#ct-remove-dangling")
    w.screen.confirm_typed("ct-prod")
    w.d.wait_text("#ct-output-stdout", "skipped " + "e" * 64 + ": no longer a dangling image")
    w.shot("06-images")


def compose(w):
    w.screen.section("compose")
    w.d.click('.ct-project[data-project="shop"] [data-compose="up"]')
    w.screen.confirm_typed("ct-prod")
    w.d.wait_text("#ct-output-stdout", "compose front end: docker compose -p shop")
    if MARKUP not in w.d.text("#ct-body, .ct-compose"):
        raise Failure("the project named with markup is not shown as text")
    w.shot("07-compose")


def updates(w):
    w.screen.section("updates")
    wait_until("the update insights", lambda: w.d.run("return document.querySelectorAll('#ct-updates-table tbody tr').length;") >= 2)
    w.d.wait_text('#ct-updates-table tr[data-reference="postgres:16"]', "update available")
    w.screen.section("images")
    w.screen.section("updates")
    w.d.wait_text("#ct-updates-age", "cached · checked")
    w.shot("08-updates")


def shell(w):
    w.screen.section("containers")
    w.screen.act("db", "shell")
    pane = wait_until("the container's terminal", lambda: (lambda p: p and p[-1])(w.app.panes()))
    w.app.wait_buffer(pane["sessionId"], r"fake-container\$", "the container shell's prompt")
    w.shot("09-shell")


def calls(folder):
    path = os.path.join(folder, "calls")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def engines(w):
    """Docker's daemon down: the other server's tab shows Podman's list and says why, and its
    actions go to Podman. Docker back: both answer, and the operator switches to Podman."""
    docker_dir, podman_dir = w.engine, os.path.join(os.path.dirname(w.engine), "podman")
    with open(os.path.join(docker_dir, "version_out"), "w") as f:
        f.write("Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n")
    with open(os.path.join(docker_dir, "version_rc"), "w") as f:
        f.write("1\n")
    w.d.click("#rail-containers")
    wait_until("the Containers screen", lambda: w.app.exists("#ct-server"))
    w.screen.choose("#ct-server", w.ids["ct-dev"])
    w.d.wait_text("#ct-engine-name", "podman")
    w.d.wait_text("#ct-engine-passed", "docker did not answer, so this is podman's list.")
    if "Cannot connect to the Docker daemon" not in w.d.text("#ct-engine-passed"):
        raise Failure(f"the reason docker was passed over: {w.d.text('#ct-engine-passed')!r}")
    if w.app.exists("#ct-engine-choice"):
        raise Failure("an engine choice is offered where only podman answers")
    wait_until("podman's containers", lambda: w.screen.row_state("web") == "running")
    w.shot("10-podman-when-docker-is-down")
    stops_before = calls(docker_dir).count("stop|--|web")
    w.screen.act("web", "stop")
    wait_until("the question", lambda: w.d.text("#ct-question") == "Stop web on ct-dev?")
    w.d.click("#ct-confirm-run")
    wait_until("the stop run by podman", lambda: "stop|--|web" in calls(podman_dir))
    wait_until("the stopped container in podman's list", lambda: w.screen.row_state("web") == "exited")
    if calls(docker_dir).count("stop|--|web") != stops_before:
        raise Failure("the stop went to docker")

    os.remove(os.path.join(docker_dir, "version_out"))
    os.remove(os.path.join(docker_dir, "version_rc"))
    w.d.click("#ct-refresh")
    w.d.wait_text("#ct-engine-name", "docker")
    wait_until("the engine choice", lambda: w.app.exists("#ct-engine-choice"))
    if w.app.exists("#ct-engine-passed"):
        raise Failure("docker answers, yet the header says it was passed over")
    options = w.d.run("return [...document.querySelectorAll('#ct-engine-choice option')].map((o) => o.value);")
    if options != ["docker", "podman"]:
        raise Failure(f"the engines offered: {options}")
    w.screen.choose("#ct-engine-choice", "podman")
    w.d.wait_text("#ct-engine-name", "podman")
    wait_until("podman's list", lambda: w.screen.row_state("web") == "exited")
    w.shot("11-engine-chosen")

    # A shell from Podman's list opens Podman's container, though Docker knows one of that name.
    docker_execs = [c for c in calls(docker_dir) if c.startswith("exec|")]
    panes = len(w.app.panes())
    w.screen.act("db", "shell")
    pane = wait_until("the container's terminal", lambda: (lambda p: p[-1] if len(p) > panes else None)(w.app.panes()))
    w.app.wait_buffer(pane["sessionId"], r"fake-container\$", "the container shell's prompt")
    if not any(c.startswith("exec|") and "|db|" in c for c in calls(podman_dir)):
        raise Failure(f"the shell did not open in podman: {calls(podman_dir)[-5:]}")
    if [c for c in calls(docker_dir) if c.startswith("exec|")] != docker_execs:
        raise Failure("the shell from podman's list opened docker's container")


CASES = [containers_grouped, hostile_names, production_stop, logs, inspect, keyboard, stats, images, compose, updates, shell, engines]


class World:
    pass


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-containers-e2e-")
    peers = peer = driver = None
    shot = None
    w = World()
    ok = False
    try:
        peers = Peers(root)
        engine, path = engine_folder(root)
        os.environ["KLV_SSHD_PEER_SESSION_PATH"] = path
        # A home without this machine's start-up files, which would look for tools off the PATH.
        os.makedirs(os.path.join(root, "session-home"))
        os.environ["KLV_SSHD_PEER_SESSION_HOME"] = os.path.join(root, "session-home")
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        sshd = servers["key"]
        ids = {}
        for name, environment in (("ct-dev", "dev"), ("ct-prod", "production")):
            ids[name] = app.ok("server_save", {"input": {
                "name": name, "host": sshd["host"], "port": sshd["port"], "username": sshd["user"],
                "auth_type": "key", "private_key_path": sshd["key"], "protocols": ["ssh"], "environment": environment}})
            report = app.ok("ssh_host_identity_inspect", {"serverId": ids[name]})
            app.ok("ssh_host_identity_trust", {"serverId": ids[name], "fingerprints": [k["fingerprint"] for k in report["keys"]]})
        w.d, w.app, w.shot, w.engine, w.ids = driver, app, shot, engine, ids
        w.screen = Screen(driver, app)

        inventory = Inventory(driver)
        inventory.open_servers()
        driver.click("#servers-reload")
        inventory.wait_rows("the saved servers", lambda rows: "ct-prod" in json.dumps(rows))
        inventory.click_row("ct-prod")
        driver.click("#detail-containers")
        wait_until("the Containers screen on ct-prod", lambda: app.exists(f"#ct-tab-{ids['ct-prod']}"))
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"containers e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"containers e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("containers e2e", e, peers, lambda: shot("failure"), lambda: driver.text(".containers-screen") if driver else "")
    finally:
        with open(os.path.join(engine if "engine" in dir() else root, "stop_logs"), "w"):
            pass
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
