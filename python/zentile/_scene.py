"""The context and the scene objects over the C API.

No class here has a ``__del__`` that destroys or closes anything. Engine resources
belong to the engine, not to a Python object: several objects may stand for one handle,
and a view must not vanish from the screen because a variable went out of scope. And
the garbage collector may run at any moment on any thread, where a call into the
library, or a close while another thread is inside a call, breaks the library's rules.
Resources end by ``destroy()`` or a ``with`` block; contexts by ``close()`` or ``with``.
"""

from __future__ import annotations

import ctypes
import os
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, NamedTuple, Optional, Tuple, Type, TypeVar

from . import _check, _native
from ._errors import Error, Status, check

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath

UV_LENGTH = 8

LogCallback = Callable[[str], object]
_R = TypeVar("_R", bound="_Resource")
_Samples = Tuple[Any, int, object]  # (pointer, byte count, what the pointer points into)


def _samples(data: object, name: str) -> _Samples:
    """(pointer, byte count, owner) for the bytes of ``data``.

    The caller holds on to the owner until the call returns: the pointer points into it.
    """
    if isinstance(data, bytes):
        # Read in place: the library copies the bytes into its request.
        pointer = ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8))
        return pointer, len(data), data
    view = _check.buffer(data, name)
    owner: Any
    if view.readonly:
        owner = (ctypes.c_uint8 * len(view)).from_buffer_copy(view)
    else:
        owner = (ctypes.c_uint8 * len(view)).from_buffer(view)
    return ctypes.cast(owner, ctypes.POINTER(ctypes.c_uint8)), len(view), owner


class DiagnosticServer(NamedTuple):
    """The engine's diagnostic server: whether it runs, and its path."""

    enabled: bool
    path: str


class Context:
    """An open connection to the engine; make one with :func:`zentile.open`.

    Use one context from one thread at a time, and keep one open per process.
    """

    def __init__(self, pointer: int) -> None:
        """Wraps a ``zentile_context *`` that :func:`zentile.open` opened."""
        self._pointer: Optional[int] = pointer
        self._log_callback: Optional[LogCallback] = None
        self._log_thunk: Any = None  # the C thunk must live as long as it is installed

    def __enter__(self) -> Context:
        """The context itself; leaving the block closes it."""
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Closes the context."""
        self.close()

    def __repr__(self) -> str:
        return f"<zentile.Context {'closed' if self.closed else 'open'}>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._pointer is None

    def close(self) -> None:
        """Releases the connection; engine resources stay. Closing twice does nothing."""
        pointer, self._pointer = self._pointer, None
        if pointer is not None:
            check(_native.library().zentile_close(pointer))
            self._log_thunk = None

    def _call(self, name: str, *args: Any) -> None:
        # A closed context goes to the library as null, which answers ERR_NOT_INITIALIZED.
        check(getattr(_native.library(), name)(self._pointer, *args))

    def _create(self, name: str) -> int:
        out = ctypes.c_uint64()
        self._call(name, ctypes.byref(out))
        return out.value

    def set_log_callback(self, callback: Optional[LogCallback]) -> Optional[LogCallback]:
        """Installs ``callback(line: str)`` for failures of the call machinery, or None.

        It runs on the calling thread inside the failing call, and must not call the
        library with this context. An exception it raises is printed and dropped.
        Returns the callback it replaced.
        """
        _check.callback(callback, "callback")
        if self._pointer is None:  # as every other call on a closed context answers
            raise Error.from_status(Status.ERR_NOT_INITIALIZED)
        previous = self._log_callback
        thunk = _native.LOG_CALLBACK(0)  # null: no callback
        if callback is not None:
            installed = callback

            def relay(_user: Any, line: bytes) -> None:
                installed(line.decode("utf-8", "replace"))
            thunk = _native.LOG_CALLBACK(relay)
        _native.library().zentile_set_log_cb(self._pointer, thunk, None)
        self._log_callback, self._log_thunk = callback, thunk
        return previous

    def set_diagnostic_server(self, enabled: bool, path: StrOrBytesPath) -> None:
        """Switches the engine's diagnostic server and names its path (str, bytes or a
        path object)."""
        _check.flag(enabled, "enabled")
        try:
            raw = os.fsencode(path)
        except TypeError:
            raise TypeError(
                f"path must be a str, bytes or path object, not {type(path).__name__}") from None
        if b"\0" in raw:
            raise ValueError("path holds a zero byte")
        self._call("zentile_diag_set_server_enabled", enabled, raw)

    def diagnostic_server(self) -> DiagnosticServer:
        """The diagnostic server's state and path, as ``DiagnosticServer(enabled, path)``."""
        size = 256
        while True:
            enabled = ctypes.c_bool()
            buffer = ctypes.create_string_buffer(size)
            length = ctypes.c_size_t()
            self._call("zentile_diag_get_server_path", ctypes.byref(enabled), buffer, size,
                       ctypes.byref(length))
            if length.value <= size:  # the whole path fitted
                return DiagnosticServer(enabled.value, os.fsdecode(buffer.value))
            size = length.value


