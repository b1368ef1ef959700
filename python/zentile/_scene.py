"""The context and the scene objects over the C API.

No class here has a ``__del__`` that destroys or closes anything. Engine resources
belong to the engine, not to a Python object: several objects may stand for one handle,
and a view must not vanish from the screen because a variable went out of scope. And
the garbage collector may run at any moment on any thread, where a call into the
library, or a close while another thread is inside a call, breaks the library's rules.
Resources end by ``destroy()`` or a ``with`` block; contexts by ``close()`` or ``with``.

Every property read or write is one C call. The path of each stays short: the library's
functions are looked up by their full names on the loaded library (ctypes keeps each
declared function object there), the common arguments are checked by a few comparisons
(``_check``), out-parameters are passed as ctypes objects that ctypes points to itself,
and a status is looked at only when it is not OK.
"""

from __future__ import annotations

import ctypes
import os
import threading
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generic, Iterator, NamedTuple, NoReturn,
                    Optional, Tuple, Type, TypeVar, overload)

from . import _check, _native
from ._errors import ClientError, Error, ResourceError, Status, check

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath

UV_LENGTH = 8
# The engine's slots of a material, indexes 0 to 7 (docs/emulator.md). ``Slot(material, i)``
# still reaches any other index, for an engine with more.
SLOT_COUNT = 8

LogCallback = Callable[[str], object]
_R = TypeVar("_R", bound="_Resource")
_T = TypeVar("_T")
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


_open_lock = threading.Lock()
_open_context: Optional[Context] = None  # the one that open_context() opened, until closed


def open_context() -> Context:
    """Checks that the engine answers and opens the process's context.

    A second open while one is open is refused: the library binds one context per
    process, and opening another would silently break the first.
    """
    global _open_context
    with _open_lock:
        if _open_context is not None:
            raise ClientError(Status.ERR_CLIENT,
                              f"{_open_context!r} is open in this process: close it first")
        pointer = ctypes.c_void_p()
        check(_native.library().zentile_open(None, ctypes.byref(pointer)))
        assert pointer.value is not None  # the library writes a context on success
        _open_context = Context(pointer.value)
        return _open_context


