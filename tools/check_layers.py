#!/usr/bin/env python3
"""Checks that every folder under src/ includes only itself and the folders below it.

The layer order is the one of BR_LAYERS in CMakeLists.txt, read from there so that the
two never disagree. resources/ holds ids and templates only and may be included by any
layer. Prints each offending include and exits 1 when there is one.
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
cmake = (src.parent / "CMakeLists.txt").read_text()
layers = re.search(r"set\(BR_LAYERS ([^)]*)\)", cmake).group(1).split()
rank = {name: i for i, name in enumerate(layers)}
include = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/', re.M)

bad = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp", ".rc", ".rc2"):
        continue
    folder = path.relative_to(src).parts[0]
    if folder == "resources":
        continue
    if folder not in rank:
        bad.append(f"{path}: folder {folder} is not in BR_LAYERS")
        continue
    for target in include.findall(path.read_text(errors="replace")):
        if target == "resources":
            continue
        if target not in rank or rank[target] > rank[folder]:
            bad.append(f"{path}: {folder} includes {target}/, a layer above it")
for line in bad:
    print(line)
print(f"{len(layers)} layers checked, {len(bad)} includes out of order")
sys.exit(1 if bad else 0)