class _Resource:
    """An engine resource of one kind, named by its handle."""

    _kind = ""  # view, sprite, material or texture: the C functions' infix
    _context: Context
    _handle: int

    def __init__(self, context: Context) -> None:
        """Creates the resource in the engine."""
        # Only the type: a closed context still reaches the library, which refuses it.
        self._context = _check.instance(context, Context, "context")
        self._handle = context._create(f"zentile_create_{self._kind}")

    @classmethod
    def _wrap(cls: Type[_R], context: Context, handle: int) -> _R:
        self = cls.__new__(cls)
        self._context, self._handle = context, handle
        return self

    @property
    def handle(self) -> int:
        """The engine's handle (an unsigned 64-bit int), e.g. for C code."""
        return self._handle

    @property
    def context(self) -> Context:
        """The context the resource was made or found through."""
        return self._context

    def destroy(self) -> None:
        """Destroys the resource in the engine; the object then names nothing."""
        self._context._call(f"zentile_destroy_{self._kind}", self._handle)

    def __enter__(self: _R) -> _R:
        """The resource itself; leaving the block destroys it."""
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Destroys the resource."""
        self.destroy()

    def __eq__(self, other: object) -> bool:
        return (type(other) is type(self) and isinstance(other, _Resource)
                and other._context is self._context and other._handle == self._handle)

    def __hash__(self) -> int:
        return hash((type(self), id(self._context), self._handle))

    def __repr__(self) -> str:
        return f"<zentile.{type(self).__name__} {self._handle}>"

    def _call(self, suffix: str, *args: Any) -> None:
        self._context._call(f"zentile_{suffix}", self._handle, *args)

    def _get(self, suffix: str, kind: Any, *args: Any) -> Any:
        out = kind()
        self._call(suffix, *args, ctypes.byref(out))
        return out.value

    def _get_two(self, suffix: str, kind: Any) -> Tuple[Any, Any]:
        a, b = kind(), kind()
        self._call(suffix, ctypes.byref(a), ctypes.byref(b))
        return a.value, b.value

    def _handle_of(self, other: object, cls: Type[_R], name: str) -> int:
        resource = _check.instance(other, cls, name)
        if resource._context is not self._context:
            raise ValueError(f"{name} {resource!r} belongs to another context")
        return resource._handle


class View(_Resource):
    """A rectangle placed on the desktop that holds sprites."""

    _kind = "view"

    @property
    def enabled(self) -> bool:
        """Whether the engine renders the view."""
        value: bool = self._get("is_view_enabled", ctypes.c_bool)
        return value

    @enabled.setter
    def enabled(self, value: bool) -> None:
        self._call("set_view_enabled", _check.flag(value, "enabled"))

    @property
    def position(self) -> Tuple[float, float]:
        """(x, y) on the desktop, floats."""
        return self._get_two("get_view_position", ctypes.c_float)

    @position.setter
    def position(self, value: Tuple[float, float]) -> None:
        self._call("set_view_position_on_desktop", *_check.real_pair(value, "position"))

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height), ints."""
        return self._get_two("get_view_size", ctypes.c_int32)

    @size.setter
    def size(self, value: Tuple[int, int]) -> None:
        self._call("set_view_size", *_check.int32_pair(value, "size"))

    @property
    def sprites(self) -> ViewSprites:
        """The sprites in this view: ``len()``, ``in``, ``add()`` and ``remove()``."""
        return ViewSprites(self)


class ViewSprites:
    """The sprites of one view. The engine can count and test them, not list them."""

    def __init__(self, view: View) -> None:
        """The sprites of ``view``."""
        self._view = _check.instance(view, View, "view")

    def __len__(self) -> int:
        """How many sprites the view holds."""
        count: int = self._view._get("get_sprite_count", ctypes.c_int32)
        return count

    def __contains__(self, sprite: object) -> bool:
        """Whether the view holds ``sprite``; False for anything but this context's sprites."""
        if not isinstance(sprite, Sprite) or sprite._context is not self._view._context:
            return False
        found: bool = self._view._get("contains_sprite", ctypes.c_bool, sprite._handle)
        return found

    def add(self, sprite: Sprite) -> None:
        """Puts ``sprite`` into the view."""
        self._view._call("add_sprite", self._view._handle_of(sprite, Sprite, "sprite"))

    def remove(self, sprite: Sprite) -> None:
        """Takes ``sprite`` out of the view."""
        self._view._call("remove_sprite", self._view._handle_of(sprite, Sprite, "sprite"))