class Context:
    """An open connection to the engine; make one with :func:`zentile.open`.

    Use one context from one thread at a time, and keep one open per process.
    """

    def __init__(self, pointer: int) -> None:
        """Wraps a ``zentile_context *`` that :func:`zentile.open` opened."""
        self._lib = _native.library()
        self._pointer: Optional[int] = pointer
        self._log_callback: Optional[LogCallback] = None
        self._log_thunk: Any = None  # the C thunk must live as long as it is installed
        # The sprites put into each view through this context, in the order they were
        # put there: the engine counts and tests a view's sprites but cannot list them.
        self._added: Dict[int, Dict[int, None]] = {}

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
        global _open_context
        pointer, self._pointer = self._pointer, None
        if pointer is not None:
            with _open_lock:
                if _open_context is self:
                    _open_context = None
            self._added.clear()
            try:
                check(self._lib.zentile_close(pointer))
            finally:
                self._log_thunk = None

    def _fail(self, status: int) -> NoReturn:
        """Raises the error of a call that answered ``status``."""
        if self._pointer is None and status == Status.ERR_NOT_INITIALIZED:
            # A closed context went to the library as null, which answers this.
            raise ClientError(status, "the context is closed")
        raise Error.from_status(status)

    def _call(self, name: str, *args: Any) -> None:
        status = getattr(self._lib, name)(self._pointer, *args)
        if status:
            self._fail(status)

    def _create(self, name: str) -> int:
        out = ctypes.c_uint64()
        self._call(name, out)
        return out.value

    def set_log_callback(self, callback: Optional[LogCallback]) -> Optional[LogCallback]:
        """Installs ``callback(line: str)`` for failures of the call machinery, or None.

        It runs on the calling thread inside the failing call, and must not call the
        library with this context. An exception it raises is printed and dropped.
        Returns the callback it replaced.
        """
        _check.callback(callback, "callback")
        if self._pointer is None:  # as every other call on a closed context answers
            self._fail(Status.ERR_NOT_INITIALIZED)
        previous = self._log_callback
        thunk = _native.LOG_CALLBACK(0)  # null: no callback
        if callback is not None:
            installed = callback

            def relay(_user: Any, line: bytes) -> None:
                installed(line.decode("utf-8", "replace"))
            thunk = _native.LOG_CALLBACK(relay)
        self._lib.zentile_set_log_cb(self._pointer, thunk, None)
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
    _destroyed = False  # set by this object's own destroy()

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
        """Destroys the resource in the engine; the object then names nothing.

        Destroying it again through the same object does nothing.
        """
        if self._destroyed:
            return
        self._context._call(f"zentile_destroy_{self._kind}", self._handle)
        self._destroyed = True
        self._forget()

    def _forget(self) -> None:
        """Drops what the context recorded about the resource, once it is destroyed."""

    def __enter__(self: _R) -> _R:
        """The resource itself; leaving the block destroys it (unless it was already)."""
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Destroys the resource, unless this object destroyed it already."""
        self.destroy()

    def __eq__(self, other: object) -> bool:
        return (type(other) is type(self) and isinstance(other, _Resource)
                and other._context is self._context and other._handle == self._handle)

    def __hash__(self) -> int:
        return hash((type(self), id(self._context), self._handle))

    def __repr__(self) -> str:
        return f"<zentile.{type(self).__name__} {self._handle}>"

    # The per-call path: one C function by its full name, the status looked at only when
    # it is not OK.
    def _call(self, name: str, *args: Any) -> None:
        c = self._context
        status = getattr(c._lib, name)(c._pointer, self._handle, *args)
        if status:
            c._fail(status)

    def _get(self, name: str, kind: Any, *args: Any) -> Any:
        out = kind()
        c = self._context
        status = getattr(c._lib, name)(c._pointer, self._handle, *args, out)
        if status:
            c._fail(status)
        return out.value

    def _get_two(self, name: str, kind: Any) -> Tuple[Any, Any]:
        a, b = kind(), kind()
        c = self._context
        status = getattr(c._lib, name)(c._pointer, self._handle, a, b)
        if status:
            c._fail(status)
        return a.value, b.value

    def _handle_of(self, other: object, cls: Type[_R], name: str) -> int:
        resource = _check.instance(other, cls, name)
        if resource._context is not self._context:
            raise ValueError(f"{name} {resource!r} belongs to another context")
        return resource._handle


class _Accessor(Generic[_T]):
    """A property of a resource that is one C call each way: the scene's hot path.

    A descriptor rather than a ``property`` so that each read or write is one Python
    frame over the ctypes call. ``kind`` is the ctypes type of the value read back,
    ``check`` the full check of the value written. The C functions are looked up once:
    the library is loaded once per process.
    """

    def __init__(self, getter: str, setter: str, kind: Any,
                 check: Callable[[object, str], Any], label: str, doc: str) -> None:
        self._getter, self._setter, self._kind = getter, setter, kind
        self._check, self._label, self.__doc__ = check, label, doc
        self._get_fn: Any = None
        self._set_fn: Any = None

    def _bind(self, context: Context) -> Tuple[Any, Any]:
        self._get_fn = getattr(context._lib, self._getter)
        self._set_fn = getattr(context._lib, self._setter)
        return self._get_fn, self._set_fn


class _Pair(_Accessor[_T]):
    """A property of two values: (x, y) or (width, height).

    ``plain`` is the kind's ``_check.PLAIN_*``: a tuple of two such values is written
    after the same comparisons as ``_check.plain_pair``, made here (a call less per
    write); anything else goes through ``check``.
    """

    def __init__(self, getter: str, setter: str, kind: Any,
                 check: Callable[[object, str], Any], plain: Tuple[Any, Any, Any], label: str,
                 doc: str) -> None:
        super().__init__(getter, setter, kind, check, label, doc)
        self._plain = plain

    @overload
    def __get__(self, resource: None, owner: Any) -> _Pair[_T]: ...

    @overload
    def __get__(self, resource: _Resource, owner: Any) -> Tuple[_T, _T]: ...

    def __get__(self, resource: Optional[_Resource], owner: Any) -> Any:
        if resource is None:
            return self
        c = resource._context
        get = self._get_fn or self._bind(c)[0]
        kind = self._kind
        a, b = kind(), kind()
        status = get(c._pointer, resource._handle, a, b)
        if status:
            c._fail(status)
        return a.value, b.value

    def __set__(self, resource: _Resource, value: Tuple[_T, _T]) -> None:
        kinds, low, high = self._plain
        if type(value) is tuple and len(value) == 2:
            a, b = value
            if not (type(a) in kinds and type(b) in kinds and low < a < high and low < b < high):
                a, b = self._check(value, self._label)
        else:
            a, b = self._check(value, self._label)
        c = resource._context
        put = self._set_fn or self._bind(c)[1]
        status = put(c._pointer, resource._handle, a, b)
        if status:
            c._fail(status)


class _Scalar(_Accessor[_T]):
    """A property of one value: a flag or a depth."""

    @overload
    def __get__(self, resource: None, owner: Any) -> _Scalar[_T]: ...

    @overload
    def __get__(self, resource: _Resource, owner: Any) -> _T: ...

    def __get__(self, resource: Optional[_Resource], owner: Any) -> Any:
        if resource is None:
            return self
        c = resource._context
        get = self._get_fn or self._bind(c)[0]
        out = self._kind()
        status = get(c._pointer, resource._handle, out)
        if status:
            c._fail(status)
        return out.value

    def __set__(self, resource: _Resource, value: _T) -> None:
        checked = self._check(value, self._label)
        c = resource._context
        put = self._set_fn or self._bind(c)[1]
        status = put(c._pointer, resource._handle, checked)
        if status:
            c._fail(status)


def _short(resource: _Resource) -> str:
    return f"{type(resource).__name__} {resource.handle}"


def _engine_repr(collection: object, owner: _Resource, describe: Callable[[], str]) -> str:
    """The repr of a collection, which asks the engine; what went wrong if it cannot."""
    try:
        text = describe()
    except (Error, RuntimeError) as error:
        text = f"unavailable: {error}"
    return f"<zentile.{type(collection).__name__} of {_short(owner)}: {text}>"


class View(_Resource):
    """A rectangle placed on the desktop that holds sprites."""

    _kind = "view"

    enabled = _Scalar[bool]("zentile_is_view_enabled", "zentile_set_view_enabled", ctypes.c_bool,
                            _check.flag, "enabled", "Whether the engine renders the view.")
    position = _Pair[float](
        "zentile_get_view_position", "zentile_set_view_position_on_desktop", ctypes.c_float,
        _check.real_pair, _check.PLAIN_REAL, "position", "(x, y) on the desktop, floats.")
    size = _Pair[int]("zentile_get_view_size", "zentile_set_view_size", ctypes.c_int32,
                      _check.int32_pair, _check.PLAIN_INT32, "size", "(width, height), ints.")

    @property
    def sprites(self) -> ViewSprites:
        """The sprites in this view: ``len()``, ``in``, iteration, ``add()``, ``remove()``."""
        return ViewSprites(self)

    def _forget(self) -> None:
        self._context._added.pop(self._handle, None)


class ViewSprites:
    """The sprites of one view: ``len()``, ``in``, iteration, ``add()`` and ``remove()``.

    ``len()`` and ``in`` ask the engine. The engine cannot list a view's sprites, so
    iteration goes through the sprites put into the view through this context, in the
    order they were put there, each confirmed by the engine; a view that holds sprites
    put there by other means raises ``RuntimeError`` rather than leave them out.
    """

    def __init__(self, view: View) -> None:
        """The sprites of ``view``."""
        self._view = _check.instance(view, View, "view")

    def __len__(self) -> int:
        """How many sprites the view holds."""
        count: int = self._view._get("zentile_get_sprite_count", ctypes.c_int32)
        return count

    def __contains__(self, sprite: object) -> bool:
        """Whether the view holds ``sprite``; False for anything but this context's sprites,
        and for a sprite that this object destroyed."""
        if (not isinstance(sprite, Sprite) or sprite._context is not self._view._context
                or sprite._destroyed):
            return False
        found: bool = self._view._get("zentile_contains_sprite", ctypes.c_bool, sprite._handle)
        return found

    def __iter__(self) -> Iterator[Sprite]:
        """The view's sprites, in the order they were added."""
        view = self._view
        count = len(self)  # first: a destroyed view raises here
        added = view._context._added.get(view._handle, {})
        held = []
        for handle in list(added):
            sprite = Sprite._wrap(view._context, handle)
            try:
                if sprite in self:
                    held.append(sprite)
            except ResourceError as error:
                if error.status != Status.ERR_UNKNOWN_RESOURCE:
                    raise
                del added[handle]  # destroyed by other means: the engine took it out
        if len(held) != count:
            raise RuntimeError(
                f"{view!r} holds {count} sprites, {len(held)} of them put there through this "
                "context: the engine cannot list the others")
        return iter(held)

    def __repr__(self) -> str:
        return _engine_repr(self, self._view,
                            lambda: "[" + ", ".join(_short(sprite) for sprite in self) + "]")

    def add(self, sprite: Sprite) -> None:
        """Puts ``sprite`` into the view."""
        handle = self._view._handle_of(sprite, Sprite, "sprite")
        self._view._call("zentile_add_sprite", handle)
        self._view._context._added.setdefault(self._view._handle, {})[handle] = None

    def remove(self, sprite: Sprite) -> None:
        """Takes ``sprite`` out of the view."""
        handle = self._view._handle_of(sprite, Sprite, "sprite")
        self._view._call("zentile_remove_sprite", handle)
        self._view._context._added.get(self._view._handle, {}).pop(handle, None)


