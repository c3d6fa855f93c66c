#!/usr/bin/python3
"""The Files screen, end to end.

usage: files_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home, save dialogs answered in a private folder) against the loopback OpenSSH
servers of tests/ui/sshd_peer.cpp. A server not trusted yet is trusted through the review the
Files screen offers; both panes are walked by keyboard (Tab, Enter, Backspace, type-ahead, Ctrl+H
shows .env); a name made of markup shows as text; a file size's tooltip under the resting real
pointer is the page's own and goes when the list is shown anew or another screen opens; the server without an SFTP subsystem reads
"Shell commands"; a local folder is made with F7 and deleted after the question, and a link is
refused with its text. Transfers go through the queue and the panel: a 64 MiB upload with the
SHA-256 check equal to hashlib's and to the copy, a folder download equal to its source, a drag of
rows onto the server pane, the conflict dialog (Keep both makes "name (1).ext", Skip starts
nothing), a large upload cancelled from the panel with no part left, the panel's keys (Delete
cancels the selected running job, R retries a cancelled one, neither acts on a completed one), a
100 MiB download from the server whose SFTP replies are slowed, failed by dropping its
connections ("drop" to the peer) with the kept part's note and retried from the part to equal
bytes, the panel's picture with running, completed, failed and cancelled rows, on the shell-only server a
folder upload and a file download as "scp" and a name with a space refused with scp's text, an
upload that goes on behind the app lock and completes after the unlock, a reload that shows both folders and the rows again, "Browse files" of the Servers screen, and
"Save list…" read back as JSON.

Each case is a function taking the run's `World`, called in turn from `main`.
Standard library only.
"""
import filecmp
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.files import run_world, select_rows  # noqa: E402
from harness.local_shell import palette  # noqa: E402
from harness.window import CTRL_DOWN, CTRL_UP, ENTER, Failure, wait_until  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
TAB = "\ue004"  # WebDriver's key codes
BACKSPACE = "\ue003"
DELETE_KEY = "\ue017"
F7 = "\ue037"
LINK_REFUSED = "a symbolic link is not deleted from here"
LOCK_PASSPHRASE = "files screen lock passphrase"


