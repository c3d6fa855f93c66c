// The MCP servers screen's logic against the fake bridge: what the editor sends (a blank token
// keeps the stored one, a replaced map goes whole, clearSecrets), refusals at their field with
// the form kept, the arguments skeleton, the page's own refusal of text that is not JSON, a late
// answer dropped after "Stop waiting", and the renderer's choices for what servers return.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { McpServerProfile } from "@klv/commands";
import { Client } from "../src/bridge/client";
import { argumentsSkeleton, emptyForm, fieldOf, fillTemplate, formOf, inputOf, isSensitiveName, McpModel, replacementTable, secretSummary, templateNames, transportWarning } from "../src/features/mcp/mcp";
import { readContent, readPrompt, readTool, readToolResult } from "../src/features/mcp/mcp_replies";
import { domainError, FakeBridge } from "./fake_bridge";

function profile(over: Partial<McpServerProfile> = {}): McpServerProfile {
  return {
    id: "p-1", name: "web", transport: "http", enabled: true, command: null, args: [], cwd: null, url: "https://mcp.example.com/mcp",
    envKeys: [], headerNames: ["X-Api-Key"], hasBearerToken: true, createdAt: "2026-01-01T00:00:00+00:00", updatedAt: "2026-01-01T00:00:00+00:00", ...over,
  };
}

describe("the editor's form", () => {
  test("an edit without secrets sends none, so the stored ones stay", () => {
    const input = inputOf(formOf(profile()));
    assert.equal(input.headers, null);
    assert.equal(input.bearerToken, null);
    assert.equal(input.env, null);
    assert.equal(input.clearSecrets, false);
    assert.equal(inputOf({ ...formOf(profile()), token: "   " }).bearerToken, null);
    assert.equal(inputOf({ ...formOf(profile()), token: "t-1" }).bearerToken, "t-1");
  });
  test("a replaced table is sent whole, names kept exactly, rows without a name dropped", () => {
    const rows = replacementTable(["X-Api-Key", "X-Other"]);
    assert.deepEqual(rows, [{ name: "X-Api-Key", value: "" }, { name: "X-Other", value: "" }]);
    const form = { ...formOf(profile()), headers: [{ name: "X-Api-Key", value: "v1" }, { name: "", value: "lost" }] };
    assert.deepEqual(inputOf(form).headers, { "X-Api-Key": "v1" });
    assert.equal(inputOf({ ...form, clearSecrets: true }).clearSecrets, true);
  });
  test("arguments are one per line, kept exactly; each transport sends only its own fields", () => {
    const form = { ...emptyForm(), name: "local", command: "npx", argsText: " -y\n@scope/server  \n\nlast", url: "https://x", env: [{ name: "API_KEY", value: "k" }] };
    const input = inputOf(form);
    assert.deepEqual(input.args, [" -y", "@scope/server  ", "", "last"]);
    assert.equal(input.url, null);
    assert.deepEqual(input.env, { API_KEY: "k" });
    assert.deepEqual(inputOf({ ...form, argsText: "" }).args, []);
    const http = inputOf({ ...form, transport: "http" });
    assert.deepEqual(http.args, []);
    assert.equal(http.command, null);
    assert.equal(http.env, null);
    assert.equal(transportWarning({ ...formOf(profile()), transport: "stdio" }), "Saving removes the stored variables (or headers and token) of the other transport.");
    assert.equal(transportWarning(formOf(profile())), null);
    assert.equal(transportWarning({ ...emptyForm(), transport: "http" }), null);
  });
  test("the list's secret summary and the masked names", () => {
    assert.equal(secretSummary(profile({ envKeys: ["A", "B"], headerNames: ["H"], hasBearerToken: true })), "2 variables, 1 header, token");
    assert.equal(secretSummary(profile({ headerNames: [], hasBearerToken: false })), "");
    for (const [name, masked] of [["API_KEY", true], ["github_token", true], ["MONKEY", true], ["passphrase", true], ["PATH", false], ["HOME", false]] as const)
      assert.equal(isSensitiveName(name), masked, name);
  });
});

describe("saving", () => {
  test("a refusal lands at the field its context names and the form is kept", async () => {
    const bridge = new FakeBridge().handle("mcp_server_save", () => {
      throw domainError("validation.invalid_value", "MCP endpoint must use https:// (http:// is only allowed for localhost)", { field: "url" });
    });
    const model = new McpModel(new Client(bridge));
    model.edit(profile());
    model.setForm({ url: "http://10.0.0.5/mcp", token: "typed-token" });
    assert.equal(await model.save(), null);
    assert.equal(fieldOf(model.formError), "url");
    assert.equal(model.form?.url, "http://10.0.0.5/mcp");
    assert.equal(model.form?.token, "typed-token");
    model.forgetTypedSecrets();
    assert.equal(model.form?.token, "");
    assert.equal(model.form?.url, "http://10.0.0.5/mcp");
    assert.equal(fieldOf(null), null);
  });
});

