"""zentile: describe a 2-D haptic scene to the zentile engine from Python.

    import zentile

    with zentile.open() as ctx:
        with zentile.View(ctx) as view, zentile.Sprite(ctx) as sprite:
            view.size = (800, 480)
            sprite.size = (100, 100)
            view.sprites.add(sprite)

Every property read or write is one synchronous call to the engine; a call that does
not succeed raises an :class:`Error`. The binding runs over libzentile through ctypes;
it is found through $ZENTILE_LIBRARY, then inside this package (a wheel), then where
``cmake --install`` put it beside the package, then through the system loader.
"""

from __future__ import annotations

from . import _native, _version
from ._errors import (ClientError, EngineUnavailableError, Error, MaterialError, RequestError,
                      ResourceError, Status, TextureError, check, strerror)
from ._scene import (SLOT_COUNT, UV_LENGTH, Context, DiagnosticServer, LogCallback, Material,
                     MaterialSlots, Slot, Sprite, Texture, View, ViewSprites, open_context)

__version__: str = _version.VERSION

__all__ = [
    "ClientError", "Context", "DiagnosticServer", "EngineUnavailableError", "Error",
    "LogCallback", "Material", "MaterialError", "MaterialSlots", "RequestError",
    "ResourceError", "SLOT_COUNT", "Slot", "Sprite", "Status", "Texture", "TextureError", "UV_LENGTH",
    "View", "ViewSprites", "__version__", "check_engine", "open", "strerror",
]


def open() -> Context:  # noqa: A001 - zentile.open() reads as intended
    """Checks that the engine answers and opens a context; use it in a ``with`` block.

    One context is open per process at a time: while one is, this raises
    :class:`ClientError` rather than break it.
    """
    return open_context()


def check_engine() -> None:
    """Raises :class:`EngineUnavailableError` (or another :class:`Error`) unless the engine
    answers; opens nothing."""
    check(_native.library().zentile_open(None, None))