class Sprite(_Resource):
    """A positioned, sized, rotated and layered shape inside views."""

    _kind = "sprite"

    enabled = _Scalar[bool]("zentile_is_sprite_enabled", "zentile_set_sprite_enabled",
                            ctypes.c_bool, _check.flag, "enabled",
                            "Whether the engine renders the sprite.")
    position = _Pair[float]("zentile_get_sprite_position", "zentile_set_sprite_position",
                            ctypes.c_float, _check.real_pair, _check.PLAIN_REAL, "position",
                            "(x, y), floats.")
    size = _Pair[int]("zentile_get_sprite_size", "zentile_set_sprite_size", ctypes.c_int32,
                      _check.int32_pair, _check.PLAIN_INT32, "size", "(width, height), ints.")
    depth = _Scalar[float](
        "zentile_get_sprite_depth", "zentile_set_sprite_depth", ctypes.c_float, _check.real,
        "depth", "The sprite's layer: which of overlapping sprites lies on top is the engine's.")

    def set_rotation(self, theta: float, pivot: Tuple[float, float] = (0.0, 0.0)) -> None:
        """Sets the angle and the pivot it turns about, in one call."""
        angle = _check.real(theta, "theta")
        x, y = _check.real_pair(pivot, "pivot")
        self._call("zentile_set_sprite_rotation", angle, x, y)

    @property
    def theta(self) -> float:
        """The rotation angle. Setting it keeps the pivot (a read and a write)."""
        value: float = self._get("zentile_get_sprite_theta", ctypes.c_float)
        return value

    @theta.setter
    def theta(self, value: float) -> None:
        angle = _check.real(value, "theta")  # before the read: a wrong value sends nothing
        self.set_rotation(angle, self.pivot)

    @property
    def pivot(self) -> Tuple[float, float]:
        """(x, y) the sprite turns about. Setting it keeps the angle (a read and a write)."""
        return self._get_two("zentile_get_sprite_pivot", ctypes.c_float)

    @pivot.setter
    def pivot(self, value: Tuple[float, float]) -> None:
        point = _check.real_pair(value, "pivot")
        self.set_rotation(self.theta, point)

    @property
    def material(self) -> Optional[Material]:
        """The sprite's :class:`Material`, or None (the engine answers handle 0).

        Setting None, or ``del sprite.material``, removes it.
        """
        handle: int = self._get("zentile_get_sprite_material", ctypes.c_uint64)
        return Material._wrap(self._context, handle) if handle else None

    @material.setter
    def material(self, value: Optional[Material]) -> None:
        if value is None:
            self._call("zentile_remove_sprite_material")
        else:
            self._call("zentile_set_sprite_material", self._handle_of(value, Material, "material"))

    @material.deleter
    def material(self) -> None:
        self._call("zentile_remove_sprite_material")

    def _forget(self) -> None:
        for sprites in self._context._added.values():  # the engine takes it out of each
            sprites.pop(self._handle, None)


