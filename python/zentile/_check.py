"""Argument checks shared by every entry point of the binding.

ctypes converts quietly: a str may become a float, 1e39 an infinity, an int outside 32
bits another valid-looking int, any object a true bool. Each entry point passes its
arguments through these helpers first, so that a wrong argument raises ``TypeError`` (a
wrong kind) or ``ValueError`` (a right kind out of range) naming the argument, before
anything is created or sent.

The property setters call these on every write, so the common case (a tuple of plain
floats or ints in range) is decided first by a few comparisons; anything else takes the
general path, which also writes the error.
"""

from __future__ import annotations

import math
import numbers
import operator
import struct
from typing import Any, Callable, Iterable, SupportsIndex, Tuple, TypeVar

T = TypeVar("T")

INT32 = (-(2**31), 2**31 - 1)
UINT32 = (0, 2**32 - 1)

# The midpoint between the largest 32-bit float and 2**128: every double below it in
# magnitude rounds to a finite float, the midpoint itself (ties to even) to infinity.
# NaN fails both comparisons.
FLOAT32_BOUND = 2.0**128 - 2.0**103
_PLAIN_REALS = frozenset((float, int))  # exactly these types: bool is an int, refused

# (the plain types, an open lower and upper bound) that a pair of each kind may take
# without further checks: what a hot setter compares before it calls the full check.
PLAIN_REAL = (_PLAIN_REALS, -FLOAT32_BOUND, FLOAT32_BOUND)
PLAIN_INT32 = (frozenset((int,)), INT32[0] - 1, INT32[1] + 1)


def _kind(value: object) -> str:
    return type(value).__name__


def integer(value: object, name: str, bounds: Tuple[int, int]) -> int:
    """``value`` as an int inside ``bounds``; bools and floats are refused."""
    if type(value) is int and bounds[0] <= value <= bounds[1]:
        return value
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    if not isinstance(value, SupportsIndex):  # ints and int-like types (NumPy's), no floats
        raise TypeError(f"{name} must be an int, not {_kind(value)}")
    number = operator.index(value)
    if not bounds[0] <= number <= bounds[1]:
        raise ValueError(f"{name} is {number}, outside [{bounds[0]}, {bounds[1]}]")
    return number


def int32(value: object, name: str) -> int:
    """``value`` as a signed 32-bit int."""
    return integer(value, name, INT32)


def uint32(value: object, name: str) -> int:
    """``value`` as an unsigned 32-bit int."""
    return integer(value, name, UINT32)


def real(value: object, name: str) -> float:
    """``value`` as a finite float that a 32-bit float holds; str and bool are refused."""
    if type(value) in _PLAIN_REALS and -FLOAT32_BOUND < value < FLOAT32_BOUND:  # type: ignore[operator]
        return float(value)  # type: ignore[arg-type]  # an int or a float, by the line above
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {_kind(value)}")
    try:
        number = float(value)
    except OverflowError:  # an int past any float
        raise ValueError(f"{name} is {value}, outside a 32-bit float's range") from None
    if not math.isfinite(number):
        raise ValueError(f"{name} is {number}, not a finite number")
    try:
        struct.pack("<f", number)  # standard size: refuses what would round to an infinity
    except OverflowError:
        raise ValueError(f"{name} is {number}, outside a 32-bit float's range") from None
    return number


def flag(value: object, name: str) -> bool:
    """``value`` itself, which must be a bool: ``'false'`` or ``0`` is not taken as one."""
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool, not {_kind(value)}")
    return value


def items(value: object, count: int, name: str, convert: Callable[[object, str], T]) -> list[T]:
    """Exactly ``count`` items of an iterable (not a str or bytes), each converted."""
    if isinstance(value, (str, bytes, bytearray)) or not isinstance(value, Iterable):
        raise TypeError(f"{name} must be a sequence of {count} numbers, not {_kind(value)}")
    values = list(value)
    if len(values) != count:
        raise ValueError(f"{name} must hold {count} numbers, not {len(values)}")
    return [convert(v, f"{name}[{i}]") for i, v in enumerate(values)]


