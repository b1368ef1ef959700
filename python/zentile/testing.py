"""Feel a haptic scene without the display: a private zentile-emulator for tests.

    import zentile
    from zentile.testing import Emulator

    with Emulator() as emulator:          # started, the library pointed at it
        with zentile.open() as ctx:
            ...                           # build the scene as the application does
            assert emulator.feel(120, 80).sample() == 200

:class:`Emulator` starts ``zentile-emulator`` in a runtime folder of its own, points this
process's library at it (``$XDG_RUNTIME_DIR``), switches its live view on and asks the
view what a fingertip feels: :meth:`Emulator.feel` at a point, :meth:`Emulator.swipe`
along a path, :meth:`Emulator.scene` for the whole scene. The emulator program is the
``program`` argument, else ``$ZENTILE_EMULATOR``, else ``zentile-emulator`` on ``PATH``.
How the emulator reads a scene is in docs/emulator.md ("The fingertip").
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import types
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import zentile

__all__ = ["Emulator", "Feel", "SlotFeel", "Swipe"]

START_TIMEOUT = 10.0
REQUEST_TIMEOUT = 10.0
DEFAULT_PATH = "/zentile"

_LIVE_URL = re.compile(rb"live view at (http://\S+)")


@dataclass(frozen=True)
class SlotFeel:
    """What one slot of the felt sprite's material gives at the point."""

    index: int
    texture: int
    u: float  # the texture coordinate as interpolated, before wrapping
    v: float
    texel: tuple[int, int] | None  # (column, row); None when u or v is not finite
    sample: int | None  # 0 to 255; None with the texel


@dataclass(frozen=True)
class Feel:
    """What a fingertip feels at one desktop point.

    ``view`` is the topmost enabled view holding the point, ``sprite`` the topmost
    enabled sprite of that view there, ``material`` that sprite's; each None when there
    is none. ``s`` and ``t`` are the point's fractions of the sprite's width and height.
    ``slots`` lists every slot of the material holding a texture with samples.
    """

    x: float
    y: float
    view: int | None
    sprite: int | None
    material: int | None
    s: float | None
    t: float | None
    slots: tuple[SlotFeel, ...]

    def slot(self, index: int = 0) -> SlotFeel | None:
        """The slot of that index, when it was felt."""
        return next((slot for slot in self.slots if slot.index == index), None)

    def sample(self, index: int = 0) -> int | None:
        """The sample of a slot (slot 0 by default); None when nothing is felt there."""
        slot = self.slot(index)
        return slot.sample if slot is not None else None


@dataclass(frozen=True)
class Swipe:
    """What a fingertip feels every ``step`` units along a path, the first point first."""

    step: float
    points: tuple[Feel, ...]

    def samples(self, index: int = 0) -> list[int | None]:
        """The samples of one slot along the path, None where it is not felt."""
        return [point.sample(index) for point in self.points]

    def sprites(self) -> list[int | None]:
        """The sprite felt at each point."""
        return [point.sprite for point in self.points]


def _number(value: Any) -> float:
    # The emulator writes numbers that JSON lacks as "NaN", "Infinity", "-Infinity".
    return float(value)


def _handle(value: Any) -> int | None:
    return None if value is None else int(value)


def _feel(document: dict[str, Any]) -> Feel:
    slots = tuple(
        SlotFeel(
            index=int(slot["index"]),
            texture=int(slot["texture"]),
            u=_number(slot["u"]),
            v=_number(slot["v"]),
            texel=None if slot["texel"] is None else (int(slot["texel"][0]),
                                                      int(slot["texel"][1])),
            sample=None if slot["sample"] is None else int(slot["sample"]),
        )
        for slot in document["slots"])
    return Feel(
        x=_number(document["x"]),
        y=_number(document["y"]),
        view=_handle(document["view"]),
        sprite=_handle(document["sprite"]),
        material=_handle(document["material"]),
        s=None if document["s"] is None else _number(document["s"]),
        t=None if document["t"] is None else _number(document["t"]),
        slots=slots,
    )


def _decimal(value: float) -> str:
    # repr() is the shortest exact form; NaN and infinities pass as text the emulator
    # refuses, so its reason reaches the caller.
    return repr(float(value))


def _emulator_program(program: str | None) -> str:
    found = program or os.environ.get("ZENTILE_EMULATOR") or shutil.which("zentile-emulator")
    if not found:
        raise FileNotFoundError(
            "no zentile-emulator: pass program=, set $ZENTILE_EMULATOR or put it on PATH")
    return found


