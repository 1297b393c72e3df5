#!/usr/bin/env python3
"""clang-tidy with the agreed checks (.clang-tidy) over the native sources of a built folder.

A file's clean result is cached under the hash of the configuration, the tool, the file and every project header the
last build saw it include (ninja's dependency log), so an unchanged tree costs seconds and a change re-checks only
the files it can affect. Usage: scripts/check-tidy.py [build-dir]
"""
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "lanterna-tidy")
os.makedirs(cache, exist_ok=True)
ours = tuple(os.path.join(root, d) + "/" for d in ("src", "sidecars"))


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


file_hashes: dict = {}


def file_hash(path: str) -> str:
    if path not in file_hashes:
        try:
            with open(path, "rb") as f:
                file_hashes[path] = digest(f.read())
        except OSError:
            file_hashes[path] = "missing"
    return file_hashes[path]


with open(os.path.join(build, "compile_commands.json")) as f:
    entries = json.load(f)
sources = {}
for e in entries:
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if path.startswith(ours) and path.endswith(".cpp") and os.path.exists(path):
        sources.setdefault(path, os.path.normpath(os.path.join(e["directory"], e["output"])) if "output" in e else None)

# object -> the files it was built from, as ninja recorded them.
deps = {}
current = None
listing = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
for line in listing.splitlines():
    if line and not line.startswith(" "):
        current = os.path.normpath(os.path.join(build, line.split(":")[0]))
        deps[current] = []
    elif line.strip() and current:
        deps[current].append(os.path.normpath(os.path.join(build, line.strip())))

version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True).stdout
with open(os.path.join(root, ".clang-tidy"), "rb") as f:
    common = digest(version.encode() + f.read())


def key_of(source: str, obj) -> str:
    headers = sorted(p for p in deps.get(obj, []) if p.startswith(ours) and p != source)
    if not headers and obj not in deps:
        # No record of what it includes: every project header stands in.
        headers = sorted(os.path.join(dp, n) for d in ours for dp, _, ns in os.walk(d) for n in ns if n.endswith(".h"))
    parts = [common, os.path.relpath(source, root), file_hash(source)] + [file_hash(h) for h in headers]
    return digest("\n".join(parts).encode())


todo = []
for source, obj in sorted(sources.items()):
    key = key_of(source, obj)
    if not os.path.exists(os.path.join(cache, key)):
        todo.append((source, key))


def tidy(item):
    source, key = item
    run = subprocess.run(["clang-tidy", "-p", build, "--quiet", "--extra-arg=-Wno-unknown-warning-option", source],
                         capture_output=True, text=True)
    if run.returncode == 0:
        open(os.path.join(cache, key), "w").close()
        return source, ""
    lines = [l for l in run.stdout.splitlines() + run.stderr.splitlines() if "warning:" in l or "error:" in l]
    return source, "\n".join(lines) or run.stderr[-2000:]


failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for source, findings in pool.map(tidy, todo):
        if findings:
            failed += 1
            print(findings)
            print(f"tidy: {os.path.relpath(source, root)}")
print(f"clang-tidy: {len(sources)} files, {len(todo)} checked now, {failed} with findings")
sys.exit(1 if failed else 0)