def make_tree(w):
    home = w.peers.home
    work = os.path.join(home, "work")
    os.makedirs(os.path.join(work, "docs"))
    for name, text in ((".env", "KEY=1\n"), ("alpha.txt", "alpha\n"), ("beta.log", "b" * 3000), (MARKUP, "markup\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    os.symlink("alpha.txt", os.path.join(work, "alpha-link"))
    os.symlink("docs", os.path.join(work, "docs-link"))
    os.makedirs(os.path.join(w.remote, "logs", "old"))
    for name in ("logs/today.log", "logs/old/monday.log"):
        with open(os.path.join(w.remote, name), "w") as f:
            f.write(name * 500)
    for name in ("app.log", ".profile", MARKUP):
        with open(os.path.join(w.remote, name), "w") as f:
            f.write("remote\n")
    w.facts["work"] = work


# ---- the cases ----

def open_and_review(w):
    """The Files screen from the palette; the server not trusted yet fails its listing with
    "Review host keys", the shared review trusts it, and the pane lists its home folder."""
    make_tree(w)
    w.facts["web"] = w.save_server("files-web", trust=False)
    w.facts["shell"] = w.save_server("files-shell", peer="shell")
    w.facts["slow"] = w.save_server("files-slow", peer="slow")
    titles = palette(w.driver, w.app, "files")
    if "Open Files" not in titles or "Browse files on…" not in titles:
        raise Failure(f"the palette lists {titles}")
    w.driver.run("""const t = Array.from(document.querySelectorAll('#palette-list .title')).find((e) => e.textContent === 'Open Files');
        t.closest('li').click();""")
    w.wait_pane("local", "the local pane at home", lambda p: p["location"] == os.path.realpath(w.peers.home))
    w.choose_server(w.facts["web"])
    wait_until("Review host keys", lambda: w.app.exists("#remote-review"))
    w.facts["untrusted_error"] = w.pane("remote")["error"]
    w.driver.click("#remote-review")
    wait_until("the review's Trust", lambda: w.app.exists("#host-review-trust"))
    w.shot("01-review-from-files")
    w.driver.click("#host-review-trust")
    w.app.wait_gone("#host-review", "the review to close")
    remote = w.wait_pane("remote", "the remote home folder", lambda p: p["location"] and not p["error"])
    if remote["badge"] != {"text": "SFTP", "reason": None}:
        raise Failure(f"the badge after an SFTP listing is {remote['badge']}")


def walk_by_keyboard(w):
    """Type-ahead, Enter, Backspace, Ctrl+H and Tab; folders first, a link to a folder with them,
    and a name made of markup shown as text in both panes."""
    w.focus_list("local")
    w.driver.keys("w", "o")
    w.wait_pane("local", "type-ahead on work", lambda p: p["cursor"] == "work")
    w.driver.keys(ENTER)
    local = w.wait_pane("local", "the work folder", lambda p: p["location"] == w.facts["work"])
    want = ["docs", "docs-link", MARKUP, "alpha-link", "alpha.txt", "beta.log"]
    if local["rows"] != want:
        raise Failure(f"the local rows are {local['rows']}, not {want}")
    if MARKUP not in w.shown_names("local") or w.app.exists("#local-pane img"):
        raise Failure("the markup name is not shown as text")
    w.driver.keys(CTRL_DOWN, "h", CTRL_UP)
    w.wait_pane("local", ".env shown", lambda p: ".env" in p["rows"])
    w.driver.keys(CTRL_DOWN, "h", CTRL_UP)
    w.wait_pane("local", ".env hidden again", lambda p: ".env" not in p["rows"])
    w.driver.keys("d", "o", "c", "s", "-")
    w.wait_pane("local", "type-ahead on docs-link", lambda p: p["cursor"] == "docs-link")
    w.driver.keys(ENTER)
    w.wait_pane("local", "the folder behind the link", lambda p: p["location"] == os.path.join(w.facts["work"], "docs"))
    w.driver.keys(BACKSPACE)
    w.wait_pane("local", "back in work with the cursor on docs", lambda p: p["location"] == w.facts["work"] and p["cursor"] == "docs")

    w.driver.keys(TAB)
    wait_until("Tab moves to the remote pane", lambda: w.files()["active"] == "remote")
    remote = w.go("remote", w.remote)
    if remote["rows"] != ["logs", ".profile", MARKUP, "app.log"]:
        raise Failure(f"the remote rows are {remote['rows']}")
    if MARKUP not in w.shown_names("remote") or w.app.exists("#remote-pane img"):
        raise Failure("the remote markup name is not shown as text")
    w.focus_list("remote")
    w.driver.keys(ENTER)
    w.wait_pane("remote", "the remote logs folder", lambda p: p["location"] == os.path.join(w.remote, "logs"))
    w.driver.keys(BACKSPACE)
    w.wait_pane("remote", "back up on the server", lambda p: p["location"] == w.remote and p["cursor"] == "logs")
    w.driver.keys(TAB)
    wait_until("Tab back to the local pane", lambda: w.files()["active"] == "local")
    w.shot("02-both-panes")


def toolkit_popups(w):
    """The X windows shown over everything (the toolkit's tooltips and menus), by id."""
    env = dict(os.environ, DISPLAY=w.peers.display)
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True, check=True).stdout
    shown = []
    for window in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
        info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info and "Override Redirect State: yes" in info:
            shown.append(window)
    return shown


def move_pointer(w, x, y):
    """The real pointer of the X server to (x, y) of the page, in two steps so that the page sees
    it move onto what is there."""
    env = dict(os.environ, DISPLAY=w.peers.display)
    ox, oy = w.facts.get("page_origin", (0, 0))
    for dx in (0, 1):
        subprocess.run(["xdotool", "mousemove", str(int(ox + x + dx)), str(int(oy + y))], env=env, check=True)


def page_tooltip(w):
    return w.driver.run("const t = document.getElementById('klv-tooltip'); return t ? t.textContent : null;")


def tooltips_go_with_their_view(w):
    """A file row's size tooltip under a resting pointer: the page's own (the toolkit shows none),
    gone once the list is shown anew or another screen opens while the pointer stays put, and
    its title back where it is still shown."""
    baseline = toolkit_popups(w)
    # Where the page lies on the X screen: the pointer at a known place, read back by the page.
    w.driver.run("""window.__klvPointerAt = null;
        document.addEventListener('pointermove', (e) => { window.__klvPointerAt = [e.clientX, e.clientY]; }, { capture: true });""")
    env = dict(os.environ, DISPLAY=w.peers.display)
    for x in (300, 301):
        subprocess.run(["xdotool", "mousemove", str(x), "300"], env=env, check=True)
    seen = wait_until("the page to see the pointer", lambda: w.driver.run("return window.__klvPointerAt;"))
    w.facts["page_origin"] = (301 - seen[0], 300 - seen[1])
    cell = "#local-pane .file-row[data-name='alpha.txt'] .file-size"
    w.driver.run("document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' });", cell)
    box = w.driver.run("const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];", cell)
    move_pointer(w, *box)
    tip = wait_until("the size's tooltip", lambda: page_tooltip(w))
    if tip != "6 bytes":
        raise Failure(f"the tooltip reads {tip!r}, not '6 bytes'")
    if toolkit_popups(w) != baseline:
        raise Failure("the toolkit shows a tooltip of its own beside the page's")
    w.shot("03-size-tooltip")

    # The list shown anew with neither the pointer nor a key moving: the breadcrumb's parent,
    # clicked from a script.
    home = os.path.dirname(w.facts["work"])
    w.driver.run("document.querySelector(`#local-pane .crumb[title='${arguments[0]}']`).click();", home)
    w.wait_pane("local", "the local pane at the parent folder", lambda p: p["location"] == home)
    wait_until("the tooltip gone with its list", lambda: page_tooltip(w) is None and toolkit_popups(w) == baseline)
    w.shot("04-tooltip-gone-with-the-list")

    # Another screen opened under the resting pointer.
    w.go("local", w.facts["work"])
    w.driver.run("document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' });", cell)
    box = w.driver.run("const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];", cell)
    move_pointer(w, box[0] + 8, box[1])
    wait_until("the size's tooltip again", lambda: page_tooltip(w) == "6 bytes")
    w.driver.run("document.querySelector('#rail-servers').click();")
    wait_until("the Servers screen", lambda: w.app.exists("#rail-servers.active"))
    wait_until("the tooltip gone with its screen", lambda: page_tooltip(w) is None and toolkit_popups(w) == baseline)
    w.driver.run("document.querySelector('#rail-files').click();")
    wait_until("the Files screen again", lambda: w.app.exists("#rail-files.active"))
    title = w.driver.run("return document.querySelector(arguments[0]).getAttribute('title');", cell)
    if title != "6 bytes":
        raise Failure(f"the size's title is {title!r} after its tooltip went")
    move_pointer(w, 5, 5)


def shell_badge(w):
    """The server without an SFTP subsystem lists through shell commands, and says so."""
    w.choose_server(w.facts["shell"])
    remote = w.wait_pane("remote", "the shell server's home", lambda p: p["location"] and p["badge"])
    if remote["badge"]["text"] != "Shell commands" or not remote["badge"]["reason"]:
        raise Failure(f"the shell server's badge is {remote['badge']}")
    if "Shell commands" not in w.driver.text("#remote-transport"):
        raise Failure(f"the badge reads {w.driver.text('#remote-transport')!r}")
    w.go("remote", w.remote)
    w.shot("03-shell-badge")


def local_operations(w):
    """F7 makes a folder from the typed name; Delete asks the question and removes it; a link is
    refused with the backend's text and stays."""
    w.focus_list("local")
    w.driver.keys(F7)
    wait_until("the new folder's name box", lambda: w.app.exists("#local-new-folder-name"))
    w.driver.type("#local-new-folder-name", "made here")
    w.driver.keys(ENTER)
    made = os.path.join(w.facts["work"], "made here")
    w.wait_pane("local", "the new folder listed", lambda p: p["cursor"] == "made here")
    if not os.path.isdir(made):
        raise Failure("the new folder is not on disk")

    w.focus_list("local")
    w.driver.keys(DELETE_KEY)
    wait_until("the delete question", lambda: w.app.exists("#local-delete"))
    question = w.driver.text("#local-delete-text")
    if question != "Delete 1 items from this computer? Folders go with everything in them; this cannot be undone.":
        raise Failure(f"the question reads {question!r}")
    if w.driver.run("return document.activeElement && document.activeElement.id;") != "local-delete-cancel":
        raise Failure("the question's focus is not on Cancel")
    w.shot("04-delete-question")
    w.driver.click("#local-delete-confirm")
    w.wait_pane("local", "the folder gone from the list", lambda p: "made here" not in p["rows"])
    if os.path.exists(made):
        raise Failure("the deleted folder is still on disk")

    w.driver.run("""const row = document.querySelector('#local-pane .file-row[data-name="alpha-link"]');
        row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));""")
    w.wait_pane("local", "the link selected", lambda p: p["selection"] == ["alpha-link"])
    w.driver.click("#local-delete-button")
    wait_until("the delete question", lambda: w.app.exists("#local-delete-confirm"))
    w.driver.click("#local-delete-confirm")
    refusal = wait_until("the link's refusal", lambda: (w.files() or {}).get("operationError"))
    if refusal != os.path.join(w.facts["work"], "alpha-link") + ": " + LINK_REFUSED:
        raise Failure(f"the refusal reads {refusal!r}")
    if not os.path.islink(os.path.join(w.facts["work"], "alpha-link")):
        raise Failure("the refused link is gone")
    w.shot("05-link-refused")


def job_of(w, source, before=()):
    """The newest job of `source` that is not one of `before`, once it has ended."""
    def ended():
        jobs = [j for j in (w.files() or {}).get("jobs", []) if j["source"] == source and j["id"] not in before]
        return jobs[0] if jobs and jobs[0]["status"] not in ("queued", "running") else None
    return wait_until(f"the transfer of {source}", ended, timeout=240)


def job_ids(w):
    return [j["id"] for j in (w.files() or {}).get("jobs", [])]


def transfers(w):
    """An upload with the check, a folder download, a drag, both completed in the panel."""
    w.choose_server(w.facts["web"])
    w.wait_pane("remote", "the web server again", lambda p: p["badge"] and p["badge"]["text"] == "SFTP")
    w.go("remote", w.remote)
    big = os.path.join(w.facts["work"], "big.bin")
    with open(big, "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1 << 20))
    w.focus_list("local")
    w.driver.keys(CTRL_DOWN, "r", CTRL_UP)
    w.wait_pane("local", "big.bin listed", lambda p: "big.bin" in p["rows"])
    select_rows(w, "local", ["big.bin"])
    w.driver.click("#files-verify")
    w.driver.click("#files-upload")
    line = wait_until("the status line's transfer count", lambda: w.driver.text("#status-transfers") or
                      ((w.files() or {}).get("jobs") and "ended"))
    done = job_of(w, big)
    if done["status"] != "completed" or done["transport"] != "sftp":
        raise Failure(f"the upload ended as {done}")
    want = hashlib.sha256(open(big, "rb").read()).hexdigest()
    if (done["sha256"] or "").lower() != want:
        raise Failure(f"the job's SHA-256 is {done['sha256']}, hashlib's {want}")
    if not filecmp.cmp(big, os.path.join(w.remote, "big.bin"), shallow=False):
        raise Failure("the uploaded copy differs")
    if line != "ended" and "transferring" not in line:
        raise Failure(f"the status line read {line!r}")
    # One job is "1 job".
    if len(w.files()["jobs"]) == 1:
        wait_until("the panel's count of one job", lambda: w.driver.text("#transfer-counts") == "1 job")
    w.wait_pane("remote", "the server pane listed again after the upload", lambda p: "big.bin" in p["rows"])

    # A folder chosen with the check on: one sentence on what happens to folders; with it off, none.
    select_rows(w, "remote", ["logs"])
    wait_until("the note on folders", lambda: w.driver.run("return document.querySelector('#files-verify-note')?.textContent;")
               == "Folders are copied without the SHA-256 check; the files chosen with them are checked.")
    w.shot("verify-folder-note")
    w.driver.click("#files-verify")
    wait_until("no note with the check off", lambda: not w.driver.run("return !!document.querySelector('#files-verify-note');"))
    if w.driver.run("return document.querySelector('#files-verify').disabled;"):
        raise Failure("the check's box is disabled for a folder")
    w.driver.click("#files-download")
    done = job_of(w, os.path.join(w.remote, "logs"))
    if done["status"] != "completed" or not done["recursive"]:
        raise Failure(f"the folder download ended as {done}")
    diff = subprocess.run(["diff", "-r", os.path.join(w.remote, "logs"), os.path.join(w.facts["work"], "logs")], capture_output=True, text=True)
    if diff.returncode != 0:
        raise Failure(f"the downloaded folder differs: {diff.stdout}{diff.stderr}")
    w.wait_pane("local", "the local pane listed again after the download", lambda p: "logs" in p["rows"])

    # A drag of a local row onto the server pane, dispatched from a script: WebDriver's pointer
    # actions start no HTML5 drag.
    before = job_ids(w)
    w.driver.run("""const row = document.querySelector('#local-pane .file-row[data-name="beta.log"]');
        const target = document.querySelector('#remote-pane .windowed');
        const data = new DataTransfer();
        row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
        row.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: data }));
        target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data }));
        target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));""")
    done = job_of(w, os.path.join(w.facts["work"], "beta.log"), before)
    if done["status"] != "completed" or not filecmp.cmp(os.path.join(w.facts["work"], "beta.log"), os.path.join(w.remote, "beta.log"), shallow=False):
        raise Failure(f"the dragged upload ended as {done}")
    w.shot("06-transfer-panel")


def conflicts(w):
    """An upload over an existing name asks: Keep both writes "alpha (1).txt", Skip starts nothing."""
    source = os.path.join(w.facts["work"], "alpha.txt")
    shutil.copy(source, os.path.join(w.remote, "alpha.txt"))
    w.focus_list("remote")
    w.driver.keys(CTRL_DOWN, "r", CTRL_UP)
    w.wait_pane("remote", "alpha.txt on the server", lambda p: "alpha.txt" in p["rows"])
    select_rows(w, "local", ["alpha.txt"])
    before = job_ids(w)
    w.driver.click("#files-upload")
    wait_until("the conflict dialog", lambda: w.app.exists("#transfer-conflict"))
    title = w.driver.text("#transfer-conflict-title")
    if title != f"1 items already exist in {w.remote}":
        raise Failure(f"the conflict dialog says {title!r}")
    w.shot("07-conflict-dialog")
    w.driver.click("#transfer-conflict-keep")
    done = job_of(w, source, before)
    if done["status"] != "completed" or done["destination"] != os.path.join(w.remote, "alpha (1).txt"):
        raise Failure(f"Keep both ended as {done}")
    if not filecmp.cmp(source, os.path.join(w.remote, "alpha (1).txt"), shallow=False):
        raise Failure("the copy kept beside differs")
    w.wait_pane("remote", "alpha (1).txt listed", lambda p: "alpha (1).txt" in p["rows"])

    before = job_ids(w)
    w.driver.click("#files-upload")
    wait_until("the conflict dialog again", lambda: w.app.exists("#transfer-conflict-skip"))
    w.driver.click("#transfer-conflict-skip")
    w.app.wait_gone("#transfer-conflict", "the dialog to close")
    if job_ids(w) != before:
        raise Failure("Skip started a transfer")


def cancel_large(w):
    """A 512 MiB upload cancelled from its row while it runs: "cancelled", and nothing of it on
    the server; Retry's new job takes its row and completes."""
    big = os.path.join(w.facts["work"], "large.bin")
    with open(big, "wb") as f:
        f.truncate(512 << 20)
    before_files = set(os.listdir(w.remote))
    w.focus_list("local")
    w.driver.keys(CTRL_DOWN, "r", CTRL_UP)
    w.wait_pane("local", "large.bin listed", lambda p: "large.bin" in p["rows"])
    select_rows(w, "local", ["large.bin"])
    before = job_ids(w)
    w.driver.click("#files-upload")
    running = wait_until("the large upload running", lambda: next((j for j in (w.files() or {}).get("jobs", [])
                         if j["source"] == big and j["id"] not in before and j["status"] == "running" and (j["transferred_bytes"] or 0) > 0), None))
    w.driver.click(f"#transfer-jobs li[data-id='{running['id']}'] .job-cancel")
    done = job_of(w, big, before)
    if done["status"] != "cancelled":
        raise Failure(f"the cancelled upload ended as {done}")
    left = wait_until("the server folder as before", lambda: set(os.listdir(w.remote)) == before_files or None, timeout=30)
    if not left:
        raise Failure(f"the cancel left {set(os.listdir(w.remote)) - before_files}")
    w.facts["cancelled"] = done["id"]
    w.shot("08-panel-cancelled")
    # Retry: the new job takes the cancelled one's row and completes with the same bytes.
    rows = row_ids(w)
    w.driver.click(f"#transfer-jobs li[data-id='{done['id']}'] .job-retry")
    retried = retried_row(w, done["id"], rows)
    again = job_of(w, big, before + [done["id"]])
    if again["id"] != retried or again["status"] != "completed" or not filecmp.cmp(big, os.path.join(w.remote, "large.bin"), shallow=False):
        raise Failure(f"the retried upload ended as {again}")


def row_ids(w):
    """The job rows in the panel's DOM, in order."""
    return w.driver.run("return Array.from(document.querySelectorAll('#transfer-jobs li'), (li) => li.dataset.id);")


def retried_row(w, old, rows):
    """The one new row once a retry of `old` has replaced it (the next event may order the rows
    again, so only the set of rows is compared with `rows`, the rows before the retry)."""
    def replaced():
        ids = row_ids(w)
        new = [i for i in ids if i not in rows]
        return new[0] if old not in ids and len(new) == 1 and len(ids) == len(rows) else None
    return wait_until(f"the retry of {old} in its place", replaced)


def press_on_row(w, job_id, *keys):
    """A real click on the row (which selects it and gives the list the keys), then the keys."""
    w.driver.click(f"#transfer-jobs li[data-id='{job_id}'] .job-paths")
    wait_until("the row selected", lambda: w.driver.run(
        "const li = document.querySelector(arguments[0]); return !!li && li.classList.contains('selected');",
        f"#transfer-jobs li[data-id='{job_id}']"))
    w.driver.keys(*keys)


def running_upload(w, name, size, before):
    """A sparse file of `size` bytes uploaded from the work folder; the job once it has moved bytes."""
    path = os.path.join(w.facts["work"], name)
    with open(path, "wb") as f:
        f.truncate(size)
    w.focus_list("local")
    w.driver.keys(CTRL_DOWN, "r", CTRL_UP)
    w.wait_pane("local", f"{name} listed", lambda p: name in p["rows"])
    select_rows(w, "local", [name])
    w.driver.click("#files-upload")
    return wait_until(f"the upload of {name} running", lambda: next((j for j in (w.files() or {}).get("jobs", [])
                      if j["source"] == path and j["id"] not in before and j["status"] == "running" and (j["transferred_bytes"] or 0) > 0), None))


def panel_keys(w):
    """With a row selected, Delete cancels a running job and R retries a cancelled one (the new job
    takes the row and the selection); on a completed row neither key does anything."""
    completed = next(j for j in w.files()["jobs"] if j["status"] == "completed")
    before = job_ids(w)
    press_on_row(w, completed["id"], "r", DELETE_KEY)
    running = running_upload(w, "keys.bin", 512 << 20, before)
    source = running["source"]
    press_on_row(w, running["id"], DELETE_KEY)
    done = job_of(w, source, before)
    if done["id"] != running["id"] or done["status"] != "cancelled":
        raise Failure(f"Delete on the running row left {done}")
    rows = row_ids(w)
    w.driver.keys("r")
    retried = retried_row(w, done["id"], rows)
    # The row can come with the next event before the retry's reply moves the selection to it.
    wait_until("the retried job's row selected", lambda: w.driver.run(
        "const li = document.querySelector(arguments[0]); return !!li && li.classList.contains('selected');",
        f"#transfer-jobs li[data-id='{retried}']"))
    wait_until("the retried upload running", lambda: next((j for j in w.files()["jobs"] if j["id"] == retried and j["status"] == "running"), None))
    w.driver.keys(DELETE_KEY)
    again = job_of(w, source, before + [done["id"]])
    if again["id"] != retried or again["status"] != "cancelled":
        raise Failure(f"Delete on the retried row left {again}")
    # The keys pressed on the completed row started and cancelled nothing.
    after = {j["id"]: j["status"] for j in w.files()["jobs"]}
    if after.get(completed["id"]) != "completed" or set(after) - set(before) != {retried}:
        raise Failure(f"the keys on a completed row changed the jobs: {after}")
    w.facts["key_cancelled"] = retried


def drop_during_download(w):
    """The server's connections dropped during a 100 MiB download: the job fails with the kept
    part's note and the part stays; Retry's job takes the row, goes on from it and ends with the
    same bytes. Before the retry the panel holds running, completed, failed and cancelled rows."""
    name = "dropped.bin"
    source = os.path.join(w.remote, name)
    with open(source, "wb") as f:
        for _ in range(100):
            f.write(os.urandom(1 << 20))
    # The server whose SFTP replies come at 20 MiB/s: the download is still running when the drop
    # comes.
    w.choose_server(w.facts["slow"])
    w.wait_pane("remote", "the slow server", lambda p: p["badge"] and p["badge"]["text"] == "SFTP")
    w.go("remote", w.remote)
    w.wait_pane("remote", f"{name} on the server", lambda p: name in p["rows"])
    select_rows(w, "remote", [name])
    before = job_ids(w)
    w.driver.click("#files-download")
    running = wait_until("the download running", lambda: next((j for j in (w.files() or {}).get("jobs", [])
                         if j["source"] == source and j["id"] not in before and j["status"] == "running" and (j["transferred_bytes"] or 0) > 0), None))
    w.drop("slow")
    failed = job_of(w, source, before)
    part = os.path.join(w.facts["work"], "." + name + ".klv-part-" + failed["id"][:8])
    note = f" (the partial file {part} was kept, so Retry continues from it)"
    if failed["status"] != "failed" or not (failed["error"] or "").endswith(note) or len(failed["error"]) == len(note):
        raise Failure(f"the dropped download ended as {failed} (seen running at {running['transferred_bytes']} bytes)")
    shown = w.driver.text(f"#transfer-jobs li[data-id='{failed['id']}'] .job-error")
    if shown != failed["error"]:
        raise Failure(f"the row shows {shown!r}, the job says {failed['error']!r}")
    if not os.path.isfile(part) or os.path.exists(os.path.join(w.facts["work"], name)):
        raise Failure(f"the kept part is not {part} alone: {os.listdir(w.facts['work'])}")

    # One upload running for the panel's picture beside the other states, then cancelled.
    other = running_upload(w, "beside.bin", 512 << 20, job_ids(w))
    statuses = wait_until("the four states in the panel", lambda: (lambda s: s if {"running", "completed", "failed", "cancelled"} <= set(s) else None)(
        w.driver.run("return Array.from(document.querySelectorAll('#transfer-jobs li'), (li) => li.dataset.status);")))
    # The panel drawn taller, as its resize handle would, so that the picture holds all four.
    w.driver.run("document.querySelector('#transfer-panel').style.height = '40rem';")
    # How far down each pane can paint: its own box when it clips, else its rows' too.
    overlap = w.driver.run("""const top = document.querySelector('#transfer-panel').getBoundingClientRect().top;
        const painted = (pane) => getComputedStyle(pane).overflowY !== 'visible' ? pane.getBoundingClientRect().bottom
            : Math.max(pane.getBoundingClientRect().bottom, ...Array.from(pane.querySelectorAll('.windowed'), (e) => e.getBoundingClientRect().bottom));
        return ['#local-pane', '#remote-pane'].map((p) => painted(document.querySelector(p)) - top).filter((d) => d > 0.5);""")
    if overlap:
        raise Failure(f"the taller panel covers the panes by {overlap} px")
    w.shot("10-panel-states")
    w.driver.run("document.querySelector('#transfer-panel').style.height = '';")
    w.driver.click(f"#transfer-jobs li[data-id='{other['id']}'] .job-cancel")
    if job_of(w, other["source"], [j for j in job_ids(w) if j != other["id"]])["status"] != "cancelled":
        raise Failure(f"the upload beside ended otherwise; the rows were {statuses}")

    rows = row_ids(w)
    w.driver.click(f"#transfer-jobs li[data-id='{failed['id']}'] .job-retry")
    retried = retried_row(w, failed["id"], rows)
    again = job_of(w, source, before + [failed["id"]])
    if again["id"] != retried or again["status"] != "completed":
        raise Failure(f"the retried download ended as {again}")
    got = os.path.join(w.facts["work"], name)
    if hashlib.sha256(open(got, "rb").read()).digest() != hashlib.sha256(open(source, "rb").read()).digest():
        raise Failure("the retried download's bytes differ from the server's")
    if os.path.exists(part):
        raise Failure("the part is still there after the retry completed")
    w.shot("11-panel-after-retry")
    w.choose_server(w.facts["web"])
    w.wait_pane("remote", "the web server again", lambda p: p["badge"] and p["badge"]["text"] == "SFTP")
    w.go("remote", w.remote)


def lock_during_transfer(w):
    """The app lock engaged while an upload runs: the job goes on behind the locked screen, and
    after the unlock the panel shows it and it completes."""
    w.set_passphrase(LOCK_PASSPHRASE)
    w.driver.click("#rail-files")
    wait_until("the Files screen", lambda: w.app.exists("#files-title"))
    # Ctrl+L in a pane is its path box, not the lock.
    w.focus_list("local")
    w.driver.keys(CTRL_DOWN, "l", CTRL_UP)
    wait_until("the path box", lambda: w.app.exists("#local-path"))
    if w.app.exists("#unlock-passphrase"):
        raise Failure("Ctrl+L in the local pane locked the app")
    w.driver.keys("\ue00c")  # Escape
    w.app.wait_gone("#local-path", "the path box to close")
    big = os.path.join(w.facts["work"], "locked.bin")
    with open(big, "wb") as f:
        f.truncate(768 << 20)
    w.focus_list("local")
    w.driver.keys(CTRL_DOWN, "r", CTRL_UP)
    w.wait_pane("local", "locked.bin listed", lambda p: "locked.bin" in p["rows"])
    select_rows(w, "local", ["locked.bin"])
    before = job_ids(w)
    w.driver.click("#files-upload")

    def progress():
        job = next((j for j in (w.files() or {}).get("jobs", []) if j["source"] == big and j["id"] not in before), None)
        return job and job["status"] == "running" and job["transferred_bytes"] and job
    started = wait_until("the upload running", progress)
    w.driver.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true, bubbles: true }));")
    wait_until("the locked screen", lambda: w.app.exists("#unlock-passphrase"))
    # Behind the lock the events keep coming: the job moves on (or ends) while the screen is locked.
    wait_until("the job moving on while locked", lambda: (lambda j: j and (j["status"] != "running" or j["transferred_bytes"] > started["transferred_bytes"]))(
        next((j for j in (w.files() or {}).get("jobs", []) if j["id"] == started["id"]), None)))
    w.driver.type("#unlock-passphrase", LOCK_PASSPHRASE)
    w.driver.click("#unlock")
    wait_until("the Files screen after the unlock", lambda: w.app.exists(f"#transfer-jobs li[data-id='{started['id']}']"))
    done = job_of(w, big, before)
    if done["status"] != "completed" or not filecmp.cmp(big, os.path.join(w.remote, "locked.bin"), shallow=False):
        raise Failure(f"the upload behind the lock ended as {done}")
    w.app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


