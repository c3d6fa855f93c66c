#!/usr/bin/python3
"""The MCP servers screen, end to end.

usage: mcp_e2e_test.py <kelvantrim> <node> <MCP peers folder> <artefact folder> <LSan suppressions>

The real executable under WebKitWebDriver (the harness of e2e_test.py) with real MCP servers:
server-everything over standard I/O (with a sensitive and a plain variable) and over streamable
HTTP on a free port, and sized.mjs of tests/ai/mcp/peers. Servers are added in the editor; "Test
connection" shows the counts the SDK's own client lists; Browse, calls of echo, get-env and
get-tiny-image, a resource read, a filled template and a prompt with its arguments; the endpoint
refusal at its field with the form kept; a result over 4 MiB refused; an edit that keeps the
stored secret names; a delete through its question; the audit rows; markup shown literally.
Screenshots are kept in the artefact folder. Standard library only.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.terminals import App  # noqa: E402
from harness.window import Failure, free_port, Peers, report_failure, sanitizer_env, start_app, start_webdriver, wait_until, x_screenshot  # noqa: E402


class Screen:
    def __init__(self, driver, app):
        self.d = driver
        self.app = app

    def state(self):
        return self.d.run("return window.__klvTest && window.__klvTest.mcp ? window.__klvTest.mcp : null;")

    def click(self, css):
        """A click on an element that may lie below the fold of the screen's long lists."""
        wait_until(css, lambda: self.app.exists(css))
        self.d.run("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return true;", css)
        self.d.click(css)

    def set_value(self, css, value):
        """Sets a field as typing would (also text areas with line feeds), through its input event."""
        self.d.run("""const e = document.querySelector(arguments[0]); e.value = arguments[1];
                      e.dispatchEvent(new Event('input', { bubbles: true })); return true;""", css, value)

    def choose(self, css, value):
        self.d.run("""const s = document.querySelector(arguments[0]); s.value = arguments[1];
                      s.dispatchEvent(new Event('change', { bubbles: true })); return true;""", css, value)

    def select(self, name):
        def position():
            names = [s["name"] for s in (self.state() or {}).get("servers", [])]
            return names.index(name) + 1 if name in names else None
        self.d.click(f"#mcp-list li:nth-child({wait_until(f'the server {name}', position)})")

    def add(self, name, transport, command=None, args=(), url=None, env=None):
        self.d.click("#mcp-add")
        wait_until("the editor", lambda: self.app.exists("#mcp-editor"))
        # "New MCP server" puts the keyboard on the form's first field.
        wait_until("the keyboard on the name", lambda: self.d.run("return document.activeElement && document.activeElement.id;") == "mcp-name")
        self.set_value("#mcp-name", name)
        if transport == "http":
            self.choose("#mcp-transport", "http")
            wait_until("the address field", lambda: self.app.exists("#mcp-url"))
            self.set_value("#mcp-url", url)
        else:
            self.set_value("#mcp-command", command)
            self.set_value("#mcp-args", "\n".join(args))
            if env:
                self.d.click("#mcp-env-replace")
                for i, (key, value) in enumerate(env.items()):
                    self.d.click(".mcp-secret-add")
                    row = f".mcp-secrets tbody tr:nth-child({i + 1})"
                    self.set_value(f"{row} .mcp-secret-name", key)
                    self.set_value(f"{row} .mcp-secret-value", value)
        self.d.click("#mcp-save")

    def wait_result(self, what, before):
        return wait_until(what, lambda: (lambda s: s["waiting"] is None and (json.dumps(s["result"]) != before or s["error"]) and s)(self.state()), timeout=90)

    def call_tool(self, name, arguments):
        self.click(f'.mcp-tool[data-name="{name}"]')
        wait_until("the arguments editor", lambda: self.app.exists("#mcp-arguments"))
        self.set_value("#mcp-arguments", arguments)
        before = json.dumps(self.state()["result"])
        self.click("#mcp-call")
        return self.wait_result(f"the answer of {name}", before)


def result_text(w):
    return w.d.text("#mcp-result") or ""


