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
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import IO, Any, TypeVar

import zentile

from . import _build, _supervisor

__all__ = ["Emulator", "Feel", "Scene", "SceneMaterial", "SceneSlot", "SceneSprite",
           "SceneTexture", "SceneView", "SlotFeel", "Swipe"]

START_TIMEOUT = 10.0
REQUEST_TIMEOUT = 10.0
DEFAULT_PATH = "/zentile"

EMULATOR_NAME = "zentile-emulator"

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


@dataclass(frozen=True)
class SceneView:
    """A view as the engine holds it; ``sprites`` in the order they were added."""

    handle: int
    enabled: bool
    position: tuple[float, float]
    size: tuple[int, int]
    sprites: tuple[int, ...]


@dataclass(frozen=True)
class SceneSprite:
    """A sprite as the engine holds it; ``material`` None when it has none."""

    handle: int
    enabled: bool
    position: tuple[float, float]
    size: tuple[int, int]
    theta: float
    pivot: tuple[float, float]
    depth: float
    material: int | None


@dataclass(frozen=True)
class SceneSlot:
    """One slot of a material; ``texture`` None when it is empty."""

    index: int
    texture: int | None
    uv: tuple[float, ...]
    wrapping_mode: int


@dataclass(frozen=True)
class SceneMaterial:
    """A material and all its slots."""

    handle: int
    slots: tuple[SceneSlot, ...]


@dataclass(frozen=True)
class SceneTexture:
    """A texture: its size and how many sample bytes it holds, with their CRC-32 (zlib's)."""

    handle: int
    size: tuple[int, int]
    data_size: int
    data_crc32: int


@dataclass(frozen=True)
class Scene:
    """The whole scene, each list in ascending handle order (docs/emulator.md)."""

    views: tuple[SceneView, ...]
    sprites: tuple[SceneSprite, ...]
    materials: tuple[SceneMaterial, ...]
    textures: tuple[SceneTexture, ...]
    texture_bytes: int
    diagnostics: zentile.DiagnosticServer

    def view(self, handle: int) -> SceneView:
        """The view of that handle (KeyError when there is none)."""
        return _by_handle(self.views, handle)

    def sprite(self, handle: int) -> SceneSprite:
        """The sprite of that handle (KeyError when there is none)."""
        return _by_handle(self.sprites, handle)

    def material(self, handle: int) -> SceneMaterial:
        """The material of that handle (KeyError when there is none)."""
        return _by_handle(self.materials, handle)

    def texture(self, handle: int) -> SceneTexture:
        """The texture of that handle (KeyError when there is none)."""
        return _by_handle(self.textures, handle)


_Item = TypeVar("_Item", SceneView, SceneSprite, SceneMaterial, SceneTexture)


def _by_handle(items: tuple[_Item, ...], handle: int) -> _Item:
    for item in items:
        if item.handle == handle:
            return item
    raise KeyError(handle)


def _number(value: Any) -> float:
    # The emulator writes numbers that JSON lacks as "NaN", "Infinity", "-Infinity".
    return float(value)


def _handle(value: Any) -> int | None:
    return None if value is None else int(value)


def _resource(value: Any) -> int | None:
    # The dump writes 0 for no material or texture.
    return int(value) or None


def _point(value: Any) -> tuple[float, float]:
    return _number(value["x"]), _number(value["y"])


def _size(value: Any) -> tuple[int, int]:
    return int(value["width"]), int(value["height"])


def _scene(document: dict[str, Any]) -> Scene:
    return Scene(
        views=tuple(SceneView(handle=int(v["handle"]), enabled=bool(v["enabled"]),
                              position=_point(v["position"]), size=_size(v["size"]),
                              sprites=tuple(int(h) for h in v["sprites"]))
                    for v in document["views"]),
        sprites=tuple(SceneSprite(handle=int(s["handle"]), enabled=bool(s["enabled"]),
                                  position=_point(s["position"]), size=_size(s["size"]),
                                  theta=_number(s["theta"]), pivot=_point(s["pivot"]),
                                  depth=_number(s["depth"]), material=_resource(s["material"]))
                      for s in document["sprites"]),
        materials=tuple(
            SceneMaterial(handle=int(m["handle"]), slots=tuple(
                SceneSlot(index=int(slot["index"]), texture=_resource(slot["texture"]),
                          uv=tuple(_number(n) for n in slot["uv"]),
                          wrapping_mode=int(slot["wrapping_mode"]))
                for slot in m["slots"]))
            for m in document["materials"]),
        textures=tuple(SceneTexture(handle=int(t["handle"]), size=_size(t["size"]),
                                    data_size=int(t["data_size"]),
                                    data_crc32=int(t["data_crc32"], 16))
                       for t in document["textures"]),
        texture_bytes=int(document["texture_bytes"]),
        diagnostics=zentile.DiagnosticServer(bool(document["diagnostics"]["server_enabled"]),
                                             str(document["diagnostics"]["path"])),
    )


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


def _packaged_emulator() -> str | None:
    """The emulator that came with the package: the wheel's copy inside it, else the one
    ``cmake --install`` put beside the installed package."""
    here = os.path.dirname(os.path.abspath(zentile.__file__))
    folders = [here]
    if _build.EMULATOR_DIR is not None:
        folders.append(os.path.normpath(os.path.join(here, _build.EMULATOR_DIR)))
    for folder in folders:
        path = os.path.join(folder, EMULATOR_NAME)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def _emulator_program(program: str | None) -> str:
    found = (program or os.environ.get("ZENTILE_EMULATOR") or _packaged_emulator()
             or shutil.which(EMULATOR_NAME))
    if not found:
        raise FileNotFoundError(
            "no zentile-emulator: install the zentile wheel (it carries one), pass "
            "program=, set $ZENTILE_EMULATOR or put it on PATH")
    return found