def shell_server_transfers(w):
    """On the server without SFTP: a folder upload and a file download go as "scp"; a name with
    a space is refused with scp's text as given."""
    w.choose_server(w.facts["shell"])
    w.wait_pane("remote", "the shell server", lambda p: p["badge"] and p["badge"]["text"] == "Shell commands")
    target = os.path.join(w.remote, "by-scp")
    os.makedirs(target)
    w.go("remote", target)
    with open(os.path.join(w.facts["work"], "docs", "inside.txt"), "w") as f:
        f.write("inside\n" * 100)
    select_rows(w, "local", ["docs"])
    before = job_ids(w)
    w.driver.click("#files-upload")
    done = job_of(w, os.path.join(w.facts["work"], "docs"), before)
    if done["status"] != "completed" or done["transport"] != "scp":
        raise Failure(f"the folder upload over scp ended as {done}")
    diff = subprocess.run(["diff", "-r", os.path.join(w.facts["work"], "docs"), os.path.join(target, "docs")], capture_output=True, text=True)
    if diff.returncode != 0:
        raise Failure(f"the folder uploaded over scp differs: {diff.stdout}{diff.stderr}")

    with open(os.path.join(target, "from scp server.txt"), "w") as f:
        f.write("spaced\n")
    with open(os.path.join(target, "plain.txt"), "w") as f:
        f.write("plain\n" * 50)
    w.focus_list("remote")
    w.driver.keys(CTRL_DOWN, "r", CTRL_UP)
    w.wait_pane("remote", "the new remote files", lambda p: "plain.txt" in p["rows"] and "from scp server.txt" in p["rows"])
    select_rows(w, "remote", ["plain.txt", "from scp server.txt"])
    before = job_ids(w)
    w.driver.click("#files-download")
    done = job_of(w, os.path.join(target, "plain.txt"), before)
    if done["status"] != "completed" or done["transport"] != "scp":
        raise Failure(f"the file download over scp ended as {done}")
    if not filecmp.cmp(os.path.join(target, "plain.txt"), os.path.join(w.facts["work"], "plain.txt"), shallow=False):
        raise Failure("the file downloaded over scp differs")
    spaced = os.path.join(target, "from scp server.txt")

    def refused():
        f = w.files() or {}
        refusal = next((r["error"] for r in f.get("refusals", []) if r["name"] == "from scp server.txt"), None)
        failed = next((j["error"] for j in f.get("jobs", []) if j["source"] == spaced and j["status"] == "failed"), None)
        return refusal or failed
    text = wait_until("the spaced name refused", refused)
    if "contains spaces or shell characters" not in text or spaced not in text:
        raise Failure(f"the spaced name was refused with {text!r}")
    if os.path.exists(os.path.join(w.facts["work"], "from scp server.txt")):
        raise Failure("the refused download wrote a file")
    w.shot("09-shell-server-transfers")


