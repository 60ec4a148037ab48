#!/usr/bin/env python3
"""Counts the includes of tolm-yro that run from a lower folder up to a higher one.

The folders (the first one under src/tolm-yro and under include/tolm_yro) are
layered as LAYERS lists them, lowest first; a folder may include its own and
those below it. The library's code is counted: every source the library
builds (not *_test.cpp, not *_main.cpp) and the headers they include; test
files and test rigs only the library does not include stay out. Each
include line that runs upward is printed, then their number.

  python3 scripts/include_layers.py [--all] [--check]
    --all     the tests as well
    --check   exit with status 1 when any include runs upward
"""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "tolm-yro")
LAYERS = [
    "types", "history", "protocol", "dht", "stack", "cc", "interface", "pn", "sn", "tunnel",
    "datagram", "stream", "ndn", "debug", "assembly", "testing",
]
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    rel = os.path.relpath(path, ROOT).split(os.sep)
    if rel[0] == "include":
        rel = rel[2:]
    return rel[0] if len(rel) > 1 else None


def resolve(path, name):
    if name.startswith("tolm_yro/"):
        target = os.path.join(ROOT, "include", name)
    else:
        target = os.path.join(os.path.dirname(path), name)
        if not os.path.exists(target):
            target = os.path.join(ROOT, name)
    return os.path.normpath(target) if os.path.exists(target) else None


def main():
    everything = "--all" in sys.argv[1:]
    includes = {}

    def scan(path):
        if path in includes:
            return
        includes[path] = []
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                target = resolve(path, m.group(1)) if m else None
                if target:
                    includes[path].append((number, line.strip(), target))
        for _, _, target in includes[path]:
            scan(target)

    for folder, _, files in os.walk(ROOT):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            if not everything and (not name.endswith(".cpp") or name.endswith(("_test.cpp", "_main.cpp"))):
                continue
            scan(os.path.normpath(os.path.join(folder, name)))

    rank = {name: i for i, name in enumerate(LAYERS)}
    upward = []
    for path, lines in includes.items():
        low = folder_of(path)
        for number, text, target in lines:
            high = folder_of(target)
            if low is None or high is None or low == high:
                continue
            if low not in rank or high not in rank:
                sys.exit(f"{path}: folder {low if low not in rank else high} is not in LAYERS")
            if rank[high] > rank[low]:
                upward.append(f"{low} -> {high}: {os.path.relpath(path, ROOT)}:{number}: {text}")
    for line in sorted(upward):
        print(line)
    print(f"upward includes: {len(upward)}")
    if "--check" in sys.argv[1:] and upward:
        sys.exit(1)


if __name__ == "__main__":
    main()
