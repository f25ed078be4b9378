#!/usr/bin/env python3
"""Generates the result-code header and table from result_codes.tsv."""
import os
import sys

# Codes that the object model header already defines.
PREDEFINED = {"S_OK", "S_FALSE", "E_NOTIMPL", "E_POINTER", "E_FAIL", "E_UNEXPECTED",
              "E_OUTOFMEMORY", "E_INVALIDARG"}
KINDS = {"": "Lookup", "database": "Database", "composed": "Composed", "literal": "Literal",
         "refdlg": "RefDlg"}


def c_string(text):
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("\\\\n", "\\n")
    return '"' + out + '"'


def main():
    src, outdir = sys.argv[1], sys.argv[2]
    rows = []
    with open(src, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 5:
                sys.exit(f"{src}:{n}: expected 5 tab-separated columns")
            code, name, number, special, text = parts
            if special not in KINDS:
                sys.exit(f"{src}:{n}: unknown special kind {special!r}")
            value = int(code, 16)
            rows.append((value, name, int(number) if number else -1, special, text))
    rows.sort(key=lambda r: r[0] if r[0] < 0x80000000 else r[0] - (1 << 32))
    seen_codes = set()
    for r in rows:
        if r[0] in seen_codes:
            sys.exit(f"duplicate code 0x{r[0]:08X}")
        seen_codes.add(r[0])

    os.makedirs(os.path.join(outdir, "platform"), exist_ok=True)
    hdr = ["// Generated from result_codes.tsv; do not edit.", "#pragma once", "",
           "#include <cstddef>", "", '#include "platform/Com.h"', ""]
    names = set()
    for value, name, _, _, _ in rows:
        if not name or name in PREDEFINED or name in names:
            continue
        names.add(name)
        hdr.append(f"constexpr HRESULT {name} = static_cast<HRESULT>(0x{value:08X}u);")
    hdr += ["", "namespace plat {", "",
            "enum class ResultCodeKind { Lookup, Database, Composed, Literal, RefDlg };", "",
            "struct ResultCodeRow {",
            "  HRESULT code;",
            "  const char* name;    // empty for rows without a symbolic name",
            "  int number;          // string number; -1 when the text is not looked up by number",
            "  ResultCodeKind kind;",
            "  const char* text;    // English default",
            "};", "",
            "// The row of a code, or null.",
            "const ResultCodeRow* findResultCode(HRESULT code);",
            "// The whole table, ordered by code as a signed number.",
            "const ResultCodeRow* resultCodeTable(size_t& count);",
            "// The symbolic name of a code (\"E_ZLC_WAIT\"), or empty.",
            "const char* resultCodeName(HRESULT code);", "",
            "}  // namespace plat", ""]
    with open(os.path.join(outdir, "platform", "ResultCodes.h"), "w") as f:
        f.write("\n".join(hdr))

    src_lines = ["// Generated from result_codes.tsv; do not edit.",
                 '#include "platform/ResultCodes.h"', "", "#include <algorithm>", "",
                 "namespace plat {", "namespace {", "const ResultCodeRow kRows[] = {"]
    for value, name, number, special, text in rows:
        src_lines.append(f"    {{static_cast<HRESULT>(0x{value:08X}u), {c_string(name)}, {number}, "
                         f"ResultCodeKind::{KINDS[special]}, {c_string(text)}}},")
    src_lines += ["};", "}  // namespace", "",
                  "const ResultCodeRow* findResultCode(HRESULT code) {",
                  "  auto it = std::lower_bound(std::begin(kRows), std::end(kRows), code,",
                  "                             [](const ResultCodeRow& r, HRESULT c) { return r.code < c; });",
                  "  return (it != std::end(kRows) && it->code == code) ? it : nullptr;",
                  "}", "",
                  "const ResultCodeRow* resultCodeTable(size_t& count) {",
                  "  count = std::size(kRows);",
                  "  return kRows;",
                  "}", "",
                  "const char* resultCodeName(HRESULT code) {",
                  "  const ResultCodeRow* r = findResultCode(code);",
                  "  return r ? r->name : \"\";",
                  "}", "",
                  "}  // namespace plat", ""]
    with open(os.path.join(outdir, "ResultCodeTable.cpp"), "w") as f:
        f.write("\n".join(src_lines))


if __name__ == "__main__":
    main()
