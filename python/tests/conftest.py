"""Runs the tests against a real zentile-emulator with a private runtime folder.

$ZENTILE_EMULATOR names the emulator program and $ZENTILE_LIBRARY the library; CTest
sets both to the build's own.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

import zentile

# The zentile_emulator fixture. Installed, the package registers it itself (pytest11).
if "zentile.pytest_plugin" not in sys.modules:
    pytest_plugins = ["zentile.pytest_plugin"]

START_TIMEOUT = 10.0


class Emulator:
    """One zentile-emulator child process listening in its own runtime folder."""

    def __init__(self, program, runtime_dir, *args):
        self.program = program
        self.runtime_dir = runtime_dir
        self.args = list(args)
        self.socket_path = os.path.join(runtime_dir, "ncalrpc", "IOrvelService")
        self.log_path = os.path.join(runtime_dir, "emulator.log")
        self.process = None

    def start(self):
        # A log file, not a pipe: the emulator logs every connection, and a full pipe
        # would stall it.
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [self.program, "--socket-dir", self.runtime_dir, *self.args],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"emulator exited with {self.process.returncode}: "
                                   + self.log())
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(self.socket_path)
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError("emulator did not start listening: " + self.log())

    def stop(self, sig=signal.SIGTERM):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        code, self.process = (self.process.returncode if self.process else None), None
        return code

    def requests(self):
        """The request lines of the trace (with --trace), each after its time and connection."""
        return [line for line in self.log().splitlines()
                if re.match(r"(\S+ )*request \{", line)]

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def _emulator_program():
    program = os.environ.get("ZENTILE_EMULATOR") or shutil.which("zentile-emulator")
    if not program:
        pytest.fail("set ZENTILE_EMULATOR to the zentile-emulator program")
    return program


@pytest.fixture
def start_emulator(monkeypatch):
    """Starts an emulator of its own (extra command-line arguments allowed) and points
    this process's library at it, for tests that stop or inspect the engine."""
    started = []

    def start(*args):
        runtime_dir = tempfile.mkdtemp(prefix="zt", dir="/tmp")  # socket paths are short
        emulator = Emulator(_emulator_program(), runtime_dir, *args)
        emulator.start()
        monkeypatch.setenv("XDG_RUNTIME_DIR", runtime_dir)
        started.append(emulator)
        return emulator

    yield start
    for emulator in started:
        emulator.stop()
        shutil.rmtree(emulator.runtime_dir, ignore_errors=True)


@pytest.fixture(scope="session")
def shared_emulator():
    runtime_dir = tempfile.mkdtemp(prefix="zt", dir="/tmp")
    emulator = Emulator(_emulator_program(), runtime_dir)
    emulator.start()
    yield emulator
    emulator.stop()
    shutil.rmtree(runtime_dir, ignore_errors=True)


@pytest.fixture
def ctx(shared_emulator, monkeypatch):
    """An open context on the session's emulator, closed after the test."""
    monkeypatch.setenv("XDG_RUNTIME_DIR", shared_emulator.runtime_dir)
    with zentile.open() as context:
        yield context
