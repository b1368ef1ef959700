"""Runs one zentile-emulator for a zentile.testing.Emulator and ends it with its owner.

    python3 -I _supervisor.py RUNTIME_DIR LOG_FILE PROGRAM [ARGUMENT...]

Started by :class:`zentile.testing.Emulator` with a pipe on standard input and one on
standard output. It starts the emulator, writes ``pid N`` and, once the emulator has
ended, ``exit N`` (its status, negative for a signal). The owner writes ``stop`` to end
the emulator, and then removes the folder itself. If the pipe closes without ``stop``,
the owner is gone (killed, or ended without stopping it): the emulator is ended within
a second and RUNTIME_DIR is removed.

The pipe is what watches the owner, not PR_SET_PDEATHSIG on the emulator: that signal
follows the thread that started the child, and an owner may start emulators from a
thread that ends before they should. This process has that one thread, so the emulator
gets PR_SET_PDEATHSIG against it and goes even if this process is killed.

It imports nothing of zentile: it runs isolated (-I), from any folder.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys

PR_SET_PDEATHSIG = 1
STOP_GRACE = 10.0  # an owner that asks to stop waits this long for a clean exit
ORPHAN_GRACE = 0.5  # a vanished owner's emulator is killed after this


_libc = ctypes.CDLL(None, use_errno=True)  # loaded before the fork, used after it


def _die_with_this_process() -> None:
    # In the emulator, between fork and exec: SIGTERM when this process ends.
    if _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        os._exit(127)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    if os.getppid() == 1:  # this process died before the prctl took hold
        os._exit(127)


def _say(line: str) -> None:
    try:
        os.write(sys.stdout.fileno(), (line + "\n").encode("utf-8", errors="replace"))
    except OSError:
        pass  # the owner is gone; the pipe's end tells the rest


def _end(emulator: "subprocess.Popen[bytes]", grace: float) -> int:
    if emulator.poll() is None:
        emulator.send_signal(signal.SIGTERM)
        try:
            emulator.wait(grace)
        except subprocess.TimeoutExpired:
            emulator.kill()
            emulator.wait()
    return emulator.returncode


def main() -> int:
    runtime_dir, log_path, program, *arguments = sys.argv[1:]
    try:
        with open(log_path, "ab") as log:
            # A log file, not a pipe: the emulator logs every connection, and a full
            # pipe would stall it.
            emulator = subprocess.Popen([program, *arguments], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log,
                                        preexec_fn=_die_with_this_process)
    except OSError as error:
        _say(f"error {error}")
        return 1
    # Ctrl-C reaches the whole foreground group: the emulator ends of it, the owner
    # then says stop, and this process must still be here to answer.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _say(f"pid {emulator.pid}")
    owner = sys.stdin.fileno()
    ended = os.pidfd_open(emulator.pid)
    said = b""
    reported = False
    while True:
        readable, _, _ = select.select([owner] + ([] if reported else [ended]), [], [])
        if ended in readable:
            _say(f"exit {emulator.wait()}")
            reported = True
        if owner in readable:
            chunk = os.read(owner, 64)
            said += chunk
            if b"stop\n" in said:
                code = _end(emulator, STOP_GRACE)
                if not reported:
                    _say(f"exit {code}")
                return 0
            if not chunk:  # the owner is gone without stopping it
                _end(emulator, ORPHAN_GRACE)
                shutil.rmtree(runtime_dir, ignore_errors=True)
                return 0


if __name__ == "__main__":
    sys.exit(main())
