#!/usr/bin/python3
"""The compare view of the Files screen, end to end.

usage: folder_sync_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) against the loopback
OpenSSH server of tests/ui/sshd_peer.cpp. A local folder and a server folder holding every status
the comparison gives are compared from the "Compare folders" tab: the counts as filter chips, a
name made of markup shown as text in the rows, a two-way plan with one "differ" row chosen by
hand to upload and one set to download, its copies in the transfer queue panel, the result, and "Compare again" with nothing left
to do; then a mirror upload whose deletion needs its confirmation, and a compare cancelled while
the server hashes a large file, which shows "stopped".

Standard library only.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.files import World  # noqa: E402
from harness.terminals import App  # noqa: E402
from harness.window import Failure, Peers, report_failure, sanitizer_env, start_app, start_sshd_peer, start_webdriver, stop_sshd_peer, wait_until, x_screenshot  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"


def put(path, text, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, (mtime, mtime))


def make_trees(local, remote):
    put(os.path.join(local, "same.txt"), "same", 1_000_000)
    put(os.path.join(remote, "same.txt"), "same", 1_000_001)
    put(os.path.join(local, "mine", "only.txt"), "only here", 1_000_000)
    put(os.path.join(remote, "theirs", "only.txt"), "only there", 1_000_000)
    put(os.path.join(local, "newer-here.txt"), "new here", 2_000_000)
    put(os.path.join(remote, "newer-here.txt"), "old", 1_000_000)
    put(os.path.join(local, "newer-there.txt"), "old", 1_000_000)
    put(os.path.join(remote, "newer-there.txt"), "new there", 2_000_000)
    put(os.path.join(local, "differ.txt"), "mine", 1_000_000)
    put(os.path.join(remote, "differ.txt"), "theirs!", 1_000_000)
    put(os.path.join(local, "differ-down.txt"), "ours", 1_000_000)
    put(os.path.join(remote, "differ-down.txt"), "the server's", 1_000_000)
    put(os.path.join(local, "clash"), "a file", 1_000_000)
    put(os.path.join(remote, "clash", "inside"), "a folder", 1_000_000)
    os.makedirs(os.path.join(local, "real"))
    os.symlink("real", os.path.join(local, "linked"))
    put(os.path.join(remote, "linked", "f"), "x", 1_000_000)
    put(os.path.join(remote, MARKUP), "markup", 1_000_000)


def rows(w):
    return w.driver.run("""return Array.from(document.querySelectorAll('#compare-rows .compare-row'),
        (r) => ({ path: r.dataset.path, status: r.dataset.status, chosen: r.getAttribute('aria-selected') === 'true',
                  name: r.querySelector('.compare-path').textContent }));""")


def compared(w, what):
    wait_until(what, lambda: w.app.exists("#compare-chips") and not w.app.exists("#compare-busy"))
    return rows(w)


def open_compare(w):
    """Both panes on the two folders, then the tab."""
    w.facts["web"] = w.save_server("sync-web")
    w.driver.click("#rail-files")
    w.wait_pane("local", "the local pane", lambda p: p["location"])
    w.go("local", w.facts["local"])
    w.choose_server(w.facts["web"])
    w.wait_pane("remote", "the remote home folder", lambda p: p["location"] and not p["error"])
    w.go("remote", w.remote)
    w.driver.click("#files-tab-compare")
    wait_until("the compare view", lambda: w.app.exists("#compare-view"))
    # The form takes the keys in its first field.
    wait_until("the focus in the local folder", lambda: w.driver.run("return document.activeElement?.id;") == "compare-local")
    if w.driver.run("return document.querySelector('#compare-local').value;") != w.facts["local"]:
        raise Failure("the form does not take the local pane's folder")


def compare_every_status(w):
    """Every status with its count as a chip; the markup name as text; a chip filters."""
    w.driver.click("#compare-start")
    got = compared(w, "the comparison")
    statuses = {r["path"]: r["status"] for r in got}
    want = {"same.txt": "same", "mine": "only_local", "mine/only.txt": "only_local", "theirs": "only_remote",
            "theirs/only.txt": "only_remote", "newer-here.txt": "newer_local", "newer-there.txt": "newer_remote",
            "differ.txt": "differ", "differ-down.txt": "differ", "clash": "type_clash", "clash/inside": "type_clash", "linked": "link",
            "linked/f": "link", "real": "only_local", MARKUP: "only_remote"}
    if statuses != want:
        raise Failure(f"the rows are {json.dumps(statuses)}")
    # The drop-downs show each choice whole, clear of their own arrow (which starts 19 px before
    # the box's right edge): "Download to this computer" included.
    clipped = w.driver.run(
        "const c = document.createElement('canvas').getContext('2d');"
        "return [...document.querySelectorAll('#compare-view select')].filter((s) => s.offsetParent).flatMap((s) => {"
        "  const st = getComputedStyle(s); c.font = st.font;"
        "  return [...s.options].map((o) => o.textContent).filter((t) =>"
        "    parseFloat(st.paddingLeft) + c.measureText(t).width > s.clientWidth - 19).map((t) => `${s.id}: ${t}`);"
        "});")
    if clipped:
        raise Failure(f"drop-downs clip their choices: {clipped}")
    if w.app.exists("#compare-view img") or MARKUP not in [r["name"] for r in got]:
        raise Failure("the markup name is not shown as text")
    chips = w.driver.run("return Array.from(document.querySelectorAll('#compare-chips .chip'), (c) => c.textContent);")
    # Each side is named: "here" would not say which.
    if "Only on this computer 3" not in chips or "Only on the server 3" not in chips or "Link 2" not in chips or any("here" in c for c in chips):
        raise Failure(f"the chips read {chips}")
    w.shot("01-compare-result")
    w.driver.click("#compare-chips [data-status='newer_local']")
    wait_until("the filtered rows", lambda: [r["path"] for r in rows(w)] == ["newer-here.txt"])
    w.driver.click("#compare-chips [data-status='newer_local']")
    wait_until("every row again", lambda: len(rows(w)) == len(want))


def two_way_run(w):
    """Two-way preselects both sides' news and leaves "differ" to the operator, who chooses one
    row to upload and another, its way set to download with the row's select; the run's copies are transfer jobs, and the comparison after it finds nothing to do."""
    w.driver.run("""const s = document.querySelector('#compare-direction'); s.value = 'both';
        s.dispatchEvent(new Event('change', { bubbles: true }));""")
    wait_until("two-way preselected", lambda: {r["path"] for r in rows(w) if r["chosen"]} ==
               {"mine", "mine/only.txt", "real", "theirs", "theirs/only.txt", "newer-here.txt", "newer-there.txt", MARKUP})
    w.driver.click("#compare-rows [data-path='differ.txt']")
    w.driver.click("#compare-rows [data-path='differ-down.txt']")
    w.driver.click("#compare-rows [data-path='clash']")  # never selectable
    wait_until("differ chosen", lambda: {r["path"] for r in rows(w) if r["chosen"]} >=
               {"differ.txt", "differ-down.txt"} and not any(r["chosen"] for r in rows(w) if r["status"] in ("type_clash", "link")))
    wait_until("the way offered on both differ rows", lambda: w.driver.run(
        "return document.querySelectorAll('#compare-rows .compare-differ-way').length;") == 2)
    w.driver.run("""const s = document.querySelector("#compare-rows [data-path='differ-down.txt'] .compare-differ-way");
        s.value = 'download'; s.dispatchEvent(new Event('change', { bubbles: true }));""")
    wait_until("download set", lambda: w.driver.run(
        "return document.querySelector(\"#compare-rows [data-path='differ-down.txt'] .compare-differ-way\").value;") == "download")
    if {r["path"] for r in rows(w) if r["chosen"]} < {"differ.txt", "differ-down.txt"}:
        raise Failure("setting the way changed the chosen rows")
    w.driver.run("document.querySelector(\"#compare-rows [data-path='differ-down.txt']\").scrollIntoView({ block: 'center' });")
    w.shot("02-differ-way")
    w.driver.click("#compare-review")
    wait_until("the review", lambda: w.app.exists("#compare-review-panel"))
    counts = w.driver.text("#compare-review-counts")
    if not counts.startswith("5 to upload, 5 to download, 0 to delete here"):
        raise Failure(f"the review reads {counts!r}")
    w.shot("02-review")
    w.driver.click("#compare-run")
    wait_until("the run's result", lambda: w.app.exists("#compare-result"))
    text = w.driver.text("#compare-result")
    if "7 copied" not in text or "failed" in text:
        raise Failure(f"the result reads {text!r}")
    jobs = wait_until("the copies in the transfer queue", lambda: (lambda j: j if len(j) >= 7 else None)(
        [j for j in (w.files() or {}).get("jobs", []) if j["status"] == "completed"]))
    if not any(j["source"].endswith("differ.txt") and j["direction"] == "upload" for j in jobs) or not any(
            j["source"].endswith("differ-down.txt") and j["direction"] == "download" for j in jobs):
        raise Failure(f"the jobs are {jobs}")
    w.shot("03-run-result")
    with open(os.path.join(w.remote, "differ.txt")) as f:
        if f.read() != "mine":
            raise Failure("the chosen differ row was not uploaded")
    with open(os.path.join(w.facts["local"], "differ-down.txt")) as f:
        if f.read() != "the server's":
            raise Failure("the differ row set to download does not hold the server's bytes")
    w.driver.click("#compare-again")
    again = compared(w, "the comparison again")
    left = {r["path"]: r["status"] for r in again if r["status"] not in ("same", "type_clash", "link")}
    if left:
        raise Failure(f"after the run these still differ: {left}")


def mirror_deletion(w):
    """Mirror upload deletes what only the server has, once the deletion is confirmed."""
    put(os.path.join(w.remote, "stale.txt"), "old", 1_000_000)
    w.driver.click("#compare-start")
    wait_until("the stale file listed", lambda: any(r["path"] == "stale.txt" for r in rows(w)))
    w.driver.run("""const s = document.querySelector('#compare-direction'); s.value = 'upload';
        s.dispatchEvent(new Event('change', { bubbles: true }));""")
    w.driver.click("#compare-mirror")
    wait_until("the deletion preselected", lambda: any(r["path"] == "stale.txt" and r["chosen"] for r in rows(w)))
    w.driver.click("#compare-review")
    wait_until("the deletion confirmation", lambda: w.app.exists("#compare-confirm-deletions"))
    if w.driver.run("return document.querySelector('#compare-run').disabled;") is not True:
        raise Failure("Run is offered before the deletions are confirmed")
    w.shot("04-deletion-confirmation")
    w.driver.click("#compare-confirm-deletions")
    wait_until("Run offered", lambda: w.driver.run("return !document.querySelector('#compare-run').disabled;"))
    w.driver.click("#compare-run")
    wait_until("the mirror's result", lambda: w.app.exists("#compare-result"))
    if "1 deleted" not in w.driver.text("#compare-result"):
        raise Failure(f"the mirror's result reads {w.driver.text('#compare-result')!r}")
    if os.path.exists(os.path.join(w.remote, "stale.txt")):
        raise Failure("the stale file is still on the server")


def swapped_for_link(w):
    """A server folder swapped for a link between the comparison and the run: the mirror deletes
    nothing behind the link and the result names each entry it left alone."""
    put(os.path.join(w.remote, "moved", "old.txt"), "old", 1_000_000)
    elsewhere = os.path.join(os.path.dirname(w.remote), "elsewhere")
    put(os.path.join(elsewhere, "old.txt"), "must stay", 1_000_000)
    w.driver.click("#compare-again")
    wait_until("the form again", lambda: w.app.exists("#compare-start"))
    w.driver.click("#compare-start")
    wait_until("the server-only file listed", lambda: any(r["path"] == "moved/old.txt" for r in rows(w)))
    if not any(r["path"] == "moved/old.txt" and r["chosen"] for r in rows(w)):
        w.driver.click("#compare-mirror")
        wait_until("the deletion preselected", lambda: any(r["path"] == "moved/old.txt" and r["chosen"] for r in rows(w)))
    w.driver.click("#compare-review")
    wait_until("the deletion confirmation", lambda: w.app.exists("#compare-confirm-deletions"))
    w.driver.click("#compare-confirm-deletions")
    wait_until("Run offered", lambda: w.driver.run("return !document.querySelector('#compare-run').disabled;"))
    shutil.rmtree(os.path.join(w.remote, "moved"))
    os.symlink(elsewhere, os.path.join(w.remote, "moved"))
    w.driver.click("#compare-run")
    wait_until("the run's result", lambda: w.app.exists("#compare-result"))
    text = w.driver.text("#compare-result")
    if "moved/old.txt: left alone: moved is a symbolic link on the server now" not in text or "failed" not in text:
        raise Failure(f"the result reads {text!r}")
    with open(os.path.join(elsewhere, "old.txt")) as f:
        if f.read() != "must stay":
            raise Failure("the file behind the link changed")
    w.shot("05-swapped-for-link")


def cancelled_compare(w):
    """A compare cancelled while the server hashes a large file ends with "stopped"."""
    for side in (w.facts["local"], w.remote):
        with open(os.path.join(side, "big.bin"), "wb") as f:
            f.truncate(64 << 30)  # sparse: hashing it takes long, storing it nothing
    w.driver.click("#compare-again")
    wait_until("the result again", lambda: w.app.exists("#compare-chips") and not w.app.exists("#compare-busy"))
    w.driver.click("#compare-checksum")
    w.driver.click("#compare-start")
    wait_until("the server hashing", lambda: subprocess.run(["pgrep", "-f", "^sha256sum -- .*/big[.]bin"],
                                                            capture_output=True).returncode == 0)
    if not w.app.exists("#compare-elapsed"):
        raise Failure("no elapsed time while comparing")
    w.driver.click("#compare-cancel")
    wait_until("stopped", lambda: w.app.exists("#compare-error") and "stopped" in w.driver.text("#compare-error"))
    # The result before it is gone with it: nothing is offered to mirror or review under the failure.
    left = [css for css in ("#compare-chips", "#compare-rows", "#compare-mirror", "#compare-review") if w.app.exists(css)]
    if left:
        raise Failure(f"the earlier result stays under the stopped comparison: {left}")
    w.shot("06-cancelled")


def missing_server_folder(w):
    """A server folder that is not there is said in words, not with the shell's "can't cd" line."""
    if w.app.exists("#compare-again"):
        w.driver.click("#compare-again")
    wait_until("the form", lambda: w.app.exists("#compare-remote"))
    if w.driver.run("return document.querySelector('#compare-checksum').checked;"):
        w.driver.click("#compare-checksum")
    w.driver.run("""const e = document.querySelector('#compare-remote'); e.focus(); e.value = arguments[0];
        e.dispatchEvent(new Event('input', { bubbles: true }));""", w.remote + "/gone")
    w.driver.click("#compare-start")
    def refusal():
        t = w.driver.text("#compare-error") if w.app.exists("#compare-error") else ""
        return t if "stopped" not in t and t else None
    text = wait_until("the refusal", refusal)
    if "there is no such folder on the server, or this account cannot open it" not in text or "can't cd" in text or "/bin/sh" in text:
        raise Failure(f"the missing folder reads {text!r}")
    w.shot("06-missing-server-folder")


CASES = [open_compare, compare_every_status, two_way_run, mirror_deletion, swapped_for_link, cancelled_compare, missing_server_folder]


def main():
    exe, peer_exe, artefacts, suppressions = sys.argv[1:5]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-sync-e2e-")
    peers = peer = driver = None
    shot = None
    world = None
    ok = False
    try:
        peers = Peers(root)
        remote = os.path.join(root, "remote")
        os.makedirs(remote)
        # The sessions' shell reads no start-up files of the account's own home.
        session_home = os.path.join(root, "session-home")
        os.makedirs(session_home)
        os.environ["KLV_SSHD_PEER_SESSION_HOME"] = session_home
        peer, servers = start_sshd_peer(peer_exe, artefacts)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        world = World(driver, App(driver), peers, servers, shot, remote, peer)
        world.facts["local"] = os.path.realpath(os.path.join(peers.home, "sync-local"))
        make_trees(world.facts["local"], remote)
        for case in CASES:
            case(world)
            print(f"folder sync e2e: {case.__name__} passed")
        driver.end()
        ok = True
        print(f"folder sync e2e: passed; screenshots in {artefacts}")
    except Failure as e:
        report_failure("folder sync e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(world.files() if world else None))
    finally:
        stop_sshd_peer(peer)
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