def plain_pair(value: object, plain: Tuple[Any, Any, Any]) -> bool:
    """Whether ``value`` is a tuple of two values of ``plain``'s types inside its bounds."""
    if type(value) is not tuple or len(value) != 2:
        return False
    kinds, low, high = plain
    a, b = value
    return type(a) in kinds and type(b) in kinds and low < a < high and low < b < high


def real_pair(value: object, name: str) -> Tuple[float, float]:
    """Two real numbers, e.g. a position."""
    if plain_pair(value, PLAIN_REAL):
        return value  # type: ignore[return-value]  # checked by the line above
    x, y = items(value, 2, name, real)
    return x, y


def int32_pair(value: object, name: str) -> Tuple[int, int]:
    """Two signed 32-bit ints, e.g. a size."""
    if plain_pair(value, PLAIN_INT32):
        return value  # type: ignore[return-value]  # checked by the line above
    width, height = items(value, 2, name, int32)
    return width, height


def instance(value: object, cls: type[T], name: str) -> T:
    """``value`` itself, which must be a ``cls``."""
    if not isinstance(value, cls):
        raise TypeError(f"{name} must be a zentile.{cls.__name__}, not {_kind(value)}")
    return value


def callback(value: object, name: str) -> Callable[..., Any] | None:
    """``value`` itself, which must be callable or None."""
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable or None, not {_kind(value)}")
    return value


def buffer(value: object, name: str) -> memoryview:
    """The bytes of any object with the buffer protocol, as a flat memoryview of bytes."""
    if isinstance(value, str):
        raise TypeError(f"{name} must be bytes-like, not str (encode it first)")
    try:
        view = memoryview(value)  # type: ignore[arg-type]  # checked here, at run time
    except TypeError:
        raise TypeError(f"{name} must be bytes-like, not {_kind(value)}") from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    return view.cast("B")


# struct's item formats, as the array libraries name them.
_FORMAT_NAMES = {
    "b": "int8", "B": "uint8", "h": "int16", "H": "uint16", "i": "int32", "I": "uint32",
    "l": "int64", "L": "uint64", "q": "int64", "Q": "uint64", "e": "float16", "f": "float32",
    "d": "float64", "?": "bool", "c": "char",
}
_UINT8_FORMATS = frozenset(("B", "@B", "=B", "<B", ">B", "!B"))  # one byte has no order


def _dtype_name(value: object, view: memoryview) -> str:
    dtype = getattr(value, "dtype", None)  # NumPy names its own item types
    if dtype is not None:
        return str(dtype)
    return _FORMAT_NAMES.get(view.format.lstrip("@=<>!"), f"format {view.format!r}")


def grid(value: object, name: str) -> Tuple[int, int, memoryview]:
    """(rows, columns, the samples row by row) of a 2-D buffer of uint8.

    C-ordered buffers are read in place; Fortran-ordered and strided ones are copied
    into row order.
    """
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be a 2-D array of uint8, not {_kind(value)}: "
                        "Texture.from_bytes takes flat samples")
    try:
        view = memoryview(value)  # type: ignore[arg-type]  # checked here, at run time
    except TypeError:
        raise TypeError(f"{name} must be a 2-D array of uint8, not {_kind(value)}") from None
    if view.format not in _UINT8_FORMATS:
        raise TypeError(f"{name} holds {_dtype_name(value, view)}, not uint8")
    if view.ndim != 2:
        raise ValueError(f"{name} has {view.ndim} dimensions, not 2 (rows, columns)")
    rows, columns = view.shape  # type: ignore[misc]  # two, checked above
    if not view.c_contiguous:
        view = memoryview(view.tobytes(order="C"))
    return rows, columns, view.cast("B")