class Sprite(_Resource):
    """A positioned, sized, rotated and layered shape inside views."""

    _kind = "sprite"

    @property
    def enabled(self) -> bool:
        """Whether the engine renders the sprite."""
        value: bool = self._get("is_sprite_enabled", ctypes.c_bool)
        return value

    @enabled.setter
    def enabled(self, value: bool) -> None:
        self._call("set_sprite_enabled", _check.flag(value, "enabled"))

    @property
    def position(self) -> Tuple[float, float]:
        """(x, y), floats."""
        return self._get_two("get_sprite_position", ctypes.c_float)

    @position.setter
    def position(self, value: Tuple[float, float]) -> None:
        self._call("set_sprite_position", *_check.real_pair(value, "position"))

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height), ints."""
        return self._get_two("get_sprite_size", ctypes.c_int32)

    @size.setter
    def size(self, value: Tuple[int, int]) -> None:
        self._call("set_sprite_size", *_check.int32_pair(value, "size"))

    def set_rotation(self, theta: float, pivot: Tuple[float, float] = (0.0, 0.0)) -> None:
        """Sets the angle and the pivot it turns about, in one call."""
        angle = _check.real(theta, "theta")
        self._call("set_sprite_rotation", angle, *_check.real_pair(pivot, "pivot"))

    @property
    def theta(self) -> float:
        """The rotation angle. Setting it keeps the pivot (a read and a write)."""
        value: float = self._get("get_sprite_theta", ctypes.c_float)
        return value

    @theta.setter
    def theta(self, value: float) -> None:
        angle = _check.real(value, "theta")  # before the read: a wrong value sends nothing
        self.set_rotation(angle, self.pivot)

    @property
    def pivot(self) -> Tuple[float, float]:
        """(x, y) the sprite turns about. Setting it keeps the angle (a read and a write)."""
        return self._get_two("get_sprite_pivot", ctypes.c_float)

    @pivot.setter
    def pivot(self, value: Tuple[float, float]) -> None:
        point = _check.real_pair(value, "pivot")
        self.set_rotation(self.theta, point)

    @property
    def depth(self) -> float:
        """The sprite's layer: which of overlapping sprites lies on top is the engine's."""
        value: float = self._get("get_sprite_depth", ctypes.c_float)
        return value

    @depth.setter
    def depth(self, value: float) -> None:
        self._call("set_sprite_depth", _check.real(value, "depth"))

    @property
    def material(self) -> Optional[Material]:
        """The sprite's :class:`Material`, or None (the engine answers handle 0).

        Setting None, or ``del sprite.material``, removes it.
        """
        handle: int = self._get("get_sprite_material", ctypes.c_uint64)
        return Material._wrap(self._context, handle) if handle else None

    @material.setter
    def material(self, value: Optional[Material]) -> None:
        if value is None:
            self._call("remove_sprite_material")
        else:
            self._call("set_sprite_material", self._handle_of(value, Material, "material"))

    @material.deleter
    def material(self) -> None:
        self._call("remove_sprite_material")


class Material(_Resource):
    """Textures in numbered slots, each with its UV array and wrapping mode."""

    _kind = "material"

    @property
    def slots(self) -> MaterialSlots:
        """``material.slots[i]``: slot ``i``. Which indexes exist is the engine's."""
        return MaterialSlots(self)


class MaterialSlots:
    """The slots of one material, by index: ``material.slots[i]``."""

    def __init__(self, material: Material) -> None:
        """The slots of ``material``."""
        self._material = _check.instance(material, Material, "material")

    def __getitem__(self, index: int) -> Slot:
        """Slot ``index`` (a signed 32-bit int); nothing is sent until it is used."""
        return Slot(self._material, index)