def reload_and_browse(w):
    """A reload shows both folders and the job rows again; "Browse files" on the Servers screen
    opens the server's home folder."""
    local = w.pane("local")["location"]
    remote = w.pane("remote")["location"]
    rows = job_ids(w)
    w.driver.run("location.reload();")
    wait_until("the page after the reload", lambda: w.driver.run("return document.body.dataset.ready === 'true';"))
    if not w.app.exists("#files-title"):
        w.driver.click("#rail-files")
    w.wait_pane("local", "the local folder after the reload", lambda p: p["location"] == local)
    w.wait_pane("remote", "the server folder after the reload", lambda p: p["location"] == remote)
    wait_until("the job rows after the reload", lambda: job_ids(w) == rows)
    w.driver.click("#rail-servers")
    row = f"[data-server='{w.facts['web']}']"
    # The window may have opened on another screen, so the list may still be loading.
    wait_until("the web server's row", lambda: w.driver.run("return !!document.querySelector(arguments[0]);", row))
    w.driver.run("document.querySelector(arguments[0]).click();", row)
    w.driver.click("#detail-files")
    home = w.app.ok("sftp_home", {"serverId": w.facts["web"]})
    w.wait_pane("remote", "the web server's home from Browse files", lambda p: p["location"] == home and w.files()["serverId"] == w.facts["web"])


def save_list(w):
    """Save list… writes the rows as JSON to the save folder."""
    w.driver.click("#transfer-save")
    path = os.path.join(w.peers.saved, "transfers.json")
    wait_until("the saved list", lambda: os.path.exists(path) and os.path.getsize(path) > 0)
    with open(path) as f:
        saved = json.load(f)
    if [j["id"] for j in saved] != job_ids(w):
        raise Failure(f"the saved list holds {[j['id'] for j in saved]}, the panel {job_ids(w)}")


CASES = [open_and_review, walk_by_keyboard, tooltips_go_with_their_view, shell_badge, local_operations, transfers, conflicts, cancel_large,
         panel_keys, drop_during_download, lock_during_transfer, shell_server_transfers, reload_and_browse, save_list]


def main():
    return run_world("files e2e", "klv-files-e2e-", CASES)


if __name__ == "__main__":
    sys.exit(main())
