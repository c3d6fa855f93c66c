#!/usr/bin/python3
"""The SFTP pane's file operations, end to end.

usage: file_operations_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) against the loopback
OpenSSH servers of tests/ui/sshd_peer.cpp, the Files screen's server pane driven by its keys,
toolbar and context menu: New folder (F7) and New file (Shift+F4) in the inline row, a rename
(also of letter case alone), Replace after its question, a move by dragging a row onto a folder,
a folder duplicated (Ctrl+D) equal to its source by `diff -r`, a delete through its dialog, the
test account's home folder refused by its absolute path, a production server asking for DELETE,
and the Permissions dialog (Alt+Enter): as root a recursive owner change to 65534 after the count,
checked with stat, the file outside behind a link unchanged; as the test account the owner fields
disabled; on a production server the confirmation asked. Names made of markup show as text.
Screenshots of the inline create and rename, the delete dialog and the permissions dialog with
its count are kept.

Standard library only.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.files import run_world, select_rows  # noqa: E402
from harness.window import Failure, wait_until  # noqa: E402

MARKUP = "<b>bold<i>"


def press(w, key, shift=False, alt=False, ctrl=False):
    """A key on the server pane's list, as the page receives it."""
    w.focus_list("remote")
    w.driver.run("""document.querySelector('#remote-pane .windowed').dispatchEvent(new KeyboardEvent('keydown',
        { key: arguments[0], shiftKey: arguments[1], altKey: arguments[2], ctrlKey: arguments[3], bubbles: true, cancelable: true }));""",
                 key, shift, alt, ctrl)


def ops(w):
    return w.driver.run("return window.__klvTest && window.__klvTest.fileOps ? window.__klvTest.fileOps : null;") or {}


def type_inline(w, text):
    wait_until("the inline name row", lambda: w.app.exists("#remote-inline-name"))
    w.driver.run("""const e = document.querySelector('#remote-inline-name'); e.value = arguments[0];
        e.dispatchEvent(new Event('input', { bubbles: true }));""", text)


def enter_inline(w):
    w.driver.run("""document.querySelector('#remote-inline-name').dispatchEvent(new KeyboardEvent('keydown',
        { key: 'Enter', bubbles: true, cancelable: true }));""")


def reopen_files(w):
    """The Files screen again, so that its picker offers the servers saved since."""
    w.driver.click("#rail-servers")
    w.driver.click("#rail-files")


def refresh(w, check, what):
    press(w, "r", ctrl=True)
    return w.wait_pane("remote", what, lambda p: check(p["rows"]))


def make_tree(remote):
    os.makedirs(os.path.join(remote, "tree", "sub"))
    for name, text in (("tree/.hidden", "h\n"), ("tree/sub/deep.txt", "deep\n"), ("Readme", "new\n"),
                       ("README", "old\n"), ("moved.txt", "m\n"), ("junk.txt", "j\n"), (MARKUP, "x\n")):
        with open(os.path.join(remote, name), "w") as f:
            f.write(text)
    os.symlink("sub/deep.txt", os.path.join(remote, "tree", "link"))
    os.makedirs(os.path.join(remote, "perm", "inner"))
    with open(os.path.join(remote, "perm", "inner", "f"), "w") as f:
        f.write("f\n")
    with open(os.path.join(remote, "outside"), "w") as f:
        f.write("o\n")
    os.symlink(os.path.join(remote, "outside"), os.path.join(remote, "perm", "to-outside"))


# ---- the cases ----

def open_pane(w):
    make_tree(w.remote)
    w.facts["key"] = w.save_server("ops-root")
    w.driver.click("#rail-files")
    w.choose_server(w.facts["key"])
    w.wait_pane("remote", "the home folder", lambda p: p["location"] and not p["error"])
    w.go("remote", w.remote)
    if MARKUP not in w.shown_names("remote") or w.app.exists("#remote-pane b"):
        raise Failure("the markup name is not shown as text")


