"""Views, sprites, materials and textures through their properties, on the emulator."""

import array
import contextlib
import json
import zlib

import pytest

import zentile

Status = zentile.Status


@contextlib.contextmanager
def raises_status(status):
    with pytest.raises(zentile.Error) as caught:
        yield
    assert caught.value.status == status


def test_view_properties_round_trip(ctx):
    view = zentile.View(ctx)
    view.enabled = False
    view.position = (12.5, -3.0)
    view.size = (800, 480)
    assert (view.enabled, view.position, view.size) == (False, (12.5, -3.0), (800, 480))
    view.enabled = True
    assert view.enabled is True


def test_view_sprites_count_contain_add_remove(ctx):
    view = zentile.View(ctx)
    a, b = zentile.Sprite(ctx), zentile.Sprite(ctx)
    view.sprites.add(a)
    view.sprites.add(b)
    assert len(view.sprites) == 2 and a in view.sprites and b in view.sprites
    view.sprites.remove(a)
    assert len(view.sprites) == 1 and a not in view.sprites
    assert "not a sprite" not in view.sprites
    with pytest.raises(TypeError):
        view.sprites.add(zentile.Material(ctx))


def test_sprite_properties_round_trip(ctx):
    sprite = zentile.Sprite(ctx)
    sprite.enabled = False
    sprite.position = (1.5, 2.5)
    sprite.size = (40, 30)
    sprite.depth = -2.0
    assert (sprite.enabled, sprite.position, sprite.size, sprite.depth) == (
        False, (1.5, 2.5), (40, 30), -2.0)


def test_sprite_rotation_and_its_parts(ctx):
    sprite = zentile.Sprite(ctx)
    sprite.set_rotation(0.5, (20.0, 15.0))
    assert (sprite.theta, sprite.pivot) == (0.5, (20.0, 15.0))
    sprite.theta = 1.25  # keeps the pivot
    assert (sprite.theta, sprite.pivot) == (1.25, (20.0, 15.0))
    sprite.pivot = (0.0, 4.0)  # keeps the angle
    assert (sprite.theta, sprite.pivot) == (1.25, (0.0, 4.0))


def test_sprite_material_set_read_and_removed(ctx):
    sprite, material = zentile.Sprite(ctx), zentile.Material(ctx)
    assert sprite.material is None
    sprite.material = material
    assert sprite.material == material and sprite.material.handle == material.handle
    del sprite.material
    assert sprite.material is None
    sprite.material = material
    sprite.material = None
    assert sprite.material is None
    with pytest.raises(TypeError):
        sprite.material = zentile.Texture(ctx)


def test_material_slots_hold_texture_uv_and_wrapping_mode(ctx):
    material, texture = zentile.Material(ctx), zentile.Texture(ctx)
    slot = material.slots[3]
    assert slot.texture is None
    slot.texture = texture
    assert slot.texture == texture and material.slots[0].texture is None
    uv = (0.0, 0.0, 2.0, 0.0, 2.0, 1.0, 0.0, 1.0)
    slot.uv = uv
    assert slot.uv == uv
    slot.wrapping_mode = 2
    assert slot.wrapping_mode == 2
    del slot.texture
    assert slot.texture is None


def test_material_slot_errors(ctx):
    material = zentile.Material(ctx)
    with raises_status(Status.ERR_INVALID_TEXTURE_INDEX):
        zentile.Slot(material, 1000).uv  # past the sequence, the engine's own refusal
    with pytest.raises(ValueError):
        material.slots[0].uv = (1.0, 2.0)  # the library reads exactly 8 numbers
    with pytest.raises(ValueError, match="slot index"):
        material.slots[2**31]


