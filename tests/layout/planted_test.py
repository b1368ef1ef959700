#!/usr/bin/env python3
"""Shows that the include check fails on includes planted across the rooms' walls.

    planted_test.py <top of the tree>

Copies the page and the rooms' folders into a temporary tree, checks that the copy
passes as it is, then plants each include of the table below (alone, then the first
three at once) and expects the check to fail naming each planted file and include.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "include_check.py")

# (file, the include planted at its end)
PLANTS = [
    ("tools/emulator/scene.h", '#include "zentile/rpc/pipeline.h"'),
    ("src/zentile/rpc/pipeline.h", '#include "zentile/protocol/socket.h"'),
    ("src/zentile/protocol/frames.h", '#include "zentile.h"'),
    ("src/zentile/c-api/linux/engine_client.h", "#include <windows.h>"),
    ("src/zentile/c-api/windows/guarded_call.h", '#include "zentile/protocol/socket.h"'),
    ("src/zentile/c-api/zentile.cpp", "#include <unistd.h>"),
    ("tools/emulator/linux/session.h", '#include "zentile/c-api/platform.h"'),
]


def run_check(tree):
    r = subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)
    return r.returncode, r.stderr


def copy_tree(top, tree):
    os.makedirs(os.path.join(tree, "docs"))
    shutil.copy(os.path.join(top, "docs", "architecture.md"), os.path.join(tree, "docs"))
    for base in ("include", "src", "tools", "schema"):
        shutil.copytree(os.path.join(top, base), os.path.join(tree, base))


def plant(tree, plants):
    for rel, line in plants:
        with open(os.path.join(tree, rel), "a", encoding="utf-8") as f:
            f.write("\n" + line + "\n")


def main():
    top = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        clean = os.path.join(scratch, "clean")
        copy_tree(top, clean)
        code, err = run_check(clean)
        if code != 0:
            failures.append(f"the unplanted copy fails:\n{err}")
        for i, plants in enumerate([[p] for p in PLANTS] + [PLANTS[:3]]):
            tree = os.path.join(scratch, f"planted{i}")
            copy_tree(top, tree)
            plant(tree, plants)
            code, err = run_check(tree)
            for rel, line in plants:
                target = line.split(None, 1)[1].strip('<>"')
                if code != 1 or not any(l.strip().startswith(rel + ":") and target in l
                                        for l in err.splitlines()):
                    failures.append(f"{rel} including {target}: exit {code}, said:\n{err}")
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    print(f"{len(PLANTS) + 1} planted trees, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
