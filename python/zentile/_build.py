"""What building or installing the package recorded about it.

In the source tree both values are None. Building a wheel or sdist (setup.py) writes
VERSION, read from the C header; ``cmake --install`` writes both, LIBRARY_DIR being the
folder of the installed library relative to this package's folder.
"""

from __future__ import annotations

VERSION: str | None = None
LIBRARY_DIR: str | None = None
