#!/usr/bin/env python3
"""Fails when the modules under src/ include each other in a loop.

A module is a folder directly under src/; module A depends on module B when a file in src/A
includes "B/...". The layers must point one way, so this graph has to be free of cycles. Each
loop found is printed with one include that makes every edge of it, so the fix is easy to find.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc")


def build_graph(src):
    modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    known = set(modules)
    edges = {m: {} for m in modules}  # module -> {dependency: "file:line" of one include}
    for module in modules:
        for root, _, files in os.walk(os.path.join(src, module)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    target = match.group(1)
                    if target == module or target not in known:
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    where = f"{os.path.relpath(path, os.path.dirname(src))}:{line}"
                    edges[module].setdefault(target, where)
    return edges


def strongly_connected(edges):
    """Tarjan's algorithm; returns the components of more than one module (and self-loops)."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1 or v in edges[v]:
                out.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def one_cycle(edges, component):
    """A shortest loop through the first module of a component, as a list of modules."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(edges[v]):
            if w not in members:
                continue
            if w == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if w not in previous:
                previous[w] = v
                queue.append(w)
    return [start, start]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(os.path.abspath(root), "src")
    edges = build_graph(src)
    components = strongly_connected(edges)
    if not components:
        count = sum(len(d) for d in edges.values())
        print(f"layers: {len(edges)} modules, {count} include edges, no loop")
        return 0
    for component in components:
        print("layers: loop between modules: " + ", ".join(component))
        cycle = one_cycle(edges, component)
        print("  " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"    {a} -> {b}  ({edges[a][b]})")
    return 1


if __name__ == "__main__":
    sys.exit(main())
