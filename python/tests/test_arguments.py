"""Every entry point refuses a wrong argument by name, before anything reaches the engine.

The emulator traces each request it receives; a refused argument must leave no request.
"""

import math
import os
import shutil
import struct
import tempfile

import pytest

import zentile
from conftest import Emulator, _emulator_program


class Scene:
    """One of each object on a tracing emulator, and the count of requests it received."""

    def __init__(self, emulator, context):
        self.emulator, self.ctx = emulator, context
        self.view, self.sprite = zentile.View(context), zentile.Sprite(context)
        self.material, self.texture = zentile.Material(context), zentile.Texture(context)
        self.other_ctx = zentile.Context(0)  # a null context: the library refuses any call

    def requests(self):
        return len(self.emulator.requests())


@pytest.fixture(scope="module")
def scene():
    runtime_dir = tempfile.mkdtemp(prefix="zt", dir="/tmp")  # socket paths are short
    emulator = Emulator(_emulator_program(), runtime_dir, "--trace")
    emulator.start()
    previous = os.environ.get("XDG_RUNTIME_DIR")
    os.environ["XDG_RUNTIME_DIR"] = runtime_dir
    try:
        with zentile.open() as context:
            yield Scene(emulator, context)
    finally:
        if previous is None:
            del os.environ["XDG_RUNTIME_DIR"]
        else:
            os.environ["XDG_RUNTIME_DIR"] = previous
        emulator.stop()
        shutil.rmtree(runtime_dir, ignore_errors=True)


def _set(target, name, value):
    return lambda s: setattr(target(s), name, value)