def add_and_probe(w):
    w.screen.add("everything", "stdio", command=w.node, args=[w.everything, "stdio"],
                 env={"KLV_E2E_API_TOKEN": "e2e-sensitive-771", "KLV_E2E_PLAIN": "e2e-plain-771"})
    wait_until("the stdio server in the list", lambda: any(s["name"] == "everything" and s["secrets"] == "2 variables"
                                                             for s in (w.screen.state() or {}).get("servers", [])))
    w.screen.add("everything http", "http", url=f"http://127.0.0.1:{w.http_port}/mcp")
    wait_until("the http server in the list", lambda: any(s["name"] == "everything http" for s in w.screen.state()["servers"]))
    w.shot("01-list")
    for name in ["everything", "everything http"]:
        w.screen.select(name)
        w.d.click("#mcp-probe")
        probe = wait_until(f"the probe of {name}", lambda: (w.screen.state() or {}).get("probe"), timeout=90)
        counts = [probe["tools"], probe["resources"], probe["resourceTemplates"], probe["prompts"]]
        want = [len(w.sdk[k]) for k in ["tools", "resources", "resourceTemplates", "prompts"]]
        if counts != want:
            raise Failure(f"the probe of {name} counted {counts}, the SDK's client lists {want}")
        w.d.wait_text("#mcp-probe-server", "mcp-servers/everything")
        w.d.wait_text("#mcp-probe-tools", str(probe["tools"]))
    w.shot("02-probe")


def browse_and_call(w):
    w.screen.select("everything")
    w.d.click("#mcp-browse-open")
    wait_until("the catalogue", lambda: (w.screen.state() or {}).get("catalog"), timeout=90)
    for tab in ["tools", "resources", "resourceTemplates", "prompts"]:
        w.d.click(f"#mcp-tab-{tab}")
        wait_until(f"the {tab} tab", lambda: w.screen.state()["tab"] == tab)
        w.shot(f"03-browse-{tab}")
    w.d.click("#mcp-tab-tools")
    w.screen.call_tool("echo", '{"message":"hello"}')
    if "Echo: hello" not in result_text(w):
        raise Failure(f"echo shows {result_text(w)!r}")
    w.screen.call_tool("echo", '{"message":"<b>bold</b>"}')
    if "Echo: <b>bold</b>" not in result_text(w) or w.app.exists("#mcp-result b"):
        raise Failure("markup in a result was not shown as text")
    w.screen.call_tool("get-env", "{}")
    text = result_text(w)
    if "e2e-sensitive-771" in text or "e2e-plain-771" not in text or "••••••" not in text:
        raise Failure("get-env does not show the sensitive variable masked and the plain one as set")
    w.screen.call_tool("get-tiny-image", "{}")
    if not w.app.exists("#mcp-result img.mcp-image"):
        raise Failure("the tiny image is not shown")
    w.shot("04-tool-result")
    w.screen.set_value("#mcp-arguments", "{not json")
    w.screen.click("#mcp-call")
    w.d.wait_text("#mcp-error-arguments", "not valid JSON")

    w.d.click("#mcp-tab-resources")
    before = json.dumps(w.screen.state()["result"])
    w.screen.click(".mcp-read")
    s = w.screen.wait_result("the resource", before)
    if s["result"]["kind"] != "resource" or not result_text(w).strip():
        raise Failure(f"the resource read gave {s['result']}")
    w.d.click("#mcp-tab-resourceTemplates")
    w.screen.click(".mcp-template")
    w.screen.set_value(".mcp-template-value", "7")
    before = json.dumps(w.screen.state()["result"])
    w.screen.click("#mcp-template-read")
    s = w.screen.wait_result("the template's resource", before)
    if s["result"]["uri"] not in ("demo://resource/dynamic/text/7", "demo://resource/dynamic/blob/7"):
        raise Failure(f"the template read {s['result']['uri']}")
    w.d.click("#mcp-tab-prompts")
    w.screen.click('.mcp-prompt[data-name="args-prompt"]')
    w.screen.set_value('.mcp-prompt-value[data-name="city"]', "Lisbon")
    before = json.dumps(w.screen.state()["result"])
    w.screen.click("#mcp-prompt-get")
    w.screen.wait_result("the prompt", before)
    if "Lisbon" not in result_text(w):
        raise Failure(f"the prompt shows {result_text(w)!r}")
    w.shot("04-prompt")


def refusals(w):
    w.d.click("#mcp-add")
    wait_until("the editor", lambda: w.app.exists("#mcp-editor"))
    w.screen.set_value("#mcp-name", "elsewhere")
    w.screen.choose("#mcp-transport", "http")
    wait_until("the address field", lambda: w.app.exists("#mcp-url"))
    w.screen.set_value("#mcp-url", "http://mcp.example.com/mcp")
    w.d.click("#mcp-save")
    w.d.wait_text("#mcp-error-url", "MCP endpoint must use https:// (http:// is only allowed for localhost)")
    if w.d.run("return document.querySelector('#mcp-name').value;") != "elsewhere":
        raise Failure("the refused form lost what was typed")
    w.shot("05-editor-refused")
    w.d.click("#mcp-cancel")
    wait_until("the editor closed", lambda: not w.app.exists("#mcp-editor"))

    w.app.ok("mcp_server_save", {"input": {"name": "sized", "transport": "stdio", "command": w.node, "args": [w.sized],
                                           "env": {"TOOL_LENGTHS": "200"}}})
    w.d.click("#rail-servers")
    w.d.click("#rail-mcp_servers")
    w.screen.select("sized")
    w.d.click("#mcp-browse-open")
    wait_until("the sized catalogue", lambda: ((w.screen.state() or {}).get("catalog") or {}).get("tools") == 1, timeout=90)
    w.d.click("#mcp-tab-tools")
    s = w.screen.call_tool("t0", '{"length": 4194305}')
    if (s["error"] or {}).get("message") != "MCP response exceeds the 4 MiB desktop safety limit":
        raise Failure(f"the call over the limit gave {s['error']}")
    w.d.wait_text("#mcp-result-error", "MCP response exceeds the 4 MiB desktop safety limit")
    w.shot("06-over-the-limit")


