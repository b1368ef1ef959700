"""The ctypes declarations the binding loads against the prototypes of zentile.h.

A declaration that drifts from the header passes the wrong bits without any error, so
each function's declared result and argument types are derived here from the header's
own text and compared.
"""

import ctypes
import os
import re

import pytest

from zentile import _native

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "zentile.h")

SCALARS = {
    "zentile_status": ctypes.c_int32, "int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32,
    "uint8_t": ctypes.c_uint8, "size_t": ctypes.c_size_t, "bool": ctypes.c_bool,
    "float": ctypes.c_float, "zentile_view": ctypes.c_uint64, "zentile_sprite": ctypes.c_uint64,
    "zentile_material": ctypes.c_uint64, "zentile_texture": ctypes.c_uint64,
}


def header_text():
    with open(HEADER, encoding="utf-8") as f:
        # Comments out: their prose holds parentheses and names of their own.
        return re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.DOTALL)


def split_declaration(text):
    """'const char *name' -> ('const char *', 'name'), whitespace made single."""
    text = " ".join(text.replace("*", " * ").split())
    match = re.fullmatch(r"(.*?)\s*(\w+)", text)
    return match.group(1).replace("* *", "**"), match.group(2)


def header_prototypes():
    """{name: (result type, [argument types])} of every ZENTILE_API function."""
    found = {}
    for result, name, args in re.findall(r"ZENTILE_API\s+([^;(]*?)\s*\b(zentile_\w+)\s*\(([^)]*)\)\s*;",
                                         header_text()):
        result = " ".join(result.replace("*", " * ").split())
        found[name] = (result, [split_declaration(a)[0] for a in args.split(",")])
    return found


def log_callback_typedef():
    """(result type, [argument types]) of zentile_log_cb."""
    result, args = re.search(r"typedef\s+(\w+)\s*\(\s*\*\s*zentile_log_cb\s*\)\s*\(([^)]*)\)\s*;",
                             header_text()).groups()
    return result, [split_declaration(a)[0] for a in args.split(",")]


def ctypes_of(c_type):
    """The ctypes type that carries a value of ``c_type`` unchanged."""
    plain = c_type.replace("const ", "")
    if plain == "void":
        return None
    if plain in ("char *", "void *", "zentile_context *"):  # text, any pointer, the opaque context
        return {"char *": ctypes.c_char_p}.get(plain, ctypes.c_void_p)
    if plain == "zentile_context **":
        return ctypes.POINTER(ctypes.c_void_p)
    if plain.endswith(" *"):
        return ctypes.POINTER(SCALARS[plain[:-2]])
    return SCALARS[plain]


def test_the_header_has_its_fifty_functions_and_the_binding_declares_each():
    prototypes = header_prototypes()
    assert len(prototypes) == 50
    assert sorted(_native.PROTOTYPES) == sorted(prototypes)


@pytest.mark.parametrize("name", sorted(header_prototypes()))
def test_each_declaration_matches_the_header(name):
    result, args = header_prototypes()[name]
    function = getattr(_native.library(), name)
    if result == "zentile_log_cb":
        # The previous callback comes back as an address: the binding keeps its own.
        assert function.restype is ctypes.c_void_p
    else:
        assert function.restype is ctypes_of(result)
    declared = list(function.argtypes)
    assert len(declared) == len(args)
    for position, (c_type, ctype) in enumerate(zip(args, declared)):
        if c_type == "zentile_log_cb":
            callback_result, callback_args = log_callback_typedef()
            assert issubclass(ctype, ctypes._CFuncPtr), position
            assert ctype._restype_ is ctypes_of(callback_result)
            assert list(ctype._argtypes_) == [ctypes_of(a) for a in callback_args]
        else:
            assert ctype is ctypes_of(c_type), f"argument {position}: {c_type}"
