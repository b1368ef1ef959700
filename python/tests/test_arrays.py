"""Texture.from_array: 2-D uint8 arrays of any order, with their shape; and the typed
scene that shows what arrived."""

import array
import ctypes
import zlib

import pytest

import zentile
from zentile import testing

# 3 rows of 4 columns: the texture is 4 wide and 3 high, its samples row by row.
ROWS = [[0, 1, 2, 3], [10, 11, 12, 13], [200, 201, 202, 255]]
ROW_BYTES = bytes(sum(ROWS, []))


def numpy():
    return pytest.importorskip("numpy")  # scripts/setup installs Debian's python3-numpy


def _memoryview_2d():
    return memoryview(bytearray(ROW_BYTES)).cast("B", (3, 4))


def _ctypes_2d():
    return ((ctypes.c_uint8 * 4) * 3)(*[(ctypes.c_uint8 * 4)(*row) for row in ROWS])


ACCEPTED = {
    "numpy C order": lambda: numpy().array(ROWS, dtype=numpy().uint8),
    "numpy F order": lambda: numpy().asfortranarray(numpy().array(ROWS, dtype=numpy().uint8)),
    "numpy strided": lambda: numpy().array([[v, 0] for v in ROW_BYTES],
                                           dtype=numpy().uint8)[:, 0].reshape(3, 4),
    "numpy negative strides": lambda: numpy().array(ROWS[::-1], dtype=numpy().uint8)[::-1],
    "numpy read-only": lambda: _read_only(numpy().array(ROWS, dtype=numpy().uint8)),
    "memoryview 2-D": _memoryview_2d,
    "memoryview read-only": lambda: memoryview(ROW_BYTES).cast("B", (3, 4)),
    "ctypes array of arrays": _ctypes_2d,
}


def _read_only(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("case", ACCEPTED)
def test_an_array_arrives_row_by_row_with_its_shape(zentile_emulator, case):
    data = ACCEPTED[case]()
    with zentile.open() as ctx:
        texture = zentile.Texture.from_array(ctx, data)
        assert texture.size == (4, 3)
        scene = zentile_emulator.scene()
    held = scene.texture(texture.handle)
    assert (held.size, held.data_size, held.data_crc32) == ((4, 3), 12, zlib.crc32(ROW_BYTES))


REFUSED = {
    # case: (the array, the exception, what its message names)
    "numpy float32": (lambda: numpy().zeros((3, 4), dtype=numpy().float32), TypeError, "float32"),
    "numpy int8": (lambda: numpy().zeros((3, 4), dtype=numpy().int8), TypeError, "int8"),
    "numpy uint16": (lambda: numpy().zeros((3, 4), dtype=numpy().uint16), TypeError, "uint16"),
    "numpy bool": (lambda: numpy().zeros((3, 4), dtype=bool), TypeError, "bool"),
    "numpy 1-D": (lambda: numpy().zeros(12, dtype=numpy().uint8), ValueError, "1 dimensions"),
    "numpy 3-D": (lambda: numpy().zeros((3, 4, 1), dtype=numpy().uint8), ValueError,
                  "3 dimensions"),
    "numpy 0-D": (lambda: numpy().uint8(7), ValueError, "0 dimensions"),
    "memoryview float32": (lambda: memoryview(array.array("f", [0.0] * 12)).cast("B").cast(
        "f", (3, 4)), TypeError, "float32"),
    "memoryview 1-D": (lambda: memoryview(ROW_BYTES), ValueError, "1 dimensions"),
    "array of int16": (lambda: array.array("h", [0] * 12), TypeError, "int16"),
    "bytes": (lambda: ROW_BYTES, TypeError, "from_bytes"),
    "list of lists": (lambda: ROWS, TypeError, "list"),
    "None": (lambda: None, TypeError, "NoneType"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_other_item_types_and_dimensions_are_refused_by_name(zentile_emulator, case):
    make, kind, named = REFUSED[case]
    data = make()
    with zentile.open() as ctx:
        with pytest.raises(kind, match=named):
            zentile.Texture.from_array(ctx, data)
    assert zentile_emulator.scene().textures == ()  # nothing was created


def test_the_scene_is_typed_data(zentile_emulator):
    with zentile.open() as ctx:
        view, sprite, material = zentile.View(ctx), zentile.Sprite(ctx), zentile.Material(ctx)
        texture = zentile.Texture.from_bytes(ctx, 2, 1, b"\x01\x02")
        view.position, view.size = (5.0, 6.0), (320, 240)
        sprite.position, sprite.size, sprite.depth = (1.5, 2.5), (30, 20), -1.0
        sprite.set_rotation(0.5, (3.0, 4.0))
        sprite.material = material
        material.slots[1].texture = texture
        material.slots[1].wrapping_mode = 2
        view.sprites.add(sprite)
        scene = zentile_emulator.scene()
    assert scene.views == (testing.SceneView(view.handle, True, (5.0, 6.0), (320, 240),
                                             (sprite.handle,)),)
    assert scene.sprites == (testing.SceneSprite(sprite.handle, True, (1.5, 2.5), (30, 20), 0.5,
                                                 (3.0, 4.0), -1.0, material.handle),)
    (held,) = scene.materials
    assert held.handle == material.handle and len(held.slots) == 8
    assert held.slots[0].texture is None  # 0 in the dump: no texture
    assert (held.slots[1].texture, held.slots[1].wrapping_mode) == (texture.handle, 2)
    assert held.slots[1].uv == (0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 1.0)
    assert scene.texture(texture.handle) == testing.SceneTexture(
        texture.handle, (2, 1), 2, zlib.crc32(b"\x01\x02"))
    assert scene.texture_bytes == 2
    assert scene.diagnostics == zentile.DiagnosticServer(True, testing.DEFAULT_PATH)
    with pytest.raises(KeyError):
        scene.sprite(view.handle)
