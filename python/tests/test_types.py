"""mypy --strict on an application's code: the binding's types are what it promises."""

import os
import re
import subprocess
import sys

import pytest

USER = os.path.join(os.path.dirname(__file__), "user")
PACKAGE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def mypy(tmp_path, *files):
    pytest.importorskip("mypy")  # scripts/setup installs Debian's mypy
    env = dict(os.environ, MYPYPATH=PACKAGE_ROOT)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "cache"), *files],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)


def test_an_application_and_its_fixture_test_pass_strict(tmp_path):
    run = mypy(tmp_path, os.path.join(USER, "slider.py"))
    assert run.returncode == 0, run.stdout + run.stderr


def test_strict_finds_each_mistake_and_no_other(tmp_path):
    path = os.path.join(USER, "mistakes.py")
    with open(path, encoding="utf-8") as f:
        marked = {number for number, line in enumerate(f, 1) if line.rstrip().endswith("# error")}
    run = mypy(tmp_path, path)
    found = {int(n) for n in re.findall(r"mistakes\.py:(\d+): error:", run.stdout)}
    assert run.returncode == 1 and len(marked) == 8
    assert found == marked, run.stdout