class Material(_Resource):
    """Textures in numbered slots, each with its UV array and wrapping mode."""

    _kind = "material"

    @property
    def slots(self) -> MaterialSlots:
        """The material's slots, a sequence: ``material.slots[i]``, ``len()``, iteration."""
        return MaterialSlots(self)


class MaterialSlots:
    """The engine's slots of one material, a sequence of :class:`Slot` indexed 0 to 7.

    An index outside them, a negative one included, raises ``IndexError``; nothing is
    sent until a slot is used.
    """

    def __init__(self, material: Material) -> None:
        """The slots of ``material``."""
        self._material = _check.instance(material, Material, "material")

    def __len__(self) -> int:
        """The engine's slot count, 8."""
        return SLOT_COUNT

    def __getitem__(self, index: int) -> Slot:
        """Slot ``index``, 0 to 7."""
        number = _check.int32(index, "slot index")
        if not 0 <= number < SLOT_COUNT:
            raise IndexError(f"slot index {number} is outside the slots 0 to {SLOT_COUNT - 1}")
        return Slot(self._material, number)

    def __iter__(self) -> Iterator[Slot]:
        """Slots 0 to 7, in order."""
        return (Slot(self._material, i) for i in range(SLOT_COUNT))

    def __contains__(self, slot: object) -> bool:
        """Whether ``slot`` is one of these: a slot of this material, 0 to 7."""
        return (isinstance(slot, Slot) and slot._material == self._material
                and 0 <= slot._index < SLOT_COUNT)

    def __repr__(self) -> str:
        def textures() -> str:
            held = [(slot.index, slot.texture) for slot in self]
            return "[" + ", ".join(f"{i}: {_short(t) if t else None}" for i, t in held) + "]"
        return _engine_repr(self, self._material, textures)