BUFFER_KINDS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": lambda b: memoryview(bytearray(b)),
    "readonly-memoryview": memoryview,
    "array": lambda b: array.array("B", b),
    "strided": lambda b: memoryview(bytes(x for x in b for _ in (0, 1)))[::2],
    "2d": lambda b: memoryview(bytearray(b)).cast("B", (2, len(b) // 2)),
}


def test_texture_samples_arrive_byte_for_byte_from_any_buffer(start_emulator, tmp_path):
    dump = tmp_path / "scene.json"
    emulator = start_emulator("--dump", str(dump))
    sent = {}
    with zentile.open() as ctx:
        for i, (kind, make) in enumerate(BUFFER_KINDS.items()):
            samples = bytes((i * 37 + k * 11) % 256 for k in range(6))
            texture = zentile.Texture.from_bytes(ctx, 3, 2, make(samples))
            assert (texture.size, texture.data_size) == ((3, 2), 6), kind
            sent[texture.handle] = (kind, zlib.crc32(samples))
    assert emulator.stop() == 0  # the emulator writes the dump as it exits
    received = {t["handle"]: int(t["data_crc32"], 16)
                for t in json.loads(dump.read_text())["textures"]}
    for handle, (kind, crc) in sent.items():
        assert received[handle] == crc, kind


def test_texture_data_of_wider_items_counts_bytes(ctx):
    texture = zentile.Texture(ctx)
    texture.set_data(4, 1, array.array("H", [1, 2]))  # 2 items, 4 bytes
    assert texture.data_size == 4


def test_texture_data_must_match_the_size(ctx):
    texture = zentile.Texture(ctx)
    for width, height, data in ((3, 2, bytes(5)), (3, 2, bytes(7)), (-1, 2, b"")):
        with pytest.raises(ValueError):
            texture.set_data(width, height, data)
    assert texture.data_size == 0  # nothing was sent
    with pytest.raises(ValueError, match="width"):
        texture.set_data(2**31, 1, None)
    with raises_status(Status.ERR_DATA_NOT_SUPPLIED):
        texture.set_data(4, 2, None)


def test_from_bytes_leaves_no_texture_behind(start_emulator, tmp_path):
    dump = tmp_path / "scene.json"
    emulator = start_emulator("--dump", str(dump), "--max-texture-bytes", "4")
    with zentile.open() as ctx:
        with pytest.raises(ValueError):
            zentile.Texture.from_bytes(ctx, 2, 2, b"abc")  # refused before anything is made
        with pytest.raises(zentile.ResourceError) as caught:
            zentile.Texture.from_bytes(ctx, 3, 2, bytes(6))  # made, then refused by the engine
        kept = zentile.Texture.from_bytes(ctx, 2, 2, b"abcd")
    assert caught.value.status is zentile.Status.ERR_CANNOT_CREATE_RESOURCE  # too many bytes
    assert emulator.stop() == 0  # the emulator writes the dump as it exits
    assert [t["handle"] for t in json.loads(dump.read_text())["textures"]] == [kept.handle]


def test_texture_partial_writes(ctx):
    texture = zentile.Texture.from_bytes(ctx, 4, 1, b"\0\0\0\0")
    texture.write(b"\1\2", offset=2)
    texture.write(b"")
    with raises_status(Status.ERR_TEXTURE_BOUNDS):
        texture.write(b"\1\2", offset=3)
    with pytest.raises(ValueError, match="offset"):
        texture.write(b"\1", offset=-1)


def test_resources_compare_by_handle_and_end_by_destroy(ctx):
    with zentile.View(ctx) as view:
        same = zentile.View._wrap(ctx, view.handle)
        assert view == same and hash(view) == hash(same)
        assert view != zentile.Sprite._wrap(ctx, view.handle)
    with raises_status(Status.ERR_UNKNOWN_RESOURCE):
        view.size
    texture = zentile.Texture(ctx)
    texture.destroy()
    texture.destroy()  # this object destroyed it: nothing more to do
    with raises_status(Status.ERR_UNKNOWN_RESOURCE):
        zentile.Texture._wrap(ctx, texture.handle).destroy()  # another object: the engine's answer
