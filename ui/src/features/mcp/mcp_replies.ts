// Checked readers of what MCP servers answer (the catalogue's entries, the handshake answer and
// call results reach the page as free JSON): every member is taken only when it has the type
// expected, and everything else is dropped, so a hostile server cannot hand the views a shape
// they do not expect.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

function obj(v: unknown): Record<string, unknown> | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}
function str(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export interface ServerInfo {
  name: string | null;
  title: string | null;
  version: string | null;
  instructions: string | null;
  protocolVersion: string | null;
}

export function readServerInfo(v: unknown): ServerInfo {
  const o = obj(v) ?? {};
  const info = obj(o.serverInfo) ?? {};
  return {
    name: str(info.name),
    title: str(info.title),
    version: str(info.version),
    instructions: str(o.instructions),
    protocolVersion: str(o.protocolVersion),
  };
}

export interface ToolEntry {
  name: string;
  title: string | null;
  description: string | null;
  inputSchema: unknown;
  annotations: string[];
}

// The annotations a tool declares true (readOnlyHint, destructiveHint, ...), as badges.
export function readTool(v: unknown): ToolEntry {
  const o = obj(v) ?? {};
  const a = obj(o.annotations) ?? {};
  const annotations = Object.keys(a).filter((k) => a[k] === true);
  return { name: str(o.name) ?? "", title: str(o.title) ?? str(a.title), description: str(o.description), inputSchema: o.inputSchema ?? null, annotations };
}

export interface ResourceEntry {
  uri: string;
  name: string | null;
  title: string | null;
  description: string | null;
  mimeType: string | null;
}

export function readResource(v: unknown): ResourceEntry {
  const o = obj(v) ?? {};
  return { uri: str(o.uri) ?? "", name: str(o.name), title: str(o.title), description: str(o.description), mimeType: str(o.mimeType) };
}

export interface TemplateEntry {
  uriTemplate: string;
  name: string | null;
  title: string | null;
  description: string | null;
}

export function readTemplate(v: unknown): TemplateEntry {
  const o = obj(v) ?? {};
  return { uriTemplate: str(o.uriTemplate) ?? "", name: str(o.name), title: str(o.title), description: str(o.description) };
}

export interface PromptArgument {
  name: string;
  description: string | null;
  required: boolean;
}
export interface PromptEntry {
  name: string;
  title: string | null;
  description: string | null;
  arguments: PromptArgument[];
}

export function readPrompt(v: unknown): PromptEntry {
  const o = obj(v) ?? {};
  const args = list(o.arguments).map((a) => {
    const x = obj(a) ?? {};
    return { name: str(x.name) ?? "", description: str(x.description), required: x.required === true };
  });
  return { name: str(o.name) ?? "", title: str(o.title), description: str(o.description), arguments: args.filter((a) => a.name !== "") };
}

// One item of a tool result, a prompt message or resource contents, as the views show it.
export type ContentView =
  | { kind: "text"; text: string }
  | { kind: "image"; mimeType: string; data: string }
  | { kind: "binary"; mimeType: string; bytes: number; data: string }
  | { kind: "link"; uri: string; name: string | null }
  | { kind: "resource"; uri: string; text: string | null; mimeType: string | null; bytes: number | null; data: string | null };

// Images are shown only in the formats a browser decodes safely and the page expects.
export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];

// The decoded size of Base64 data.
export function base64Bytes(data: string): number {
  const clean = data.replace(/\s/g, "");
  const pad = clean.endsWith("==") ? 2 : clean.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((clean.length * 3) / 4) - pad);
}

export function readContent(v: unknown): ContentView {
  const o = obj(v) ?? {};
  const type = str(o.type);
  const mimeType = str(o.mimeType) ?? "application/octet-stream";
  if (type === "text") return { kind: "text", text: str(o.text) ?? "" };
  if (type === "image" || type === "audio") {
    const data = str(o.data) ?? "";
    if (type === "image" && IMAGE_TYPES.includes(mimeType) && /^[A-Za-z0-9+/=\s]*$/.test(data)) return { kind: "image", mimeType, data };
    return { kind: "binary", mimeType, bytes: base64Bytes(data), data };
  }
  if (type === "resource_link") return { kind: "link", uri: str(o.uri) ?? "", name: str(o.name) };
  if (type === "resource") return readResourceContents(o.resource);
  return { kind: "text", text: JSON.stringify(v) };
}

// One member of a resource read's `contents` (or an embedded resource).
export function readResourceContents(v: unknown): ContentView & { kind: "resource" } {
  const o = obj(v) ?? {};
  const blob = str(o.blob);
  return { kind: "resource", uri: str(o.uri) ?? "", text: str(o.text), mimeType: str(o.mimeType), bytes: blob === null ? null : base64Bytes(blob), data: blob };
}

export interface ToolResult {
  isError: boolean;
  content: ContentView[];
  structured: unknown;
}

export function readToolResult(v: unknown): ToolResult {
  const o = obj(v) ?? {};
  return { isError: o.isError === true, content: list(o.content).map(readContent), structured: o.structuredContent ?? null };
}

export interface PromptMessage {
  role: string;
  content: ContentView;
}
export function readPromptResult(v: unknown): { description: string | null; messages: PromptMessage[] } {
  const o = obj(v) ?? {};
  return {
    description: str(o.description),
    messages: list(o.messages).map((m) => {
      const x = obj(m) ?? {};
      return { role: str(x.role) ?? "", content: readContent(x.content) };
    }),
  };
}

export function readResourceResult(v: unknown): ContentView[] {
  return list(obj(v)?.contents).map(readResourceContents);
}
