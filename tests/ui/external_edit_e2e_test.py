#!/usr/bin/python3
"""Editing server files outside the application, end to end.

usage: external_edit_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py: a private X server, bus,
Secret Service and home) against the loopback OpenSSH server of tests/ui/sshd_peer.cpp, on the
Files screen's server pane, whose context menu opens a file outside. Without an editor in the
settings, "Edit in external editor" says to choose one and offers Settings, and "Open with default
app" refuses a ".sh" file with its text.
With a fake editor set as `external_editor_path` (a script that notes the file it is given and
appends a line to it), the line reaches the server by itself and the External edits row shows an
upload time; a change made on the server behind it makes the next save a "conflict", which
Overwrite the server copy resolves. The default app, a stand-in desktop application registered
for text files in the private home, is handed the local copy's path. Stopping a watch that waits
for an answer asks first. Screenshots of the tab with the conflict and of the refusals are kept.

Each case is a function taking the run's `World`, called in turn from `main`.
Standard library only.
"""
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.files import run_world  # noqa: E402
from harness.window import Failure, wait_until  # noqa: E402

EDITOR_LINE = "edited in the outside editor"
NO_EDITOR = "choose an editor in Settings \u2192 Editor first"
SH_REFUSED = "deploy.sh could run as a program in its default app; choose an editor in Settings \u2192 Editor to open it"
STOP_WARNING = "The local copy has changes the server does not have; they are deleted."


def install_viewer(home, root):
    """The desktop's application for text files: a script that notes the file it is given."""
    script = os.path.join(root, "fake-viewer")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {shlex.quote(os.path.join(home, 'viewer-opened.txt'))}\n")
    os.chmod(script, 0o755)
    apps = os.path.join(home, ".local/share/applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "klv-test-viewer.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Test viewer\nExec={script} %f\n"
                "MimeType=text/plain;\nNoDisplay=true\n")
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ntext/plain=klv-test-viewer.desktop\n")


def install_editor(root):
    """The outside editor: notes its argument, then appends a line to the file."""
    script = os.path.join(root, "fake-editor")
    calls = os.path.join(root, "editor-calls.txt")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' {shlex.quote(EDITOR_LINE)} >> \"$1\"\n"
                f"printf '%s\\n' \"$1\" >> {shlex.quote(calls)}\n")
    os.chmod(script, 0o755)
    return script, calls


def read(path):
    with open(path) as f:
        return f.read()


def watches(w):
    return ((w.files() or {}).get("watches") or {}).get("watches") or []


def watch_of(w, path, check=lambda _: True, what=None):
    def found():
        return next((x for x in watches(w) if x["path"] == path and check(x)), None)
    return wait_until(what or f"the watch of {path}", found, timeout=60)


def set_editor(w, path):
    settings = w.app.ok("settings_get")
    settings["external_editor_path"] = path
    w.app.ok("settings_save", {"settings": settings})


def refusal_text(w):
    return w.driver.run("const e = document.querySelector('#external-open-refusal .error-text'); return e ? e.textContent : null;")


# ---- the cases ----

def open_files(w):
    """The Files screen on the server's test folder."""
    for name, text in (("notes.txt", "first line\n"), ("readme.txt", "read me\n"), ("deploy.sh", "#!/bin/sh\necho hi\n")):
        with open(os.path.join(w.remote, name), "w") as f:
            f.write(text)
    w.facts["srv"] = w.save_server("outside-edits")
    w.driver.click("#rail-files")
    w.wait_pane("local", "the local pane", lambda p: p["location"])
    w.choose_server(w.facts["srv"])
    w.wait_pane("remote", "the server's home", lambda p: p["location"] and not p["error"])
    w.go("remote", w.remote)


def refused_without_editor(w):
    """No editor chosen: the menu's editor item says so and offers Settings; the default app refuses
    a script."""
    w.menu_item("deploy.sh", "default-app")
    got = wait_until("the .sh refusal", lambda: (lambda t: t if t and t.startswith("deploy.sh") else None)(refusal_text(w)))
    if got != SH_REFUSED:
        raise Failure(f"the .sh file was refused with {got!r}")
    if w.app.exists("#external-open-settings"):
        raise Failure("the extension refusal offers Settings")
    w.menu_item("deploy.sh", "external-edit")
    got = wait_until("the missing editor", lambda: (lambda t: t if t and t.startswith("choose") else None)(refusal_text(w)))
    if got != NO_EDITOR:
        raise Failure(f"the missing editor reads {got!r}")
    wait_until("the Settings button", lambda: w.app.exists("#external-open-settings"))
    w.shot("01-choose-an-editor")
    if watches(w):
        raise Failure(f"a refused open made watches: {watches(w)}")
    w.driver.click("#external-open-settings")
    wait_until("the Settings screen", lambda: w.app.exists("#settings-title"))
    # Settings opens at the field the refusal is about: in view, with the keyboard on it.
    at = wait_until("the editor field with the keyboard", lambda: w.driver.run("""
        const e = document.activeElement; if (!e || e.id !== 'setting-external_editor_path') return null;
        const r = e.getBoundingClientRect(); const group = e.closest('fieldset.group');
        return { top: r.top, bottom: r.bottom, height: window.innerHeight, group: group && group.querySelector('legend').textContent };"""))
    if at["top"] < 0 or at["bottom"] > at["height"] or at["group"] != "Editor":
        raise Failure(f"Settings opened with the editor field at {at}")
    w.shot("01b-settings-at-the-editor")
    w.driver.click("#rail-files")
    w.wait_pane("remote", "the server pane again", lambda p: p["location"] == w.remote)


