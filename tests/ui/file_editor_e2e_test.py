#!/usr/bin/python3
"""The server pane's search and the editor, end to end.

usage: file_editor_e2e_test.py <kelvantrim> <sshd peer> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) against the loopback
OpenSSH server of tests/ui/sshd_peer.cpp. Ctrl+F in the server pane searches the shown folder by
name and by text, the hits replacing the listing until "Back to folder", a name made of markup
shown as text, a folder of 600 matches shown as "500 shown; more matched", the search fields
opened from the context menu as well; a double-click on a CRLF file
opens it in the editor, whose Save says "No changes" and writes nothing while it is unchanged,
whose size follows an edit on one line, and whose Save then leaves every other byte as it was; a change
made behind the editor brings the conflict dialog, answered with Overwrite and then with Reload;
a file whose content is markup, opened with the context menu's Edit, shows as text; a file over
the open limit shows the too-large pane;
the app lock over an unsaved tab keeps the tab, its text and its mark.

Each case is a function taking the run's `World`, called in turn from `main`.
Standard library only.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.files import run_world, World as FilesWorld  # noqa: E402
from harness.window import CTRL_DOWN, CTRL_UP, ENTER, Failure, wait_until  # noqa: E402

MARKUP = "<img src=x onerror=alert(1)>"
END = "\ue010"
HOME = "\ue011"
DOWN = "\ue015"
LOCK_PASSPHRASE = "editor screen lock passphrase"


class World(FilesWorld):
    def editor(self):
        return self.driver.run("return window.__klvTest && window.__klvTest.editor ? window.__klvTest.editor : null;")

    def tab(self, path):
        return next((t for t in (self.editor() or {}).get("tabs", []) if t["path"] == path), None)

    def wait_tab(self, path, what, check):
        return wait_until(what, lambda: (lambda t: t if t and check(t) else None)(self.tab(path)))

    def search(self):
        return (self.files() or {}).get("search") or {}


def make_tree(w):
    t = os.path.join(w.remote, "tree")
    os.makedirs(os.path.join(t, "logs"))
    os.makedirs(os.path.join(t, "many"))
    files = {"Q3-Report.PDF": "pdf\n", "logs/a.log": "ERROR disk full\n", "logs/b.txt": "nothing\n",
             MARKUP + "-report": "x\n", "app.conf": "a=1\r\nb=2\r\nc=3\r\n", "page.html": MARKUP + "\n",
             "big.txt": "y" * (2 << 20)}
    for name, text in files.items():
        with open(os.path.join(t, name), "w", newline="") as f:
            f.write(text)
    for i in range(600):
        open(os.path.join(t, "many", f"m{i:03}.txt"), "w").close()
    w.facts["tree"] = t


def open_server(w):
    make_tree(w)
    w.facts["web"] = w.save_server("editor-web")
    w.driver.click("#rail-files")
    wait_until("the Files screen", lambda: w.app.exists("#files-title"))
    w.choose_server(w.facts["web"])
    w.wait_pane("remote", "the remote home", lambda p: p["location"] and not p["error"])
    w.go("remote", w.facts["tree"])


def run_search(w, name, content=""):
    if not w.app.exists("#search-name"):
        w.focus_list("remote")
        w.driver.keys(CTRL_DOWN, "f", CTRL_UP)
        wait_until("the search fields", lambda: w.app.exists("#search-name"))
    # The answer of this search, not the last one's.
    w.driver.run("window.__klvSearchSeen = window.__klvTest.files.search.marks.replied;")
    w.driver.run("""for (const [id, v] of [['#search-name', arguments[0]], ['#search-content', arguments[1]]]) {
        const e = document.querySelector(id); e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); }""", name, content)
    w.driver.click("#search-start")
    seen = w.driver.run("return window.__klvSearchSeen;")
    return wait_until("the search's answer", lambda: (lambda s: s if s.get("phase") == "done" and s["marks"]["replied"] != seen else None)(w.search()))


def search_cases(w):
    """By name (markup as text, Enter on a hit), by text, a truncated search, Back to folder."""
    t = w.facts["tree"]
    found = run_search(w, "report")
    paths = sorted(h["path"] for h in found["hits"])
    if paths != sorted([f"{t}/Q3-Report.PDF", f"{t}/{MARKUP}-report"]):
        raise Failure(f"the name search found {paths}")
    shown = w.driver.run("return Array.from(document.querySelectorAll('#search-results .hit-path'), (e) => e.textContent);")
    if f"{t}/{MARKUP}-report" not in shown or w.app.exists("#search-results img"):
        raise Failure(f"the hits are not shown as text: {shown}")
    w.shot("01-search-results")
    # Enter on a hit opens its folder with the hit selected.
    first = w.search()["hits"][0]["path"]
    w.driver.run("document.querySelector('#search-results').focus();")
    w.driver.keys(ENTER)
    w.wait_pane("remote", "the hit's folder with the hit selected", lambda p: p["location"] == t and p["selection"] == [os.path.basename(first)])
    found = run_search(w, "", "DISK full")
    if [h["path"] for h in found["hits"]] != [f"{t}/logs/a.log"]:
        raise Failure(f"the text search found {found['hits']}")
    # A text search's hit shows the line that matched.
    line = wait_until("the matching line", lambda: w.driver.text("#search-results .hit-line"))
    if line != "ERROR disk full":
        raise Failure(f"the hit's line reads {line!r}")
    w.shot("01b-search-matching-line")
    found = run_search(w, "m*.txt")
    if len(found["hits"]) != 500 or not found["truncated"]:
        raise Failure(f"the truncated search gave {len(found['hits'])} hits, truncated {found['truncated']}")
    w.driver.wait_text("#search-truncated", "500 shown; more matched")
    w.driver.click("#search-back")
    wait_until("the listing again", lambda: not w.search().get("showing") and w.app.exists("#remote-pane .file-row"))
    # The context menu opens the search of the shown folder too.
    w.driver.click("#remote-search-button")
    w.app.wait_gone("#search-name", "the search fields to close")
    w.menu_item("app.conf", "search")
    wait_until("the search fields from the menu", lambda: w.app.exists("#search-name"))


def editor_cases(w):
    """A CRLF file edited on one line keeps every other byte; a change behind the editor gives
    the conflict, answered with Overwrite, then with Reload."""
    t = w.facts["tree"]
    conf = os.path.join(t, "app.conf")
    w.go("remote", t)
    # A double-click on a server file opens it in the editor, as Enter does.
    row = w.driver.element("#remote-pane .file-row[data-name='app.conf']")
    w.driver.request("POST", w.driver.s("/actions"), {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "origin": {"element-6066-11e4-a52e-4f735466cecf": row}, "x": 0, "y": 0},
        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
    w.driver.request("DELETE", w.driver.s("/actions"))
    wait_until("the editor screen after a double-click", lambda: w.app.exists("#editor-title"))
    w.wait_tab(conf, "the file open as text", lambda tab: tab["state"] == "text")
    wait_until("the editor's view", lambda: w.app.exists(".cm-content"))
    # Save on an unchanged file writes nothing and says so.
    stamp = os.stat(conf).st_mtime_ns
    w.driver.click("#file-editor-save")
    w.driver.wait_toast("No changes")
    if os.stat(conf).st_mtime_ns != stamp:
        raise Failure("saving an unchanged file wrote it")
    w.driver.wait_text("#editor-size", "15 bytes")
    w.driver.run("document.querySelector('.cm-content').focus();")
    w.driver.keys(DOWN, END, "9")
    w.wait_tab(conf, "the unsaved mark", lambda tab: tab["dirty"])
    wait_until("the dirty dot", lambda: w.app.exists(".editor-tab .dirty-dot"))
    # The size follows the edit before it is saved.
    w.driver.wait_text("#editor-size", "16 bytes")
    w.shot("02a-editor-edited")
    w.driver.click("#file-editor-save")
    w.wait_tab(conf, "the save", lambda tab: not tab["dirty"] and not tab["saving"] and tab["lastSaved"])
    with open(conf, "rb") as f:
        if f.read() != b"a=1\r\nb=29\r\nc=3\r\n":
            raise Failure("the saved CRLF file is not the edit alone")
    w.shot("02-editor")

    with open(conf, "w", newline="") as f:
        f.write("theirs\r\n")
    w.driver.run("document.querySelector('.cm-content').focus();")
    w.driver.keys("Z")
    w.driver.keys(CTRL_DOWN, "s", CTRL_UP)
    wait_until("the conflict dialog", lambda: w.app.exists("#editor-conflict"))
    w.driver.wait_text("#editor-conflict", "This file changed on the server since you opened it.")
    w.shot("03-conflict")
    w.driver.click("#editor-conflict-overwrite")
    w.wait_tab(conf, "the overwrite", lambda tab: not tab["dirty"] and not tab["conflict"])
    mine = w.tab(conf)["text"]
    with open(conf, "rb") as f:
        if f.read().decode() != mine:
            raise Failure("Overwrite did not write the tab's text")

    with open(conf, "w", newline="") as f:
        f.write("theirs again\r\n")
    w.driver.run("document.querySelector('.cm-content').focus();")
    w.driver.keys("Q")
    w.driver.keys(CTRL_DOWN, "s", CTRL_UP)
    wait_until("the conflict dialog again", lambda: w.app.exists("#editor-conflict-reload"))
    w.driver.click("#editor-conflict-reload")
    w.driver.wait_text("#editor-conflict", "Your changes in this tab are lost.")
    w.driver.click("#editor-conflict-reload-confirm")
    w.wait_tab(conf, "the reload", lambda tab: tab["text"] == "theirs again\r\n" and not tab["dirty"])

    # Four reads and three saves later, the transfer panel lists none of the editor's own copies.
    own = [j for j in w.app.ok("transfer_jobs_list") if "app.conf" in j["source"] + j["destination"]]
    page = [j for j in (w.files() or {}).get("jobs", []) if "app.conf" in j["source"] + j["destination"]]
    if own or page:
        raise Failure(f"the transfer list shows the editor's copies: {own or page}")
    w.driver.click("#rail-files")
    wait_until("the transfer panel", lambda: w.app.exists("#transfer-panel"))
    w.shot("03b-transfer-panel-after-edits")


def markup_and_large(w):
    """A file whose content is markup shows as text; a file over the open limit shows the pane."""
    t = w.facts["tree"]
    settings = w.app.ok("settings_get")
    settings["editor_max_file_mib"] = 1
    w.app.ok("settings_save", {"settings": settings})
    for name in ("page.html", "big.txt"):
        w.driver.click("#rail-files")
        wait_until("the server pane's listing", lambda: w.app.exists("#remote-pane .windowed"))
        w.go("remote", t)
        if name == "page.html":
            # The context menu's Edit, as Enter and F4 do.
            w.menu_item(name, "edit")
        else:
            w.focus_list("remote")
            w.driver.keys(*name[:3])
            w.wait_pane("remote", f"the cursor on {name}", lambda p: p["cursor"] == name)
            w.driver.keys(ENTER)
        wait_until("the editor screen", lambda: w.app.exists("#editor-title"))
    page = w.wait_tab(os.path.join(t, "page.html"), "the markup file", lambda tab: tab["state"] == "text")
    w.wait_tab(os.path.join(t, "big.txt"), "the large file refused", lambda tab: tab["state"] == "too_large")
    w.driver.wait_text("#editor-cannot", "2 MiB is more than the 1 MiB the editor opens (Settings → Editor)")
    w.shot("04-too-large")
    # Its "Open Settings" opens Settings at the limit, with the keyboard on it.
    w.driver.click("#editor-open-settings")
    wait_until("the limit's field with the keyboard", lambda: w.driver.run(
        "return document.activeElement && document.activeElement.id;") == "setting-editor_max_file_mib")
    w.shot("04b-settings-at-the-limit")
    w.driver.click("#tab-editor")
    wait_until("the editor again", lambda: w.app.exists("#editor-cannot"))
    w.driver.run("document.querySelector(`.editor-tab[data-path='${arguments[0]}']`).click();", os.path.join(t, "page.html"))
    wait_until("the markup file's view", lambda: w.app.exists(".cm-content"))
    if w.app.exists(".editor-text img") or MARKUP not in w.driver.run("return document.querySelector('.cm-content').textContent;"):
        raise Failure("the markup content is not shown as text")
    if page["text"] != MARKUP + "\n":
        raise Failure(f"the markup file reads {page['text']!r}")


def lock_keeps_the_tab(w):
    """The app lock engaged over an unsaved tab: after the unlock the tab, its text and its mark
    are still there."""
    path = os.path.join(w.facts["tree"], "page.html")
    w.driver.run("document.querySelector('.cm-content').focus();")
    w.driver.keys(CTRL_DOWN, END, CTRL_UP, *"kept")
    w.wait_tab(path, "the unsaved edit", lambda tab: tab["dirty"] and tab["text"].endswith("kept"))
    w.set_passphrase(LOCK_PASSPHRASE)
    w.driver.run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true, bubbles: true }));")
    wait_until("the locked screen", lambda: w.app.exists("#unlock-passphrase"))
    w.driver.type("#unlock-passphrase", LOCK_PASSPHRASE)
    w.driver.click("#unlock")
    w.app.wait_gone("#unlock-passphrase", "the unlock")
    tab = w.wait_tab(path, "the tab after the unlock", lambda t: t["dirty"])
    if not tab["text"].endswith("kept"):
        raise Failure(f"the unsaved text after the unlock reads {tab['text']!r}")
    w.app.ok("app_lock_disable", {"passphrase": LOCK_PASSPHRASE})


CASES = [open_server, search_cases, editor_cases, markup_and_large, lock_keeps_the_tab]


def main():
    return run_world("file editor e2e", "klv-editor-e2e-", CASES, world_class=World,
                     state=lambda w: {"files": w.files(), "editor": w.editor()})


if __name__ == "__main__":
    sys.exit(main())
