#!/usr/bin/env python3
"""Counts non-blank, non-comment lines of the code and of its tests.

  tools/code_lines.py [repository]

Code is the library, the host layer, the interface and the shared layouts
(src/, host/, include/, layout/); tests are everything under tests/ (the
harness and the check scripts included, the fault list's data excluded).
Prints the counts and ratios twice: for the C and C++ sources alone
(the measure the project keeps: tests at most half the code, about a
third of the whole) and for every file, build and check scripts included.
"""
import pathlib
import re
import sys

C_LIKE = {".c", ".cpp", ".h"}
HASH_COMMENTED = {".py", ".cmake", ".txt", ".sh"}


def lines(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    if path.suffix in C_LIKE:
        text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
        text = re.sub(r"//[^\n]*", "", text)
    elif path.suffix in HASH_COMMENTED or path.name == "CMakeLists.txt":
        text = re.sub(r'(?m)^\s*#[^\n]*', "", text)
        if path.suffix == ".py":
            text = re.sub(r'"""(.*?)"""', lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    else:
        return 0
    return sum(1 for line in text.splitlines() if line.strip())


def count(root, folders, skip=(), sources_only=False):
    total = 0
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if sources_only and path.suffix not in C_LIKE:
                continue
            if path.is_file() and not any(part in skip for part in path.relative_to(root).parts):
                total += lines(path)
    return total


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    for label, sources_only in (("C/C++ sources", True), ("all files", False)):
        code = count(root, ["src", "host", "include", "layout"], sources_only=sources_only)
        tests = count(root, ["tests"], skip={"faults"}, sources_only=sources_only)
        print(f"{label}: code {code}  tests {tests}  tests/code {tests / code:.2f}"
              f"  tests/all {tests / (code + tests):.2f}")


if __name__ == "__main__":
    main()