def editor_line_reaches_server(w):
    """The fake editor's line is uploaded by itself; the row shows the upload time."""
    set_editor(w, w.facts["editor"])
    w.menu_item("notes.txt", "external-edit")
    path = os.path.join(w.remote, "notes.txt")
    watch = watch_of(w, path)
    copy = watch["local_path"]
    if os.path.basename(copy) != "notes.txt" or not copy.startswith(os.path.join(w.peers.home, ".local/share")):
        raise Failure(f"the local copy is {copy}")
    wait_until("the editor to be handed the copy", lambda: os.path.exists(w.facts["calls"]) and read(w.facts["calls"]).splitlines() == [copy])
    want = "first line\n" + EDITOR_LINE + "\n"
    wait_until("the editor's line on the server", lambda: read(path) == want, timeout=60)
    watch_of(w, path, lambda x: x["uploaded_at"] is not None and x["status"]["kind"] == "watching", "the upload time")
    wait_until("the External edits tab", lambda: w.app.exists("#external-edits-panel"))
    wait_until("the row's upload time", lambda: w.driver.run(
        "const e = document.querySelector('#external-edits .watch-uploaded'); return e && e.textContent.startsWith('uploaded ');"))
    if w.driver.text("#external-edits-count") != "1":
        raise Failure(f"the count badge reads {w.driver.text('#external-edits-count')!r}")
    w.facts["notes_copy"] = copy


def conflict_resolved_by_overwrite(w):
    """A change on the server behind the editor makes the next save a conflict; Overwrite the
    server copy puts the local copy there."""
    path = os.path.join(w.remote, "notes.txt")
    copy = w.facts["notes_copy"]
    with open(path, "w") as f:
        f.write("changed on the server\n")
    with open(copy, "a") as f:
        f.write("my second line\n")
    watch_of(w, path, lambda x: x["status"]["kind"] == "conflict", "the conflict")
    if read(path) != "changed on the server\n":
        raise Failure("the conflicting save was written")
    wait_until("the three answers", lambda: w.app.exists("#external-edits .watch-overwrite") and w.app.exists("#external-edits .watch-reload") and w.app.exists("#external-edits .watch-retry"))
    w.shot("02-external-edits-conflict")
    # Stopping a watch that waits for an answer asks first; keeping it sends nothing.
    w.driver.click("#external-edits .watch-stop")
    wait_until("the stop question", lambda: w.app.exists("#external-stop"))
    if w.driver.text("#external-stop-text") != STOP_WARNING:
        raise Failure(f"the stop question reads {w.driver.text('#external-stop-text')!r}")
    w.shot("03-stop-question")
    w.driver.click("#external-stop-cancel")
    w.app.wait_gone("#external-stop", "the stop question to close")
    w.driver.click("#external-edits .watch-overwrite")
    wait_until("the local copy on the server", lambda: read(path) == read(copy), timeout=60)
    watch_of(w, path, lambda x: x["status"]["kind"] == "watching", "watching again")


def default_app_gets_the_copy(w):
    """The stand-in desktop application is handed the local copy's path."""
    w.menu_item("readme.txt", "default-app")
    watch = watch_of(w, os.path.join(w.remote, "readme.txt"))
    opened = os.path.join(w.peers.home, "viewer-opened.txt")
    got = wait_until("the viewer to be handed the copy", lambda: os.path.exists(opened) and read(opened).strip())
    if got != watch["local_path"]:
        raise Failure(f"the viewer was handed {got!r}, not {watch['local_path']!r}")
    if read(got) != "read me\n":
        raise Failure(f"the copy holds {read(got)!r}")
    wait_until("two rows", lambda: w.driver.text("#external-edits-count") == "2")
    w.shot("04-external-edits")


CASES = [open_files, refused_without_editor, editor_line_reaches_server, conflict_resolved_by_overwrite, default_app_gets_the_copy]


def prepare(peers, root):
    install_viewer(peers.home, root)
    editor, calls = install_editor(root)
    return {"editor": editor, "calls": calls}


def main():
    return run_world("external edit e2e", "klv-external-edit-e2e-", CASES, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