def create_inline(w):
    press(w, "F7")
    type_inline(w, "made-dir")
    w.shot("01-inline-create")
    enter_inline(w)
    w.wait_pane("remote", "the new folder", lambda p: "made-dir" in p["rows"])
    press(w, "F4", shift=True)
    type_inline(w, "made.txt")
    enter_inline(w)
    w.wait_pane("remote", "the new file", lambda p: "made.txt" in p["rows"])
    if not os.path.isdir(os.path.join(w.remote, "made-dir")) or os.path.getsize(os.path.join(w.remote, "made.txt")) != 0:
        raise Failure("the folder or the empty file is not on the server")
    # An existing name: the refusal under the field, the typed name kept.
    press(w, "F7")
    type_inline(w, "made-dir")
    enter_inline(w)
    text = wait_until("the refusal under the field", lambda: (ops(w).get("inline") or {}).get("error"))
    want = f"cannot create {w.remote}/made-dir: {w.remote}/made-dir already exists"
    if text != want or ops(w)["inline"]["name"] != "made-dir":
        raise Failure(f"creating an existing folder gave {text!r}")
    press_escape_inline(w)


def press_escape_inline(w):
    w.driver.run("""document.querySelector('#remote-inline-name').dispatchEvent(new KeyboardEvent('keydown',
        { key: 'Escape', bubbles: true, cancelable: true }));""")
    wait_until("the inline row gone", lambda: not w.app.exists("#remote-inline"))


def rename_and_replace(w):
    select_rows(w, "remote", ["made.txt"])
    press(w, "F2")
    type_inline(w, "Made.txt")
    w.shot("02-inline-rename")
    enter_inline(w)
    w.wait_pane("remote", "the letter-case rename", lambda p: "Made.txt" in p["rows"] and "made.txt" not in p["rows"])
    select_rows(w, "remote", ["Readme"])
    press(w, "F2")
    type_inline(w, "README")
    enter_inline(w)
    wait_until("Replace's question", lambda: w.app.exists("#remote-replace-confirm"))
    question = w.driver.run("return document.querySelector('#remote-replace').textContent;")
    if "Replace README? Its current content is lost." not in question:
        raise Failure(f"the replace question reads {question!r}")
    w.driver.click("#remote-replace-confirm")
    w.wait_pane("remote", "Readme replacing README", lambda p: "Readme" not in p["rows"])
    with open(os.path.join(w.remote, "README")) as f:
        if f.read() != "new\n":
            raise Failure("README does not hold Readme's content")


def move_by_drag(w):
    select_rows(w, "remote", ["moved.txt"])
    w.driver.run("""const row = (n) => document.querySelector(`#remote-pane .file-row[data-name="${n}"]`);
        const dt = new DataTransfer();
        row('moved.txt').dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
        row('made-dir').dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
        row('made-dir').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));""")
    w.wait_pane("remote", "the moved row gone", lambda p: "moved.txt" not in p["rows"])
    if not os.path.exists(os.path.join(w.remote, "made-dir", "moved.txt")):
        raise Failure("the dragged file is not in the folder")


def duplicate_folder(w):
    select_rows(w, "remote", ["tree"])
    press(w, "d", ctrl=True)
    wait_until("the proposed name", lambda: (ops(w).get("inline") or {}).get("name") == "tree copy")
    enter_inline(w)
    w.wait_pane("remote", "the copy", lambda p: "tree copy" in p["rows"])
    diff = subprocess.run(["diff", "-r", os.path.join(w.remote, "tree"), os.path.join(w.remote, "tree copy")], capture_output=True, text=True)
    if diff.returncode != 0 or not os.path.islink(os.path.join(w.remote, "tree copy", "link")):
        raise Failure(f"the duplicate differs: {diff.stdout}{diff.stderr}")


