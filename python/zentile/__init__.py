"""zentile: describe a 2-D haptic scene to the zentile engine from Python.

    import zentile

    with zentile.open() as ctx:
        view = zentile.View(ctx)
        view.size = (800, 480)
        sprite = zentile.Sprite(ctx)
        sprite.size = (100, 100)
        view.sprites.add(sprite)

Every property read or write is one synchronous call to the engine; a call that does
not succeed raises :class:`Error`. The binding runs over libzentile through ctypes; it
is found through $ZENTILE_LIBRARY, then beside this package, then the system loader.
"""

import ctypes

from . import _native
from ._errors import Error, Status, check, strerror
from ._scene import (UV_LENGTH, Context, DiagnosticServer, Material, MaterialSlots, Slot,
                     Sprite, Texture, View, ViewSprites)

__all__ = [
    "Context", "DiagnosticServer", "Error", "Material", "MaterialSlots", "Slot", "Sprite",
    "Status", "Texture", "UV_LENGTH", "View", "ViewSprites", "check_engine", "open",
    "strerror",
]


def open():  # noqa: A001 - zentile.open() reads as intended
    """Checks that the engine answers and opens a context; use it in a ``with`` block."""
    pointer = ctypes.c_void_p()
    check(_native.library().zentile_open(None, ctypes.byref(pointer)))
    return Context(pointer.value)


def check_engine():
    """Raises :class:`Error` unless the engine answers; opens nothing."""
    check(_native.library().zentile_open(None, None))