class Slot:
    """Slot ``index`` of a material: its texture, UV array and wrapping mode."""

    def __init__(self, material: Material, index: int) -> None:
        """Slot ``index`` (any signed 32-bit int: the engine decides which exist) of
        ``material``; ``material.slots[index]`` takes only the engine's slots 0 to 7."""
        self._material = _check.instance(material, Material, "material")
        self._index = _check.int32(index, "slot index")

    def __repr__(self) -> str:
        return f"<zentile.Slot {self._index} of {self._material!r}>"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Slot) and other._material == self._material
                and other._index == self._index)

    def __hash__(self) -> int:
        return hash((self._material, self._index))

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
        handle: int = self._material._get("zentile_get_material_texture", ctypes.c_uint64,
                                          self._index)
        return Texture._wrap(self._material._context, handle) if handle else None

    @texture.setter
    def texture(self, value: Optional[Texture]) -> None:
        if value is None:
            self._material._call("zentile_remove_material_texture", self._index)
        else:
            handle = self._material._handle_of(value, Texture, "texture")
            self._material._call("zentile_add_material_texture", self._index, handle)

    @texture.deleter
    def texture(self) -> None:
        self._material._call("zentile_remove_material_texture", self._index)

    @property
    def uv(self) -> Tuple[float, ...]:
        """The slot's 8 UV numbers, a tuple of floats; set any 8 real numbers."""
        out = (ctypes.c_float * UV_LENGTH)()
        self._material._call("zentile_get_material_uv", self._index, out)
        return tuple(out)

    @uv.setter
    def uv(self, values: Tuple[float, ...]) -> None:
        # The library reads exactly 8 floats from the pointer.
        numbers = _check.items(values, UV_LENGTH, "uv", _check.real)
        self._material._call("zentile_set_material_uv", self._index,
                             (ctypes.c_float * UV_LENGTH)(*numbers))

    @property
    def wrapping_mode(self) -> int:
        """The slot's wrapping mode, a signed 32-bit int whose meaning is the engine's."""
        mode: int = self._material._get("zentile_get_material_wrapping_mode", ctypes.c_int32,
                                        self._index)
        return mode

    @wrapping_mode.setter
    def wrapping_mode(self, mode: int) -> None:
        self._material._call("zentile_set_material_wrapping_mode", self._index,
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

    @classmethod
    def from_array(cls, context: Context, array: object) -> Texture:
        """Creates a texture from a 2-D array of uint8 samples, ``array[row][column]``.

        ``array`` is a NumPy array or any object with the buffer protocol and a shape
        (a ``memoryview`` cast to two dimensions, ...), in C or Fortran order or strided:
        its height is the first dimension, its width the second. Other dimensions and
        item types than uint8 are refused, naming them, before anything is created.
        """
        _check.instance(context, Context, "context")
        height, width, data = _check.grid(array, "array")
        return cls.from_bytes(context, width, height, data)

    def set_data(self, width: int, height: int, data: Optional[ReadableBuffer]) -> None:
        """Gives the texture a new size and all its samples, row by row.

        ``data`` is bytes or any buffer (bytearray, memoryview, array, ...) of exactly
        width*height bytes, or None to send the size with no samples.
        """
        self._send_data(*_texture_data(width, height, data))

    def _send_data(self, width: int, height: int, samples: Optional[_Samples]) -> None:
        pointer = samples[0] if samples is not None else None
        self._call("zentile_set_texture_data", pointer, width, height)

    def write(self, data: ReadableBuffer, offset: int = 0) -> None:
        """Overwrites len(data) sample bytes from byte ``offset`` on."""
        start = _check.uint32(offset, "offset")
        pointer, count, _owner = _samples(data, "data")  # _owner lives through the call
        self._call("zentile_set_texture_data_partial", pointer, _check.uint32(count, "len(data)"),
                   start)

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height), ints; change it with :meth:`set_data`."""
        return self._get_two("zentile_get_texture_size", ctypes.c_int32)

    @property
    def data_size(self) -> int:
        """How many sample bytes the texture holds."""
        size: int = self._get("zentile_get_texture_data_size", ctypes.c_uint32)
        return size
