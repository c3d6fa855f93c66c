// Where an issue's path (`steps[2].when`, `variables.port.max`) stands in a YAML text: the line of
// the key it names, read from the YAML tree of @codemirror/lang-yaml. A path that goes further
// than the text does stops at the nearest parent found; the root is line 1. Only the editor
// bundle (and the page's tests) import this, so the page's own script does not carry the parser.
import { yamlLanguage } from "@codemirror/lang-yaml";
import type { SyntaxNode } from "@lezer/common";

export type PathPart = string | number;

// "steps[2].when" → ["steps", 2, "when"]; a key may be quoted ("variables[\"a.b\"]").
export function pathParts(path: string): PathPart[] {
  const parts: PathPart[] = [];
  const re = /([^.[\]]+)|\[(\d+)\]|\["((?:[^"\\]|\\.)*)"\]/g;
  for (const m of path.matchAll(re)) {
    if (m[1] !== undefined) parts.push(m[1]);
    else if (m[2] !== undefined) parts.push(Number(m[2]));
    else if (m[3] !== undefined) parts.push(m[3].replace(/\\(.)/g, "$1"));
  }
  return parts;
}

function lineAt(text: string, offset: number): number {
  let line = 1;
  for (let i = 0; i < offset && i < text.length; i++) if (text.charCodeAt(i) === 10) line++;
  return line;
}

// The node a value stands in, past anchors and tags.
function valueOf(node: SyntaxNode | null): SyntaxNode | null {
  let n = node;
  while (n && (n.name === "Tagged" || n.name === "Anchored")) n = n.lastChild;
  return n;
}

function keyText(text: string, key: SyntaxNode): string {
  const raw = text.slice(key.from, key.to).trim();
  if ((raw.startsWith('"') && raw.endsWith('"')) || (raw.startsWith("'") && raw.endsWith("'"))) return raw.slice(1, -1);
  return raw;
}

function children(node: SyntaxNode, name: string): SyntaxNode[] {
  const out: SyntaxNode[] = [];
  for (let c = node.firstChild; c; c = c.nextSibling) if (c.name === name) out.push(c);
  return out;
}

export function lineOfPath(text: string, path: string): number {
  const tree = yamlLanguage.parser.parse(text);
  const doc = tree.topNode.getChild("Document");
  let node = valueOf(doc?.lastChild ?? null);
  let line = 1;
  for (const part of pathParts(path)) {
    if (!node) break;
    if (typeof part === "number") {
      if (node.name !== "BlockSequence" && node.name !== "FlowSequence") break;
      const item = children(node, "Item")[part];
      if (!item) break;
      line = lineAt(text, item.from);
      node = valueOf(item.lastChild);
      // A sequence item's own first child is the "-" marker, which holds no value.
      if (node && node.name === "-") node = null;
    } else {
      if (node.name !== "BlockMapping" && node.name !== "FlowMapping") break;
      const pair = children(node, "Pair").find((p) => {
        const key = p.getChild("Key");
        return key !== null && keyText(text, key) === part;
      });
      if (!pair) break;
      line = lineAt(text, pair.from);
      const value = pair.lastChild;
      node = value && value.name !== "Key" && value.name !== ":" ? valueOf(value) : null;
    }
  }
  return line;
}
