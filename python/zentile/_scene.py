"""The context and the scene objects over the C API.

No class here has a ``__del__`` that destroys or closes anything. Engine resources
belong to the engine, not to a Python object: several objects may stand for one handle,
and a view must not vanish from the screen because a variable went out of scope. And
the garbage collector may run at any moment on any thread, where a call into the
library, or a close while another thread is inside a call, breaks the library's rules.
Resources end by ``destroy()`` or a ``with`` block; contexts by ``close()`` or ``with``.
"""

import collections
import ctypes
import operator
import os

from . import _native
from ._errors import Error, Status, check

_INT32 = (-(2**31), 2**31 - 1)
_UINT32 = (0, 2**32 - 1)
UV_LENGTH = 8


def _ranged(value, bounds, what):
    # ctypes would wrap an out-of-range int silently into another, valid-looking value.
    value = operator.index(value)
    if not bounds[0] <= value <= bounds[1]:
        raise OverflowError(f"{what} {value} is outside [{bounds[0]}, {bounds[1]}]")
    return value


def _int32(value, what):
    return _ranged(value, _INT32, what)


def _uint32(value, what):
    return _ranged(value, _UINT32, what)


def _pair(value, convert, what):
    a, b = value
    return convert(a, what), convert(b, what)


def _float(value, what):
    return float(value)


def _bytes_of(data):
    """(pointer, byte count, owner) for bytes or any buffer.

    The caller holds on to the owner until the call returns: the pointer points into it.
    """
    if isinstance(data, bytes):
        # Read in place: the library copies the bytes into its request.
        return ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8)), len(data), data
    view = memoryview(data)
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B")
    if view.readonly:
        owner = (ctypes.c_uint8 * len(view)).from_buffer_copy(view)
    else:
        owner = (ctypes.c_uint8 * len(view)).from_buffer(view)
    return ctypes.cast(owner, ctypes.POINTER(ctypes.c_uint8)), len(view), owner


DiagnosticServer = collections.namedtuple("DiagnosticServer", "enabled path")


class Context:
    """An open connection to the engine; make one with :func:`zentile.open`.

    Use one context from one thread at a time, and keep one open per process.
    """

    def __init__(self, pointer):
        self._pointer = pointer
        self._log_callback = None
        self._log_thunk = None  # the C thunk must live as long as it is installed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<zentile.Context {'closed' if self.closed else 'open'}>"

    @property
    def closed(self):
        return self._pointer is None

    def close(self):
        """Releases the connection; engine resources stay. Closing twice does nothing."""
        pointer, self._pointer = self._pointer, None
        if pointer is not None:
            check(_native.library().zentile_close(pointer))
            self._log_thunk = None

    def _call(self, name, *args):
        # A closed context goes to the library as null, which answers ERR_NOT_INITIALIZED.
        check(getattr(_native.library(), name)(self._pointer, *args))

    def _create(self, name):
        out = ctypes.c_uint64()
        self._call(name, ctypes.byref(out))
        return out.value

    def set_log_callback(self, callback):
        """Installs ``callback(line: str)`` for failures of the call machinery, or None.

        It runs on the calling thread inside the failing call, and must not call the
        library with this context. An exception it raises is printed and dropped.
        Returns the callback it replaced.
        """
        if self._pointer is None:  # as every other call on a closed context answers
            raise Error(Status.ERR_NOT_INITIALIZED)
        previous = self._log_callback
        thunk = _native.LOG_CALLBACK()  # null: no callback
        if callback is not None:
            thunk = _native.LOG_CALLBACK(
                lambda _user, line: callback(line.decode("utf-8", "replace")))
        _native.library().zentile_set_log_cb(self._pointer, thunk, None)
        self._log_callback, self._log_thunk = callback, thunk
        return previous

    def set_diagnostic_server(self, enabled, path):
        """Switches the engine's diagnostic server and names its path (str or bytes)."""
        raw = os.fsencode(path)
        if b"\0" in raw:
            raise ValueError("path holds a zero byte")
        self._call("zentile_diag_set_server_enabled", bool(enabled), raw)

    def diagnostic_server(self):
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


def _expect_context(context):
    # Only the type: a closed context still reaches the library, which refuses it.
    if not isinstance(context, Context):
        raise TypeError(f"expected a zentile.Context, got {type(context).__name__}")
    return context


