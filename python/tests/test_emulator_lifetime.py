"""zentile.testing.Emulator's emulator ends with its owner, and each Emulator gives the
environment back on its own stop."""

import itertools
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import zentile
from zentile.testing import Emulator

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(zentile.__file__)))

# An owner process: starts an emulator (from the main thread, or from a thread that
# ends at once), reports it, and waits to be killed.
OWNER = """
import json, sys, threading, time
import zentile
import zentile
from zentile.testing import Emulator

emulators = []
def start():
    emulator = Emulator()
    emulator.start()
    emulators.append(emulator)
if sys.argv[1] == "thread":
    starter = threading.Thread(target=start)
    starter.start()
    starter.join()
else:
    start()
time.sleep(0.3)  # an emulator tied to the ended thread would be gone by now
emulator = emulators[0]
with zentile.open() as ctx:
    zentile.View(ctx)  # it still answers
print(json.dumps({"pid": emulator.pid, "dir": emulator.runtime_dir}), flush=True)
time.sleep(60)
"""


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone, or going as it is read
        return False


ENDS = {
    # how the owner ends: (the signal, sent to its whole process group as Ctrl-C is)
    "SIGKILL": (signal.SIGKILL, False),
    "SIGTERM": (signal.SIGTERM, False),
    "Ctrl-C": (signal.SIGINT, True),
}


@pytest.mark.parametrize("started_from", ["main", "thread"])
@pytest.mark.parametrize("end", ENDS)
def test_the_emulator_ends_within_a_second_of_its_owner(end, started_from):
    sig, to_group = ENDS[end]
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    owner = subprocess.Popen([sys.executable, "-c", OWNER, started_from], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             start_new_session=True)
    try:
        report = json.loads(owner.stdout.readline())
    finally:
        if to_group:
            os.killpg(owner.pid, sig)
        else:
            owner.send_signal(sig)
        owner.wait(10)
    ended = time.monotonic()
    while alive(report["pid"]) and time.monotonic() - ended < 1.0:
        time.sleep(0.01)
    assert not alive(report["pid"]), "the emulator outlived its owner by a second"
    while os.path.exists(report["dir"]) and time.monotonic() - ended < 2.0:
        time.sleep(0.01)
    assert not os.path.exists(report["dir"]), "its folder and socket stayed"


def test_stop_ends_the_emulator_and_reports_its_exit(monkeypatch):
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    emulator = Emulator()
    emulator.start()
    pid, folder = emulator.pid, emulator.runtime_dir
    assert alive(pid) and os.path.isdir(folder)
    assert emulator.stop() == 0  # SIGTERM: a clean exit
    assert not alive(pid) and not os.path.exists(folder)
    assert "XDG_RUNTIME_DIR" not in os.environ
    assert emulator.stop() == 0  # a second stop does nothing more, and says the same


@pytest.mark.parametrize("order", list(itertools.permutations(range(3))),
                         ids=lambda order: "stop " + "".join(map(str, order)))
def test_stopping_in_any_order_leaves_the_newest_running_one(monkeypatch, order):
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/run/user/original")
    emulators = [Emulator() for _ in range(3)]
    try:
        for emulator in emulators:
            emulator.start()
        running = list(emulators)
        for index in order:
            emulators[index].stop()
            running.remove(emulators[index])
            expected = running[-1].runtime_dir if running else "/run/user/original"
            assert os.environ["XDG_RUNTIME_DIR"] == expected
            assert os.path.isdir(expected) or not running
    finally:
        for emulator in emulators:
            emulator.stop()


def test_a_variable_changed_since_is_left_alone(monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/run/user/original")
    with Emulator():
        os.environ["XDG_RUNTIME_DIR"] = "/run/user/the-tests-own"
    assert os.environ["XDG_RUNTIME_DIR"] == "/run/user/the-tests-own"


def test_an_emulator_that_cannot_start_says_why(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/run/user/original")
    program = tmp_path / "not-an-emulator"
    program.write_text("#!/bin/sh\necho refusing to start >&2\nexit 3\n")
    program.chmod(0o755)
    for emulator, message in ((Emulator(str(program)), r"exited with 3: refusing to start"),
                              (Emulator(str(tmp_path / "missing")), "cannot start")):
        with pytest.raises(RuntimeError, match=message):
            emulator.start()
        assert not os.path.exists(emulator.runtime_dir)
    assert os.environ["XDG_RUNTIME_DIR"] == "/run/user/original"


def test_the_emulator_ends_with_its_supervisor_too(monkeypatch):
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/run/user/original")
    emulator = Emulator()
    emulator.start()
    pid = emulator.pid
    os.kill(emulator._supervisor.pid, signal.SIGKILL)
    killed = time.monotonic()
    while alive(pid) and time.monotonic() - killed < 1.0:
        time.sleep(0.01)
    assert not alive(pid), "the emulator outlived its supervisor by a second"
    assert emulator.stop() is None  # nobody was left to tell its exit; stop still ends
    assert not os.path.exists(emulator.runtime_dir)
    assert os.environ["XDG_RUNTIME_DIR"] == "/run/user/original"
