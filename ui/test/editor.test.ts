// The editor's model against the fake bridge: what each open gives, the unsaved mark, the line
// separator kept, saves with the version held, the conflict's answers, a failed save keeping the
// text, and the close question.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { EditorModel, lineSeparatorOf, modeOf, separatorName, tooLargeText } from "../src/features/editor/editor_model";
import { readTextOpen } from "../src/features/editor/replies";
import { domainError, FakeBridge } from "./fake_bridge";

const V1 = { size: 8, modified: 100, sha256: "a".repeat(64) };
const V2 = { size: 9, modified: 200, sha256: "b".repeat(64) };

function world(content = "a\r\nb\r\nc\r\n") {
  const bridge = new FakeBridge();
  let serverText = content;
  bridge.handle("sftp_text_open", () => ({ kind: "text", content: serverText, version: V1 }));
  const model = new EditorModel(new Client(bridge), () => 1_700_000_000_000);
  return { bridge, model, setServer: (t: string) => (serverText = t) };
}

describe("editor model", () => {
  test("an open gives a text tab once per file, with its separator", async () => {
    const { bridge, model } = world();
    const tab = await model.open("srv", "web-1", "/etc/app.conf");
    assert.equal(tab.state, "text");
    assert.equal(tab.separator, "\r\n");
    assert.equal(separatorName(tab.separator), "CRLF");
    assert.equal(tab.dirty, false);
    const again = await model.open("srv", "web-1", "/etc/app.conf");
    assert.equal(again, tab);
    assert.equal(model.tabs.length, 1);
    assert.equal(bridge.calls.filter((c) => c.name === "sftp_text_open").length, 1);
    assert.equal(lineSeparatorOf("one\ntwo\r\n"), "\n");
    assert.equal(lineSeparatorOf("no break"), "\n");
    assert.equal(modeOf("/etc/nginx/sites/site.conf"), "nginx");
    assert.equal(modeOf("/srv/compose.YML"), "yaml");
    assert.equal(modeOf("/srv/Dockerfile"), "dockerfile");
    assert.equal(modeOf("/srv/README"), "plain");
  });

  test("the panes of files the editor does not open", async () => {
    const bridge = new FakeBridge();
    const answers: unknown[] = [{ kind: "too_large", size: 6 * 1024 * 1024, limit: 5 * 1024 * 1024 }, { kind: "binary" }, { kind: "not_utf8" }];
    bridge.handle("sftp_text_open", () => answers.shift());
    const model = new EditorModel(new Client(bridge));
    const large = await model.open("srv", "web-1", "/a");
    assert.equal(large.state, "too_large");
    assert.equal(tooLargeText(large.size!, large.limit!), "6 MiB is more than the 5 MiB the editor opens (Settings → Editor)");
    assert.equal((await model.open("srv", "web-1", "/b")).state, "binary");
    assert.equal((await model.open("srv", "web-1", "/c")).state, "not_utf8");
    assert.throws(() => readTextOpen({ kind: "html" }));
  });

  test("a save sends the version it holds and takes the new one", async () => {
    const { bridge, model } = world();
    const tab = await model.open("srv", "web-1", "/etc/app.conf");
    model.setText(tab.key, "a\r\nB\r\nc\r\n");
    assert.equal(tab.dirty, true);
    bridge.handle("sftp_text_save", () => ({ kind: "saved", version: V2 }));
    assert.equal(await model.save(tab.key), "saved");
    const sent = bridge.calls.find((c) => c.name === "sftp_text_save")!.args;
    assert.deepEqual(sent, { serverId: "srv", path: "/etc/app.conf", content: "a\r\nB\r\nc\r\n", expected: V1, overwrite: false });
    assert.equal(tab.dirty, false);
    assert.deepEqual(tab.version, V2);
    assert.equal(tab.lastSaved, 1_700_000_000_000);
  });

  test("a save of the text as opened or saved writes nothing; an overwrite is always written", async () => {
    const { bridge, model } = world();
    const tab = await model.open("srv", "web-1", "/etc/app.conf");
    let writes = 0;
    bridge.handle("sftp_text_save", () => (writes++, { kind: "saved", version: V2 }));
    assert.equal(await model.save(tab.key), "unchanged");
    // Typed and typed back: nothing to write, and no unsaved mark.
    const opened = model.text(tab.key);
    model.setText(tab.key, opened + "x");
    model.setText(tab.key, opened);
    assert.equal(tab.dirty, true);
    assert.equal(await model.save(tab.key), "unchanged");
    assert.equal(tab.dirty, false);
    assert.equal(writes, 0);
    model.setText(tab.key, "changed\n");
    assert.equal(await model.save(tab.key), "saved");
    assert.equal(await model.save(tab.key), "unchanged");
    assert.equal(await model.save(tab.key, true), "saved");
    assert.equal(writes, 2);
  });

  test("a failed save keeps the text and the mark", async () => {
    const { bridge, model } = world();
    const tab = await model.open("srv", "web-1", "/big");
    model.setText(tab.key, "mine");
    bridge.handle("sftp_text_save", () => {
      throw domainError("validation.invalid_value", "the editor saves files of up to 64 MiB", { field: "content" });
    });
    assert.equal(await model.save(tab.key), "failed");
    assert.equal(tab.dirty, true);
    assert.equal(model.text(tab.key), "mine");
    assert.equal(tab.error!.message, "the editor saves files of up to 64 MiB");
    assert.deepEqual(tab.version, V1);
  });

  test("the conflict's answers", async () => {
    const { bridge, model, setServer } = world("old\n");
    const tab = await model.open("srv", "web-1", "/f");
    model.setText(tab.key, "mine\n");
    const saves: boolean[] = [];
    bridge.handle("sftp_text_save", (args) => {
      saves.push(args.overwrite as boolean);
      return args.overwrite ? { kind: "saved", version: V2 } : { kind: "conflict" };
    });
    bridge.handle("clipboard_write_text", () => null);
    assert.equal(await model.save(tab.key), "conflict");
    assert.equal(tab.conflict, true);
    assert.equal(tab.dirty, true);
    // Copy my text keeps the dialog; Keep editing closes it and keeps the text.
    await model.resolve(tab.key, "copy");
    assert.deepEqual(bridge.calls.at(-1), { name: "clipboard_write_text", args: { text: "mine\n" } });
    assert.equal(tab.conflict, true);
    await model.resolve(tab.key, "keep");
    assert.equal(tab.conflict, false);
    assert.equal(model.text(tab.key), "mine\n");
    // Overwrite resends with overwrite true.
    assert.equal(await model.save(tab.key), "conflict");
    await model.resolve(tab.key, "overwrite");
    assert.deepEqual(saves, [false, false, true]);
    assert.equal(tab.dirty, false);
    // Reload takes the server's text and clears the mark.
    model.setText(tab.key, "lost\n");
    assert.equal(await model.save(tab.key), "conflict");
    setServer("theirs\n");
    await model.resolve(tab.key, "reload");
    assert.equal(model.text(tab.key), "theirs\n");
    assert.equal(tab.dirty, false);
    assert.equal(tab.conflict, false);
  });

  test("closing an unsaved tab asks first", async () => {
    const { model } = world();
    const a = await model.open("srv", "web-1", "/a");
    const b = await model.open("srv", "web-1", "/b");
    model.setText(b.key, "changed");
    assert.equal(model.close(b.key), false);
    assert.equal(model.closing, b.key);
    model.cancelClose();
    assert.equal(model.tabs.length, 2);
    assert.equal(model.close(b.key, true), true);
    assert.equal(model.active, a.key);
    assert.equal(model.close(a.key), true);
    assert.equal(model.active, null);
  });
});
