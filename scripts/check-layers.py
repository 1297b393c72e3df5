#!/usr/bin/env python3
"""Fails on an include that points up a layer, on a cycle between folders, and on a heavy or OS-specific
header outside the few places allowed to hold it.

Layers, lowest first: core -> platform -> shared services -> subsystems -> shell -> app. A file may include
its own layer and the ones below; folders of one layer may use each other only without forming a cycle.
The helper programs under sidecars/ sit beside app: they may use everything below shell.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LAYERS = [
    ("core", {"core"}),
    ("platform", {"platform"}),
    ("shared services", {"paths", "commands", "net", "supervision"}),
    ("subsystems", {"workspace", "content", "scheduler", "engine", "orchestrator", "quillion_server",
                    "opencode_router", "sandbox", "maintenance", "account", "updater"}),
    ("shell", {"shell"}),
    ("app", {"app"}),
]
RANK = {folder: i for i, (_, folders) in enumerate(LAYERS) for folder in folders}
SIDECAR_RANK = RANK["app"]

# System headers that only a platform face may include: (pattern, allowed path prefixes, what it is).
CONFINED = [
    (re.compile(r"<(gtk|gdk|glib|gio|webkit|libsoup|JavaScriptCore)[^>]*>"), ("src/shell/linux/",),
     "GTK/WebKit"),
    (re.compile(r"<sys/inotify\.h>"), ("src/platform/",), "inotify"),
    (re.compile(r"<boost/"), ("src/net/",), "Boost.Asio/Beast"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^">]+)[">]')


def folder_of(rel):
    """Top folder of a path under src/ (or the sidecar program), e.g. 'shell' for 'shell/linux/x.cpp'."""
    return rel.split("/", 1)[0]


def rank_of(folder):
    return RANK.get(folder)


def main():
    problems = []
    edges = {}
    sources = []
    for base in ("src", "sidecars"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, base)):
            for name in files:
                if name.endswith((".cpp", ".h", ".hpp", ".cc")):
                    sources.append(os.path.relpath(os.path.join(dirpath, name), ROOT))
    for path in sorted(sources):
        top, rest = path.split("/", 1)
        if top == "sidecars":
            own, own_rank = "sidecars/" + folder_of(rest), SIDECAR_RANK
        else:
            own = folder_of(rest)
            own_rank = rank_of(own)
            if own_rank is None:
                problems.append(f"{path}: folder src/{own} has no layer (add it to scripts/check-layers.py)")
                continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, target = m.groups()
                if kind == "<":
                    for pattern, allowed, what in CONFINED:
                        if pattern.search(line) and not path.startswith(allowed):
                            problems.append(f"{path}:{number}: {what} header {target} outside {', '.join(allowed)}")
                    continue
                dest = folder_of(target)
                dest_rank = rank_of(dest)
                if dest_rank is None or dest == own:
                    continue
                if top == "sidecars" and dest in ("shell", "app"):
                    problems.append(f"{path}:{number}: a helper program includes {target} ({dest} belongs to the window app)")
                elif dest_rank > own_rank:
                    problems.append(f"{path}:{number}: includes {target}, a layer above "
                                    f"({own} is {LAYERS[own_rank][0]}, {dest} is {LAYERS[dest_rank][0]})")
                edges.setdefault(own, set()).add(dest)

    # Folder cycles (within a layer; across layers they already failed above).
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("folder cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node)

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layer problem(s)")
        return 1
    print(f"layers ok: {len(sources)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
