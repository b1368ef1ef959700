"""Finding libzentile and declaring its C functions for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Any, List, Optional, Tuple

from . import _build

LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

_status = ctypes.c_int32
_ctx = ctypes.c_void_p
_handle = ctypes.c_uint64
_p = ctypes.POINTER

# name: (result type, argument types after the context), or (result type, None, argument
# types) for the functions that take no context.
PROTOTYPES: dict[str, tuple[Any, ...]] = {
    "zentile_strerror": (ctypes.c_char_p, None, [_status]),
    "zentile_open": (_status, None, [ctypes.c_void_p, _p(ctypes.c_void_p)]),
    "zentile_close": (_status, []),
    "zentile_is_valid": (ctypes.c_bool, []),
    # The previous callback comes back as a plain pointer: the binding keeps its own.
    "zentile_set_log_cb": (ctypes.c_void_p, [LOG_CALLBACK, ctypes.c_void_p]),
    # views
    "zentile_create_view": (_status, [_p(_handle)]),
    "zentile_destroy_view": (_status, [_handle]),
    "zentile_set_view_enabled": (_status, [_handle, ctypes.c_bool]),
    "zentile_is_view_enabled": (_status, [_handle, _p(ctypes.c_bool)]),
    "zentile_set_view_position_on_desktop": (_status, [_handle, ctypes.c_float, ctypes.c_float]),
    "zentile_get_view_position": (_status, [_handle, _p(ctypes.c_float), _p(ctypes.c_float)]),
    "zentile_set_view_size": (_status, [_handle, ctypes.c_int32, ctypes.c_int32]),
    "zentile_get_view_size": (_status, [_handle, _p(ctypes.c_int32), _p(ctypes.c_int32)]),
    # sprites
    "zentile_create_sprite": (_status, [_p(_handle)]),
    "zentile_destroy_sprite": (_status, [_handle]),
    "zentile_add_sprite": (_status, [_handle, _handle]),
    "zentile_remove_sprite": (_status, [_handle, _handle]),
    "zentile_contains_sprite": (_status, [_handle, _handle, _p(ctypes.c_bool)]),
    "zentile_get_sprite_count": (_status, [_handle, _p(ctypes.c_int32)]),
    "zentile_set_sprite_enabled": (_status, [_handle, ctypes.c_bool]),
    "zentile_is_sprite_enabled": (_status, [_handle, _p(ctypes.c_bool)]),
    "zentile_set_sprite_position": (_status, [_handle, ctypes.c_float, ctypes.c_float]),
    "zentile_get_sprite_position": (_status, [_handle, _p(ctypes.c_float), _p(ctypes.c_float)]),
    "zentile_set_sprite_size": (_status, [_handle, ctypes.c_int32, ctypes.c_int32]),
    "zentile_get_sprite_size": (_status, [_handle, _p(ctypes.c_int32), _p(ctypes.c_int32)]),
    "zentile_set_sprite_rotation": (
        _status, [_handle, ctypes.c_float, ctypes.c_float, ctypes.c_float]),
    "zentile_get_sprite_theta": (_status, [_handle, _p(ctypes.c_float)]),
    "zentile_get_sprite_pivot": (_status, [_handle, _p(ctypes.c_float), _p(ctypes.c_float)]),
    "zentile_set_sprite_material": (_status, [_handle, _handle]),
    "zentile_get_sprite_material": (_status, [_handle, _p(_handle)]),
    "zentile_remove_sprite_material": (_status, [_handle]),
    "zentile_set_sprite_depth": (_status, [_handle, ctypes.c_float]),
    "zentile_get_sprite_depth": (_status, [_handle, _p(ctypes.c_float)]),
    # materials
    "zentile_create_material": (_status, [_p(_handle)]),
    "zentile_destroy_material": (_status, [_handle]),
    "zentile_add_material_texture": (_status, [_handle, ctypes.c_int32, _handle]),
    "zentile_remove_material_texture": (_status, [_handle, ctypes.c_int32]),
    "zentile_get_material_texture": (_status, [_handle, ctypes.c_int32, _p(_handle)]),
    "zentile_set_material_uv": (_status, [_handle, ctypes.c_int32, _p(ctypes.c_float)]),
    "zentile_get_material_uv": (_status, [_handle, ctypes.c_int32, _p(ctypes.c_float)]),
    "zentile_set_material_wrapping_mode": (_status, [_handle, ctypes.c_int32, ctypes.c_int32]),
    "zentile_get_material_wrapping_mode": (
        _status, [_handle, ctypes.c_int32, _p(ctypes.c_int32)]),
    # textures
    "zentile_create_texture": (_status, [_p(_handle)]),
    "zentile_destroy_texture": (_status, [_handle]),
    "zentile_set_texture_data": (
        _status, [_handle, _p(ctypes.c_uint8), ctypes.c_int32, ctypes.c_int32]),
    "zentile_get_texture_size": (_status, [_handle, _p(ctypes.c_int32), _p(ctypes.c_int32)]),
    "zentile_set_texture_data_partial": (
        _status, [_handle, _p(ctypes.c_uint8), ctypes.c_uint32, ctypes.c_uint32]),
    "zentile_get_texture_data_size": (_status, [_handle, _p(ctypes.c_uint32)]),
    # diagnostics
    "zentile_diag_set_server_enabled": (_status, [ctypes.c_bool, ctypes.c_char_p]),
    "zentile_diag_get_server_path": (
        _status,
        [_p(ctypes.c_bool), ctypes.c_char_p, ctypes.c_size_t, _p(ctypes.c_size_t)]),
}


def _names() -> List[str]:
    if sys.platform == "win32":
        return ["zentile.dll", "libzentile.dll"]
    if sys.platform == "darwin":
        return ["libzentile.dylib"]
    return ["libzentile.so.0", "libzentile.so"]


def candidates() -> Tuple[List[str], bool]:
    """Where to look, in order, and whether the first is the only one to try.

    $ZENTILE_LIBRARY alone when set; else beside the package (a wheel's copy), then the
    library that ``cmake --install`` put beside the installed package, then the system
    loader.
    """
    explicit = os.environ.get("ZENTILE_LIBRARY")
    if explicit:
        # An explicit choice that fails must say so, not fall back to another copy.
        return [explicit], True
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [here]
    if _build.LIBRARY_DIR is not None:
        folders.append(os.path.normpath(os.path.join(here, _build.LIBRARY_DIR)))
    found = [os.path.join(folder, name) for folder in folders for name in _names()
             if os.path.exists(os.path.join(folder, name))]
    system = ctypes.util.find_library("zentile")
    return found + ([system] if system else []) + _names(), False


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, signature in PROTOTYPES.items():
        fn = getattr(lib, name)
        if len(signature) == 3:  # no context argument
            fn.restype, _, fn.argtypes = signature
        else:
            fn.restype, args = signature
            fn.argtypes = [_ctx] + args
    return lib


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with every function declared; loaded on first use."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            paths, explicit = candidates()
            errors = []
            for path in dict.fromkeys(paths):
                try:
                    _lib = _declare(ctypes.CDLL(path))
                    break
                except (OSError, AttributeError) as e:
                    errors.append(f"{path}: {e}")
                    if explicit:
                        break
            if _lib is None:
                raise OSError(
                    "cannot load libzentile: install the zentile wheel, or the library with "
                    "cmake --install, or name it in $ZENTILE_LIBRARY. Tried: "
                    + "; ".join(errors))
    return _lib
