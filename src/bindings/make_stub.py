"""Writes the type stub of vortan_module from its template and the module's texts.

    python make_stub.py engine_texts.h vortan_module.pyi.in vortan_module.pyi

The docstrings live once, in engine_texts.h (the texts the module's help shows); the template holds the stub's
types, and @kName@ (between the docstring's quotes) where the text kName belongs.
"""

from __future__ import annotations

import ast
import re
import sys
from pathlib import Path

CONSTANT = re.compile(r"inline constexpr char (k\w+)\[\] =((?:\s*\"(?:[^\"\\]|\\.)*\")+);")
PIECE = re.compile(r"\"(?:[^\"\\]|\\.)*\"")
PLACEHOLDER = re.compile(r"@(k\w+)@")


def texts_of(header: str) -> dict[str, str]:
    """Every string constant of the header, its adjacent literals joined and their escapes read."""
    return {name: "".join(ast.literal_eval(piece) for piece in PIECE.findall(body))
            for name, body in CONSTANT.findall(header)}


def main() -> None:
    header, template, output = (Path(argument) for argument in sys.argv[1:4])
    texts = texts_of(header.read_text(encoding="utf-8"))

    def text(match: re.Match[str]) -> str:
        if match.group(1) not in texts:
            raise SystemExit(f"{template}: no text {match.group(1)} in {header}")
        return texts[match.group(1)]

    stub = PLACEHOLDER.sub(text, template.read_text(encoding="utf-8"))
    if not output.exists() or output.read_text(encoding="utf-8") != stub:
        output.write_text(stub, encoding="utf-8")


if __name__ == "__main__":
    main()
