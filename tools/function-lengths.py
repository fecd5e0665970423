#!/usr/bin/env python3
"""The lengths of the C++ functions in the given files (default: the
scalable engine), longest first: a body opens with a line that is only
"{" (the style of .clang-format puts a function's brace on its own line)
and ends at the "}" of the same indentation.
    tools/function-lengths.py [--over N] [FILE ...]
With --over N only the functions longer than N lines are listed, and the
exit status is 1 when there are any."""
import glob
import re
import sys


def functions(path):
    lines = open(path).read().split("\n")
    for i, line in enumerate(lines):
        m = re.match(r"^( *)\{$", line)
        if not m:
            continue
        close = m.group(1) + "}"
        j = next((j for j in range(i + 1, len(lines)) if lines[j] == close), None)
        if j is None:
            continue
        k = i - 1
        while k > 0 and "(" not in lines[k] and lines[k].strip():
            k -= 1
        name = re.sub(r"\s+", " ", lines[k].strip())[:90]
        yield j - k + 1, k + 1, name


def main(argv):
    over = 0
    if argv[:1] == ["--over"]:
        over, argv = int(argv[1]), argv[2:]
    files = argv or sorted(glob.glob("src/scalable/*.cpp") + glob.glob("src/scalable/*.h"))
    found = sorted(((n, f, at, name) for f in files for n, at, name in functions(f)), reverse=True)
    found = [x for x in found if x[0] > over]
    for n, f, at, name in found:
        print(f"{n:5d}  {f}:{at}  {name}")
    return 1 if over and found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
