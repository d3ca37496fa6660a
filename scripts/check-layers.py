#!/usr/bin/env python3
"""Holds the shell's modules to the layers declared in src/layers.txt.

Fails, naming the file, the line and the include, when a file of a module
includes a module on a higher line or another module of its own line, when
modules include each other in a circle, when a folder of src/ has no line,
or when a file outside src/ includes main's headers where the declaration
does not allow it.

Usage: scripts/check-layers.py [source tree]   (default: this script's tree)
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCES = {".hpp", ".cpp", ".h", ".c"}
OUTSIDE = ("tests", "fuzz", "bench")


def read_declaration(path):
    """The layers (a list of module sets, bottom first) and the main users
    (folder -> set of allowed headers; empty: all of them)."""
    layers, users, section = [], {}, "layers"
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line == "[main users]":
            section = "users"
        elif section == "layers":
            layers.append(line.split())
        else:
            folder, *headers = line.split()
            users[folder.rstrip("/")] = set(headers)
    return layers, users


def includes(path):
    """(line number, included path) of every include of the file."""
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1)


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCES)


def circles(graph):
    """Every group of modules that reach each other (Tarjan's algorithm)."""
    index, low, stack, on_stack, found, counter = {}, {}, [], set(), [], [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph[node]):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                group.append(other)
                if other == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    src = root / "src"
    layers, users = read_declaration(src / "layers.txt")
    declaration = Path("src/layers.txt")
    problems = []

    level = {}
    for number, layer in enumerate(layers):
        for module in layer:
            if module in level:
                problems.append(f"{declaration}: {module} is named twice")
            level[module] = number
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for folder in sorted(folders - level.keys()):
        problems.append(f"{declaration}: the module src/{folder}/ has no layer")
    for module in sorted(level.keys() - folders):
        problems.append(f"{declaration}: {module} is no folder of src/")

    graph = {module: set() for module in folders}
    for module in sorted(folders & level.keys()):
        for path in source_files(src / module):
            for number, included in includes(path):
                target = included.split("/", 1)[0]
                if "/" not in included or target == module or target not in level:
                    continue
                graph[module].add(target)
                where = f"{path.relative_to(root)}:{number}: includes \"{included}\""
                if level[target] > level[module]:
                    problems.append(f"{where}, but {target} lies above {module}")
                elif level[target] == level[module]:
                    problems.append(f"{where}, but {target} shares the layer of {module}")
    for group in circles(graph):
        problems.append("modules include each other in a circle: " + ", ".join(group))

    for top in OUTSIDE:
        for path in source_files(root / top):
            relative = path.relative_to(root).as_posix()
            allowed = None
            for folder, headers in users.items():
                if relative.startswith(folder + "/"):
                    allowed = headers
            for number, included in includes(path):
                if not included.startswith("main/"):
                    continue
                if allowed is None or (allowed and included not in allowed):
                    problems.append(f"{relative}:{number}: includes \"{included}\", "
                                    f"but only what runs the program's setup may "
                                    f"({declaration}, [main users])")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) against the layers of {declaration}", file=sys.stderr)
        return 1
    print(f"{len(level)} modules in {len(layers)} layers, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