class Emulator:
    """A private ``zentile-emulator`` with its live view on, for the length of a ``with``.

    ``arguments`` are passed to the emulator (``--max-resources 100``, ...); ``path`` is
    the live view's path. While it runs, ``$XDG_RUNTIME_DIR`` names its runtime folder,
    so that ``zentile.open()`` reaches it; leaving the ``with`` stops it, removes the
    folder and restores the variable.
    """

    def __init__(self, program: str | None = None, *, arguments: Sequence[str] = (),
                 path: str = DEFAULT_PATH) -> None:
        self.program = _emulator_program(program)
        self.arguments = list(arguments)
        self.path = path
        self.runtime_dir = ""
        self._process: subprocess.Popen[bytes] | None = None
        self._saved_runtime_dir: str | None = None
        self._url = ""
        self._log_seen = 0
        # The emulator is on 127.0.0.1: no proxy of the environment stands between.
        self._http = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    # -- lifetime ---------------------------------------------------------------------

    def __enter__(self) -> Emulator:
        self.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: types.TracebackType | None) -> None:
        self.stop()

    def start(self) -> None:
        """Starts the emulator, points the library at it and switches the live view on."""
        if self._process is not None:
            raise RuntimeError("the emulator is running already")
        # Socket paths are short: a folder under /tmp, not the test's temporary folder.
        self.runtime_dir = tempfile.mkdtemp(prefix="zentile-", dir="/tmp")
        try:
            self._launch()
            self._saved_runtime_dir = os.environ.get("XDG_RUNTIME_DIR")
            os.environ["XDG_RUNTIME_DIR"] = self.runtime_dir
            with zentile.open() as ctx:
                ctx.set_diagnostic_server(True, self.path)
            self._wait_for_url()
        except BaseException:
            self.stop()
            raise

    def stop(self) -> int | None:
        """Stops the emulator (SIGTERM, then SIGKILL) and cleans up; its exit status."""
        code = None
        if self._process is not None:
            if self._process.poll() is None:
                self._process.send_signal(signal.SIGTERM)
                try:
                    self._process.wait(START_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self._process.kill()
                    self._process.wait()
            code = self._process.returncode
            self._process = None
        if self.runtime_dir and os.environ.get("XDG_RUNTIME_DIR") == self.runtime_dir:
            if self._saved_runtime_dir is None:
                del os.environ["XDG_RUNTIME_DIR"]
            else:
                os.environ["XDG_RUNTIME_DIR"] = self._saved_runtime_dir
        if self.runtime_dir:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
        return code

    @property
    def log_path(self) -> str:
        return os.path.join(self.runtime_dir, "emulator.log")

    def log(self) -> str:
        """Everything the emulator wrote so far."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _launch(self) -> None:
        socket_path = os.path.join(self.runtime_dir, "ncalrpc", "IOrvelService")
        # A log file, not a pipe: the emulator logs every connection, and a full pipe
        # would stall it.
        with open(self.log_path, "ab") as log:
            self._process = subprocess.Popen(
                [self.program, "--socket-dir", self.runtime_dir, *self.arguments],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError(
                    f"zentile-emulator exited with {self._process.returncode}: {self.log()}")
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(socket_path)
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("zentile-emulator did not start listening: " + self.log())

    # -- the live view ------------------------------------------------------------------

    def _scan_log(self) -> None:
        # The last URL the emulator printed: the application may move the view.
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self._log_seen)
                text = f.read()
        except OSError:
            return
        end = text.rfind(b"\n") + 1  # whole lines only
        for match in _LIVE_URL.finditer(text[:end]):
            self._url = match.group(1).decode("ascii", errors="replace")
        self._log_seen += end

    def _wait_for_url(self) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            self._scan_log()
            if self._url:
                return
            time.sleep(0.02)
        raise RuntimeError("the emulator printed no live view URL: " + self.log())

    @property
    def url(self) -> str:
        """The live view's URL, as the emulator printed it last."""
        self._scan_log()
        return self._url

    def _get(self, name: str, query: dict[str, str]) -> Any:
        url = self.url + name
        if query:
            url += "?" + urllib.parse.urlencode(query, safe=",")
        try:
            with self._http.open(url, timeout=REQUEST_TIMEOUT) as reply:
                return json.loads(reply.read())
        except urllib.error.HTTPError as error:
            body = error.read().decode("utf-8", errors="replace")
            if error.code == 400:
                try:
                    reason = str(json.loads(body)["error"])
                except (ValueError, KeyError, TypeError):
                    reason = body
                raise ValueError(f"the emulator refused {name}: {reason}") from None
            raise RuntimeError(f"{url} answered {error.code}: {body}") from None
        except urllib.error.URLError as error:
            raise RuntimeError(
                f"cannot reach the live view at {url} ({error.reason}): did the application "
                "switch the diagnostic server off?") from None

    def feel(self, x: float, y: float) -> Feel:
        """What a fingertip feels at desktop point (x, y)."""
        return _feel(self._get("feel", {"x": _decimal(x), "y": _decimal(y)}))

    def swipe(self, points: Iterable[tuple[float, float]], step: float = 1) -> Swipe:
        """What a fingertip feels every ``step`` units along the polyline through
        ``points`` (at least two), its first point included."""
        path = ",".join(f"{_decimal(x)},{_decimal(y)}" for x, y in points)
        document = self._get("swipe", {"path": path, "step": _decimal(step)})
        return Swipe(step=_number(document["step"]),
                     points=tuple(_feel(point) for point in document["points"]))

    def scene(self) -> dict[str, Any]:
        """The whole scene, as the emulator's scene dump (docs/emulator.md)."""
        return dict(self._get("scene.json", {}))
