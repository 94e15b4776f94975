#!/usr/bin/env python3
"""The backend's folders in layers: a file includes only files of its own unit or of the layers below its own,
OS code reaches only the OS it is written for, and no include circle exists anywhere.

Reads every `#include "folder/..."` under backend/ (the tests excepted: they may reach any layer) and prints one
line per fault, naming what the including folder may include. Exit status 1 when there is any.

Usage: layers.py [backend folder]
"""

import os
import re
import sys

# Lowest first. A unit is a folder under backend/ (or one file); a file belongs to the longest unit that holds
# it. A unit may include its own files and those of every layer below; units of one layer include each other
# only when the layer is `shared`.
LAYERS = [
    {"name": "common", "units": ["common"], "shared": True},
    {"name": "platform interfaces", "units": ["platform"], "shared": True},
    {"name": "platform adapters", "units": ["platform/linux", "platform/windows", "platform/fake"], "shared": False},
    {"name": "kernel", "units": ["kernel"], "shared": True},
    {"name": "areas", "units": ["providers", "native"], "shared": False},
    {"name": "features", "units": ["features"], "shared": True},
    {"name": "host assembly", "units": ["hosts/common"], "shared": True},
    {"name": "hosts", "units": ["hosts/headless", "hosts/linux", "hosts/windows"], "shared": False},
    {"name": "entry point", "units": ["hosts/main.cpp"], "shared": True},
]

# Folders whose code runs on one OS only: a file under one may include only its own OS's files, and a file
# under none of them none at all (portable code reaches the OS through the platform interfaces).
OS_FOLDERS = ["linux", "windows"]

# Not part of any layer: the suites, which exercise every layer from outside.
SKIPPED = ["tests"]

SOURCE = re.compile(r"\.(h|c|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unit_of(path, layers):
    """(layer index, unit) of a path relative to backend/, or None when no unit holds it."""
    best = None
    for index, layer in enumerate(layers):
        for unit in layer["units"]:
            if path == unit or path.startswith(unit + "/"):
                if best is None or len(unit) > len(best[1]):
                    best = (index, unit)
    return best


def os_of(path):
    parts = path.split("/")[:-1]
    found = [name for name in OS_FOLDERS if name in parts]
    return found[0] if found else None


def allowed(index, unit, layers):
    """What `unit` may include, in words."""
    own = [unit]
    if layers[index]["shared"]:
        own = layers[index]["units"]
    below = [u for layer in layers[:index] for u in layer["units"]]
    # Less what the OS rule takes away again.
    reachable = [u for u in own + below if os_of(u + "/") in (None, os_of(unit + "/"))]
    return ", ".join(reachable)


def read_graph(root):
    """File (relative to root) -> the files it includes by a path under root."""
    graph = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder != "." and rel_folder.split(os.sep)[0] in SKIPPED:
            dirs[:] = []
            continue
        dirs.sort()
        for name in sorted(files):
            if not SOURCE.search(name):
                continue
            path = os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, "/")
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            # "folder/..." names a file under backend/; a bare name is a neighbour of the test or tool that
            # includes it.
            graph[path] = [
                target
                for target in INCLUDE.findall(text)
                if "/" in target and os.path.isdir(os.path.join(root, target.split("/")[0]))
            ]
    return graph


def layer_faults(graph, layers=LAYERS):
    faults = []
    for path, targets in sorted(graph.items()):
        at = unit_of(path, layers)
        if at is None:
            faults.append(f"{path} is in no layer")
            continue
        index, unit = at
        for target in targets:
            to = unit_of(target, layers)
            if to is None:
                faults.append(f"{path} includes {target}, which is in no layer")
                continue
            to_index, to_unit = to
            same_unit = to_unit == unit
            ok = same_unit or to_index < index or (to_index == index and layers[index]["shared"])
            if not ok:
                faults.append(
                    f"{path} ({layers[index]['name']}) includes {target} ({layers[to_index]['name']}); "
                    f"{unit} may include only: {allowed(index, unit, layers)}"
                )
            source_os, target_os = os_of(path), os_of(target)
            if target_os is not None and source_os != target_os:
                where = f"{source_os} code" if source_os else "portable code"
                faults.append(f"{path} ({where}) includes {target}, which is {target_os} code")
    return faults


def cycle_faults(graph):
    """Every include circle, once each, as the files around it."""
    faults = []
    state = {}  # path -> 1 while on the stack, 2 when done
    stack = []

    def visit(path):
        state[path] = 1
        stack.append(path)
        for target in graph.get(path, []):
            if state.get(target) == 1:
                circle = stack[stack.index(target) :] + [target]
                faults.append("include circle: " + " -> ".join(circle))
            elif target not in state:
                visit(target)
        stack.pop()
        state[path] = 2

    for path in sorted(graph):
        if path not in state:
            visit(path)
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    graph = read_graph(root)
    if not graph:
        print(f"no sources under {root}")
        return 1
    faults = layer_faults(graph) + cycle_faults(graph)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(graph)} files, {sum(len(t) for t in graph.values())} includes, all in order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