class _Resource:
    """An engine resource of one kind, named by its handle."""

    _kind = ""  # view, sprite, material or texture: the C functions' infix

    def __init__(self, context):
        """Creates the resource in the engine."""
        self._context = _expect_context(context)
        self._handle = context._create(f"zentile_create_{self._kind}")

    @classmethod
    def _wrap(cls, context, handle):
        self = cls.__new__(cls)
        self._context, self._handle = context, handle
        return self

    @property
    def handle(self):
        """The engine's handle (an unsigned 64-bit int), e.g. for C code."""
        return self._handle

    @property
    def context(self):
        return self._context

    def destroy(self):
        """Destroys the resource in the engine; the object then names nothing."""
        self._context._call(f"zentile_destroy_{self._kind}", self._handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.destroy()

    def __eq__(self, other):
        return (type(other) is type(self) and other._context is self._context
                and other._handle == self._handle)

    def __hash__(self):
        return hash((type(self), id(self._context), self._handle))

    def __repr__(self):
        return f"<zentile.{type(self).__name__} {self._handle}>"

    def _call(self, suffix, *args):
        self._context._call(f"zentile_{suffix}", self._handle, *args)

    def _get(self, suffix, *types, args=()):
        outs = [t() for t in types]
        self._call(suffix, *args, *(ctypes.byref(o) for o in outs))
        values = tuple(o.value for o in outs)
        return values if len(values) > 1 else values[0]

    def _same_context(self, other, cls):
        if not isinstance(other, cls):
            raise TypeError(f"expected a zentile.{cls.__name__}, got {type(other).__name__}")
        if other._context is not self._context:
            raise ValueError(f"{other!r} belongs to another context")
        return other._handle


class View(_Resource):
    """A rectangle placed on the desktop that holds sprites."""

    _kind = "view"

    @property
    def enabled(self):
        return self._get("is_view_enabled", ctypes.c_bool)

    @enabled.setter
    def enabled(self, value):
        self._call("set_view_enabled", bool(value))

    @property
    def position(self):
        """(x, y) on the desktop, floats."""
        return self._get("get_view_position", ctypes.c_float, ctypes.c_float)

    @position.setter
    def position(self, value):
        self._call("set_view_position_on_desktop", *_pair(value, _float, "position"))

    @property
    def size(self):
        """(width, height), ints."""
        return self._get("get_view_size", ctypes.c_int32, ctypes.c_int32)

    @size.setter
    def size(self, value):
        self._call("set_view_size", *_pair(value, _int32, "size"))

    @property
    def sprites(self):
        """The sprites in this view: ``len()``, ``in``, ``add()`` and ``remove()``."""
        return ViewSprites(self)


class ViewSprites:
    """The sprites of one view. The engine can count and test them, not list them."""

    def __init__(self, view):
        self._view = view

    def __len__(self):
        return self._view._get("get_sprite_count", ctypes.c_int32)

    def __contains__(self, sprite):
        if not isinstance(sprite, Sprite) or sprite._context is not self._view._context:
            return False
        return self._view._get("contains_sprite", ctypes.c_bool, args=(sprite._handle,))

    def add(self, sprite):
        self._view._call("add_sprite", self._view._same_context(sprite, Sprite))

    def remove(self, sprite):
        self._view._call("remove_sprite", self._view._same_context(sprite, Sprite))


class Sprite(_Resource):
    """A positioned, sized, rotated and layered shape inside views."""

    _kind = "sprite"

    @property
    def enabled(self):
        return self._get("is_sprite_enabled", ctypes.c_bool)

    @enabled.setter
    def enabled(self, value):
        self._call("set_sprite_enabled", bool(value))

    @property
    def position(self):
        """(x, y), floats."""
        return self._get("get_sprite_position", ctypes.c_float, ctypes.c_float)

    @position.setter
    def position(self, value):
        self._call("set_sprite_position", *_pair(value, _float, "position"))

    @property
    def size(self):
        """(width, height), ints."""
        return self._get("get_sprite_size", ctypes.c_int32, ctypes.c_int32)

    @size.setter
    def size(self, value):
        self._call("set_sprite_size", *_pair(value, _int32, "size"))

    def set_rotation(self, theta, pivot=(0.0, 0.0)):
        """Sets the angle and the pivot it turns about, in one call."""
        self._call("set_sprite_rotation", float(theta), *_pair(pivot, _float, "pivot"))

    @property
    def theta(self):
        """The rotation angle. Setting it keeps the pivot (a read and a write)."""
        return self._get("get_sprite_theta", ctypes.c_float)

    @theta.setter
    def theta(self, value):
        self.set_rotation(value, self.pivot)

    @property
    def pivot(self):
        """(x, y) the sprite turns about. Setting it keeps the angle (a read and a write)."""
        return self._get("get_sprite_pivot", ctypes.c_float, ctypes.c_float)

    @pivot.setter
    def pivot(self, value):
        self.set_rotation(self.theta, value)

    @property
    def depth(self):
        return self._get("get_sprite_depth", ctypes.c_float)

    @depth.setter
    def depth(self, value):
        self._call("set_sprite_depth", float(value))

    @property
    def material(self):
        """The sprite's :class:`Material`, or None (the engine answers handle 0)."""
        handle = self._get("get_sprite_material", ctypes.c_uint64)
        return Material._wrap(self._context, handle) if handle else None

    @material.setter
    def material(self, value):
        if value is None:
            self._call("remove_sprite_material")
        else:
            self._call("set_sprite_material", self._same_context(value, Material))

    @material.deleter
    def material(self):
        self._call("remove_sprite_material")


class Material(_Resource):
    """Textures in numbered slots, each with its UV array and wrapping mode."""

    _kind = "material"

    @property
    def slots(self):
        """``material.slots[i]``: slot ``i``. Which indexes exist is the engine's."""
        return MaterialSlots(self)


class MaterialSlots:
    def __init__(self, material):
        self._material = material

    def __getitem__(self, index):
        return Slot(self._material, index)


class Slot:
    """Slot ``index`` of a material: its texture, UV array and wrapping mode."""

    def __init__(self, material, index):
        self._material = material
        self._index = _int32(index, "slot index")

    def __repr__(self):
        return f"<zentile.Slot {self._index} of {self._material!r}>"

    @property
    def material(self):
        return self._material

    @property
    def index(self):
        return self._index

    @property
    def texture(self):
        """The slot's :class:`Texture`, or None when it is empty (handle 0)."""
        handle = self._material._get("get_material_texture", ctypes.c_uint64,
                                     args=(self._index,))
        return Texture._wrap(self._material._context, handle) if handle else None

    @texture.setter
    def texture(self, value):
        if value is None:
            self._material._call("remove_material_texture", self._index)
        else:
            handle = self._material._same_context(value, Texture)
            self._material._call("add_material_texture", self._index, handle)

    @texture.deleter
    def texture(self):
        self._material._call("remove_material_texture", self._index)

    @property
    def uv(self):
        """The slot's 8 UV numbers, a tuple of floats."""
        out = (ctypes.c_float * UV_LENGTH)()
        self._material._call("get_material_uv", self._index, out)
        return tuple(out)

    @uv.setter
    def uv(self, values):
        values = [float(v) for v in values]
        if len(values) != UV_LENGTH:  # the library reads exactly 8
            raise ValueError(f"a UV array holds {UV_LENGTH} numbers, not {len(values)}")
        self._material._call("set_material_uv", self._index, (ctypes.c_float * UV_LENGTH)(*values))

    @property
    def wrapping_mode(self):
        return self._material._get("get_material_wrapping_mode", ctypes.c_int32,
                                   args=(self._index,))

    @wrapping_mode.setter
    def wrapping_mode(self, mode):
        self._material._call("set_material_wrapping_mode", self._index,
                             _int32(mode, "wrapping mode"))


class Texture(_Resource):
    """A width-by-height grid of one-byte samples."""

    _kind = "texture"

    @classmethod
    def from_bytes(cls, context, width, height, data):
        """Creates a texture holding ``data`` (bytes or any buffer of width*height bytes)."""
        texture = cls(context)
        texture.set_data(width, height, data)
        return texture

    def set_data(self, width, height, data):
        """Gives the texture a new size and all its samples, row by row.

        ``data`` is bytes or any buffer (bytearray, memoryview, array, ...) of exactly
        width*height bytes, or None to send the size with no samples.
        """
        width, height = _int32(width, "width"), _int32(height, "height")
        if data is None:
            self._call("set_texture_data", None, width, height)
            return
        pointer, count, owner = _bytes_of(data)
        # The library reads width*height bytes from the pointer: it must hold them all.
        if width * height < 0 or count != width * height:
            raise ValueError(f"a {width}x{height} texture cannot hold {count} bytes")
        self._call("set_texture_data", pointer, width, height)

    def write(self, data, offset=0):
        """Overwrites len(data) sample bytes from byte ``offset`` on."""
        offset = _uint32(offset, "offset")
        pointer, count, owner = _bytes_of(data)
        self._call("set_texture_data_partial", pointer, _uint32(count, "length"), offset)

    @property
    def size(self):
        """(width, height), ints; change it with :meth:`set_data`."""
        return self._get("get_texture_size", ctypes.c_int32, ctypes.c_int32)

    @property
    def data_size(self):
        """How many sample bytes the texture holds."""
        return self._get("get_texture_data_size", ctypes.c_uint32)
