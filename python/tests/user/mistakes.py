"""Mistakes that mypy --strict must find in an application: each line marked
``# error`` is one."""

from __future__ import annotations

import zentile
from zentile.testing import Emulator


def mistakes(ctx: zentile.Context, emulator: Emulator) -> None:
    view, sprite = zentile.View(ctx), zentile.Sprite(ctx)
    sprite.position = "12"  # error
    view.size = (1.5, 2)  # error
    sprite.enabled = 1.0  # error
    depth: str = sprite.depth  # error
    zentile.Material(ctx).slots[0].texture = view  # error
    emulator.scene().views[0].position["x"]  # error
    sprite.material = zentile.Texture(ctx)  # error
    view.sprites.add(view)  # error
    print(depth)