describe("calls", () => {
  test("the arguments skeleton holds the schema's required properties", () => {
    assert.equal(argumentsSkeleton(null), "{}");
    assert.equal(argumentsSkeleton({ type: "object", properties: { a: { type: "string" } } }), "{}");
    assert.deepEqual(JSON.parse(argumentsSkeleton({ properties: { a: { type: "number" }, b: { type: "string" }, c: {} }, required: ["a", "b", "c"] })), { a: 0, b: "", c: null });
  });
  test("text that is not a JSON object is refused in the page; nothing is sent", async () => {
    const bridge = new FakeBridge();
    const model = new McpModel(new Client(bridge));
    await model.callTool("p-1", "echo", "{not json");
    assert.match(model.resultError!.message, /^not valid JSON: /);
    assert.equal(model.resultError!.context.field, "arguments");
    await model.callTool("p-1", "echo", "[1]");
    assert.equal(model.resultError!.message, "tool arguments must be a JSON object");
    assert.equal(bridge.calls.length, 0);
  });
  test("after Stop waiting a late answer is dropped", async () => {
    let answer!: (v: unknown) => void;
    const bridge = new FakeBridge().handle("mcp_call_tool", () => new Promise((resolve) => (answer = resolve)));
    const model = new McpModel(new Client(bridge));
    const call = model.callTool("p-1", "echo", '{"message":"hi"}');
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(model.waiting?.what, "call");
    assert.deepEqual(bridge.calls[0]?.args, { id: "p-1", name: "echo", arguments: { message: "hi" } });
    model.stopWaiting();
    answer({ content: [{ type: "text", text: "late" }] });
    await call;
    assert.equal(model.result, null);
    assert.equal(model.waiting, null);
  });
  test("an answer is shown: the screen is told once it is there", async () => {
    const bridge = new FakeBridge().handle("mcp_probe", () => ({ serverInfo: null, protocolVersion: "2025-11-25", tools: 3, resources: 0, resourceTemplates: 0, prompts: 1 }));
    const model = new McpModel(new Client(bridge));
    const seen: (number | null)[] = [];
    model.subscribe(() => seen.push(model.probe ? model.probe.tools : null));
    await model.runProbe("p-1");
    assert.equal(seen.at(-1), 3);
  });
  test("templates are filled percent-encoded", () => {
    assert.deepEqual(templateNames("demo://x/{a}/{b}/{a}"), ["a", "b"]);
    assert.equal(fillTemplate("demo://x/{a}/{b}", { a: "one two", b: "/&?" }), "demo://x/one%20two/%2F%26%3F");
  });
});

describe("what servers return", () => {
  test("images only in the four safe types; audio and other data as their size", () => {
    const png = readContent({ type: "image", mimeType: "image/png", data: "iVBORw0KGgo=" });
    assert.equal(png.kind, "image");
    const svg = readContent({ type: "image", mimeType: "image/svg+xml", data: "PHN2Zz4=" });
    assert.deepEqual(svg, { kind: "binary", mimeType: "image/svg+xml", bytes: 5, data: "PHN2Zz4=" });
    const audio = readContent({ type: "audio", mimeType: "audio/wav", data: "AAAA" });
    assert.deepEqual(audio, { kind: "binary", mimeType: "audio/wav", bytes: 3, data: "AAAA" });
    assert.equal(readContent({ type: "image", mimeType: "image/png", data: '"><script>' }).kind, "binary");
    assert.deepEqual(readContent({ type: "resource_link", uri: "demo://r", name: "r" }), { kind: "link", uri: "demo://r", name: "r" });
    const embedded = readContent({ type: "resource", resource: { uri: "demo://b", blob: "AAAA", mimeType: "application/pdf" } });
    assert.deepEqual(embedded, { kind: "resource", uri: "demo://b", text: null, mimeType: "application/pdf", bytes: 3, data: "AAAA" });
  });
  test("isError and structured content are read; members of the wrong type are dropped", () => {
    const r = readToolResult({ isError: true, content: [{ type: "text", text: "<b>x</b>" }], structuredContent: { a: 1 } });
    assert.equal(r.isError, true);
    assert.deepEqual(r.content, [{ kind: "text", text: "<b>x</b>" }]);
    assert.deepEqual(r.structured, { a: 1 });
    assert.equal(readToolResult({ isError: "yes", content: "no" }).isError, false);
    const tool = readTool({ name: 5, description: ["x"], annotations: { readOnlyHint: true, destructiveHint: false, title: "T" } });
    assert.deepEqual(tool, { name: "", title: "T", description: null, inputSchema: null, annotations: ["readOnlyHint"] });
    assert.deepEqual(readPrompt({ name: "p", arguments: [{ name: "city", required: true }, { required: true }] }).arguments, [{ name: "city", description: null, required: true }]);
  });
});
