#!/usr/bin/env python3
"""Checks that the product's libraries form layers.

    python3 scripts/check-layers.py [build dir]     (default: build)

Reads the library graph CMake writes for the configured build tree and the
#include lines of src/, and fails, naming each edge, when
  - the product's library targets link in a cycle,
  - a library links a library of a higher layer, or
  - a file of one folder includes a header of a higher layer's folder.
The layers, bottom to top, are the table below (README.md draws the same).
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Bottom to top: (folder under src/, its library targets).
LAYERS = [
    ("Proto", ["vorda_proto", "vorda_datashared", "vorda_serialization"]),
    ("Server", ["vorda_server"]),
    ("UserInfo", ["vorda_userinfo"]),
    ("Settings", ["vorda_settings", "vorda_usettings_proto"]),
    ("Device", ["vorda_device"]),
    ("Networks", ["vorda_networks"]),
    ("Modules", ["vorda_modules"]),
    ("Mix", ["vorda_mix"]),
    ("TaskFunc", ["vorda_taskfunc"]),
    ("Select", ["vorda_select"]),
    ("Tasks", ["vorda_tasks"]),
    ("Pipelines", ["vorda_pipelines"]),
    ("WorkModes", ["vorda_workmodes"]),
    ("Command", ["vorda_command"]),
    ("Http", ["vorda_http", "vorda_http_frame"]),
    ("main", ["vorda_wiring", "vorda_main"]),
]
LEVEL_OF_FOLDER = {folder: i for i, (folder, _) in enumerate(LAYERS)}
LEVEL_OF_TARGET = {t: i for i, (_, targets) in enumerate(LAYERS) for t in targets}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z]+)/[^"]+"')


def read_graph(build_dir):
    """The link edges between product libraries, from CMake's graph."""
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, "g.dot")
        subprocess.run(["cmake", "--graphviz=" + dot, build_dir], check=True,
                       stdout=subprocess.DEVNULL)
        with open(dot) as f:
            text = f.read()
    names = dict(re.findall(r'"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', text))
    edges = set()
    for a, b in re.findall(r'"(node\d+)"\s*->\s*"(node\d+)"', text):
        src, dst = names.get(a), names.get(b)
        if src in LEVEL_OF_TARGET and dst in LEVEL_OF_TARGET and src != dst:
            edges.add((src, dst))
    return edges


def cycles(edges):
    """Strongly connected components with more than one target (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
        graph.setdefault(b, [])
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def upward_includes():
    """(file, included folder) where the included folder is a higher layer."""
    src = os.path.join(ROOT, "src")
    found = []
    for folder in sorted(LEVEL_OF_FOLDER):
        base = os.path.join(src, folder)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) not in LEVEL_OF_FOLDER:
                            continue
                        if LEVEL_OF_FOLDER[m.group(1)] > LEVEL_OF_FOLDER[folder]:
                            rel = os.path.relpath(path, ROOT)
                            found.append(f"{rel}:{number}: {folder} includes {line.strip()[9:]}"
                                         f" of the higher layer {m.group(1)}")
    return found


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    edges = read_graph(build_dir)
    problems = []
    for comp in cycles(edges):
        problems.append("cycle among " + ", ".join(comp))
    for a, b in sorted(edges):
        if LEVEL_OF_TARGET[b] > LEVEL_OF_TARGET[a]:
            problems.append(f"{a} links {b} of a higher layer")
    problems += upward_includes()
    for p in problems:
        print("check-layers: " + p, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s); the layer order is in scripts/check-layers.py"
              " and README.md", file=sys.stderr)
        return 1
    print(f"check-layers: {len(edges)} links between {len(LEVEL_OF_TARGET)} libraries, all downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