class Slot:
    """Slot ``index`` of a material: its texture, UV array and wrapping mode."""

    def __init__(self, material: Material, index: int) -> None:
        """Slot ``index`` (a signed 32-bit int) of ``material``."""
        self._material = _check.instance(material, Material, "material")
        self._index = _check.int32(index, "slot index")

    def __repr__(self) -> str:
        return f"<zentile.Slot {self._index} of {self._material!r}>"

    @property
    def material(self) -> Material:
        """The material the slot belongs to."""
        return self._material

    @property
    def index(self) -> int:
        """The slot's index."""
        return self._index

    @property
    def texture(self) -> Optional[Texture]:
        """The slot's :class:`Texture`, or None when it is empty (handle 0).

        Setting None, or ``del slot.texture``, empties the slot.
        """
        handle: int = self._material._get("get_material_texture", ctypes.c_uint64, self._index)
        return Texture._wrap(self._material._context, handle) if handle else None

    @texture.setter
    def texture(self, value: Optional[Texture]) -> None:
        if value is None:
            self._material._call("remove_material_texture", self._index)
        else:
            handle = self._material._handle_of(value, Texture, "texture")
            self._material._call("add_material_texture", self._index, handle)

    @texture.deleter
    def texture(self) -> None:
        self._material._call("remove_material_texture", self._index)

    @property
    def uv(self) -> Tuple[float, ...]:
        """The slot's 8 UV numbers, a tuple of floats; set any 8 real numbers."""
        out = (ctypes.c_float * UV_LENGTH)()
        self._material._call("get_material_uv", self._index, out)
        return tuple(out)

    @uv.setter
    def uv(self, values: Tuple[float, ...]) -> None:
        # The library reads exactly 8 floats from the pointer.
        numbers = _check.items(values, UV_LENGTH, "uv", _check.real)
        self._material._call("set_material_uv", self._index, (ctypes.c_float * UV_LENGTH)(*numbers))

    @property
    def wrapping_mode(self) -> int:
        """The slot's wrapping mode, a signed 32-bit int whose meaning is the engine's."""
        mode: int = self._material._get("get_material_wrapping_mode", ctypes.c_int32, self._index)
        return mode

    @wrapping_mode.setter
    def wrapping_mode(self, mode: int) -> None:
        self._material._call("set_material_wrapping_mode", self._index,
                             _check.int32(mode, "wrapping_mode"))


def _texture_data(width: object, height: object,
                  data: object) -> Tuple[int, int, Optional[_Samples]]:
    """Checked arguments of :meth:`Texture.set_data`."""
    w, h = _check.int32(width, "width"), _check.int32(height, "height")
    if data is None:
        return w, h, None
    samples = _samples(data, "data")
    # The library reads width*height bytes from the pointer: it must hold them all.
    if w * h < 0 or samples[1] != w * h:
        raise ValueError(f"data holds {samples[1]} bytes, not the {w}x{h} a texture needs")
    return w, h, samples


class Texture(_Resource):
    """A width-by-height grid of one-byte samples."""

    _kind = "texture"

    @classmethod
    def from_bytes(cls, context: Context, width: int, height: int,
                   data: ReadableBuffer) -> Texture:
        """Creates a texture holding ``data`` (bytes or any buffer of width*height bytes).

        The arguments are checked before the texture is created; if the engine refuses
        the samples, the new texture is destroyed again before the error is raised.
        """
        _check.instance(context, Context, "context")
        checked = _texture_data(width, height, data)
        texture = cls(context)
        try:
            texture._send_data(*checked)
        except Error:
            try:
                texture.destroy()
            except Error:
                pass  # the first error is the one to report
            raise
        return texture

    def set_data(self, width: int, height: int, data: Optional[ReadableBuffer]) -> None:
        """Gives the texture a new size and all its samples, row by row.

        ``data`` is bytes or any buffer (bytearray, memoryview, array, ...) of exactly
        width*height bytes, or None to send the size with no samples.
        """
        self._send_data(*_texture_data(width, height, data))

    def _send_data(self, width: int, height: int, samples: Optional[_Samples]) -> None:
        pointer = samples[0] if samples is not None else None
        self._call("set_texture_data", pointer, width, height)

    def write(self, data: ReadableBuffer, offset: int = 0) -> None:
        """Overwrites len(data) sample bytes from byte ``offset`` on."""
        start = _check.uint32(offset, "offset")
        pointer, count, _owner = _samples(data, "data")  # _owner lives through the call
        self._call("set_texture_data_partial", pointer, _check.uint32(count, "len(data)"), start)

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height), ints; change it with :meth:`set_data`."""
        return self._get_two("get_texture_size", ctypes.c_int32)

    @property
    def data_size(self) -> int:
        """How many sample bytes the texture holds."""
        size: int = self._get("get_texture_data_size", ctypes.c_uint32)
        return size

