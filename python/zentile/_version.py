"""The package's version: the C header's, which is the project's one source of it."""

from __future__ import annotations

import os
import re

from . import _build

HEADER_MACRO = re.compile(r'^#define ZENTILE_VERSION_STRING "([^"]+)"', re.MULTILINE)


def version_in_header(path: str) -> str | None:
    """The version string that the header at ``path`` defines, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            match = HEADER_MACRO.search(f.read())
    except OSError:
        return None
    return match.group(1) if match else None


def _source_tree_version() -> str:
    # Run from the source tree (PYTHONPATH=python): the header lies beside the package.
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                          "zentile.h")
    return version_in_header(header) or "0+unknown"


VERSION: str = _build.VERSION or _source_tree_version()
