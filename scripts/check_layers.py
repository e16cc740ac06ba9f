#!/usr/bin/env python3
"""Checks that every quoted include under src/ stays inside the table of
allowed module includes (src/layers.txt).

usage: check_layers.py <table> <src-root>
Prints one line per crossing and exits 1 when there is any."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, rest = line.partition(":")
            if not sep or not name.strip():
                sys.exit(f"{path}:{number}: expected 'module: allowed modules'")
            table[name.strip()] = rest.split()
    for name, allowed in table.items():
        for a in allowed:
            if a not in table:
                sys.exit(f"{path}: {name} names {a}, which has no line of its own")
    return table


def closure(table):
    reach = {}

    def visit(name, trail):
        if name in reach:
            return reach[name]
        if name in trail:
            sys.exit(f"the table has a cycle: {' -> '.join(trail + [name])}")
        out = set()
        for a in table[name]:
            out.add(a)
            out |= visit(a, trail + [name])
        reach[name] = out
        return out

    for name in table:
        visit(name, [])
    return reach


def module_of(relpath, table):
    """The longest table module whose folder holds relpath, or None."""
    best = None
    for name in table:
        if relpath == name or relpath.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    table_path, root = sys.argv[1], sys.argv[2]
    table = read_table(table_path)
    reach = closure(table)
    problems = []

    folders = sorted(e.name for e in os.scandir(root) if e.is_dir())
    for folder in folders:
        if module_of(folder, table) is None and not any(n.startswith(folder + "/") for n in table):
            problems.append(f"src/{folder}: folder not in {os.path.basename(table_path)}")

    for folder in folders:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for file in sorted(files):
                if not file.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, file)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                owner = module_of(rel, table)
                if owner is None:
                    problems.append(f"src/{rel}: in no module of the table")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    line = text.count("\n", 0, m.start()) + 1
                    to = module_of(target, table)
                    if to is None:
                        # The public header and headers outside src/.
                        if target.split("/", 1)[0] in folders:
                            problems.append(f"src/{rel}:{line}: includes \"{target}\" of a folder not in the table")
                        continue
                    if to != owner and to not in reach[owner]:
                        problems.append(f"src/{rel}:{line}: {owner} may not include {to} (\"{target}\")")

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print("layering ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