CASES = {
    # coordinates: real numbers that a 32-bit float holds
    "position of str": (_set(lambda s: s.view, "position", ("1.5", "2")), TypeError, r"position\[0\]"),
    "position of bool": (_set(lambda s: s.sprite, "position", (1.0, True)), TypeError, r"position\[1\]"),
    "position of huge": (_set(lambda s: s.view, "position", (1e39, -1e39)), ValueError, r"position\[0\]"),
    "position of nan": (_set(lambda s: s.sprite, "position", (0.0, float("nan"))), ValueError, r"position\[1\]"),
    "position of inf": (_set(lambda s: s.sprite, "position", (float("inf"), 0.0)), ValueError, r"position\[0\]"),
    "position of one": (_set(lambda s: s.view, "position", (1.0,)), ValueError, "position"),
    "position of str itself": (_set(lambda s: s.view, "position", "12"), TypeError, "position"),
    "position of a number": (_set(lambda s: s.view, "position", 1.0), TypeError, "position"),
    "depth of str": (_set(lambda s: s.sprite, "depth", "1"), TypeError, "depth"),
    "depth of huge": (_set(lambda s: s.sprite, "depth", 3.5e38), ValueError, "depth"),
    "rotation theta of str": (lambda s: s.sprite.set_rotation("0.5"), TypeError, "theta"),
    "rotation pivot of huge": (lambda s: s.sprite.set_rotation(0.5, (0, 1e39)), ValueError, r"pivot\[1\]"),
    "theta of None": (_set(lambda s: s.sprite, "theta", None), TypeError, "theta"),
    "pivot of three": (_set(lambda s: s.sprite, "pivot", (1, 2, 3)), ValueError, "pivot"),
    "uv of seven": (_set(lambda s: s.material.slots[0], "uv", (0.0,) * 7), ValueError, "uv"),
    "uv of nine": (_set(lambda s: s.material.slots[0], "uv", [0.0] * 9), ValueError, "uv"),
    "uv of str": (_set(lambda s: s.material.slots[0], "uv", "abcdefgh"), TypeError, "uv"),
    "uv item of str": (_set(lambda s: s.material.slots[0], "uv", (0,) * 7 + ("1",)), TypeError, r"uv\[7\]"),
    "uv item of huge": (_set(lambda s: s.material.slots[0], "uv", (0, 0, 1e39) + (0,) * 5), ValueError, r"uv\[2\]"),
    # flags: bools only
    "view enabled of str": (_set(lambda s: s.view, "enabled", "false"), TypeError, "enabled"),
    "sprite enabled of int": (_set(lambda s: s.sprite, "enabled", 0), TypeError, "enabled"),
    "diagnostic enabled of str": (lambda s: s.ctx.set_diagnostic_server("yes", "/x"), TypeError, "enabled"),
    # sizes, indexes and modes: ints that fit 32 bits
    "size of float": (_set(lambda s: s.view, "size", (1.5, 2)), TypeError, r"size\[0\]"),
    "size of bool": (_set(lambda s: s.sprite, "size", (2, False)), TypeError, r"size\[1\]"),
    "size over int32": (_set(lambda s: s.sprite, "size", (2**31, 1)), ValueError, r"size\[0\]"),
    "size under int32": (_set(lambda s: s.view, "size", (1, -(2**31) - 1)), ValueError, r"size\[1\]"),
    "slot index of str": (lambda s: s.material.slots["0"], TypeError, "slot index"),
    "slot index over int32": (lambda s: s.material.slots[2**31], ValueError, "slot index"),
    "wrapping mode of float": (_set(lambda s: s.material.slots[0], "wrapping_mode", 1.0), TypeError, "wrapping_mode"),
    "wrapping mode over int32": (_set(lambda s: s.material.slots[0], "wrapping_mode", 2**31), ValueError, "wrapping_mode"),
    "texture width of str": (lambda s: s.texture.set_data("2", 2, b"abcd"), TypeError, "width"),
    "texture height over int32": (lambda s: s.texture.set_data(1, 2**31, None), ValueError, "height"),
    "write offset negative": (lambda s: s.texture.write(b"", offset=-1), ValueError, "offset"),
    "write offset over uint32": (lambda s: s.texture.write(b"", offset=2**32), ValueError, "offset"),
    "write offset of float": (lambda s: s.texture.write(b"", offset=1.0), TypeError, "offset"),
    "status of str": (lambda s: zentile.strerror("0"), TypeError, "status"),
    # samples: bytes-like, exactly width*height of them
    "samples of str": (lambda s: s.texture.set_data(2, 2, "abcd"), TypeError, "data"),
    "samples of int": (lambda s: s.texture.set_data(2, 2, 42), TypeError, "data"),
    "samples too few": (lambda s: s.texture.set_data(2, 2, b"abc"), ValueError, "data"),
    "samples for a negative size": (lambda s: s.texture.set_data(-2, 2, b""), ValueError, "data"),
    "written samples of list": (lambda s: s.texture.write([1, 2]), TypeError, "data"),
    "from_bytes samples too few": (lambda s: zentile.Texture.from_bytes(s.ctx, 2, 2, b"abc"), ValueError, "data"),
    "from_bytes width of float": (lambda s: zentile.Texture.from_bytes(s.ctx, 2.0, 2, b"abcd"), TypeError, "width"),
    "from_bytes context of str": (lambda s: zentile.Texture.from_bytes("ctx", 2, 2, b"abcd"), TypeError, "context"),
    # handles: objects of the right kind, from this context
    "context of None": (lambda s: zentile.View(None), TypeError, "context"),
    "sprite of a material": (lambda s: s.view.sprites.add(s.material), TypeError, "sprite"),
    "removed sprite of a view": (lambda s: s.view.sprites.remove(s.view), TypeError, "sprite"),
    "material of a texture": (lambda s: setattr(s.sprite, "material", s.texture), TypeError, "material"),
    "material of str": (_set(lambda s: s.sprite, "material", "material"), TypeError, "material"),
    "slot texture of a view": (lambda s: setattr(s.material.slots[0], "texture", s.view), TypeError, "texture"),
    "material of another context": (lambda s: setattr(s.sprite, "material", zentile.Material._wrap(s.other_ctx, s.material.handle)), ValueError, "material"),
    # callbacks and paths
    "log callback of int": (lambda s: s.ctx.set_log_callback(42), TypeError, "callback"),
    "diagnostic path of int": (lambda s: s.ctx.set_diagnostic_server(True, 42), TypeError, "path"),
    "diagnostic path with a zero": (lambda s: s.ctx.set_diagnostic_server(True, "a\0b"), ValueError, "path"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_wrong_argument_is_refused_by_name_and_sends_nothing(scene, case):
    call, kind, name = CASES[case]
    before = scene.requests()
    with pytest.raises(kind, match=name):
        call(scene)
    assert scene.requests() == before, "a request reached the engine"


def test_the_request_count_sees_a_call(scene):
    before = scene.requests()
    scene.sprite.position = (1, 2.5)  # ints are real numbers too
    assert scene.requests() == before + 1
    assert scene.sprite.position == (1.0, 2.5)



# Around the largest 32-bit float: the quick comparisons of the hot setters must take
# exactly what a 32-bit float holds, as struct (the reference) packs it.
FLOAT_EDGES = {
    "largest float32": 2.0**128 - 2.0**104,
    "just under the midpoint": math.nextafter(2.0**128 - 2.0**103, 0.0),
    "the midpoint": 2.0**128 - 2.0**103,
    "2**128 as an int": 2**128,
    "2**127 as an int": 2**127,
    "an int past any double": 2**1024,
    "3.5e38": 3.5e38,
    "infinity": math.inf,
    "nan": math.nan,
    "smallest subnormal float64": 5e-324,
}


def _as_float32(value):
    """The 32-bit float ``value`` becomes, or None when none holds it."""
    try:
        number = float(value)
        return struct.unpack("<f", struct.pack("<f", number))[0] if math.isfinite(number) else None
    except OverflowError:
        return None


WRITES = {
    "position": lambda s, v: setattr(s.sprite, "position", (v, 0.0)),
    "view position": lambda s, v: setattr(s.view, "position", (0.0, v)),
    "depth": lambda s, v: setattr(s.sprite, "depth", v),
    "rotation": lambda s, v: s.sprite.set_rotation(v, (0.0, 0.0)),
}
READS = {
    "position": lambda s: s.sprite.position[0],
    "view position": lambda s: s.view.position[1],
    "depth": lambda s: s.sprite.depth,
    "rotation": lambda s: s.sprite.theta,
}


@pytest.mark.parametrize("sign", [1, -1], ids=["positive", "negative"])
@pytest.mark.parametrize("edge", FLOAT_EDGES)
@pytest.mark.parametrize("write", WRITES)
def test_the_quick_float_check_takes_what_a_32_bit_float_holds(scene, write, edge, sign):
    value = sign * FLOAT_EDGES[edge]
    expected = _as_float32(value)
    before = scene.requests()
    if expected is None:
        with pytest.raises(ValueError):
            WRITES[write](scene, value)
        assert scene.requests() == before
    else:
        WRITES[write](scene, value)
        assert READS[write](scene) == expected