# The emulators whose runtime folder $XDG_RUNTIME_DIR was set to, in the order they
# started, each with the value it replaced. Stopping one that a later one replaced hands
# its saved value on to that one, so that stopping them in any order ends with the value
# from before the first.
_environment_lock = threading.Lock()
_pointed: list[Emulator] = []


class Emulator:
    """A private ``zentile-emulator`` with its live view on, for the length of a ``with``.

    ``arguments`` are passed to the emulator (``--max-resources 100``, ...); ``path`` is
    the live view's path. While it runs, ``$XDG_RUNTIME_DIR`` names its runtime folder,
    so that ``zentile.open()`` reaches it; leaving the ``with`` stops it, removes the
    folder and gives the variable back the value it had before (or, when another
    emulator started since is still running, hands it on to that one). The emulator
    ends with this process: when it is killed, within a second, its folder removed.
    """

    def __init__(self, program: str | None = None, *, arguments: Sequence[str] = (),
                 path: str = DEFAULT_PATH) -> None:
        self.program = _emulator_program(program)
        self.arguments = list(arguments)
        self.path = path
        self.runtime_dir = ""
        self.pid: int | None = None  # the emulator's process, while it runs
        self._supervisor: subprocess.Popen[bytes] | None = None
        self._exit: int | None = None
        self._replaced: str | None = None  # the $XDG_RUNTIME_DIR this one replaced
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
        if self._supervisor is not None:
            raise RuntimeError("the emulator is running already")
        # Socket paths are short: a folder under /tmp, not the test's temporary folder.
        self.runtime_dir = tempfile.mkdtemp(prefix="zentile-", dir="/tmp")
        self._exit, self._url, self._log_seen = None, "", 0
        try:
            self._launch()
            self._point_here()
            with zentile.open() as ctx:
                ctx.set_diagnostic_server(True, self.path)
            self._wait_for_url()
        except BaseException:
            self.stop()
            raise

    def stop(self) -> int | None:
        """Stops the emulator (SIGTERM, then SIGKILL) and cleans up; its exit status."""
        supervisor, self._supervisor = self._supervisor, None
        if supervisor is not None:
            assert supervisor.stdin is not None
            try:
                supervisor.stdin.write(b"stop\n")
                supervisor.stdin.close()
            except OSError:
                pass  # it is gone already; its exit status tells
            assert supervisor.stdout is not None
            while self._exit is None and self._hear(supervisor.stdout, None):
                pass
            supervisor.wait()
            if supervisor.stdout is not None:
                supervisor.stdout.close()
            self.pid = None
        self._point_back()
        if self.runtime_dir:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
        return self._exit

    def _point_here(self) -> None:
        with _environment_lock:
            self._replaced = os.environ.get("XDG_RUNTIME_DIR")
            os.environ["XDG_RUNTIME_DIR"] = self.runtime_dir
            _pointed.append(self)

    def _point_back(self) -> None:
        with _environment_lock:
            if self not in _pointed:
                return
            at = _pointed.index(self)
            _pointed.pop(at)
            if at < len(_pointed):  # a later one replaced this one's folder: it gets ours
                _pointed[at]._replaced = self._replaced
            elif os.environ.get("XDG_RUNTIME_DIR") == self.runtime_dir:
                if self._replaced is None:
                    del os.environ["XDG_RUNTIME_DIR"]
                else:
                    os.environ["XDG_RUNTIME_DIR"] = self._replaced

    def _hear(self, pipe: IO[bytes], timeout: float | None) -> bool:
        """Takes one line from the supervisor if one comes within ``timeout`` (None: wait
        for it); False once it has nothing more to say."""
        if timeout is not None and not select.select([pipe], [], [], timeout)[0]:
            return True
        words = pipe.readline().decode("utf-8", errors="replace").split(maxsplit=1)
        if not words:
            return False
        if words[0] == "pid":
            self.pid = int(words[1])
        elif words[0] == "exit":
            self._exit = int(words[1])
        elif words[0] == "error":
            raise RuntimeError(f"cannot start {self.program}: {words[1]}")
        return True

    def _launch(self) -> None:
        socket_path = os.path.join(self.runtime_dir, "ncalrpc", "IOrvelService")
        self._supervisor = subprocess.Popen(
            [sys.executable, "-I", _supervisor.__file__, self.runtime_dir, self.log_path,
             self.program, "--socket-dir", self.runtime_dir, *self.arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)  # lines, unbuffered
        pipe = self._supervisor.stdout
        assert pipe is not None
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if not self._hear(pipe, 0) or self._exit is not None:
                raise RuntimeError(f"zentile-emulator exited with {self._exit}: {self.log()}")
            if self.pid is not None:
                try:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.connect(socket_path)
                    return
                except OSError:
                    pass
            self._hear(pipe, 0.02)
        raise RuntimeError("zentile-emulator did not start listening: " + self.log())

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

    def scene(self) -> Scene:
        """The whole scene, as the emulator's scene dump (docs/emulator.md) holds it."""
        return _scene(self._get("scene.json", {}))