def delete_with_dialog(w):
    select_rows(w, "remote", ["junk.txt", MARKUP])
    press(w, "Delete")
    wait_until("the delete dialog", lambda: w.app.exists("#remote-delete-confirm"))
    names = w.driver.run("return Array.from(document.querySelectorAll('#remote-delete-dialog .delete-names li'), (e) => e.textContent);")
    if sorted(names) != sorted(["junk.txt", MARKUP]) or w.app.exists("#remote-delete-dialog b"):
        raise Failure(f"the dialog names {names}")
    if w.app.exists("#remote-delete-word"):
        raise Failure("a server that is not production asks for the word")
    w.shot("03-delete-dialog")
    w.driver.click("#remote-delete-confirm")
    w.app.wait_gone("#remote-delete-dialog", "the delete dialog to close")
    w.wait_pane("remote", "the deleted rows gone", lambda p: "junk.txt" not in p["rows"] and MARKUP not in p["rows"])


def download_from_menu(w):
    """The context menu's Download to…: the save dialog (answered in the save folder), the job,
    and the file equal to the server's."""
    items = w.open_menu("README")
    for want in ("New folder", "New file", "Rename", "Duplicate", "Edit", "Edit in external editor", "Open with default app",
                 "Download to…", "Upload a file here…", "Search this folder…", "Permissions…", "Delete"):
        if want not in items:
            raise Failure(f"the context menu lacks {want}: {items}")
    w.shot("05-context-menu")
    w.driver.click("#remote-context-menu [data-item='download-to']")
    saved = os.path.join(w.peers.saved, "README")
    wait_until("the downloaded file", lambda: os.path.exists(saved) and open(saved).read() == "new\n")
    wait_until("the download's job", lambda: any(j["destination"] == saved and j["status"] == "completed" for j in (w.files() or {}).get("jobs", [])))


def production_delete(w):
    sshd = w.servers["key"]
    server = {"name": "ops-prod", "host": sshd["host"], "port": sshd["port"], "username": sshd["user"], "auth_type": "key",
              "private_key_path": sshd["key"], "protocols": ["ssh"], "environment": "production"}
    w.facts["prod"] = w.app.ok("server_save", {"input": server})
    reopen_files(w)
    w.choose_server(w.facts["prod"])
    w.wait_pane("remote", "the production home", lambda p: p["location"] and not p["error"])
    w.go("remote", w.remote)
    select_rows(w, "remote", ["Made.txt"])
    press(w, "Delete")
    wait_until("the production word", lambda: w.app.exists("#remote-delete-word"))
    if w.driver.run("return document.querySelector('#remote-delete-confirm').disabled;") is not True:
        raise Failure("Delete is enabled before DELETE is typed")
    w.driver.run("""const e = document.querySelector('#remote-delete-word'); e.value = 'DELETE';
        e.dispatchEvent(new Event('input', { bubbles: true }));""")
    w.driver.click("#remote-delete-confirm")
    w.wait_pane("remote", "the production delete", lambda p: "Made.txt" not in p["rows"])


def production_permissions(w):
    select_rows(w, "remote", ["made-dir"])
    press(w, "Enter", alt=True)
    wait_until("the permissions dialog", lambda: w.app.exists("#permissions-owner"))
    w.driver.run("""const e = document.querySelector('#permissions-owner'); e.value = '65534';
        e.dispatchEvent(new Event('input', { bubbles: true }));""")
    wait_until("the production confirmation", lambda: w.app.exists("#permissions-confirm"))
    if w.driver.run("return document.querySelector('#permissions-apply').disabled;") is not True:
        raise Failure("Apply is enabled before the production confirmation")
    w.driver.click("#permissions-confirm")
    w.driver.click("#permissions-apply")
    w.app.wait_gone("#remote-permissions-dialog", "the permissions dialog to close")
    if os.lstat(os.path.join(w.remote, "made-dir")).st_uid != 65534:
        raise Failure("the confirmed owner change did not happen")