def edit_delete_audit(w):
    w.screen.select("everything")
    w.d.click("#mcp-edit")
    wait_until("the editor", lambda: w.app.exists("#mcp-editor"))
    if "KLV_E2E_API_TOKEN" not in w.d.text("#mcp-env-names"):
        raise Failure(f"the stored names shown: {w.d.text('#mcp-env-names')!r}")
    w.screen.set_value("#mcp-name", "everything renamed")
    w.shot("07-editor")
    w.d.click("#mcp-save")
    wait_until("the renamed server with its names", lambda: any(s["name"] == "everything renamed" and s["secrets"] == "2 variables"
                                                                   for s in w.screen.state()["servers"]))
    w.screen.select("everything http")
    w.d.click("#mcp-delete-open")
    w.d.wait_text("#mcp-delete-title", 'Delete the MCP server "everything http"?')
    if w.d.run("return document.activeElement && document.activeElement.textContent;") != "Cancel":
        raise Failure("the delete question does not start on Cancel")
    w.d.click("#mcp-delete-confirm")
    wait_until("the deleted server gone", lambda: all(s["name"] != "everything http" for s in w.screen.state()["servers"]))
    entries = w.app.ok("audit_log_list", {"query": {"limit": 200}})
    actions = {e["action"] for e in entries.get("entries", entries if isinstance(entries, list) else [])}
    for want in ["mcp.server_save", "mcp.tool_call", "mcp.server_delete"]:
        if want not in actions:
            raise Failure(f"the audit log lacks {want}: {sorted(actions)}")
    w.d.click("#rail-audit")
    # The Action column says it in words, the stored name its tooltip.
    wait_until("the audit log screen lists the MCP rows", lambda: w.d.run(
        "return [...document.querySelectorAll('table.entries td.action')].some((c) => c.title === 'mcp.server_delete'"
        " && c.textContent.startsWith('MCP server deleted'));"), timeout=30)


CASES = [add_and_probe, browse_and_call, refusals, edit_delete_audit]


class World:
    pass


def main():
    exe, node, peers_dir, artefacts, suppressions = sys.argv[1:6]
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    root = tempfile.mkdtemp(prefix="klv-mcp-e2e-")
    peers = driver = http = None
    shot = None
    w = World()
    ok = False
    try:
        w.node = node
        w.everything = os.path.join(peers_dir, "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
        w.sized = os.path.join(peers_dir, "sized.mjs")
        sdk = subprocess.run([node, os.path.join(peers_dir, "sdk_lists.mjs"), node, w.everything, "stdio"],
                             capture_output=True, text=True, timeout=60, check=True)
        w.sdk = json.loads(sdk.stdout)
        w.http_port = free_port()
        http = subprocess.Popen([node, w.everything, "streamableHttp"], env={**os.environ, "PORT": str(w.http_port)},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        peers = Peers(root)
        driver = start_webdriver(peers, sanitizer_env(suppressions), artefacts)

        def shot(name):
            x_screenshot(driver, peers.display, os.path.join(artefacts, name + ".png"))

        start_app(driver, exe, peers.home)
        app = App(driver)
        w.d, w.app, w.shot = driver, app, shot
        w.screen = Screen(driver, app)
        driver.click("#rail-mcp_servers")
        wait_until("the MCP servers screen", lambda: w.screen.state() is not None)
        started = time.monotonic()
        for case in CASES:
            case(w)
            print(f"mcp e2e: {case.__name__} passed ({time.monotonic() - started:.1f} s)")
        driver.end()
        ok = True
        print(f"mcp e2e: passed; screenshots in {artefacts}")
    except (Failure, subprocess.SubprocessError) as e:
        report_failure("mcp e2e", e, peers, lambda: shot("failure"),
                       lambda: json.dumps(w.screen.state() if hasattr(w, "screen") else None))
    finally:
        if http:
            os.killpg(http.pid, 9)
            http.wait()
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
