"""An application's test of its slider, written as a user of the installed package
writes one: typed (mypy --strict passes on it), and run by pytest from outside the
source tree as test_slider.py, with nothing but the package installed."""

from __future__ import annotations

import zentile
from zentile.testing import Emulator, Scene


def build_slider(ctx: zentile.Context) -> tuple[zentile.View, zentile.Sprite]:
    """A 256-unit slider, dark on the left, bright on the right."""
    view = zentile.View(ctx)
    view.size = (320, 240)
    slider = zentile.Sprite(ctx)
    slider.position = (20.0, 100.0)
    slider.size = (256, 20)
    ramp = memoryview(bytes(range(256))).cast("B", (1, 256))  # one row of 256 samples
    material = zentile.Material(ctx)
    material.slots[0].texture = zentile.Texture.from_array(ctx, ramp)
    slider.material = material
    view.sprites.add(slider)
    return view, slider


def test_the_slider_rises_under_a_swipe(zentile_emulator: Emulator) -> None:
    print("emulator:", zentile_emulator.program)
    with zentile.open() as ctx:
        view, slider = build_slider(ctx)
        x, y = slider.position
        width, height = slider.size
        assert list(view.sprites) == [slider] and len(view.sprites) == 1
        assert zentile_emulator.feel(x + 100.5, y + height / 2).sample() == 100
        path = [(x + 0.5, y + 10.0), (x + width - 0.5, y + 10.0)]
        assert zentile_emulator.swipe(path).samples() == list(range(256))
        scene: Scene = zentile_emulator.scene()
        material = slider.material
        assert material is not None
        assert scene.sprite(slider.handle).material == material.handle
        slots = [slot.texture for slot in scene.material(material.handle).slots]
        assert slots[0] is not None and slots[1:] == [None] * 7
