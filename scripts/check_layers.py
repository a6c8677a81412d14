#!/usr/bin/env python3
"""Fails when the code under src/ breaks one of the house rules that a reading can check.

A module is a folder directly under src/; module A depends on module B when a file in src/A
includes "B/...". The rules:

- The layers point one way, so this graph has to be free of cycles. Each loop found is printed
  with one include that makes every edge of it, so the fix is easy to find.
- A module's internal.hpp is its own: no other module includes it.
- Every background thread is a job of the job runtime (src/lib/jobs.*), which stops and joins it
  at quit: no std::thread or std::jthread elsewhere, apart from the few owners named below.
- A module logs under one target, app_lib::<its folder> (app_lib for src/lib and the assembly),
  apart from the targets that the system's own log texts name for a module's lines.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)
# A module's private header: internal.hpp or <name>_internal.hpp, in the module or a folder of it.
INTERNAL_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/(?:[^"]*/)?(?:[a-z_]+_)?internal\.hpp"',
                              re.MULTILINE)
# A thread type named (held or started), not one of its static members (hardware_concurrency).
THREAD = re.compile(r'\bstd::j?thread\b(?!::)')
# Files that may own a thread of their own, and why.
THREAD_OWNERS = {
    "lib/jobs.hpp": "the job runtime",
    "lib/jobs.cpp": "the job runtime",
    "lib/app.hpp": "the task pool's workers, which the application handle joins",
    "lib/app.cpp": "the task pool's workers, which the application handle joins",
    "util/spawn.cpp": "the spawner: children are tied to the thread that forks them, so it lives"
                      " as long as the process (below the job runtime's layer)",
}
LOG_TARGET = re.compile(r'"(app_lib(?:::[A-Za-z_]+)?)"')
LOG_CALL_LITERAL = re.compile(r'\blog::(?:error|warn|info|debug|trace)\(\s*"([^"]*)"')
# Targets the system's log texts name for lines written outside the module of that name.
NAMED_TARGETS = {
    "db": {"app_lib"},  # "Database reset: {} -> {}"
    "recording": {"app_lib::sessions", "app_lib::call_app_detection"},
    "audio_dsp": {"app_lib::channel_align"},
    "platform": {"app_lib::recording"},  # the capture's process loopback
    "llama_sidecar": {"app_lib::notes"},  # the notes stream's lines
    "notes": {"app_lib::sessions"},  # the case overview after a note import
    "download": {"app_lib::llama_sidecar"},
}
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


def module_files(src):
    for module in sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))):
        for root, _, files in os.walk(os.path.join(src, module)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(root, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield module, os.path.relpath(path, src), f.read()


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def code_only(text):
    """The text with // comments blanked (lengths kept), so a comment naming a type is no use."""
    return re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)), text)


def rule_faults(src):
    faults = []
    for module, rel, text in module_files(src):
        code = code_only(text)
        for match in INTERNAL_INCLUDE.finditer(code):
            if match.group(1) != module:
                faults.append(f"src/{rel}:{line_of(code, match.start())}: includes "
                              f"a private header of {match.group(1)}, which is that module's own")
        if rel not in THREAD_OWNERS:
            for match in THREAD.finditer(code):
                faults.append(f"src/{rel}:{line_of(code, match.start())}: {match.group(0)} "
                              "outside the job runtime: start a job (app.jobs().start/launch)")
        own = "app_lib" if module in ("lib", "app") else f"app_lib::{module}"
        allowed = {own} | NAMED_TARGETS.get(module, set())
        for match in LOG_TARGET.finditer(code):
            if match.group(1) not in allowed:
                faults.append(f"src/{rel}:{line_of(code, match.start())}: log target "
                              f"{match.group(1)} in module {module} (its target is {own})")
        for match in LOG_CALL_LITERAL.finditer(code):
            if not match.group(1).startswith("app_lib"):
                faults.append(f"src/{rel}:{line_of(code, match.start())}: log target "
                              f"\"{match.group(1)}\" in module {module} (its target is {own})")
    return faults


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
    faults = rule_faults(src)
    for fault in faults:
        print("rules: " + fault)
    if not components:
        count = sum(len(d) for d in edges.values())
        print(f"layers: {len(edges)} modules, {count} include edges, no loop")
        return 1 if faults else 0
    for component in components:
        print("layers: loop between modules: " + ", ".join(component))
        cycle = one_cycle(edges, component)
        print("  " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"    {a} -> {b}  ({edges[a][b]})")
    return 1


if __name__ == "__main__":
    sys.exit(main())
