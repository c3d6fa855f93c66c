#!/usr/bin/python3
"""Compresses the files of a folder into a C++ table of assets.

usage: embed_assets.py <folder> <output.cpp>

Every regular file under the folder becomes one entry: its path relative to the folder (with "/"),
its MIME type, its zlib-compressed bytes and its original size. The output is rewritten only when
its content changes, so that an unchanged folder does not rebuild the library.
"""
import os
import sys
import zlib

MIME = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
    ".woff": "font/woff",
    ".ttf": "font/ttf",
    ".txt": "text/plain; charset=utf-8",
    ".wasm": "application/wasm",
}


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    folder, output = sys.argv[1], sys.argv[2]
    entries = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            with open(full, "rb") as f:
                data = f.read()
            mime = MIME.get(os.path.splitext(name)[1].lower(), "application/octet-stream")
            entries.append((rel, mime, zlib.compress(data, 9), len(data)))
    out = ["// Generated from the ui/ folder at build time. Do not edit.",
           '#include "app/shell/asset_table.hpp"', "", "namespace klv::shell::assets {",
           "namespace {"]
    for i, (_, _, packed, _) in enumerate(entries):
        body = ",".join(str(b) for b in packed)
        out.append(f"const unsigned char kData{i}[] = {{{body}}};")
    out.append("}  // namespace")
    out.append("const PackedAsset kTable[] = {")
    for i, (rel, mime, packed, size) in enumerate(entries):
        out.append(f"    {{{c_string(rel)}, {c_string(mime)}, kData{i}, {len(packed)}, {size}}},")
    if not entries:
        out.append('    {"", "", nullptr, 0, 0},')
    out.append("};")
    out.append(f"const std::size_t kTableSize = {len(entries)};")
    out.append("}  // namespace klv::shell::assets")
    text = "\n".join(out) + "\n"
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