def recursive_owner_change(w):
    w.choose_server(w.facts["key"])
    w.wait_pane("remote", "the root server's folder", lambda p: p["location"] and not p["error"])
    w.go("remote", w.remote)
    select_rows(w, "remote", ["perm"])
    press(w, "Enter", alt=True)
    wait_until("the permissions dialog", lambda: w.app.exists("#permissions-recursive"))
    if w.driver.run("return document.querySelector('#permissions-octal').value;") != "0755":
        raise Failure("the octal field does not show the folder's mode")
    w.driver.run("""const e = document.querySelector('#permissions-owner'); e.value = '65534';
        e.dispatchEvent(new Event('input', { bubbles: true }));""")
    w.driver.click("#permissions-recursive")
    wait_until("the count", lambda: (ops(w).get("permissions") or {}).get("count") == 3)
    label = w.driver.run("return document.querySelector('#permissions-apply').textContent;")
    if label != "Apply to 3 entries":
        raise Failure(f"the button reads {label!r}")
    w.shot("04-permissions-count")
    w.driver.click("#permissions-apply")
    wait_until("the question", lambda: w.app.exists("#permissions-question"))
    question = w.driver.run("return document.querySelector('#permissions-question').textContent;")
    if question != f"Change 3 entries under {w.remote}/perm?":
        raise Failure(f"the question reads {question!r}")
    w.driver.click("#permissions-apply")
    w.app.wait_gone("#remote-permissions-dialog", "the permissions dialog to close")
    for rel in ("perm", "perm/inner", "perm/inner/f"):
        owner = subprocess.run(["stat", "-c", "%u", os.path.join(w.remote, rel)], capture_output=True, text=True).stdout.strip()
        if owner != "65534":
            raise Failure(f"{rel} is owned by {owner}")
    if os.stat(os.path.join(w.remote, "outside")).st_uid != 0:
        raise Failure("the file behind the link changed its owner")


def test_account(w):
    if "password" not in w.servers:
        print(f"file operations e2e: test account cases skipped: {w.servers.get('password_skipped')}")
        return
    w.facts["acct"] = w.save_server("ops-account", peer="password")
    reopen_files(w)
    w.choose_server(w.facts["acct"])
    home = w.wait_pane("remote", "the account's home", lambda p: p["location"] and not p["error"])["location"]
    with open(os.path.join(home, "mine.txt"), "w") as f:
        f.write("m\n")
    refresh(w, lambda rows: "mine.txt" in rows, "the account's file")
    select_rows(w, "remote", ["mine.txt"])
    press(w, "Enter", alt=True)
    wait_until("the permissions dialog", lambda: w.app.exists("#permissions-owner"))
    disabled = w.driver.run("return [document.querySelector('#permissions-owner').disabled, document.querySelector('#permissions-group').disabled];")
    note = w.driver.run("const e = document.querySelector('#permissions-owner-note'); return e ? e.textContent : null;")
    if disabled != [True, True] or note != "only root can change the owner or group; Kelvantrim does not use sudo":
        raise Failure(f"the owner fields for the test account: {disabled}, {note!r}")
    w.driver.click("#permissions-cancel")
    # Its home folder by its absolute path, from the folder above it (made listable for it).
    os.chmod(os.path.dirname(home), 0o755)
    w.go("remote", os.path.dirname(home))
    select_rows(w, "remote", [os.path.basename(home)])
    press(w, "Delete")
    w.driver.click("#remote-delete-confirm")
    text = wait_until("the home refusal", lambda: (ops(w).get("deleting") or {}).get("error"))
    if text != f'refusing to delete "{home}": it is a filesystem root or the home folder':
        raise Failure(f"deleting the home folder gave {text!r}")
    w.driver.click("#remote-delete-cancel")
    if not os.path.exists(os.path.join(home, "mine.txt")):
        raise Failure("the home folder lost a file")


CASES = [open_pane, create_inline, rename_and_replace, move_by_drag, duplicate_folder, delete_with_dialog,
         download_from_menu, production_delete, production_permissions, recursive_owner_change, test_account]


def main():
    return run_world("file operations e2e", "klv-file-ops-e2e-", CASES,
                     state=lambda w: {"files": w.files(), "ops": ops(w)})


if __name__ == "__main__":
    sys.exit(main())
